// Three-channel 16-bit images between the interleaved layout (the three samples of a pixel side
// by side) and the planar layout (three planes in one buffer, plane 0 first, no gap).
//
// Both layouts share one stride in pixels: channel k of pixel (x, y) is element
// 3 (y stride + x) + k interleaved and k stride height + y stride + x planar; either buffer
// holds 3 x stride x height samples. Only columns 0 to width - 1 are read and written; samples
// move bit for bit.
//
// A null destination selects the in-place form: the result is built in a pool temporary of
// 6 x stride x height bytes (tag: the operation's name) and copied back over the source, so
// columns width to stride - 1 of the buffer then hold the temporary's unspecified content.
//
// Statuses: 0; -995 stride below the width, or a null planar source of Interlace; -1000 the
// temporary could not be had (also for a height below 1, or more than INT_MAX bytes);
// -989 the copy back failed. DeInterlace with a null source returns 0 at once. The in-place
// form with a width below 1 and a positive height returns 0 with nothing allocated or written.
// Both are re-entrant and may run at once on different images.
#pragma once
#include "gpu/rvt_session.h"

RetStatus DeInterlace(unsigned short* interleaved, unsigned short* planar, int width, int height, int stride);
RetStatus Interlace(unsigned short* planar, unsigned short* interleaved, int width, int height, int stride);
