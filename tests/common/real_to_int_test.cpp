// The saturating conversion of reals read from files and host records.
#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "common/real_to_int.h"

namespace {

// Sends each table value through RealToInt twice, without a fallback and with 42, so a result
// taken from the fallback by mistake would show up. NaN is checked apart from the table.
TEST(RealToInt, TruncatesSaturatesAndGivesTheFallbackForNaN)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        int expected;
    };
    const Case cases[] = {
        {0.0, 0},
        {0.99, 0},
        {-0.99, 0},
        {-7.5, -7},
        {2147483647.0, INT_MAX},
        {2147483647.9, INT_MAX},
        {static_cast<double>(static_cast<float>(INT_MAX)), INT_MAX},  // 2^31 as the float it becomes
        {static_cast<double>(2147483520.0f), 2147483520},
        {1e30, INT_MAX},
        {inf, INT_MAX},
        {-2147483648.0, INT_MIN},
        {-2147483648.9, INT_MIN},
        {-1e30, INT_MIN},
        {-inf, INT_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RealToInt(c.value), c.expected) << c.value;
        EXPECT_EQ(RealToInt(c.value, 42), c.expected) << c.value;  // the fallback is for NaN only
    }
    // The NaN result depends on the call, so it has no place in the table: 0 when no fallback is
    // passed, otherwise the fallback itself, which may be negative.
    EXPECT_EQ(RealToInt(nan), 0);
    EXPECT_EQ(RealToInt(nan, 100), 100);
    EXPECT_EQ(RealToInt(std::numeric_limits<float>::quiet_NaN(), -3), -3);
}

}  // namespace
