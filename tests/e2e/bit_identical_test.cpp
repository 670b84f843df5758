// One fixed burst (320 x 240, three normal frames and two E-short frames three stops under, frame 0
// the reference) gives the same statistics record, output image and published reference rendering
// as the road gave before its speed work: checksums recorded then. The memory the host hands out
// must not matter: fresh blocks, blocks filled with a pattern (a result that read a sample no
// stage wrote would change), blocks recycled from earlier ones (holding what they held) and the
// second request on one handle all give the recorded values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_host.h"

namespace e2e {
namespace {

// Recorded with the road as it was before the speed work. The statistics' version text carries
// the build's date and time: it is checked by its start and left out of the checksum.
constexpr uint64_t kStatisticsChecksum = 0x1b67014cacd2a486ull;
constexpr uint64_t kOutputChecksum = 0x87cf840aa21d5796ull;
constexpr uint64_t kPublishedChecksum = 0xd450e2dd473ceae4ull;

uint64_t Fnv1a(const void* data, size_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < bytes; ++i) {
        hash = (hash ^ p[i]) * 1099511628211ull;
    }
    return hash;
}

std::string Hex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

const RenderedBurst& FixedBurst()
{
    static const RenderedBurst rendered = [] {
        burst::BurstOptions options = SmallBurstOptions(0);
        options.plan = {{0, 0}, {0, 0}, {0, 0}, {-3000, 0}, {-3000, 0}};
        return RenderBurst(options);
    }();
    return rendered;
}

struct HostMemoryCase {
    const char* name;
    bool recycle;  // released blocks handed out again
    int fillByte;  // -1: blocks as the pool gives them
};

const HostMemoryCase kCases[] = {
    {"fresh blocks", false, -1},
    {"fresh blocks filled with 0xA5", false, 0xA5},
    {"recycled blocks", true, -1},
    {"recycled blocks filled with 0x5C", true, 0x5C},
};

void PrintTo(const HostMemoryCase& c, std::ostream* os) { *os << c.name; }

class BitIdenticalTest : public OneHandleTest, public ::testing::WithParamInterface<HostMemoryCase> {};

TEST_P(BitIdenticalTest, RequestGivesTheRecordedStatisticsAndImages)
{
    testhost::MemorySettings settings = testhost::GetMemorySettings();
    settings.recycle = GetParam().recycle;
    settings.fillByte = GetParam().fillByte;
    ASSERT_TRUE(testhost::SetMemorySettings(settings));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("request " + std::to_string(round + 1) + " on the handle");
        HostRequest request(FixedBurst());
        ASSERT_EQ(request.Run(&handle_), FusedRequest(request.FrameCount()));
        const KovraStatInfoT& trace = request.Trace(request.FrameCount() - 1);
        EXPECT_EQ(+trace.frameOrder.numEShortFrm, 2);
        EXPECT_EQ(+trace.eShortFusionSkipped, 0);
        const std::vector<unsigned char> output = request.Output();
        KovraStatInfoT statistics = trace;
        EXPECT_EQ(std::string(statistics.version).rfind("TAQ_ORVANE_AP_ZKCompute.ORVANE.AP Version: 0.5.9 ", 0), 0u);
        memset(statistics.version, 0, sizeof(statistics.version));
        EXPECT_EQ(Hex(Fnv1a(&statistics, sizeof(statistics))), Hex(kStatisticsChecksum));
        EXPECT_EQ(Hex(Fnv1a(output.data(), output.size())), Hex(kOutputChecksum));
        EXPECT_EQ(Hex(Fnv1a(request.RefYuv().data(), request.RefYuv().size())), Hex(kPublishedChecksum));
    }
    EXPECT_EQ(testhost::Counters().recycledHandouts > 0, GetParam().recycle);
}

INSTANTIATE_TEST_SUITE_P(HostMemory, BitIdenticalTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostMemoryCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace e2e
