// The one conversion of a real to an int for values that come from a file or a host record (and
// what is computed from them): a cast of a value outside the int range is undefined, so it
// saturates instead, and a NaN gives the caller's fallback (a tuning key's default, else 0).
#pragma once
#include <climits>
#include <cmath>

// value truncated toward zero; INT_MAX or INT_MIN beyond the range; nanValue for a NaN.
inline int RealToInt(double value, int nanValue = 0)
{
    if (std::isnan(value)) {
        return nanValue;
    }
    if (value >= 2147483648.0) {
        return INT_MAX;
    }
    if (value <= -2147483648.0) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}
