// The framework matrix on the CPU: sizes, sub-matrix ranges, allocation, sharing and copies.
// Its OpenCL conversion is tested with the GPU tests.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "common/framework_mat.h"
#include "common/log.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

using ZKC::Mat;

// The heap allocator needs no registration, so tests using it run without the host's memory pool.
ZKC::IMMAllocator* Heap()
{
    return ZKC::GetMMAllocator(ZKC::kMMAllocatorHeap);
}

// A heap base of n bytes filled with 0, 1, 2, ...
Mat FilledBase(size_t n)
{
    Mat base(n, 0x0001, Heap());
    EXPECT_TRUE(base.Alloc());
    for (size_t i = 0; i < n; ++i) {
        // Values wrap at 256, so byte 300 holds 44. Tests use this to tell which offset a view or
        // copy really starts at.
        base.data[i] = static_cast<unsigned char>(i);
    }
    return base;
}

class FrameworkMatTest : public ::testing::Test {
protected:
    void SetUp() override { ClearLog(); }
};

// The low byte of type gives the channels, with 0 for semi-planar 4:2:0, which counts as one
// channel. The high byte selects the depth, and with it the bytes per sample.
struct SizeCase {
    int width, height, stride;
    uint16_t type;
    uint64_t size;
    uint64_t elementSize;
    int channel;
};

TEST_F(FrameworkMatTest, SizesFollowDepthChannelsAndStride)
{
    const SizeCase cases[] = {
        {1920, 1080, 1920, 0x0003, 3ull * 1920 * 1080, 1920ull * 1080, 3},
        {4, 2, 4, 0x0200, 24, 8, 1},           // 2-byte depth, semi-planar 4:2:0
        {4, 2, 4, 0x0000, 12, 8, 1},
        {4, 2, 4, 0x0A02, 4 * 2 * 2 * 8, 8, 2}, // the last depth: 8 bytes
        {4, 2, 8, 0x0101, 16, 8, 1},            // a stride wider than the row
        {3, 3, 3, 0x0404, 3 * 3 * 4 * 4, 9, 4},
        {0, 5, 0, 0x0001, 0, 0, 1},
    };
    // size is built from the stride and elementSize from the width. For 4x2 with stride 8, size is
    // 8 * 2 = 16 while elementSize stays 4 * 2 = 8. Semi-planar 4x2 at 2 bytes gives 8 * 3 / 2 * 2
    // = 24.
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " stride " << c.stride << " type "
                                          << std::hex << c.type);
        Mat mat(c.width, c.height, c.stride, c.type, Heap());
        EXPECT_EQ(mat.size, c.size);
        EXPECT_EQ(mat.elementSize, c.elementSize);
        EXPECT_EQ(mat.channel, c.channel);
        EXPECT_EQ(mat.stride, c.stride);
        // Construction only computes sizes; memory comes with Alloc.
        EXPECT_EQ(mat.data, nullptr);
        if (c.stride == c.width) {
            Mat plain(c.width, c.height, c.type, Heap());
            EXPECT_EQ(plain.size, c.size);
            EXPECT_EQ(plain.stride, c.width);
        }
    }
    // The size-only constructor takes 100 as bytes whatever the type says. Width and elementSize
    // stay 0, although the two channels are still read from the type.
    Mat flat(100, 0x0002, Heap());
    EXPECT_EQ(flat.size, 100u);
    EXPECT_EQ(flat.elementSize, 0u);
    EXPECT_EQ(flat.width, 0);
    EXPECT_EQ(flat.channel, 2);
    EXPECT_TRUE(LogLines("Invalid").empty());
}

TEST_F(FrameworkMatTest, InvalidGeometryAndTypeGiveZeroSizesWithWarnings)
{
    Mat negative(-4, 2, 0x0001, Heap());
    EXPECT_EQ(negative.size, 0u);
    EXPECT_EQ(negative.elementSize, 0u);
    // Without a stride argument the width is used, so one bad width is reported twice: as the
    // stride in the size and as the width in the element count.
    EXPECT_TRUE(LogContains("Invalid size: height[2] stride[-4]"));
    EXPECT_TRUE(LogContains("Invalid size: width[-4], height[2]"));
    ClearLog();
    // Depth 0x0B is one past the last one used above, 0x0A. The warning prints the type in
    // hexadecimal.
    Mat badType(4, 2, 0x0B01, Heap());
    EXPECT_EQ(badType.size, 0u);
    EXPECT_TRUE(LogContains("invalid MatType[b01]"));
    EXPECT_EQ(Mat::CalcSize(2, 4, 0xFF01), 0u);
    EXPECT_EQ(Mat::CalcChannel(0x0300), 1);
    EXPECT_EQ(Mat::CalcChannel(0x0307), 7);
    // Success does not imply memory: for size 0 Alloc returns true and data stays null.
    EXPECT_TRUE(badType.Alloc());  // size 0: nothing to allocate
    EXPECT_EQ(badType.data, nullptr);
}

// The base is never allocated here, since range checks work on sizes and offsets alone.
TEST_F(FrameworkMatTest, SubMatrixRangesAgainstTheBase)
{
    Mat base(1000, 0x0001, Heap());
    // An offset equal to the base size is a valid empty range, so it gives size 0 without a
    // warning. One byte further, 1001, is refused.
    Mat atEnd(base, 1000, 0x0001, false);
    EXPECT_EQ(atEnd.size, 0u);
    EXPECT_TRUE(LogLines("out of range").empty());
    Mat tail(base, 600, 0x0200, false);  // to the end, 2-byte elements
    // 1000 - 600 leaves 400 bytes, which make 200 elements of 2 bytes.
    EXPECT_EQ(tail.size, 400u);
    EXPECT_EQ(tail.elementSize, 200u);
    EXPECT_EQ(tail.baseMat, &base);
    EXPECT_EQ(tail.allocator, base.allocator);
    for (int offset : {1001, -1}) {
        ClearLog();
        Mat beyond(base, offset, 0x0001, false);
        EXPECT_EQ(beyond.size, 0u);
        EXPECT_EQ(beyond.elementSize, 0u);
        EXPECT_TRUE(LogContains("offset[" + std::to_string(offset) + "] is out of range!"));
    }

    ClearLog();
    // 900 + 100 ends exactly at 1000 and is accepted; the next case, starting at 901, is one byte
    // too long.
    Mat fits(base, 900, size_t{100}, 0x0001, false);
    EXPECT_EQ(fits.elementSize, 100u);
    EXPECT_TRUE(LogLines("out of range").empty());
    Mat over(base, 901, size_t{100}, 0x0001, false);
    EXPECT_EQ(over.size, 100u);  // kept; Alloc refuses it
    EXPECT_EQ(over.elementSize, 0u);
    EXPECT_TRUE(LogContains("size[100] add offset[901] will out of range!"));

    ClearLog();
    Mat rect(base, 200, 20, 10, 40, 0x0001, false);  // 10 rows of 40 bytes from 200
    // The size counts the stride, 10 * 40 = 400, and the elements count the width, 10 * 20 = 200.
    EXPECT_EQ(rect.size, 400u);
    EXPECT_EQ(rect.elementSize, 200u);
    EXPECT_TRUE(LogLines("out of range").empty());
    // 20 * 10 * 2 channels is 400 bytes, and 700 + 400 passes the end at 1000.
    Mat rectOver(base, 700, 20, 10, 0x0002, false);  // 400 bytes from 700
    EXPECT_TRUE(LogContains("size[400] add offset[700] will out of range!"));
}

TEST_F(FrameworkMatTest, AllocShareCopyOrRefuse)
{
    Mat base = FilledBase(1000);
    // Taken as a reference, so the next check measures only the owner that sharing adds.
    const long owners = base.baseData.use_count();

    Mat shared(base, 100, size_t{64}, 0x0001, false);
    ASSERT_TRUE(shared.Alloc());
    // A shared sub-matrix points into the base's block and owns a share of it, so the count rises
    // by one.
    EXPECT_EQ(shared.data, base.data + 100);
    EXPECT_TRUE(shared.IsDataAt(base.data + 100));
    EXPECT_EQ(base.baseData.use_count(), owners + 1);

    Mat copy(base, 300, size_t{50}, 0x0001, true);
    ASSERT_TRUE(copy.Alloc());
    // The copy begins at the start of its own block, so the offset of 300 into the base no longer
    // applies and is reset.
    EXPECT_EQ(copy.offset, 0);
    EXPECT_NE(copy.baseData, base.baseData);
    EXPECT_EQ(memcmp(copy.data, base.data + 300, 50), 0);
    base.data[300] = 0xEE;
    EXPECT_EQ(copy.data[0], static_cast<unsigned char>(300 & 0xFF));  // a copy, not a view

    // Ranges beyond the base: refused, nothing read past its allocation.
    for (bool copyData : {false, true}) {
        SCOPED_TRACE(copyData);
        Mat over(base, 901, size_t{100}, 0x0001, copyData);
        EXPECT_FALSE(over.Alloc());
        EXPECT_EQ(over.data, nullptr);
        Mat rect(base, 700, 20, 10, 0x0002, copyData);
        EXPECT_FALSE(rect.Alloc());
        Mat negative(base, -8, size_t{8}, 0x0001, copyData);
        EXPECT_FALSE(negative.Alloc());
        // This matrix has size 0 because its offset was refused, yet Alloc returns false, unlike
        // the plain matrix of size 0 above.
        Mat beyond(base, 2000, 0x0001, copyData);
        EXPECT_FALSE(beyond.Alloc());
    }
    // 999 + 1 is the last range that fits. The byte there is 999 - 3 * 256 = 231.
    Mat lastByte(base, 999, size_t{1}, 0x0001, true);
    ASSERT_TRUE(lastByte.Alloc());
    EXPECT_EQ(lastByte.data[0], static_cast<unsigned char>(999 & 0xFF));

    // A base without memory gives nothing to share.
    Mat empty(100, 0x0001, Heap());
    // Bytes 10 to 19 lie within the base's 100, so the refusal comes from the base having no
    // block.
    Mat sub(empty, 10, size_t{10}, 0x0001, false);
    EXPECT_FALSE(sub.Alloc());
}

TEST_F(FrameworkMatTest, FailedAllocationIsReportedAndTaggedBlocksGoBack)
{
    ASSERT_TRUE(testhost::ResetMemory());
    ZKC::ZuCameraMMPoolAllocator pool;  // unregistered: no block
    {
        Mat mat(64, 0x0001, &pool);
        EXPECT_FALSE(mat.Alloc());
        EXPECT_EQ(mat.data, nullptr);
        // AllocBuf refuses 0 bytes with a warning, whereas Alloc on an empty matrix succeeds.
        EXPECT_EQ(mat.AllocBuf(0), nullptr);
        EXPECT_TRUE(LogContains("Invalid Buffer Size[0]!"));
    }
    ASSERT_TRUE(pool.RegisterAllocator(testhost::QraAllocator()));
    {
        Mat mat(8, 8, 0x0001, &pool);
        ASSERT_TRUE(mat.Alloc());
        EXPECT_EQ(testhost::Calls().back().tag, "QRAMAT");
        EXPECT_TRUE(mat.FlushCache());
        EXPECT_TRUE(mat.InvalidCache());
        testhost::BlockInfo info;
        // The host's counts show that the cache calls reached the block, one of each.
        ASSERT_TRUE(testhost::InfoOf(testhost::IbufAt(mat.data), &info));
        EXPECT_EQ(info.flushes, 1);
        EXPECT_EQ(info.invalidates, 1);
        // Without memory there is nothing to flush or invalidate, so both calls fail.
        Mat none(8, 8, 0x0001, &pool);
        EXPECT_FALSE(none.FlushCache());
        EXPECT_FALSE(none.InvalidCache());
    }
    // The inner scope has ended, so the matrix destructor must have returned the block, under the
    // same tag it was allocated with.
    EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    EXPECT_EQ(testhost::Calls().back().kind, testhost::CallKind::kFree);
    EXPECT_EQ(testhost::Calls().back().tag, "QRAMAT");
    EXPECT_EQ(pool.bufCnt.load(), 0);
    // This fixture does not touch the host, so the test resets it itself.
    testhost::ResetHost();
}

TEST_F(FrameworkMatTest, CopiesShareTheAllocationAndMayOutliveTheSource)
{
    // Created with new so that it can be destroyed while the copy is still in use.
    auto* source = new Mat(FilledBase(256));
    Mat copy(*source);
    EXPECT_EQ(copy.baseData, source->baseData);
    EXPECT_EQ(copy.baseData.use_count(), 2);
    EXPECT_EQ(copy.elementSize, source->elementSize);
    EXPECT_FALSE(copy.copyData);
    delete source;
    EXPECT_EQ(copy.baseData.use_count(), 1);
    EXPECT_EQ(copy.data[255], 255);  // still owned: no dangling view

    Mat sub(copy, 16, size_t{16}, 0x0001, true);
    Mat subCopy(sub);
    // The request to copy data does not travel with a copied matrix. The link to the base does,
    // and it names the base rather than sub.
    EXPECT_FALSE(subCopy.copyData);
    EXPECT_EQ(subCopy.baseMat, &copy);
}

TEST_F(FrameworkMatTest, AssignmentsCopyOrSwapTheShares)
{
    Mat source(16, 4, 0x0001, Heap());
    ASSERT_TRUE(source.Alloc());
    Mat target(2, 2, 0x0200, Heap());
    target = source;
    EXPECT_EQ(target.elementSize, 64u);
    EXPECT_EQ(target.size, 64u);
    EXPECT_EQ(target.data, source.data);
    EXPECT_EQ(source.baseData.use_count(), 2);
    // Assigning a matrix to itself must neither drop nor add a share, so the count stays at 2.
    target = static_cast<const Mat&>(target);  // itself: nothing changes
    EXPECT_EQ(source.baseData.use_count(), 2);

    Mat other(8, 0x0001, Heap());
    ASSERT_TRUE(other.Alloc());
    unsigned char* otherData = other.data;
    // Move assignment swaps, so other is not left empty: it now holds the share of source's block
    // that target had.
    target = std::move(other);  // target takes other's block, other takes target's share
    EXPECT_EQ(target.data, otherData);
    EXPECT_EQ(target.size, 8u);
    EXPECT_EQ(target.baseData.get(), otherData);
    EXPECT_EQ(other.baseData, source.baseData);
}

TEST_F(FrameworkMatTest, DestroyingASharedBaseWarns)
{
    Mat* base = new Mat(FilledBase(64));
    {
        Mat sub(*base, 8, size_t{8}, 0x0001, false);
        ASSERT_TRUE(sub.Alloc());
        ClearLog();
        // The sub-matrix and the base both own the block, so the count is 2 when the destructor
        // runs, and that triggers the warning.
        delete base;  // the sub-matrix still holds the allocation
        auto lines = LogLines("[High Risk] baseMat will deconstruct, but the baseData use_count[2] is zero");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].prio, LOG_PRIO_WARN);
        // Byte 8 of the base holds 8 and stays readable, because the sub-matrix's share keeps the
        // block alive.
        EXPECT_EQ(sub.data[0], 8);
    }
    ClearLog();
    {
        Mat alone = FilledBase(8);
    }
    EXPECT_TRUE(LogLines("High Risk").empty());
}

TEST_F(FrameworkMatTest, ToStringReleaseAndConversionWithoutMemory)
{
    Mat mat;
    // "(nil)" is how glibc prints a null pointer with %p, so the expected text depends on that
    // library.
    EXPECT_EQ(mat.ToString(),
              "[Mat] data((nil)) channel(0) width(0) height(0) stride(0)offset(0) size(0) elementSize(0) type(1) "
              "baseMat((nil)) clMemObj((nil))");
    EXPECT_EQ(mat.allocator, ZKC::GetMMAllocator(1));
    EXPECT_EQ(mat.ConvertToClMem(true), nullptr);
    EXPECT_EQ(mat.GetClMem(), nullptr);

    Mat base = FilledBase(32);
    Mat sub(base, 4, 2, 2, 0x0001, true);
    ASSERT_TRUE(sub.Alloc());
    const std::string text = sub.ToString();
    EXPECT_NE(text.find("width(2) height(2) stride(2)offset(0) size(4) elementSize(4) type(1)"), std::string::npos)
        << text;
    char baseText[32];
    // The text shows the base's data pointer, not the address of the Mat object.
    snprintf(baseText, sizeof(baseText), "baseMat(%p)", static_cast<void*>(base.data));
    EXPECT_NE(text.find(baseText), std::string::npos) << text;

    // Release clears the sizes, the data and the link to the base, but keeps the type, the copy
    // flag and the allocator.
    sub.Release();
    EXPECT_EQ(sub.size, 0u);
    EXPECT_EQ(sub.width, 0);
    EXPECT_EQ(sub.data, nullptr);
    EXPECT_EQ(sub.baseMat, nullptr);
    EXPECT_EQ(sub.baseData, nullptr);
    EXPECT_EQ(sub.type, 1);
    EXPECT_TRUE(sub.copyData);
    EXPECT_EQ(sub.allocator, Heap());
    // The sub-matrix had copied its data, so the base was its block's sole owner throughout.
    EXPECT_EQ(base.baseData.use_count(), 1);
}

}  // namespace
