// The burst description: written and read back unchanged, edited by hand (defaults, overrides,
// continued lines), refused with the line at fault, and turned into records that the library's
// checks and frame classification accept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "burst/description.h"
#include "burst/maker.h"
#include "host/test_host.h"
#include "pipeline/frame_order.h"
#include "pipeline/run_checks.h"

namespace {

using burst::BurstDescription;
using burst::BurstOptions;

// A refused plan is a non-fatal failure here, because gtest's fatal assertions cannot be used in a
// function that returns a value. The test then goes on with whatever PlanBurst left in the
// description.
BurstDescription Planned(const BurstOptions& options)
{
    BurstDescription description;
    std::string error;
    EXPECT_TRUE(burst::PlanBurst(options, &description, &error)) << error;
    return description;
}

BurstOptions SmallOptions()
{
    BurstOptions options;
    options.width = 96;
    options.height = 64;
    return options;
}

std::vector<unsigned char> RecordBytes(const BurstDescription& description, int frame)
{
    // The buffer starts as zeros, so bytes that FillRunInfo leaves alone are equal in both records
    // being compared. With uninitialised memory a byte-for-byte comparison could fail on padding
    // alone.
    std::vector<unsigned char> bytes(sizeof(KovraRunInfoT));
    EXPECT_TRUE(burst::FillRunInfo(description, frame, reinterpret_cast<KovraRunInfoT*>(bytes.data())));
    return bytes;
}

TEST(BurstDescription, RoundTripsThroughTheReader)
{
    BurstOptions options = SmallOptions();
    // The second value of a plan entry sets the frame's ISO: {0, 400} must come back as iso 400
    // for frame 1 after parsing.
    options.plan = {{0, 0}, {0, 400}, {-2000, 0}, {-2000, 0}};
    options.faces = {{0, 10, 12, 40, 50}, {1, 50, 8, 70, 30}};
    BurstDescription original = Planned(options);
    // These fields are changed after planning so that the text has to carry values of its own.
    // 123456789012 does not fit in 32 bits, so a reader that narrowed the number would be caught.
    original.frames[1].contrast = 123456789012ull;
    original.frames[2].dreInputTable.assign(kTableSize, 7);
    original.zoomRatio = 1.25f;
    original.ipeValues = {1, -2, 3};
    original.luxIndex = 0.1f;  // not exact in binary: must still read back to the same float

    const std::string text = burst::FormatDescription(original);
    BurstDescription parsed;
    std::string error;
    ASSERT_TRUE(burst::ParseDescription(text, "burst.txt", &parsed, &error)) << error;

    // Equal texts prove little about a field that FormatDescription leaves out, since both texts
    // would lack it. The loop below therefore compares the parsed values themselves, frame by
    // frame.
    EXPECT_EQ(burst::FormatDescription(parsed), text);
    ASSERT_EQ(parsed.frames.size(), original.frames.size());
    for (int i = 0; i < original.frameCount; ++i) {
        EXPECT_EQ(RecordBytes(parsed, i), RecordBytes(original, i)) << "frame " << i;
        EXPECT_EQ(parsed.frames[i].motion, original.frames[i].motion) << i;
        EXPECT_EQ(parsed.frames[i].object.centerX, original.frames[i].object.centerX) << i;
        EXPECT_EQ(parsed.frames[i].noiseShot, original.frames[i].noiseShot) << i;
        EXPECT_EQ(parsed.frames[i].noiseRead, original.frames[i].noiseRead) << i;
    }
    EXPECT_EQ(parsed.frames[1].iso, 400);
    EXPECT_EQ(parsed.frames[2].faces.size(), 2u);
    // The exact comparison is deliberate: a float survives the trip through decimal text if enough
    // digits are written, nine significant ones at most.
    EXPECT_EQ(parsed.luxIndex, 0.1f);
    EXPECT_EQ(burst::HostTableBytes(parsed), burst::HostTableBytes(original));
}

TEST(BurstDescription, FillsTheRecordFromEveryFrame)
{
    BurstOptions options = SmallOptions();
    options.plan = {{0, 0}, {0, 0}, {-3000, 0}};
    options.refFrame = 1;
    const BurstDescription description = Planned(options);
    KovraRunInfoT record;
    ASSERT_TRUE(burst::FillRunInfo(description, 2, &record));
    EXPECT_EQ(record.frameIdx, 2);
    EXPECT_EQ(record.frameNum, 3);
    EXPECT_EQ(record.refFrameIndex, 1);
    // The record was filled for frame 2, yet it holds the EVs of the other frames too: ev[0] is
    // frame 0's value and ev[2] its own.
    EXPECT_EQ(record.ev[0], 0);
    EXPECT_EQ(record.ev[2], -3000);
    EXPECT_EQ(record.expoTime, 400);  // 1/400 s: 2500 us
    EXPECT_EQ(record.gammaNum, kTableSize);
    EXPECT_EQ(record.gtmBps[kTableSize - 1], 4096u);
    EXPECT_EQ(record.hostTableCount, 2);
    // The size computed from the record and the size computed from the description must agree,
    // otherwise a frame file of the accepted length would not match the buffer that the record
    // describes.
    EXPECT_EQ(InputFrameBytes(&record), burst::FrameFileBytes(description));
    EXPECT_EQ(record.imageSrcYuv, nullptr);
    // Frames count from 0, so with three frames index 3 is the first one out of range and must be
    // refused.
    EXPECT_FALSE(burst::FillRunInfo(description, 3, &record));
}

// A description as a person would write it: frame keys under [burst] are defaults, a frame
// overrides them, values continue on indented lines, comments anywhere.
std::string HandWritten(const std::string& frameOneExtra = "", const std::string& burstExtra = "")
{
    // Entry i holds i * 3, and a new indented line starts at every 32nd entry, the first included,
    // so nothing follows the '=' on the key's own line. With 257 entries that gives eight full
    // lines and a ninth holding just 768.
    std::string table;
    for (int i = 0; i < kTableSize; ++i) {
        table += (i % 32 == 0 ? "\n    " : " ") + std::to_string(i * 3);
    }
    // Frame 1 stands before frame 0, so the reader must go by the number in the header and not by
    // the order of sections. burstExtra lands at the end of [burst] and may open a section of its
    // own; frameOneExtra lands at the end of [frame 1]. Both must end with a newline, or they
    // would run into the line that follows.
    return "# two frames\n"
           "[burst]\n"
           "version = 1\n"
           "frame_count = 2   # frameNum\n"
           "width = 64\n"
           "height = 32\n"
           "bit_width = 10\n"
           "iso = 100\n"
           "expo_time = 10000\n"
           "gamma_bps =" + table + "\n"
           "gamma_ipe =" + table + "\n"
           "gtm_bps =" + table + "\n" + burstExtra +
           "\n[frame 1]\n"
           "file = b.nv12\n"
           "ev = -2000\n"
           "iso = 800\n" + frameOneExtra +
           "[frame 0]\n"
           "file = a.nv12\n"
           "ev = 0\n";
}

TEST(BurstDescription, ReadsDefaultsOverridesAndContinuedLines)
{
    BurstDescription d;
    std::string error;
    ASSERT_TRUE(burst::ParseDescription(HandWritten(), "hand.txt", &d, &error)) << error;
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[0].file, "a.nv12");
    EXPECT_EQ(d.frames[0].iso, 100);
    EXPECT_EQ(d.frames[1].iso, 800);
    // Frame 1 sets no expo_time, so it takes the 10000 given under [burst], while its own iso =
    // 800 replaces the default of 100.
    EXPECT_EQ(d.frames[1].expoTime, 10000);
    ASSERT_EQ(d.frames[1].gammaBps.size(), static_cast<size_t>(kTableSize));
    // 256 * 3 = 768 is the last entry and sits alone on the last continued line, so this shows
    // that the whole table was read.
    EXPECT_EQ(d.frames[1].gammaBps[256], 768u);
    // The text gives neither a stride nor a slice height, so they fall back to the width of 64 and
    // the height of 32.
    EXPECT_EQ(burst::EffectiveStride(d), 64);
    EXPECT_EQ(burst::EffectiveSliceHeight(d), 32);
    EXPECT_EQ(d.frames[0].motion, burst::kIdentity);
    KovraRunInfoT record;
    ASSERT_TRUE(burst::FillRunInfo(d, 1, &record));
    EXPECT_EQ(record.ev[1], -2000);
    EXPECT_EQ(record.zoomRect.width, 64);
    EXPECT_EQ(record.outStride, 64);
    EXPECT_EQ(record.gammaNum, kTableSize);  // the curve defaults to gamma_ipe
    EXPECT_EQ(record.gamma[10], 30);
}

TEST(BurstDescription, RefusesMalformedTextWithTheLineAtFault)
{
    // The two extra strings are passed to HandWritten; the message is a part of the expected
    // error, not the whole of it.
    struct Case {
        std::string frameOneExtra;
        std::string burstExtra;
        std::string message;
    };
    // Duplicates are judged within a section: iso = 200 clashes with the iso = 800 of [frame 1],
    // not with the default under [burst]. A "[frame 1]" passed as burstExtra comes ahead of the
    // template's own, which then becomes the second one. An indented line straight after a header
    // has no key to continue, even though the previous section ended in a table.
    const Case cases[] = {
        {"colour = 3\n", "", "unknown key 'colour'"},
        {"iso = 200\n", "", "'iso' is given twice"},
        {"expo_time = many\n", "", "'many' is not a valid value"},
        {"black_level = 1 2 3\n", "", "black_level: expects 4 values"},
        {"black_level = 1 2 3 70000\n", "", "'70000' is not a valid value"},
        {"gamma_ipe = 1 2 3\n", "", "gamma_ipe: expects 257 values"},
        {"width = 32\n", "", "'width' belongs to [burst]"},
        {"", "[frame 2]\nfile = c.nv12\n", "frame 2 is beyond frame_count 2"},
        {"", "[frame 1]\n", "a second [frame 1] section"},
        {"", "[frames 3]\n", "unknown section [frames 3]"},
        {"", "dispatcher_info = 2\n", "expects 0 or 1"},
        {"", "frame_count = 3\n", "'frame_count' is given twice"},
        {"faces = 1 2 3\n", "", "groups of 5"},
        {"object = 1 2\n", "", "expects none or"},
        {"", "[frame 1]\n    7 8\n", "continued line without a key"},
        {"motion\n", "", "expected 'name = value'"},
    };
    for (const Case& c : cases) {
        BurstDescription d;
        std::string error;
        EXPECT_FALSE(burst::ParseDescription(HandWritten(c.frameOneExtra, c.burstExtra), "hand.txt", &d, &error))
            << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << "'" << error << "' lacks '" << c.message << "'";
    }
    // The reported line is the line of the bad key.
    BurstDescription d;
    std::string error;
    const std::string text = HandWritten("colour = 3\n");
    ASSERT_FALSE(burst::ParseDescription(text, "hand.txt", &d, &error));
    int line = 1;
    for (size_t at = 0; at < text.find("colour"); ++at) {
        line += text[at] == '\n';
    }
    // rfind with position 0 can match at the very start only, so this is a prefix test: the error
    // must begin with "hand.txt:45: ".
    EXPECT_EQ(error.rfind("hand.txt:" + std::to_string(line) + ": ", 0), 0u) << error;
}

TEST(BurstDescription, RefusesMissingPartsAndBadStructure)
{
    // Replaces the first occurrence of 'from' in the valid text by 'to'; an empty 'to' deletes it.
    struct Case {
        std::string from;
        std::string to;
        std::string message;
    };
    // The bad values lie just outside a rule where there is one to cross: 15 frames against a
    // limit of 14, a slice height of 16 under a height of 32. Deleting the [burst] header leaves
    // "version = 1" as a key that belongs to no section.
    const Case cases[] = {
        {"[frame 0]\nfile = a.nv12\n", "[frame 0]\n", "[frame 0] has no 'file'"},
        {"[frame 0]\nfile = a.nv12\nev = 0\n", "", "no [frame 0] section"},
        {"width = 64\n", "", "[burst] has no 'width'"},
        {"frame_count = 2   # frameNum\n", "frame_count = 15\n", "frame_count must be 1 to 14"},
        {"version = 1\n", "version = 2\n", "version 2 is not 1"},
        {"height = 32\n", "height = 32\nslice_height = 16\n", "slice_height below height"},
        {"[burst]\n", "", "a key before the first [section]"},
    };
    for (const Case& c : cases) {
        std::string text = HandWritten();
        const size_t at = text.find(c.from);
        // If HandWritten changes and 'from' is no longer found, the test stops here with that
        // text; replace at npos would throw instead.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        BurstDescription d;
        std::string error;
        EXPECT_FALSE(burst::ParseDescription(text, "hand.txt", &d, &error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << "'" << error << "' lacks '" << c.message << "'";
    }
    BurstDescription d;
    std::string error;
    EXPECT_FALSE(burst::ReadDescription("/nonexistent/burst.txt", &d, &error));
    EXPECT_NE(error.find("cannot open /nonexistent/burst.txt"), std::string::npos) << error;
}

// The host's part: the buffers and blobs the description asks for.
struct HostSide {
    // One input buffer, sized for a whole frame file, serves all frames. The output buffer has to
    // wait for Fill, because its size is worked out from a filled record.
    explicit HostSide(const BurstDescription& d)
        : metadata(d.metadataSize), hostTable(burst::HostTableBytes(d))
    {
        input = testhost::CreateBuffer(static_cast<uint32_t>(burst::FrameFileBytes(d)));
    }
    ~HostSide()
    {
        testhost::DestroyBuffer(input);
        testhost::DestroyBuffer(output);
    }
    // Call this after FillRunInfo, since OutputFrameBytes reads the record. The first call creates
    // the output buffer and later calls reuse it. The record receives pointers into this object,
    // so the object must outlive every use of the record.
    void Fill(KovraRunInfoT* r, int frame, const BurstDescription& d)
    {
        if (output == nullptr) {
            output = testhost::CreateBuffer(static_cast<uint32_t>(OutputFrameBytes(r)));
        }
        r->imageSrcYuv = input;
        r->pInputSettingBuffer = metadata.data();
        r->hostTable = hostTable.data();
        r->dispatcherBufferInfo = d.dispatcherInfo ? &dispatcher : nullptr;
        // Frames before outputFromFrame get a null output.
        r->imageOutYuv = frame >= d.outputFromFrame ? output : nullptr;
    }
    std::vector<unsigned char> metadata;
    std::vector<unsigned char> hostTable;
    ORVANEDispatcherBufferInfo dispatcher{};
    IBuf* input = nullptr;
    IBuf* output = nullptr;
};

TEST(BurstDescription, PlannedRecordsPassTheLibrarysChecksAndClassifyAsPlanned)
{
    // Declared ahead of every HostSide, so it is destroyed after the buffers they create and
    // release.
    testhost::ScopedHostMemory memory;
    struct Case {
        int bits;
        int ref;
        std::vector<burst::PlannedFrame> plan;
        int normal;
        int eShort;
    };
    // Frames are counted by their EV against the reference's. In the first row four frames share
    // EV 0 with frame 0 and two lie at -3000, giving 4 normal and 2 E-short. In the third, the
    // frame at 1000 is brighter than the reference and counts as neither, so just 1 normal
    // remains.
    const Case cases[] = {
        {10, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {-3000, 0}, {-3000, 0}}, 4, 2},
        {12, 1, {{-2000, 0}, {0, 0}, {0, 0}, {-2000, 0}}, 2, 2},
        {14, 0, {{0, 0}, {-4000, 0}, {-4000, 0}, {1000, 0}}, 1, 2},
        {12, 0, {{0, 0}, {0, 0}}, 2, 0},
    };
    for (const Case& c : cases) {
        BurstOptions options = SmallOptions();
        options.bitWidth = c.bits;
        options.refFrame = c.ref;
        options.plan = c.plan;
        options.faces = {{0, 20, 10, 50, 40}};
        const BurstDescription d = Planned(options);
        // Through the text, as the host will read it.
        BurstDescription read;
        std::string error;
        ASSERT_TRUE(burst::ParseDescription(burst::FormatDescription(d), "burst.txt", &read, &error)) << error;
        HostSide host(read);
        for (int i = 0; i < read.frameCount; ++i) {
            KovraRunInfoT record;
            ASSERT_TRUE(burst::FillRunInfo(read, i, &record));
            host.Fill(&record, i, read);
            char message[kMessageTextSize] = {0};
            // A result of 0 means the record was accepted; otherwise the message buffer goes into
            // the test's output.
            EXPECT_EQ(CheckRunInfo(&record, message), 0) << c.bits << " bits, frame " << i << ": " << message;
            EXPECT_NE(record.hostTableCount, 0);
            EXPECT_GE(record.hostTableCount, 2);
            EXPECT_NE(record.imageOutYuv, nullptr);
            // One look at frame 0 is enough, because its record already carries the EVs of the
            // whole burst.
            if (i == 0) {
                FrameOrderT order{};
                ASSERT_EQ(GetFrameOrder(&record, &order, message), 0) << message;
                EXPECT_EQ(order.indexRefFrm, c.ref);
                EXPECT_EQ(order.numNormalFrm, c.normal);
                EXPECT_EQ(order.numEShortFrm, c.eShort);
                for (int f = 0; f < read.frameCount; ++f) {
                    // A frame darker than the reference must be classed as E-short; brighter
                    // frames are not checked here.
                    if (read.frames[f].ev < read.frames[c.ref].ev && c.eShort > 0) {
                        EXPECT_EQ(order.frameClass[f], kFrameEShort) << f;
                    }
                }
            }
        }
    }
}

TEST(BurstDescription, PlansThatTheLibraryCouldNotUseAreRefused)
{
    // A plain function pointer is enough, as the lambdas capture nothing and work on the options
    // they are given.
    struct Case {
        void (*change)(BurstOptions*);
        std::string message;
    };
    // The limits are crossed by one step: 15 frames against 14, 11 faces against 10, an odd width
    // of 95. The stride of 90 is too small for the width of 96 from SmallOptions, and the plan
    // with 0, -1000, -2000, -3000 and 1000 has five different EVs where four are allowed.
    const Case cases[] = {
        {[](BurstOptions* o) { o->refFrame = 2; }, "frame 0 or frame 1"},
        {[](BurstOptions* o) { o->plan = {{0, 0}}; }, "2 to 14 frames"},
        {[](BurstOptions* o) { o->plan.assign(15, {0, 0}); }, "2 to 14 frames"},
        {[](BurstOptions* o) { o->plan = {{0, 0}, {-1000, 0}, {-2000, 0}, {-3000, 0}, {1000, 0}}; },
         "more than four different EVs"},
        {[](BurstOptions* o) { o->plan = {{-3000, 0}, {0, 0}, {1000, 0}}; }, "not the normal exposure"},
        {[](BurstOptions* o) { o->bitWidth = 16; }, "10, 12 or 14"},
        {[](BurstOptions* o) { o->width = 95; }, "even"},
        {[](BurstOptions* o) { o->stride = 90; }, "stride must be at least the width"},
        {[](BurstOptions* o) { o->toneLift = 4; }, "tone lift"},
        {[](BurstOptions* o) { o->ccm = {1, 0, 0, 0, 1, 0, 0, 0, 1}; o->ccm[0] = 3; }, "colour-matrix"},
        {[](BurstOptions* o) { o->faces.assign(11, {}); }, "at most 10 faces"},
    };
    for (const Case& c : cases) {
        // Options are built anew for every case, so one change cannot hide behind the error of an
        // earlier one.
        BurstOptions options = SmallOptions();
        c.change(&options);
        BurstDescription d;
        std::string error;
        EXPECT_FALSE(burst::PlanBurst(options, &d, &error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << "'" << error << "' lacks '" << c.message << "'";
    }
}

}  // namespace
