// KLT tracking context (window fix, border, release) and feature lists (layout, counts).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/mem_pool.h"
#include "host/host_memory.h"
#include "pool_fixture.h"
#include "registration/klt_context.h"
#include "support/test_support.h"

namespace {

// Checks the set-up and release of the KLT tracking context and the byte layout and counting of
// feature lists. Context tests run the create call on a tuning struct plus a four-entry size
// vector and read the fields back. Pool tests take a mark in the host's call record, run a release
// and read the tags of the frees made since, which gives both their number and their order. List
// tests work on plain byte blocks with filler behind the end, so a write past the block shows.
class KltPoolTest : public reg_test::PoolTest {
protected:
    // Tags of the free calls since the call record index `from`.
    static std::vector<std::string> FreeTags(size_t from)
    {
        std::vector<std::string> tags;
        std::vector<testhost::MemoryCall> calls = testhost::Calls();
        // The record keeps growing during a test. Callers store its size as `from` right before
        // the release, so earlier frees do not mix in.
        for (size_t i = from; i < calls.size(); ++i) {
            if (calls[i].kind == testhost::CallKind::kFree) {
                tags.push_back(calls[i].tag);
            }
        }
        return tags;
    }
};

// The size vector replaces the distance, window and level values set here; the copy test passes 9,
// 11 and 13 against 11, 11 and 11 to show which source wins.
MfnrTcParams DefaultTc()
{
    MfnrTcParams tc = {};
    tc.mindist = 11;
    tc.window_width = 11;
    tc.window_height = 11;
    tc.min_eigenvalue = 3;
    tc.min_determinant = 0.01f;
    tc.min_displacement = 0.02f;
    tc.max_iterations = 30;
    tc.max_residue = 20.0f;
    tc.step_factor = 1.5f;
    tc.nPyramidLevels = 4;
    tc.subsampling = 2;
    tc.divnum_x = 16;
    tc.divnum_y = 14;
    tc.fnum_block = 3;
    tc.multipleBackPoint = 2;
    return tc;
}

TEST(KltTrackingContext, CopiesTheTuningAndTheSizeVector)
{
    const MfnrTcParams tc = DefaultTc();
    const int32_t sizes[4] = {9, 11, 13, 4};
    KLTTrackingContext ctx;
    // A non-zero filler makes the zero and null checks below meaningful: a field that the create
    // call left alone would read 0x5A bytes.
    std::memset(&ctx, 0x5A, sizeof(ctx));
    ASSERT_EQ(KLTCreateTrackingContext(&tc, &ctx, sizes), 0);
    EXPECT_EQ(ctx.minFeatureDistance, 9);
    EXPECT_EQ(ctx.windowWidth, 11);
    EXPECT_EQ(ctx.windowHeight, 13);
    EXPECT_EQ(ctx.nPyramidLevels, 4);
    EXPECT_EQ(ctx.min_eigenvalue, 3);
    EXPECT_EQ(ctx.min_determinant, 0.01f);
    EXPECT_EQ(ctx.min_displacement, 0.02f);
    EXPECT_EQ(ctx.max_iterations, 30);
    EXPECT_EQ(ctx.max_residue, 20.0f);
    EXPECT_EQ(ctx.step_factor, 1.5f);
    EXPECT_EQ(ctx.subsampling, 2);
    EXPECT_EQ(ctx.divnum_x, 16);
    EXPECT_EQ(ctx.divnum_y, 14);
    EXPECT_EQ(ctx.fnum_block, 3);
    EXPECT_EQ(ctx.multipleBackPoint, 2);
    EXPECT_EQ(ctx.smoothFactors[0], 1.0f);
    EXPECT_EQ(ctx.smoothFactors[1], 0.1f);
    EXPECT_EQ(ctx.smoothFactors[2], 0.9f);
    EXPECT_EQ(ctx.pre_smooth_rad, 11);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ctx.optionFlags[i], 0);
    }
    EXPECT_EQ(ctx.sampleSkip, 0);
    EXPECT_EQ(ctx.pyramidImage, nullptr);
    EXPECT_EQ(ctx.pyramidGradX, nullptr);
    EXPECT_EQ(ctx.pyramidGradY, nullptr);
    EXPECT_EQ(ctx.pyramidsAllocated, 0);
    EXPECT_EQ(ctx.refPyramidValid, 0);
    // Four levels at subsampling 2 give 2 x 2 x 2 = 8, and 6 is half of the larger window side,
    // 13, rounded down.
    EXPECT_EQ(ctx.borderX, 8 * (2 + 6));
    EXPECT_EQ(ctx.borderY, ctx.borderX);
}

TEST(KltTrackingContext, WindowFixTable)
{
    const MfnrTcParams tc = DefaultTc();
    // Pairs of given and fixed size. Even sizes go up to the next odd one (4 to 5, 20 to 21), so
    // the window has a centre pixel, and anything below 3, negatives included, becomes 3.
    const int table[][2] = {{4, 5}, {2, 3}, {0, 3}, {-3, 3}, {-4, 3}, {1, 3}, {3, 3}, {7, 7}, {21, 21}, {20, 21}};
    for (const auto& row : table) {
        KLTTrackingContext ctx;
        // The odd 9 for the other side must come through unchanged, which shows that width and
        // height are fixed independently.
        const int32_t width[4] = {11, row[0], 9, 1};
        ASSERT_EQ(KLTCreateTrackingContext(&tc, &ctx, width), 0);
        EXPECT_EQ(ctx.windowWidth, row[1]) << "width " << row[0];
        EXPECT_EQ(ctx.windowHeight, 9);
        const int32_t height[4] = {11, 9, row[0], 1};
        ASSERT_EQ(KLTCreateTrackingContext(&tc, &ctx, height), 0);
        EXPECT_EQ(ctx.windowHeight, row[1]) << "height " << row[0];
        EXPECT_EQ(ctx.windowWidth, 9);
        // The fix alone, on a filled context.
        ctx.windowWidth = row[0];
        NormalizeWindowSize(&ctx);
        EXPECT_EQ(ctx.windowWidth, row[1]);
    }
}

TEST(KltTrackingContext, BorderTable)
{
    struct Case {
        int levels, subsampling, width, height, border;
    };
    // The borders are p x (n + half the larger window side, rounded down), with p = subsampling to
    // the power of levels - 1. For the first row that is 8 x (2 + 5) = 56. For windows 7 x 13 the
    // larger side counts: 13 / 2 = 6.
    const Case cases[] = {
        {4, 2, 11, 11, 56},   // n stays 2, p = 8
        {3, 2, 11, 11, 28},   // p = 4
        {1, 2, 11, 11, 7},    // no repetition, p = 1
        {0, 2, 11, 11, 7},    // as 1 level
        {2, 2, 10, 4, 14},    // windows 11 x 5 after the fix
        {3, 3, 11, 11, 63},   // trunc(4 / 3 + 0.99) = 2, p = 9
        {4, 4, 7, 13, 448},   // n: 1.99 -> 1, then 1.74 -> 1; p = 64; 64 x (1 + 6)
        {8, 2, 21, 21, 1536}, // p = 128, 128 x (2 + 10)
        {3, 0, 11, 11, 0},    // no subsampling: p = 0
    };
    const MfnrTcParams base = DefaultTc();
    for (const Case& c : cases) {
        // Subsampling is read from the tuning struct, while window and levels come from the size
        // vector, so a case has to change both inputs.
        MfnrTcParams tc = base;
        tc.subsampling = c.subsampling;
        const int32_t sizes[4] = {11, c.width, c.height, c.levels};
        KLTTrackingContext ctx;
        ASSERT_EQ(KLTCreateTrackingContext(&tc, &ctx, sizes), 0);
        EXPECT_EQ(ctx.borderX, c.border) << c.levels << " levels, subsampling " << c.subsampling;
        EXPECT_EQ(ctx.borderY, c.border);
        // Recomputed on a changed context.
        ctx.borderX = ctx.borderY = -1;
        UpdateTrackingBorder(&ctx);
        EXPECT_EQ(ctx.borderX, c.border);
    }
}

TEST(KltTrackingContext, FailedClearAndMissingInputsGiveTheStatus)
{
    const MfnrTcParams tc = DefaultTc();
    const int32_t sizes[4] = {11, 11, 11, 4};
    ClearLog();
    EXPECT_EQ(KLTCreateTrackingContext(&tc, nullptr, sizes), -989);
    EXPECT_TRUE(LogContains("memset_s error!"));
    KLTTrackingContext ctx;
    std::memset(&ctx, 0x5A, sizeof(ctx));
    EXPECT_EQ(KLTCreateTrackingContext(nullptr, &ctx, sizes), -989);
    EXPECT_EQ(KLTCreateTrackingContext(&tc, &ctx, nullptr), -989);
    // The filler was 0x5A, so a zero here means that the context is cleared before the other two
    // pointers are checked. A caller must not expect its old contents after a refusal.
    EXPECT_EQ(ctx.windowWidth, 0) << "cleared, not filled";
}

TEST_F(KltPoolTest, ReleasingTheContextReturnsPyramidsThenTheContext)
{
    const MfnrTcParams tc = DefaultTc();
    const int32_t sizes[4] = {11, 11, 11, 3};
    // Two release functions differ only in the case of their names. Both must free in the same
    // order, but under different tags, and the tags of the pyramid and the context are spelled in
    // opposite ways.
    for (bool twin : {false, true}) {
        auto* ctx = static_cast<KLTTrackingContext*>(MallocWithTag(sizeof(KLTTrackingContext), "test"));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(KLTCreateTrackingContext(&tc, ctx, sizes), 0);
        ctx->pyramidImage = static_cast<unsigned char**>(MallocWithTag(3 * sizeof(void*), "test"));
        ctx->pyramidGradX = static_cast<int16_t**>(MallocWithTag(3 * sizeof(void*), "test"));
        ctx->pyramidGradY = static_cast<int16_t**>(MallocWithTag(3 * sizeof(void*), "test"));
        for (int i = 0; i < 3; ++i) {
            ctx->pyramidImage[i] = static_cast<unsigned char*>(MallocWithTag(64 >> i, "test"));
            ctx->pyramidGradX[i] = static_cast<int16_t*>(MallocWithTag(128 >> i, "test"));
            ctx->pyramidGradY[i] = static_cast<int16_t*>(MallocWithTag(128 >> i, "test"));
        }
        // Set by hand because no pyramid builder runs here. The bare context further down leaves
        // it at 0 and gives back a single block.
        ctx->pyramidsAllocated = 1;
        // One context, three pointer arrays and 3 x 3 level buffers make 13 blocks.
        ASSERT_EQ(testhost::Counters().liveBlocks, 13);
        const size_t mark = testhost::Calls().size();
        const char* levelTag = twin ? "KLTFreePyramid" : "KltFreePyramid";
        const char* contextTag = twin ? "KltFreeTrackingContext" : "KLTFreeTrackingContext";
        if (twin) {
            KltFreeTrackingContext(ctx);
        } else {
            KLTFreeTrackingContext(ctx);
        }
        std::vector<std::string> tags = FreeTags(mark);
        ASSERT_EQ(tags.size(), 13u);
        // The twelve pyramid blocks are nine levels and three arrays. The context has to go last,
        // since it holds the pointers to them.
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(tags[i], levelTag) << i;
        }
        EXPECT_EQ(tags[12], contextTag);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    }

    // Without pyramids only the context goes back.
    auto* bare = static_cast<KLTTrackingContext*>(MallocWithTag(sizeof(KLTTrackingContext), "test"));
    ASSERT_EQ(KLTCreateTrackingContext(&tc, bare, sizes), 0);
    const size_t mark = testhost::Calls().size();
    KLTFreeTrackingContext(bare);
    EXPECT_EQ(FreeTags(mark), std::vector<std::string>{"KLTFreeTrackingContext"});
    KLTFreeTrackingContext(nullptr);
    KLTFreePyramid(nullptr, 3);
    // The count is still the one free of the bare context, so both null calls above released
    // nothing.
    EXPECT_EQ(FreeTags(mark).size(), 1u);

    void** levels = static_cast<void**>(MallocWithTag(2 * sizeof(void*), "test"));
    levels[0] = MallocWithTag(16, "test");
    levels[1] = MallocWithTag(16, "test");
    const size_t mark2 = testhost::Calls().size();
    KLTFreePyramid(levels, 2);
    // Two levels and then the array itself: the function takes over the pointer array too, so the
    // caller must not free it again.
    EXPECT_EQ(FreeTags(mark2), (std::vector<std::string>{"KLTFreePyramid", "KLTFreePyramid", "KLTFreePyramid"}));
}

TEST(KltFeatureList, LayoutInBytes)
{
    for (int n : {1, 3, 768}) {
        const int bytes = static_cast<int>(KLTFeatureListBytes(n));
        // A 16-byte header, then an 8-byte pointer and a 12-byte feature for each entry. Three
        // features take 16 + 24 + 36 = 76 bytes.
        ASSERT_EQ(bytes, 16 + 20 * n);
        // Eight extra bytes of filler behind the list catch a write beyond the size that was
        // passed.
        std::vector<unsigned char> block(bytes + 8, 0xEE);
        ASSERT_EQ(KLTCreateFeatureList(n, bytes, block.data()), 0);
        unsigned char* base = block.data();
        int32_t count;
        std::memcpy(&count, base, 4);
        EXPECT_EQ(count, n);
        void* array;
        std::memcpy(&array, base + 8, 8);
        EXPECT_EQ(array, base + 16);
        auto* list = reinterpret_cast<KLTFeatureList*>(base);
        for (int i = 0; i < n; ++i) {
            void* entry;
            std::memcpy(&entry, base + 16 + 8 * i, 8);
            // The features follow the whole pointer table. With n = 3 they start at bytes 40, 52
            // and 64, and the last one ends at 76, the block size.
            EXPECT_EQ(entry, base + 16 + 8 * n + 12 * i) << i;
            EXPECT_EQ(static_cast<void*>(list->feature[i]), entry);
            EXPECT_EQ(list->feature[i]->x, 0.0f);
            EXPECT_EQ(list->feature[i]->val, 0);
        }
        EXPECT_EQ(block[bytes], 0xEE) << "nothing written past the block";
        EXPECT_EQ(CountTrackedFeatures(list), n) << "cleared values count as 0";
    }
    EXPECT_EQ(offsetof(KLTFeature, x), 0u);
    EXPECT_EQ(offsetof(KLTFeature, y), 4u);
    EXPECT_EQ(offsetof(KLTFeature, val), 8u);
    EXPECT_EQ(offsetof(KLTFeatureList, feature), 8u);
}

TEST(KltFeatureList, CountsOnlyValuesOfZeroOrMore)
{
    // The values 5, 0 and 3 count. Zero is a tracked feature, so a freshly cleared list counts as
    // fully tracked until the entries are set to kKltEmpty.
    const int32_t vals[] = {5, 0, kKltEmpty, kKltSmallDeterminant, kKltLost, kKltLargeResidue, 3, -1};
    const int n = 8;
    std::vector<unsigned char> block(KLTFeatureListBytes(n));
    ASSERT_EQ(KLTCreateFeatureList(n, static_cast<int>(block.size()), block.data()), 0);
    auto* list = reinterpret_cast<KLTFeatureList*>(block.data());
    for (int i = 0; i < n; ++i) {
        list->feature[i]->val = vals[i];
    }
    EXPECT_EQ(CountTrackedFeatures(list), 3);
    for (int i = 0; i < n; ++i) {
        list->feature[i]->val = kKltEmpty;
    }
    EXPECT_EQ(CountTrackedFeatures(list), 0);

    // Sixteen bytes are exactly the header, the smallest block accepted for a list without
    // features.
    std::vector<unsigned char> empty(16, 0xEE);
    ASSERT_EQ(KLTCreateFeatureList(0, 16, empty.data()), 0);
    EXPECT_EQ(CountTrackedFeatures(reinterpret_cast<KLTFeatureList*>(empty.data())), 0);
    EXPECT_EQ(CountTrackedFeatures(nullptr), 0);
}

TEST(KltFeatureList, BlocksThatCannotHoldTheListAreRefused)
{
    struct Case {
        const char* name;
        int n;
        int bytes;
        const char* line;
    };
    // Four features need 96 bytes and get 95; two need 56 and get 16; even none needs the 16 of
    // the header. The negative size already fails in the clearing step, hence the other log line.
    const Case cases[] = {
        {"one slot short", 4, 16 + 20 * 4 - 1, "does not fit"},
        {"header only for slots", 2, 16, "does not fit"},
        {"below the header", 0, 8, "does not fit"},
        {"no bytes", 0, 0, "does not fit"},
        {"negative size", 1, -5, "memset_s error!"},
    };
    for (const Case& c : cases) {
        ClearLog();
        // Larger than any size in the table, so reading the byte just behind the stated size stays
        // inside the vector.
        std::vector<unsigned char> block(200, 0xEE);
        EXPECT_EQ(KLTCreateFeatureList(c.n, c.bytes, block.data()), -989) << c.name;
        EXPECT_TRUE(LogContains(c.line)) << c.name;
        EXPECT_EQ(block[c.bytes > 0 ? c.bytes : 0], 0xEE) << c.name;
    }
    // 36 bytes is the right size for one feature, so the null block is the sole reason for the
    // refusal.
    EXPECT_EQ(KLTCreateFeatureList(1, 36, nullptr), -989);
}

TEST_F(KltPoolTest, AllocatingFormAndRelease)
{
    KLTFeatureList* list = KLTCreateFeatureList(5);
    ASSERT_NE(list, nullptr);
    std::vector<testhost::MemoryCall> calls = testhost::Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().tag, "KLTCreateFeatureList");
    // 16 + 20 x 5 = 116 bytes in one allocation, which is why a single free below releases header,
    // pointers and features together.
    EXPECT_EQ(calls.back().size, 116);
    EXPECT_EQ(list->nFeatures, 5);
    auto* base = reinterpret_cast<unsigned char*>(list);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(list->feature[4]), base + 16 + 8 * 5 + 12 * 4);
    const size_t mark = testhost::Calls().size();
    KLTFreeFeatureList(list);
    EXPECT_EQ(FreeTags(mark), std::vector<std::string>{"KLTFreeFeatureList"});

    ClearLog();
    EXPECT_EQ(KLTCreateFeatureList(-1), nullptr);
    EXPECT_TRUE(LogContains("memory allocation failure."));
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    ClearLog();
    EXPECT_EQ(KLTCreateFeatureList(5), nullptr);
    EXPECT_TRUE(LogContains("memory allocation failure."));
    // The fault setting belongs to the host, not to this test. Left in place, it would make
    // allocations fail in tests that run later.
    testhost::SetMemoryFaults(testhost::MemoryFaults());
}

}  // namespace
