/*
 * Rearranges three-channel 16-bit samples between pixel order and plane order. DeInterlace and
 * Interlace each start a timed section, answer a null source themselves and pass the rest to
 * Convert, together with the row routine for their direction. Convert either runs that routine
 * straight into the destination or goes through a pool temporary and copies the result back over
 * the source. Every return after the section has begun must finish it exactly once, with
 * TimedSectionEnd or TimedSectionCloseTrace.
 */
#include "resample/deinterlace.h"

#include <climits>
#include <cstdint>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"

namespace {

constexpr int kGroup = 8;  // pixels per vector step

void DeInterlaceRows(const unsigned short* src, unsigned short* dst, int width, int height, int stride)
{
    // Widened before the multiplication, since stride times height may not fit an int.
    const int64_t plane = static_cast<int64_t>(stride) * height;
    for (int y = 0; y < height; ++y) {
        const unsigned short* in = src + 3 * static_cast<int64_t>(y) * stride;
        unsigned short* p0 = dst + static_cast<int64_t>(y) * stride;
        unsigned short* p1 = p0 + plane;
        unsigned short* p2 = p1 + plane;
        int x = 0;
        // Whole groups only, so a load never reaches past the row's width: at width 19 two vector
        // steps cover columns 0 to 15 and the scalar loop takes 16 to 18.
        for (; x + kGroup <= width; x += kGroup) {
            uint16x8x3_t v = vld3q_u16(in + 3 * x);
            vst1q_u16(p0 + x, v.val[0]);
            vst1q_u16(p1 + x, v.val[1]);
            vst1q_u16(p2 + x, v.val[2]);
        }
        for (; x < width; ++x) {
            p0[x] = in[3 * x];
            p1[x] = in[3 * x + 1];
            p2[x] = in[3 * x + 2];
        }
    }
}

void InterlaceRows(const unsigned short* src, unsigned short* dst, int width, int height, int stride)
{
    const int64_t plane = static_cast<int64_t>(stride) * height;
    for (int y = 0; y < height; ++y) {
        const unsigned short* p0 = src + static_cast<int64_t>(y) * stride;
        const unsigned short* p1 = p0 + plane;
        const unsigned short* p2 = p1 + plane;
        unsigned short* out = dst + 3 * static_cast<int64_t>(y) * stride;
        int x = 0;
        for (; x + kGroup <= width; x += kGroup) {
            uint16x8x3_t v;
            v.val[0] = vld1q_u16(p0 + x);
            v.val[1] = vld1q_u16(p1 + x);
            v.val[2] = vld1q_u16(p2 + x);
            // The structured store weaves the three vectors into 24 consecutive samples, which is
            // why the output offset is 3 * x.
            vst3q_u16(out + 3 * x, v);
        }
        for (; x < width; ++x) {
            out[3 * x] = p0[x];
            out[3 * x + 1] = p1[x];
            out[3 * x + 2] = p2[x];
        }
    }
}

using RowsFunc = void (*)(const unsigned short*, unsigned short*, int, int, int);

// The steps both directions share after their own null check. freeBeforeTest: the temporary
// is returned before the copy-back result is looked at (Interlace's order).
RetStatus Convert(const char* name, TimedSection* timed, unsigned short* src, unsigned short* dst, int width,
                  int height, int stride, RowsFunc rows, bool freeBeforeTest)
{
    // With a smaller stride the rows would overlap one another.
    if (stride < width) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] stride %d below width %d", name, __LINE__, stride, width);
        TimedSectionCloseTrace(timed);
        return -995;
    }
    if (dst != nullptr) {
        rows(src, dst, width, height, stride);
        TimedSectionEnd(timed, name, __LINE__);
        return 0;
    }
    // In place with nothing to convert: the copy back would write the unwritten temporary.
    if (width < 1 && height >= 1) {
        TimedSectionEnd(timed, name, __LINE__);
        return 0;
    }
    // Three channels of two bytes: a stride of 1920 and a height of 1080 ask for 12441600 bytes.
    // The rows cannot be converted directly within one buffer, because writes would land on
    // samples not yet read.
    const int64_t bytes = 6 * static_cast<int64_t>(stride) * height;
    void* temp = bytes <= INT_MAX ? MallocWithTag(static_cast<int>(bytes), name) : nullptr;
    if (temp == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] MALLOC failed: %s", name, __LINE__, name);
        TimedSectionCloseTrace(timed);
        return -1000;
    }
    rows(src, static_cast<unsigned short*>(temp), width, height, stride);
    const size_t count = static_cast<size_t>(bytes);
    const int err = memcpy_s(src, count, temp, count);
    // err is already saved, so releasing here does not disturb the test below. The flag lets
    // exactly one of the three FreeWithTag calls run on each path.
    if (freeBeforeTest) {
        FreeWithTag(temp, name);
    }
    if (err != EOK) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] memcpy_s error!", name, __LINE__);
        if (!freeBeforeTest) {
            FreeWithTag(temp, name);
        }
        TimedSectionCloseTrace(timed);
        return -989;
    }
    if (!freeBeforeTest) {
        FreeWithTag(temp, name);
    }
    TimedSectionEnd(timed, name, __LINE__);
    return 0;
}

}  // namespace

RetStatus DeInterlace(unsigned short* interleaved, unsigned short* planar, int width, int height, int stride)
{
    TimedSection timed;
    TimedSectionBegin(&timed, __FUNCTION__);
    if (interleaved == nullptr) {
        TimedSectionCloseTrace(&timed);
        return 0;
    }
    return Convert(__FUNCTION__, &timed, interleaved, planar, width, height, stride, DeInterlaceRows, false);
}

RetStatus Interlace(unsigned short* planar, unsigned short* interleaved, int width, int height, int stride)
{
    TimedSection timed;
    TimedSectionBegin(&timed, __FUNCTION__);
    if (planar == nullptr) {
        LOGE("null planar source");
        TimedSectionCloseTrace(&timed);
        return -995;
    }
    return Convert(__FUNCTION__, &timed, planar, interleaved, width, height, stride, InterlaceRows, true);
}
