// The OpenCL layer's part in a pool block's release, called by the pool before the block goes
// back to the host: the bases of its pool buffer that were kept for the blocks cut from them go
// with the last of those blocks, so that a freed pool buffer is not held mapped by the device.
#pragma once

void ReleaseClBasesOfBlock(const void* block);
