// The 3 x 3 box mean of a full-size 16-bit gain map on the GPU ("boxfilter_ushort_r1", eight
// outputs a work item), which the up-sampling runs five times in a row (the double pass, then the
// triple one), and the CPU 8-bit box filter of any radius (not on the road).
#pragma once
#include <CL/cl.h>

#include <cstdint>

struct OpenclHandle;

// A plane on the GPU: the pool buffer's view and the data's byte offset in it.
struct ClPlane {
    cl_mem mem;
    int offset;
};

// Source and destination must differ. 0 or the launch status.
int BoxfilterGpuProcess(ClPlane src, ClPlane dst, OpenclHandle* handle, int width, int height, int stride);
// Two BoxfilterGpuProcess passes in one launch ("boxfilter_ushort_r1_twice"), the same result
// without the intermediate plane. Source and destination must differ.
int BoxfilterTwiceGpuProcess(ClPlane src, ClPlane dst, OpenclHandle* handle, int width, int height, int stride);
// Three passes in one launch ("boxfilter_ushort_r1_thrice"). Source and destination must differ.
int BoxfilterThriceGpuProcess(ClPlane src, ClPlane dst, OpenclHandle* handle, int width, int height, int stride);

// Mean of the in-image part of the (2 radius + 1) window, (sum + n / 2) / n; a negative radius
// gives 0. 0, -1000, -989.
int Boxfilter(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int radius);
