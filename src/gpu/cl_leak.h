// The OpenCL layer's leak report of tracked buffers, called by the pool's leak report.
#pragma once

void ShowClMemLeak(const int* debugFlag);
