// Vector steps of the running-sum filters: column-sum row updates (one row added, one taken
// away, or both in one pass), window sums of consecutive columns from a column-sum row, and the
// multiply-and-shift that replaces a division. Every step is exact; the column sums wrap in
// their element type only on the way to a result that fits.
#pragma once
#include <cstdint>

#include "common/neon.h"

// The divisor n as (x * multiplier) >> (32 + shift), from GetDivisionMultiplier.
struct DivisionByMultiplier {
    uint32_t multiplier;
    uint32_t shift;
};

// floor(x / n) in four lanes, for lanes below 2^31.
inline uint32x4_t DivideLanes(uint32x4_t x, const DivisionByMultiplier& d)
{
    uint32x2_t m = vdup_n_u32(d.multiplier);
    uint32x2_t lo = vshrn_n_u64(vmull_u32(vget_low_u32(x), m), 32);
    uint32x2_t hi = vshrn_n_u64(vmull_u32(vget_high_u32(x), m), 32);
    return vshlq_u32(vcombine_u32(lo, hi), vdupq_n_s32(-static_cast<int32_t>(d.shift)));
}

// Given d(x) = window(x + 1) - window(x) for four consecutive columns and *s = window(x0),
// returns window(x0) .. window(x0 + 3) and leaves *s = window(x0 + 4).
inline int32x4_t RunningWindow4(int32x4_t d, int32_t* s)
{
    int32x4_t zero = vdupq_n_s32(0);
    int32x4_t inclusive = vaddq_s32(d, vextq_s32(zero, d, 3));
    inclusive = vaddq_s32(inclusive, vextq_s32(zero, inclusive, 2));
    int32x4_t base = vdupq_n_s32(*s);
    *s += vgetq_lane_s32(inclusive, 3);
    return vaddq_s32(base, vsubq_s32(inclusive, d));
}

// The differences cs[x + r + 1] - cs[x - r] of eight 16-bit column sums at x.
inline void WindowSteps8(const uint16_t* cs, int x, int r, int32x4_t* lo, int32x4_t* hi)
{
    uint16x8_t entering = vld1q_u16(cs + x + r + 1);
    uint16x8_t leaving = vld1q_u16(cs + x - r);
    *lo = vreinterpretq_s32_u32(vsubl_u16(vget_low_u16(entering), vget_low_u16(leaving)));
    *hi = vreinterpretq_s32_u32(vsubl_u16(vget_high_u16(entering), vget_high_u16(leaving)));
}

// ---- column-sum row updates: cs[x] += add[x] - sub[x]; add or sub may be null ----

inline void UpdateColSums(uint16_t* cs, const unsigned char* add, const unsigned char* sub, int width)
{
    int x = 0;
    if (add != nullptr && sub != nullptr) {
        for (; x + 16 <= width; x += 16) {
            uint8x16_t a = vld1q_u8(add + x);
            uint8x16_t b = vld1q_u8(sub + x);
            vst1q_u16(cs + x, vaddq_u16(vld1q_u16(cs + x), vsubl_u8(vget_low_u8(a), vget_low_u8(b))));
            vst1q_u16(cs + x + 8, vaddq_u16(vld1q_u16(cs + x + 8), vsubl_u8(vget_high_u8(a), vget_high_u8(b))));
        }
        for (; x < width; ++x) {
            cs[x] = static_cast<uint16_t>(cs[x] + add[x] - sub[x]);
        }
    } else if (add != nullptr) {
        for (; x + 16 <= width; x += 16) {
            uint8x16_t a = vld1q_u8(add + x);
            vst1q_u16(cs + x, vaddw_u8(vld1q_u16(cs + x), vget_low_u8(a)));
            vst1q_u16(cs + x + 8, vaddw_u8(vld1q_u16(cs + x + 8), vget_high_u8(a)));
        }
        for (; x < width; ++x) {
            cs[x] = static_cast<uint16_t>(cs[x] + add[x]);
        }
    } else if (sub != nullptr) {
        for (; x + 16 <= width; x += 16) {
            uint8x16_t b = vld1q_u8(sub + x);
            vst1q_u16(cs + x, vsubw_u8(vld1q_u16(cs + x), vget_low_u8(b)));
            vst1q_u16(cs + x + 8, vsubw_u8(vld1q_u16(cs + x + 8), vget_high_u8(b)));
        }
        for (; x < width; ++x) {
            cs[x] = static_cast<uint16_t>(cs[x] - sub[x]);
        }
    }
}

inline void UpdateColSums(int32_t* cs, const uint16_t* add, const uint16_t* sub, int width)
{
    int x = 0;
    if (add != nullptr && sub != nullptr) {
        for (; x + 8 <= width; x += 8) {
            uint16x8_t a = vld1q_u16(add + x);
            uint16x8_t b = vld1q_u16(sub + x);
            int32x4_t dLo = vreinterpretq_s32_u32(vsubl_u16(vget_low_u16(a), vget_low_u16(b)));
            int32x4_t dHi = vreinterpretq_s32_u32(vsubl_u16(vget_high_u16(a), vget_high_u16(b)));
            vst1q_s32(cs + x, vaddq_s32(vld1q_s32(cs + x), dLo));
            vst1q_s32(cs + x + 4, vaddq_s32(vld1q_s32(cs + x + 4), dHi));
        }
        for (; x < width; ++x) {
            cs[x] += add[x] - sub[x];
        }
    } else if (add != nullptr) {
        for (; x + 8 <= width; x += 8) {
            uint16x8_t a = vld1q_u16(add + x);
            uint32x4_t lo = vaddw_u16(vreinterpretq_u32_s32(vld1q_s32(cs + x)), vget_low_u16(a));
            uint32x4_t hi = vaddw_u16(vreinterpretq_u32_s32(vld1q_s32(cs + x + 4)), vget_high_u16(a));
            vst1q_s32(cs + x, vreinterpretq_s32_u32(lo));
            vst1q_s32(cs + x + 4, vreinterpretq_s32_u32(hi));
        }
        for (; x < width; ++x) {
            cs[x] += add[x];
        }
    } else if (sub != nullptr) {
        for (; x + 8 <= width; x += 8) {
            uint16x8_t b = vld1q_u16(sub + x);
            uint32x4_t lo = vsubw_u16(vreinterpretq_u32_s32(vld1q_s32(cs + x)), vget_low_u16(b));
            uint32x4_t hi = vsubw_u16(vreinterpretq_u32_s32(vld1q_s32(cs + x + 4)), vget_high_u16(b));
            vst1q_s32(cs + x, vreinterpretq_s32_u32(lo));
            vst1q_s32(cs + x + 4, vreinterpretq_s32_u32(hi));
        }
        for (; x < width; ++x) {
            cs[x] -= sub[x];
        }
    }
}

inline void UpdateColSums(int32_t* cs, const int16_t* add, const int16_t* sub, int width)
{
    int x = 0;
    if (add != nullptr && sub != nullptr) {
        for (; x + 8 <= width; x += 8) {
            int16x8_t a = vld1q_s16(add + x);
            int16x8_t b = vld1q_s16(sub + x);
            vst1q_s32(cs + x, vaddq_s32(vld1q_s32(cs + x), vsubl_s16(vget_low_s16(a), vget_low_s16(b))));
            vst1q_s32(cs + x + 4, vaddq_s32(vld1q_s32(cs + x + 4), vsubl_s16(vget_high_s16(a), vget_high_s16(b))));
        }
        for (; x < width; ++x) {
            cs[x] += add[x] - sub[x];
        }
    } else if (add != nullptr) {
        for (; x + 8 <= width; x += 8) {
            int16x8_t a = vld1q_s16(add + x);
            vst1q_s32(cs + x, vaddw_s16(vld1q_s32(cs + x), vget_low_s16(a)));
            vst1q_s32(cs + x + 4, vaddw_s16(vld1q_s32(cs + x + 4), vget_high_s16(a)));
        }
        for (; x < width; ++x) {
            cs[x] += add[x];
        }
    } else if (sub != nullptr) {
        for (; x + 8 <= width; x += 8) {
            int16x8_t b = vld1q_s16(sub + x);
            vst1q_s32(cs + x, vsubw_s16(vld1q_s32(cs + x), vget_low_s16(b)));
            vst1q_s32(cs + x + 4, vsubw_s16(vld1q_s32(cs + x + 4), vget_high_s16(b)));
        }
        for (; x < width; ++x) {
            cs[x] -= sub[x];
        }
    }
}
