// The planar image record over the tracked pool and caller memory, and the integer utilities.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "common/pic.h"
#include "support/fake_pool_allocator.h"
#include "support/test_support.h"

namespace {

// Checks planar image records that allocate from a tracked pool or wrap caller memory, the 16 to 8
// bit conversion between them, and integer helpers for shifts, medians and interpolation. The
// fixture installs the fake pool and clears the log before a test, and afterwards demands that no
// block is live, so an allocating init needs its destroy. Loops over cases install the pool again
// to start with empty tag lists. The helper tests need no fixture.
class PicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pool::Install();
        ClearLog();
    }
    void TearDown() override { EXPECT_EQ(fake_pool::LiveBlocks(), 0u); }
};

TEST_F(PicTest, InitAllocatesAllPlanesOneAfterAnother)
{
    struct Case {
        int (*init)(Pic*, int, int, int, int);
        void (*destroy)(Pic*);
        int elemSize;
        const char* tag;
        const char* freeTag;
    };
    const Case cases[] = {
        {InitPicU8, DestroyPicU8, 1, "InitPicU8", "DestroyPicU8"},
        {InitPicU16, DestroyPicU16, 2, "InitPicU16", "DestroyPicU16"},
        {InitPicS32, DestroyPicS32, 4, "InitPicS32", "DestroyPicS32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        fake_pool::Install();
        Pic pic = {};
        void* untouched = &pic;
        // A marker in the fourth slot: an init for three planes must leave the slots beyond its
        // count as they were.
        pic.plane[3] = untouched;
        ASSERT_EQ(c.init(&pic, 10, 5, 16, 3), 0);
        EXPECT_EQ(pic.own, 1);
        EXPECT_EQ(pic.width, 10);
        EXPECT_EQ(pic.height, 5);
        EXPECT_EQ(pic.stride, 16);
        EXPECT_EQ(pic.planeNum, 3);
        // Stride times height times planes, 16 * 5 * 3 = 240 elements, so 480 bytes for U16. Each
        // plane starts 80 elements after the one before; the width of 10 plays no part.
        EXPECT_EQ(fake_pool::SizeOf(pic.plane[0]), 240u * c.elemSize);
        unsigned char* base = static_cast<unsigned char*>(pic.plane[0]);
        EXPECT_EQ(pic.plane[1], base + 80 * c.elemSize);
        EXPECT_EQ(pic.plane[2], base + 160 * c.elemSize);
        EXPECT_EQ(pic.plane[3], untouched);
        EXPECT_EQ(fake_pool::MallocTags(), std::vector<std::string>{c.tag});

        c.destroy(&pic);
        EXPECT_EQ(pic.own, 0);
        EXPECT_EQ(pic.plane[0], nullptr);
        EXPECT_EQ(pic.width | pic.height | pic.stride | pic.planeNum, 0);
        c.destroy(&pic);  // a second release frees nothing more
        EXPECT_EQ(fake_pool::FreeTags(), std::vector<std::string>{c.freeTag});
    }
}

TEST_F(PicTest, InitRefusalsLeaveADestroyableRecord)
{
    struct Case {
        const char* name;
        int width, height, stride, planeNum;
        int failAfter;
        int expect;
        const char* line;
    };
    // The second and third cases need 2^33 and 2^34 bytes, both of which wrap to 0 in 32 bits, so
    // the size has to be worked out in a wider type. In the last case stride and height are both
    // -4 and their product is a harmless-looking 16, so the sign has to be checked per field.
    const Case cases[] = {
        {"host has no memory", 4, 4, 4, 1, 0, -1000, "InitPicU16(), line = "},
        {"byte size above int", 65536, 65536, 65536, 1, -1, -1000, "mem malloc error!"},
        {"byte size wraps 32 bits", 65536, 32768, 65536, 4, -1, -1000, "mem malloc error!"},
        {"five planes", 4, 4, 4, 5, -1, -995, "invalid geometry"},
        {"negative height", 4, -4, -4, 1, -1, -995, "invalid geometry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_pool::Install();
        fake_pool::FailAfter(c.failAfter);
        ClearLog();
        Pic pic = {};
        EXPECT_EQ(InitPicU16(&pic, c.width, c.height, c.stride, c.planeNum), c.expect);
        EXPECT_EQ(pic.plane[0], nullptr);
        EXPECT_TRUE(LogContains(c.line));
        DestroyPicU16(&pic);
        EXPECT_TRUE(fake_pool::FreeTags().empty());
    }
    EXPECT_EQ(LogLines("mem malloc error!").size(), 0u);  // the last case has its own line only
}

TEST_F(PicTest, WrapChecksTheCallerMemory)
{
    std::vector<unsigned short> memory(4 * 8 * 2);
    const int exact = static_cast<int>(memory.size() * sizeof(unsigned short));
    Pic pic = {};
    ASSERT_EQ(InitPicWithMemU16(&pic, memory.data(), exact, 6, 4, 8, 2), 0);
    EXPECT_EQ(pic.own, 0);
    EXPECT_EQ(pic.plane[0], memory.data());
    EXPECT_EQ(pic.plane[1], memory.data() + 32);

    Pic small = {};
    small.plane[1] = nullptr;
    // One byte short of the 128 needed. The first plane is set even so, but the second is not.
    EXPECT_EQ(InitPicWithMemU16(&small, memory.data(), exact - 1, 6, 4, 8, 2), -1000);
    EXPECT_EQ(small.own, 0);
    EXPECT_EQ(small.plane[0], memory.data());
    EXPECT_EQ(small.plane[1], nullptr);
    EXPECT_TRUE(LogContains("InitPicWithMemU16(),"));
    EXPECT_TRUE(LogContains("line, not enough memory !"));

    EXPECT_EQ(InitPicWithMemU8(&small, memory.data(), INT_MAX, 65536, 65536, 65536, 1), -1000);
    // Five planes of one element take 20 bytes and would fit, so it is the plane count that is
    // refused.
    EXPECT_EQ(InitPicWithMemS32(&small, memory.data(), exact, 1, 1, 1, 5), -995);

    // No memory at all is refused whatever size the caller claims, even for an empty geometry.
    using Wrap = int (*)(Pic*, void*, int, int, int, int, int);
    for (Wrap wrap : {Wrap(InitPicWithMemU8), Wrap(InitPicWithMemU16), Wrap(InitPicWithMemS32)}) {
        for (int width : {0, 6}) {
            Pic none = {};
            ClearLog();
            EXPECT_EQ(wrap(&none, nullptr, exact, width, 4, 8, 2), -995) << width;
            EXPECT_EQ(none.plane[0], nullptr);
            EXPECT_EQ(none.own, 0);
            EXPECT_TRUE(LogContains("memory is nullptr !"));
        }
    }

    DestroyPicU16(&pic);
    EXPECT_EQ(pic.width | pic.height | pic.stride | pic.planeNum, 0);
    // The record does not own this memory, so the destroy clears the geometry but keeps the
    // pointer and frees nothing.
    EXPECT_EQ(pic.plane[0], memory.data());
    EXPECT_TRUE(fake_pool::FreeTags().empty());
}

TEST_F(PicTest, ConvertU16ToU8ShiftsEveryElementIncludingPadding)
{
    std::vector<unsigned short> in = {1023, 4, 0, 512, 1000, 3, 1020, 8};  // 2 rows, stride 2, 2 planes
    std::vector<unsigned char> out(in.size(), 0xee);
    Pic source = {};
    Pic destination = {};
    ASSERT_EQ(InitPicWithMemU16(&source, in.data(), 16, 1, 2, 2, 2), 0);
    ASSERT_EQ(InitPicWithMemU8(&destination, out.data(), 8, 2, 2, 2, 2), 0);
    // Depth 10 means a shift of 10 - 8 = 2: 1023 becomes 255, 1000 becomes 250 and 3 becomes 0.
    // The source is 1 wide and the destination 2, which is accepted, and the padding column is
    // converted as well.
    ASSERT_EQ(PicConvertU16ToU8(&source, &destination, 10), 0);
    EXPECT_EQ(out, (std::vector<unsigned char>{255, 1, 0, 128, 250, 0, 255, 2}));

    std::vector<unsigned short> high = {0x1ff};
    Pic highSource = {};
    std::vector<unsigned char> one(1);
    Pic oneDestination = {};
    ASSERT_EQ(InitPicWithMemU16(&highSource, high.data(), 2, 1, 1, 1, 1), 0);
    ASSERT_EQ(InitPicWithMemU8(&oneDestination, one.data(), 1, 1, 1, 1, 1), 0);
    ASSERT_EQ(PicConvertU16ToU8(&highSource, &oneDestination, 8), 0);
    EXPECT_EQ(one[0], 0xff);  // low 8 bits, no clamping

    Pic other = destination;
    other.height = 1;
    ClearLog();
    EXPECT_EQ(PicConvertU16ToU8(&source, &other, 10), -995);
    EXPECT_TRUE(LogContains("covert two different size img !"));
    // Depth 7 would need a shift of -1, and 17 is more than a 16-bit element holds.
    for (int bitDepth : {7, 0, -3, 17}) {
        EXPECT_EQ(PicConvertU16ToU8(&source, &destination, bitDepth), -995) << bitDepth;
    }
    EXPECT_EQ(PicConvertU16ToU8(nullptr, &destination, 10), -995);
}

TEST(PicUtilities, ShiftsRoundAsDocumented)
{
    struct Case {
        int a, s;
        // Floor goes towards minus infinity and round takes halves away from zero: -3 by 1 is -1.5
        // and gives -2 both ways, while -5 by 2 is -1.25 and gives -2 and -1.
        int floor, round, left;
    };
    const Case cases[] = {
        {-3, 1, -2, -2, -6}, {3, 1, 1, 2, 6},       {2, 2, 0, 1, 8},        {-2, 2, -1, -1, -8},
        {-1, 0, -1, 0, -1},  {-5, 2, -2, -1, -20},  {-6, 2, -2, -2, -24},   {7, 3, 0, 1, 56},
        {INT_MIN, 31, -1, -1, 0}, {INT_MAX, 1, INT_MAX / 2, 1 << 30, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " >> " << c.s);
        EXPECT_EQ(RightShiftFloor(c.a, c.s), c.floor);
        // The row with shift 31 is tried with 30 here, where INT_MIN gives -2^31 / 2^30 = -2.
        EXPECT_EQ(RightShiftFloor64(c.a, c.s < 31 ? c.s : 30), c.s < 31 ? c.floor : -2);
        if (c.s >= 1) {
            EXPECT_EQ(RoundShift(c.a, c.s), c.round);
            EXPECT_EQ(RoundShift64(c.a, c.s), c.round);
        }
        if (c.a != INT_MIN) {
            EXPECT_EQ(LeftShiftSigned(c.a, c.s), c.left);
        }
    }
    EXPECT_EQ(RightShiftFloor(INT_MIN, 0), INT_MIN);
    // The value lies just below -1024 * 2^30, so floor steps down to -1025. Further on, 5 * 2^31
    // over 2^32 is 2.5 and rounds to 3.
    EXPECT_EQ(RightShiftFloor64(-(int64_t(1) << 40) - 1, 30), -1025);
    EXPECT_EQ(RoundShift64(-(int64_t(3) << 40), 32), -768);
    EXPECT_EQ(RoundShift64(int64_t(5) << 31, 32), 3);
    EXPECT_EQ(LeftShiftSigned(-1, 31), INT_MIN);
}

TEST(PicUtilities, MedianSortsTheLowerHalfInPlace)
{
    unsigned char values[] = {5, 1, 4, 2, 3};
    EXPECT_EQ(MedianU8(values, 5), 3);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(values[2], 3);
    unsigned char even[] = {200, 10, 250, 90};
    // Sorted, these are 10, 90, 200, 250. An even count takes the element at index 4 / 2 = 2, the
    // upper of the middle two, without averaging.
    EXPECT_EQ(MedianU8(even, 4), 200);
    unsigned char single[] = {7};
    EXPECT_EQ(MedianU8(single, 1), 7);
    EXPECT_EQ(MedianU8(single, 0), 0);
    EXPECT_EQ(MedianU8(nullptr, 3), 0);
}

TEST(PicUtilities, LinearInterpClampsToTheEnds)
{
    struct Case {
        int x, x0, x1, y0, y1, expect;
    };
    // Ends may come in either order, and equal ends give y0. For x = 11 between 10 and 13 the
    // exact value is 10 / 3 = 3.33 and the result is 4, so it is neither truncated nor rounded to
    // nearest. The INT_MAX rows have spans and products that do not fit an int.
    const Case cases[] = {
        {15, 10, 20, 100, 200, 150}, {5, 10, 20, 100, 200, 100},  {25, 10, 20, 100, 200, 200},
        {7, 10, 10, 100, 200, 100},  {15, 20, 10, 100, 200, 150}, {25, 20, 10, 100, 200, 100},
        {11, 10, 13, 0, 10, 4},      {INT_MAX, 0, INT_MAX, 0, INT_MAX, INT_MAX},
        {0, 0, INT_MAX, -INT_MAX, INT_MAX, -INT_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinearInterpClamp(c.x, c.x0, c.x1, c.y0, c.y1), c.expect)
            << c.x << " in " << c.x0 << ".." << c.x1;
    }
    int value = 3;
    EXPECT_EQ(IdentityPointer(&value), &value);
}

}  // namespace
