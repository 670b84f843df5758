/*
 * Converts between half and single precision by integer work on the bit patterns, so rounding is
 * done explicitly here and not by the floating-point unit.
 */
#include "resample/half_float.h"

#include <cstring>

namespace {

uint32_t BitsOf(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

float FloatOf(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

}  // namespace

float HalfToFloat(uint16_t half)
{
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0x1F) {  // infinity or NaN
        return FloatOf(sign | 0x7F800000u | (mantissa << 13));
    }
    if (exponent != 0) {
        // The bias goes from 15 to 127, hence 112: 0x3C00 has exponent 15, which becomes 127,
        // giving 1.0f.
        return FloatOf(sign | ((exponent + 112) << 23) | (mantissa << 13));
    }
    if (mantissa == 0) {
        return FloatOf(sign);
    }
    // Subnormal: normalise.
    int e = 113;
    // The mantissa is nonzero here, so the loop ends. 0x0001 shifts ten times and e falls to 103,
    // which is 2^-24.
    while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --e;
    }
    return FloatOf(sign | (static_cast<uint32_t>(e) << 23) | ((mantissa & 0x3FFu) << 13));
}

uint16_t FloatToHalf(float value)
{
    const uint32_t u = BitsOf(value);
    const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
    const uint32_t exponent = (u >> 23) & 0xFFu;
    const uint32_t mantissa = u & 0x7FFFFFu;
    if (exponent == 0xFF) {
        if (mantissa == 0) {
            return static_cast<uint16_t>(sign | 0x7C00u);
        }
        // The quiet bit keeps the mantissa nonzero when the shift drops the whole payload; without
        // it such a NaN would become infinity.
        return static_cast<uint16_t>(sign | 0x7E00u | (mantissa >> 13));
    }
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 31) {  // beyond the largest half: infinity
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    uint32_t full;   // mantissa with its leading one
    int shift;       // bits dropped
    uint32_t base;   // exponent field of the result
    if (e >= 1) {
        // The leading one stays out in this branch, because base already carries the exponent.
        full = mantissa;
        shift = 13;
        base = static_cast<uint32_t>(e) << 10;
    } else {
        if (e < -10) {  // below half the smallest subnormal
            return sign;
        }
        full = mantissa | 0x800000u;
        shift = 14 - e;
        base = 0;
    }
    uint32_t result = full >> shift;
    const uint32_t rest = full & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // 65520 is a tie with the odd result 0x3FF: it rounds to 0x400, and with base 0x7800 gives
    // infinity, 0x7C00.
    if (rest > halfway || (rest == halfway && (result & 1u) != 0)) {
        ++result;  // a carry into the exponent field is the right result
    }
    return static_cast<uint16_t>(sign | (base + result));
}
