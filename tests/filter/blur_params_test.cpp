// The GPU blur's record on the CPU side: what ReleaseBlurParams frees and clears.
#include <gtest/gtest.h>

#include "filter/gaussian_gpu.h"
#include "filter_test_util.h"

using namespace filter_test;

namespace {

GaussianBlurParams FreshRecord()
{
    // Zeroing leaves the pointers null, so a release finds nothing to free; the non-zero kernel
    // length and sigma make their clearing visible.
    GaussianBlurParams p = {};
    p.width = 64;
    p.height = 48;
    p.strideIn = 64;
    p.strideOut = 80;
    p.kLength = 27;
    p.sigma = 3.5f;
    p.orgImgDsShift = 16;
    return p;
}

TEST(ReleaseBlurParams, FreshRecordAndRepeatsFreeNothingAndClearTheKernel)
{
    // Blocks are counted against this starting value, so blocks already live before the test do
    // not disturb the result.
    const size_t live = LiveBlocks();
    GaussianBlurParams p = FreshRecord();
    EXPECT_EQ(ReleaseBlurParams(&p), 0);
    EXPECT_EQ(p.kLength, 0);
    EXPECT_EQ(p.sigma, 0.0f);
    EXPECT_EQ(ReleaseBlurParams(&p), 0);
    EXPECT_EQ(ReleaseBlurParams(nullptr), 0);
    EXPECT_EQ(LiveBlocks(), live);
    // Sizes, strides and offsets stay.
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.strideOut, 80);
    EXPECT_EQ(p.orgImgDsShift, 16);
}

TEST(ReleaseBlurParams, HostBuffersGoBackToThePool)
{
    const size_t live = LiveBlocks();
    GaussianBlurParams p = FreshRecord();
    p.pucOrgImgDs = static_cast<unsigned char*>(MallocWithTag(64, "test"));
    p.pucBlurImg = static_cast<unsigned char*>(MallocWithTag(64, "test"));
    p.pucBuff = static_cast<unsigned char*>(MallocWithTag(64, "test"));
    // Confirms that the three buffers are counted as live; without this the check after the
    // release could pass on a counter that never moved.
    ASSERT_EQ(LiveBlocks(), live + 3);
    EXPECT_EQ(ReleaseBlurParams(&p), 0);
    EXPECT_EQ(LiveBlocks(), live);
    EXPECT_EQ(p.pucOrgImgDs, nullptr);
    EXPECT_EQ(p.pucBlurImg, nullptr);
    EXPECT_EQ(p.pucBuff, nullptr);
    // The first release nulled the pointers, which is what keeps this second one from freeing the
    // same blocks again.
    EXPECT_EQ(ReleaseBlurParams(&p), 0);
}

}  // namespace
