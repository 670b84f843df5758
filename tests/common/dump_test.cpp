// Debug dumps: exact bytes of the pictures and raw files, the gate, the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/device_root.h"
#include "common/dump.h"
#include "support/fake_pool_allocator.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Checks the debug dump writers by running them on small hand-made samples and comparing the files
// byte for byte with expectations built here. The fixture gives a test its own device root under
// /tmp, installs the fake pool allocator and clears properties and log. ReadFile fetches what a
// writer left, and Ppm8 and GreyRgb build the picture it should equal. Many writers obey the
// property named here, so tests open it with a ScopedProperty first. Failures are checked through
// the log, the return codes and the absence of a file.
constexpr const char* kGate = "vendor.debug.orvane.openDump";

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orvane_dump_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        SetDeviceRootForTest(root_.c_str());
        // DumpModuleResult and DumpNetResult write into these two directories. Tests that need an
        // open to fail use a directory named missing, which is not created.
        fs::create_directories(root_ + "/data/vendor/camera/img/output");
        fs::create_directories(root_ + "/data/vendor/camera/img/input");
        fake_pool::Install();
        OrvanePropertyClearAll();
        ClearLog();
    }
    void TearDown() override
    {
        OrvanePropertyClearAll();
        SetDeviceRootForTest(nullptr);
        fs::remove_all(root_);
        // A block still alive here means a writer or loader lost one, or the test did not free
        // what PpmLoad gave it.
        EXPECT_EQ(fake_pool::LiveBlocks(), 0u);
    }
    std::string Path(const std::string& name) const { return root_ + "/" + name; }

    std::string root_;
};

// Opening at the end makes tellg give the size. A missing file and an empty one both return an
// empty vector, so tests that must tell them apart ask fs::exists.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return {};
    }
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the binary PPM an 8-bit writer should produce: a text header, then three bytes per pixel
// without row padding. For 3 x 2 that is 11 + 18 bytes.
Bytes Ppm8(int width, int height, const Bytes& rgb)
{
    std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

Bytes GreyRgb(const Bytes& grey)
{
    Bytes rgb;
    for (unsigned char v : grey) {
        rgb.insert(rgb.end(), {v, v, v});
    }
    return rgb;
}

// 3 x 2 picture, stride 4 (the fourth column is padding).
const std::vector<unsigned short> kGrey10 = {1023, 4, 512, 777, 0, 1020, 8, 777};
// The samples of kGrey10 shifted right by 10 - 8 = 2 bits: 1023 gives 255, 512 gives 128 and 8
// gives 2. The two 777 samples are padding; if one leaked into a picture it would show as 194.
const Bytes kGrey10As8 = {255, 1, 128, 0, 255, 2};

// The writers share one path, so a single existence check follows each call, and the index in the
// message tells which writer ignored the gate.
TEST_F(DumpTest, GateOffWritesAndLogsNothing)
{
    const std::string file = Path("gated.ppm");
    const char* path = file.c_str();
    const unsigned short* d = kGrey10.data();
    const unsigned char bytes[8] = {};
    // SaveBuffer answers 0 with the gate closed, so a caller does not see a skipped dump as an
    // error.
    const std::vector<std::function<void()>> writers = {
        [&] { save_uint16_ppm(path, d, 3, 2, 4, 10); },
        [&] { save_uint16_rgb_ppm(path, d, 1, 2, 1, 10, true); },
        [&] { save_uint16_rgb_ppm(path, d, d, d, 3, 2, 4, 10); },
        [&] { SaveUint16Ppm(path, d, 3, 2, 4, 10); },
        [&] { SaveUint16RgbPpm(path, d, 1, 2, 1, 10); },
        [&] { SaveUint16RgbPpm(path, d, d, d, 3, 2, 4, 10); },
        [&] { SaveUint16RgbPpmOrder(path, d, 1, 1, 1, 10); },
        [&] { SaveUint8Ppm(path, bytes, 2, 2, 2); },
        [&] { SaveTableUint16Ppm(path, d, 1, 1023); },
        [&] { WriteBufToFile(bytes, 4, 2, 4, path, 0, 1); },
        [&] { WriteBufToFileEnabled(bytes, 4, 2, 4, path, 1); },
        [&] { EXPECT_EQ(SaveBuffer(bytes, sizeof(bytes), path), 0); },
    };
    for (const char* value : {"", "0"}) {
        ScopedProperty gate(kGate, value);
        for (size_t i = 0; i < writers.size(); ++i) {
            writers[i]();
            EXPECT_FALSE(fs::exists(file)) << "writer " << i;
        }
        EXPECT_TRUE(LogLines().empty());
    }
}

TEST_F(DumpTest, GreyPicturesHoldTheStandardConversion)
{
    ScopedProperty gate(kGate, "2");
    const Bytes expect = Ppm8(3, 2, GreyRgb(kGrey10As8));
    save_uint16_ppm(Path("a.ppm").c_str(), kGrey10.data(), 3, 2, 4, 10);
    EXPECT_EQ(ReadFile(Path("a.ppm")), expect);
    EXPECT_TRUE(LogContains("initAlgo bypassDump = 2"));
    EXPECT_TRUE(LogContains("saveUint16Ppm save to [" + Path("a.ppm") + "] over"));
    SaveUint16Ppm(Path("b.ppm").c_str(), kGrey10.data(), 3, 2, 4, 10);
    EXPECT_EQ(ReadFile(Path("b.ppm")), expect);

    // At 16 bits the shift is 8 and the rest is cut off, not rounded: 256 gives 1 while 255 gives
    // 0.
    const std::vector<unsigned short> full = {65535, 256, 255};
    SaveUint16Ppm(Path("c.ppm").c_str(), full.data(), 3, 1, 3, 16);
    EXPECT_EQ(ReadFile(Path("c.ppm")), Ppm8(3, 1, GreyRgb({255, 1, 0})));

    // At 20 bits the shift is 12. Samples above the stated depth are clamped: 1 << 20 becomes 256
    // and is written as 255, while 3000 is below 4096 and gives 0.
    const std::vector<uint32_t> wide = {0xffffffffu, 1u << 20, 3000, 7};
    SaveUint32Ppm(Path("d.ppm").c_str(), wide.data(), 2, 2, 2, 20);
    EXPECT_EQ(ReadFile(Path("d.ppm")), Ppm8(2, 2, GreyRgb({255, 255, 0, 0})));

    const Bytes plane = {200, 10, 9, 0, 99, 9};  // 2 x 2, stride 3
    SaveUint8Ppm(Path("e.ppm").c_str(), plane.data(), 2, 2, 3);
    EXPECT_EQ(ReadFile(Path("e.ppm")), Ppm8(2, 2, GreyRgb({200, 10, 0, 99})));
    // The gain is applied before the clamp and the fraction is dropped: 200 x 1.5 = 300 gives 255,
    // and 99 x 1.5 = 148.5 gives 148.
    SaveUint8PpmGain(Path("f.ppm").c_str(), plane.data(), 2, 2, 3, 1.5f);
    EXPECT_EQ(ReadFile(Path("f.ppm")), Ppm8(2, 2, GreyRgb({255, 15, 0, 148})));
    SaveUint8PpmGain(Path("g.ppm").c_str(), plane.data(), 2, 2, 3, -1.0f);
    EXPECT_EQ(ReadFile(Path("g.ppm")), Ppm8(2, 2, GreyRgb({0, 0, 0, 0})));

    const std::vector<float> floats = {1.0f, -1.0f, 3.0f, 0.5f};
    SaveFloat32Ppm(Path("h.ppm").c_str(), floats.data(), 4, 1, 4, 8, 1);
    EXPECT_EQ(ReadFile(Path("h.ppm")), Ppm8(4, 1, GreyRgb({128, 0, 255, 64})));
    // The expected bytes fit a factor of 3 and one more bit to shift away: 1.0 gave 128 above and
    // gives 128 x 3 / 2 = 192 here.
    SaveFloat32Ppm(Path("i.ppm").c_str(), floats.data(), 4, 1, 4, 9, 3);
    EXPECT_EQ(ReadFile(Path("i.ppm")), Ppm8(4, 1, GreyRgb({192, 0, 255, 96})));
}

// The sign is shown as a colour: a positive sample is grey, a negative one puts its magnitude in
// red alone. No gate is opened here, so these writers work without it.
TEST_F(DumpTest, SignedPicturesAreRedWhereNotPositive)
{
    const std::vector<int16_t> small = {-5, 5, -300, 0};
    SaveInt16Ppm(Path("a.ppm").c_str(), small.data(), 4, 1, 4, 8);
    EXPECT_EQ(ReadFile(Path("a.ppm")), Ppm8(4, 1, {5, 0, 0, 5, 5, 5, 255, 0, 0, 0, 0, 0}));

    const std::vector<int32_t> wide = {3, -70, INT32_MIN, 1 << 20};
    // Below 8 bits the samples are scaled up: at 6 bits 3 becomes 3 x 4 = 12, and 70 x 4 = 280 is
    // clamped. The magnitude of INT32_MIN does not fit an int32_t, so it needs a wider or unsigned
    // type to come out as full red.
    SaveInt32Ppm(Path("b.ppm").c_str(), wide.data(), 4, 1, 4, 6);
    EXPECT_EQ(ReadFile(Path("b.ppm")), Ppm8(4, 1, {12, 12, 12, 255, 0, 0, 255, 0, 0, 255, 255, 255}));
    // At 28 bits the shift is 20: 70 vanishes and 1 << 20 gives 1, while 2^31 >> 20 = 2048 is
    // still clamped to 255.
    SaveInt32Ppm(Path("c.ppm").c_str(), wide.data(), 4, 1, 4, 28);
    EXPECT_EQ(ReadFile(Path("c.ppm")), Ppm8(4, 1, {0, 0, 0, 0, 0, 0, 255, 0, 0, 1, 1, 1}));
}

TEST_F(DumpTest, RgbWritersInterleaveAndSwap)
{
    ScopedProperty gate(kGate, "1");
    // 2 x 1 pixels of 10-bit RGB, stride 3 pixels.
    const std::vector<unsigned short> rgb = {1023, 512, 4, 8, 16, 32, 9, 9, 9};
    // After the shift by 2 the pixels are 255, 128, 1 and 2, 4, 8. Swapping exchanges the outer
    // two channels and leaves the middle one. The samples of 9 are row padding.
    const Bytes straight = Ppm8(2, 1, {255, 128, 1, 2, 4, 8});
    const Bytes swapped = Ppm8(2, 1, {1, 128, 255, 8, 4, 2});
    save_uint16_rgb_ppm(Path("a.ppm").c_str(), rgb.data(), 2, 1, 3, 10, false);
    EXPECT_EQ(ReadFile(Path("a.ppm")), straight);
    save_uint16_rgb_ppm(Path("b.ppm").c_str(), rgb.data(), 2, 1, 3, 10, true);
    EXPECT_EQ(ReadFile(Path("b.ppm")), swapped);
    EXPECT_TRUE(LogContains("saveUint16RgbPpm save to [" + Path("b.ppm") + "] over"));
    SaveUint16RgbPpm(Path("c.ppm").c_str(), rgb.data(), 2, 1, 3, 10);
    EXPECT_EQ(ReadFile(Path("c.ppm")), straight);

    // The same picture as three planes of 1 x 3 samples one after another.
    const std::vector<unsigned short> planes = {1023, 8, 9, 512, 16, 9, 4, 32, 9};
    const unsigned short* r = planes.data();
    save_uint16_rgb_ppm(Path("d.ppm").c_str(), r, r + 3, r + 6, 2, 1, 3, 10);
    EXPECT_EQ(ReadFile(Path("d.ppm")), straight);
    SaveUint16RgbPpm(Path("e.ppm").c_str(), r, r + 3, r + 6, 2, 1, 3, 10);
    EXPECT_EQ(ReadFile(Path("e.ppm")), straight);
    // This writer gets one pointer and finds the other planes itself, so they must lie one after
    // another, stride x height samples apart.
    SaveUint16RgbPpmOrder(Path("f.ppm").c_str(), r, 2, 1, 3, 10);
    EXPECT_EQ(ReadFile(Path("f.ppm")), straight);
    // Allocations are listed in call order, nine for six calls, so some writers take more than one
    // block. The last call accounts for the final two: its own block, then one tagged
    // SaveUint16RgbPpm. Changing how often or under which tag a writer allocates breaks this
    // check.
    const std::vector<std::string> expectTags = {"save_uint16_rgb_ppm", "save_uint16_rgb_ppm", "SaveUint16RgbPpm",
                                                 "save_uint16_rgb_ppm", "save_uint16_rgb_ppm", "SaveUint16RgbPpm",
                                                 "SaveUint16RgbPpm",    "SaveUint16RgbPpmOrder", "SaveUint16RgbPpm"};
    EXPECT_EQ(fake_pool::MallocTags(), expectTags);
}

TEST_F(DumpTest, GammaPrintEncodesThreePlanes)
{
    ScopedProperty gate(kGate, "1");
    const std::vector<unsigned short> planes = {0, 255, 64, 300, 1, 128};  // three planes of 1 x 2
    PrintAfterGamma(planes.data(), Path("a.ppm").c_str(), 2, 1, 2, 3, 8);
    Bytes rgb;
    for (int x = 0; x < 2; ++x) {
        for (int c = 0; c < 3; ++c) {
            // Plane c starts at c * 2. The clamp to 1.0 comes before the power, so 300 ends as 255
            // like the maximum itself, and the cast drops the fraction.
            float v = std::fmin(planes[c * 2 + x] / 255.0f, 1.0f);
            rgb.push_back(static_cast<unsigned char>(static_cast<int>(powf(v, 0.45454544f) * 255.0f)));
        }
    }
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[1], 136);  // 64 / 255 encoded
    EXPECT_EQ(rgb[3], 255);
    EXPECT_EQ(rgb[4], 255);  // above the maximum
    EXPECT_EQ(ReadFile(Path("a.ppm")), Ppm8(2, 1, rgb));

    ClearLog();
    PrintAfterGamma(planes.data(), Path("b.ppm").c_str(), 1, 1, 1, 2, 8);
    EXPECT_TRUE(LogContains("channels = 2"));
    EXPECT_FALSE(fs::exists(Path("b.ppm")));
}

TEST_F(DumpTest, FeaturePointsAreRedSquareOutlines)
{
    Bytes plane(8 * 8, 50);
    const int xs[] = {4, 0};
    const int ys[] = {3, 7};
    SaveUint8FpPpm(Path("a.ppm").c_str(), plane.data(), 8, 8, 8, 2, xs, ys);
    Bytes rgb = GreyRgb(plane);
    auto red = [&](int x, int y) {
        rgb[(y * 8 + x) * 3 + 0] = 255;
        rgb[(y * 8 + x) * 3 + 1] = 0;
        rgb[(y * 8 + x) * 3 + 2] = 0;
    };
    // The square reaches 3 pixels to each side of its point: around (4, 3) that is columns 1 to 7
    // and rows 0 to 6. Its inside stays grey.
    for (int x = 1; x <= 7; ++x) {
        red(x, 0);
        red(x, 6);
    }
    for (int y = 1; y <= 5; ++y) {
        red(1, y);
        red(7, y);
    }
    // Around (0, 7) the square spans columns -3 to 3 and rows 4 to 10; what lies outside the 8 x 8
    // plane must be skipped, not wrapped into a neighbouring row.
    for (int x = 0; x <= 3; ++x) {
        red(x, 4);  // the second square: only its top row and right column are inside
    }
    for (int y = 5; y <= 7; ++y) {
        red(3, y);
    }
    EXPECT_EQ(ReadFile(Path("a.ppm")), Ppm8(8, 8, rgb));

    testing::internal::CaptureStdout();
    SaveUint8FpPpm(Path("missing/a.ppm").c_str(), plane.data(), 8, 8, 8, 2, xs, ys);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error:can not open file " + Path("missing/a.ppm") + ".");
}

TEST_F(DumpTest, TablePlotIsAWhiteCurve)
{
    ScopedProperty gate(kGate, "1");
    std::vector<unsigned short> table(1024);
    for (int i = 0; i < 1024; ++i) {
        table[i] = static_cast<unsigned short>(i * 64);
    }
    SaveTableUint16Ppm(Path("a.ppm").c_str(), table.data(), 1024, 65535);
    Bytes rgb(512 * 512 * 3, 0);
    for (int x = 0; x < 512; ++x) {
        // Column x reads entry 2x and scales it to 512 rows. For x = 256 the entry is 32768, d is
        // 256 and the stroke is centred on row 511 - 256 = 255, since larger values lie higher.
        int d = table[x * 1024 / 512] * 512 / 65535;
        for (int k = -2; k <= 2; ++k) {
            if (d + k >= 0 && d + k < 512) {
                std::fill_n(rgb.begin() + ((511 - (d + k)) * 512 + x) * 3, 3, 255);
            }
        }
    }
    Bytes file = ReadFile(Path("a.ppm"));
    EXPECT_EQ(file.size(), 786432u + 15u);
    EXPECT_EQ(file, Ppm8(512, 512, rgb));

    // A maximum of 0 cannot be used as a divisor, so the writer has to treat it apart. With one
    // entry, every column reads the first value.
    SaveTableUint16Ppm(Path("b.ppm").c_str(), table.data(), 1, 0);  // maxValue 0: the bottom rows
    Bytes zero = ReadFile(Path("b.ppm"));
    ASSERT_EQ(zero.size(), 786432u + 15u);
    EXPECT_EQ(zero[15 + (509 * 512) * 3], 255);
    EXPECT_EQ(zero[15 + (508 * 512) * 3], 0);
    SaveTableUint16Ppm(Path("missing/c.ppm").c_str(), table.data(), 1, 1);
    EXPECT_TRUE(LogContains("Error:can not open file " + Path("missing/c.ppm")));
}

TEST_F(DumpTest, RefusalsAndFailuresWriteNoPictureAndClaimNoSuccess)
{
    ScopedProperty gate(kGate, "1");
    const unsigned short* d = kGrey10.data();
    // Depths 7, 0 and -2 are refused here, while SaveInt32Ppm accepts 6 in an earlier test, so the
    // range depends on the writer.
    save_uint16_ppm(Path("a.ppm").c_str(), d, 3, 2, 4, 7);
    SaveUint16Ppm(Path("a.ppm").c_str(), d, 3, 2, 4, 0);
    save_uint16_rgb_ppm(Path("a.ppm").c_str(), d, 1, 1, 1, -2, false);
    SaveUint32Ppm(Path("a.ppm").c_str(), nullptr, 3, 2, 4, 10);
    PrintAfterGamma(d, Path("a.ppm").c_str(), 1, 1, 1, 3, 7);
    EXPECT_FALSE(fs::exists(Path("a.ppm")));
    EXPECT_EQ(LogLines("Error:bitDepth = ").size(), 4u);
    EXPECT_TRUE(LogContains("data is nullptr in SaveUint32Ppm."));

    ClearLog();
    save_uint16_ppm(Path("missing/b.ppm").c_str(), d, 3, 2, 4, 10);
    EXPECT_FALSE(LogContains("over"));
    EXPECT_TRUE(LogContains("Error:can not open file " + Path("missing/b.ppm")));

    ClearLog();
    {
        // With 0 the first allocation in this scope fails already, and so do the later ones, so
        // four writers can be checked in a row.
        fake_pool::ScopedAllocFailure fail(0);
        save_uint16_ppm(Path("c.ppm").c_str(), d, 3, 2, 4, 10);
        EXPECT_TRUE(LogContains("Error:malloc failed in save_uint16_ppm"));
        EXPECT_FALSE(LogContains("over"));
        SaveUint16Ppm(Path("c.ppm").c_str(), d, 3, 2, 4, 10);
        EXPECT_TRUE(LogContains("] MALLOC failed."));
        SaveUint16RgbPpm(Path("c.ppm").c_str(), d, d, d, 3, 2, 4, 10);
        EXPECT_EQ(LogLines("] MALLOC failed.").size(), 2u);
        PrintAfterGamma(d, Path("c.ppm").c_str(), 1, 1, 1, 3, 10);
        EXPECT_TRUE(LogContains("MALLOC error!"));
    }

    ClearLog();
    // 65536 x 65536 = 2^32 pixels would wrap to 0 in 32 bits. The array behind d has 8 samples, so
    // the writer must give up before it reads the rows.
    SaveUint16Ppm(Path("d.ppm").c_str(), d, 65536, 65536, 65536, 10);  // pixels do not fit an int
    EXPECT_TRUE(LogContains("] MALLOC failed."));
    EXPECT_EQ(ReadFile(Path("d.ppm")).size(), 0u);
}

TEST_F(DumpTest, NewFilesArePrivate)
{
    ScopedProperty gate(kGate, "1");
    // The umask could hide a writer that asks for wider rights; with 0 the mode on disk is the one
    // requested.
    mode_t old = umask(0);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    SaveUint8Ppm(Path("a.ppm").c_str(), bytes, 2, 2, 2);
    WriteBufToFile(bytes, 4, 1, 4, Path("b.raw").c_str(), 1, 1);
    EXPECT_EQ(SaveBuffer(bytes, 4, Path("c.raw").c_str()), 0);
    std::vector<unsigned short> rgb(12, 7);
    PpmSave(Path("d.ppm").c_str(), rgb.data(), 2, 2, false);
    // Put back before the checks below, because a failing ASSERT leaves the function and would
    // keep the umask of 0 for later tests.
    umask(old);
    for (const char* name : {"a.ppm", "b.raw", "c.raw", "d.ppm"}) {
        struct stat info = {};
        ASSERT_EQ(stat(Path(name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}

// Width and stride count 16-bit samples in this overload: rows of 2 samples lie 3 apart, and the
// 0xFFFF padding must not reach the file. The low byte comes first, so 0x0201 is written as 1, 2.
TEST_F(DumpTest, SixteenBitRawDumpCountsSamples)
{
    const uint16_t data[] = {0x0201, 0x0403, 0xFFFF, 0x0605, 0x0807, 0xFFFF};
    const std::string file = Path("u16.raw");
    WriteBufToFile(data, 2, 2, 3, file.c_str(), 0);  // gate closed: nothing
    EXPECT_TRUE(ReadFile(file).empty());
    ScopedProperty gate(kGate, "1");
    WriteBufToFile(data, 2, 2, 3, file.c_str(), 0);
    EXPECT_EQ(ReadFile(file), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // The last argument 1 appends, so one more sample makes 8 + 2 bytes.
    WriteBufToFile(data, 1, 1, 3, file.c_str(), 1);
    EXPECT_EQ(ReadFile(file), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 1, 2}));
    ClearLog();
    WriteBufToFile(static_cast<const uint16_t*>(nullptr), 2, 2, 3, file.c_str(), 0);
    EXPECT_TRUE(LogContains("buf = "));
}

TEST_F(DumpTest, RawDumpsWriteRowsWithoutHeader)
{
    ScopedProperty gate(kGate, "1");
    const unsigned char data[] = {1, 2, 3, 0, 0, 4, 5, 6, 0, 0};
    const std::string file = Path("rows.raw");
    WriteBufToFile(data, 3, 2, 5, file.c_str(), 0, 1);
    EXPECT_EQ(ReadFile(file), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(LogContains("fwrite to [" + file + "] over"));
    WriteBufToFileEnabled(data, 2, 1, 5, file.c_str(), 1);
    EXPECT_EQ(ReadFile(file), (Bytes{1, 2, 3, 4, 5, 6, 1, 2}));
    WriteBufToFile(data, 3, 2, 5, file.c_str(), 0, 0);  // not enabled
    EXPECT_EQ(ReadFile(file).size(), 8u);
    WriteBufToFile(data, 3, 2, 5, file.c_str(), 0, 1);
    EXPECT_EQ(ReadFile(file), (Bytes{1, 2, 3, 4, 5, 6}));

    // A write that fails (a full device) is reported, never logged as done.
    ClearLog();
    // Opening /dev/full succeeds and writing to it fails. So few bytes can sit in a stream's
    // buffer, so the error may appear as late as the flush or close.
    WriteBufToFile(data, 3, 2, 5, "/dev/full", 0, 1);
    EXPECT_FALSE(LogContains("] over"));
    EXPECT_TRUE(LogContains("fwrite to [/dev/full] failed"));

    ClearLog();
    WriteBufToFile(nullptr, 3, 2, 5, file.c_str(), 0, 1);
    EXPECT_TRUE(LogContains("buf = "));
    WriteBufToFile(data, 3, 2, 5, Path("missing/x.raw").c_str(), 0, 1);
    EXPECT_TRUE(LogContains(Path("missing/x.raw") + " open error!"));

    EXPECT_EQ(SaveBuffer(data, 4, Path("buffer.raw").c_str()), 0);
    EXPECT_EQ(ReadFile(Path("buffer.raw")), (Bytes{1, 2, 3, 0}));
    // A null buffer gives -995, and a file that cannot be opened gives -994.
    EXPECT_EQ(SaveBuffer(nullptr, 4, Path("buffer.raw").c_str()), -995);
    EXPECT_TRUE(LogContains("Error: saving data is null."));
    EXPECT_EQ(SaveBuffer(data, 4, Path("missing/buffer.raw").c_str()), -994);
    EXPECT_TRUE(LogContains("can not open raw data file"));

    const std::vector<int16_t> samples = {1, -2, 99, 3, 258, 99};  // 2 x 2, stride 3
    SaveUint16Raw(Path("s16.raw").c_str(), samples.data(), 2, 2, 3);
    EXPECT_EQ(ReadFile(Path("s16.raw")), (Bytes{1, 0, 0xfe, 0xff, 3, 0, 2, 1}));
    EXPECT_EQ(WriteUint16File(Path("u16.raw").c_str(), samples.data(), 2), 0);
    EXPECT_EQ(ReadFile(Path("u16.raw")), (Bytes{1, 0, 0xfe, 0xff}));
    EXPECT_EQ(WriteUint16File(Path("missing/u16.raw").c_str(), samples.data(), 2), 0);
    EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(DumpTest, ModuleAndNetResultsGoToThePhoneDirectories)
{
    // 1 x 2 pixels of three 16-bit channels, stride 2 pixels: 6 bytes per row, 12 apart.
    std::vector<unsigned short> result(12);
    for (int i = 0; i < 12; ++i) {
        // Both bytes of a sample are equal, so the expected rows do not depend on byte order.
        // Sample 6 starts the second row, which holds 6, 6, 7, 7, 8, 8.
        result[i] = static_cast<unsigned short>(0x0101 * i);
    }
    std::vector<unsigned short> deGained(12, 0x0202);
    Bytes rows;
    for (int y = 0; y < 2; ++y) {
        const unsigned char* row = reinterpret_cast<const unsigned char*>(result.data() + y * 6);
        rows.insert(rows.end(), row, row + 6);
    }
    const std::string output = root_ + "/data/vendor/camera/img/output/";
    const std::string input = root_ + "/data/vendor/camera/img/input/";

    // Two properties guard this dump: one whose name ends in the fifth argument, and the general
    // gate. The sixth argument names the file.
    DumpModuleResult(result.data(), 1, 2, 2, "moduleResult", "drc");
    EXPECT_FALSE(fs::exists(output + "drc.dat"));
    {
        ScopedProperty flag("vendor.debug.kovra.print.moduleResult", "1");
        DumpModuleResult(result.data(), 1, 2, 2, "moduleResult", "drc");
        EXPECT_FALSE(fs::exists(output + "drc.dat"));  // the general gate is still off
        ScopedProperty gate(kGate, "1");
        DumpModuleResult(result.data(), 1, 2, 2, "moduleResult", "drc");
        EXPECT_EQ(ReadFile(output + "drc.dat"), rows);
    }

    ScopedProperty gate(kGate, "1");
    {
        // This flag lasts for the block, so the second DumpNetResult below runs with push back
        // alone.
        ScopedProperty net("vendor.Kovra.netResult", "1");
        DumpNetResult(result.data(), deGained.data(), 1, 2, 2);
    }
    EXPECT_EQ(ReadFile(output + "netResultBlcU16.dat"), rows);
    EXPECT_EQ(ReadFile(output + "netResultBlcU16deGain.dat"), Bytes(12, 2));
    EXPECT_FALSE(fs::exists(input + "netResultBlcU16.dat"));
    ScopedProperty pushBack("vendor.Kovra.netPushBackEnable", "1");
    DumpNetResult(result.data(), deGained.data(), 1, 2, 2);
    EXPECT_EQ(ReadFile(input + "netResultBlcU16.dat"), rows);
    EXPECT_EQ(ReadFile(input + "netResultBlcU16deGain.dat"), Bytes(12, 2));
}

TEST_F(DumpTest, PpmSaveAndLoadRoundTrip)
{
    std::vector<unsigned short> rgb = {0x0102, 0x0304, 0x0506, 0xa0b0, 0xc0d0, 0xe0f0};
    const std::vector<unsigned short> original = rgb;
    // With true the samples go out high byte first, the order of 16-bit PPM files: 0x0102 is
    // stored as 01 02.
    PpmSave(Path("a.ppm").c_str(), rgb.data(), 2, 1, true);
    EXPECT_EQ(rgb, original);
    std::string header = "P6\n2 1\n65535\n";
    Bytes expect(header.begin(), header.end());
    for (unsigned short v : original) {
        expect.push_back(static_cast<unsigned char>(v >> 8));
        expect.push_back(static_cast<unsigned char>(v & 0xff));
    }
    EXPECT_EQ(ReadFile(Path("a.ppm")), expect);

    unsigned short* data = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    ASSERT_EQ(PpmLoad(Path("a.ppm").c_str(), &data, &width, &height, true), 0);
    EXPECT_EQ(width, 2u);
    EXPECT_EQ(height, 1u);
    EXPECT_EQ(std::vector<unsigned short>(data, data + 6), original);
    // 2 x 1 pixels of 3 channels and 2 bytes make 12. The block belongs to the caller, who must
    // free it.
    EXPECT_EQ(fake_pool::SizeOf(data), 12u);
    FreeWithTag(data, "test");

    // Comment lines before the size are skipped.
    WriteFile(Path("b.ppm"),
              std::string("P6\n# made by hand\n1 1\n65535\n") + std::string("\x01\x02\x03\x04\x05\x06", 6));
    ASSERT_EQ(PpmLoad(Path("b.ppm").c_str(), &data, &width, &height, false), 0);
    EXPECT_EQ(data[0], 0x0201);
    EXPECT_EQ(data[2], 0x0605);
    FreeWithTag(data, "test");
}

TEST_F(DumpTest, PpmLoadRefusesBadFiles)
{
    struct Case {
        const char* name;
        std::string text;
        int expect;
        const char* line;
    };
    // A size that cannot be used gives -995, a file that ends too early -994. The sizes -2 and -3
    // multiply to 6, and the 6 x 6 = 36 data bytes are really there, so the signs must be checked
    // one by one. 100000 x 100000 x 6 = 60000000000 needs 64 bits to be logged correctly.
    const Case cases[] = {
        // 24 data bytes needed: the header makes the file long enough, the data does not.
        {"short data", "P6\n2 2\n65535\n" + std::string(20, 'x'), -994, "Error:size error,24 > 20."},
        {"empty data", "P6\n1 1\n65535\n", -994, "Error:size error,6 > 0."},
        {"zero size", "P6\n0 5\n65535\n", -995, "Error:size = 0."},
        {"negative sizes", "P6\n-2 -3\n65535\n" + std::string(36, 'x'), -995, "Error:size = 0."},
        {"no size line", "P6\n", -995, "Error:size = 0."},
        {"size above int", "P6\n100000 100000\n65535\n", -995, "Error:size = 60000000000."},
        {"no max value line", "P6\n1 1\n", -994, "Error:pointCurrent = -1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        WriteFile(Path("bad.ppm"), c.text);
        unsigned short sentinel = 0;
        // A non-null start value shows that PpmLoad clears the pointer itself on failure.
        unsigned short* data = &sentinel;
        unsigned width = 0;
        unsigned height = 0;
        EXPECT_EQ(PpmLoad(Path("bad.ppm").c_str(), &data, &width, &height, false), c.expect);
        EXPECT_EQ(data, nullptr);
        EXPECT_TRUE(LogContains(c.line));
        EXPECT_EQ(fake_pool::LiveBlocks(), 0u);
    }
    unsigned short* data = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(PpmLoad(Path("none.ppm").c_str(), &data, &width, &height, false), -994);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error:can not open file " + Path("none.ppm") + ". \n");
}

TEST(DumpHelpers, TimeStringSortAndNames)
{
    char text[256];
    ASSERT_EQ(GetTimeString(text), 0);
    ASSERT_EQ(strlen(text), 15u);
    for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(i == 8 ? text[i] == '_' : (text[i] >= '0' && text[i] <= '9')) << text;
    }

    struct Case {
        std::vector<int> in, out;
    };
    const Case cases[] = {
        {{5, -1, 3, 3, INT32_MIN, 0}, {INT32_MIN, -1, 0, 3, 3, 5}},
        {{1, 2, 3}, {1, 2, 3}},
        {{3, 2, 1}, {1, 2, 3}},
        {{7}, {7}},
        {{}, {}},
    };
    // The loop copies the case because the sort works in place. The empty vector may pass a null
    // pointer, with a count of 0.
    for (Case c : cases) {
        BubbleSortInt(c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(c.in, c.out);
    }
    int two[] = {2, 1};
    BubbleSortInt(two, 1);  // counts below 2 do nothing
    EXPECT_EQ(two[0], 2);

    EXPECT_EQ(g_dumpDir, DevicePath("/data/vendor/camera/img/output/"));
    EXPECT_EQ(g_dumpSwitchNames.size(), 15u);
    EXPECT_EQ(g_dumpSwitchNames.count("vendor.AIDRC.NetWork.pushback"), 1u);
    for (const auto& entry : g_dumpSwitchNames) {
        EXPECT_EQ(entry.second, 0);
    }
}

}  // namespace
