// Raw sample files in a temporary folder: both kinds round trip with the exact byte layout,
// and short, empty, missing and unwritable files (and bad arguments) give 0 with a line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "resample/raw_sample_file.h"
#include "support/test_support.h"

namespace {

// SetUp gives each test a fresh folder, and Path names a file in it and records the name so that
// TearDown can delete it. The tests create files with the savers or with the plain helper Write,
// then judge the outcome through the loaders, Bytes and the log text. Bytes reads the file without
// the loaders, so a layout mistake made alike in saving and loading still shows. SetUp also clears
// the log, so a match comes from the current test.
class RawFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orvane_rawfile_XXXXXX";
        // mkdtemp fills in the X characters in place, so the pattern has to be a writable array
        // and is copied to dir_ only after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ClearLog();
    }
    void TearDown() override
    {
        // Files go first because std::remove deletes a folder only when it is empty. Names that
        // were recorded but not created simply fail to delete, and that result is ignored.
        for (const std::string& f : files_) {
            std::remove(f.c_str());
        }
        std::remove(dir_.c_str());
    }
    std::string Path(const std::string& name)
    {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }
    static std::vector<unsigned char> Bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }
    static void Write(const std::string& path, size_t bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(bytes, '\x11');
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(RawFileTest, BothKindsRoundTrip)
{
    const int w = 5, h = 3;
    std::vector<uint16_t> samples(w * h);
    std::vector<float> floats(w * h);
    for (int i = 0; i < w * h; ++i) {
        samples[i] = static_cast<uint16_t>(0x0102 * i + 3);
        // Quarter steps from -1.5 to 2.0 are exact in a float, so the round trip can be compared
        // with plain equality.
        floats[i] = -1.5f + 0.25f * i;
    }
    const std::string u16 = Path("a.raw"), f32 = Path("b.dat");
    ASSERT_EQ(SaveRawData(samples.data(), w, h, u16.c_str()), 1);
    ASSERT_EQ(SaveRawDataFloat(floats.data(), w, h, f32.c_str()), 1);
    // Headerless, row order, little-endian.
    const std::vector<unsigned char> bytes = Bytes(u16);
    ASSERT_EQ(bytes.size(), 2u * w * h);
    EXPECT_EQ(bytes[2], 0x05);  // 0x0105, low byte first
    EXPECT_EQ(bytes[3], 0x01);
    ASSERT_EQ(Bytes(f32).size(), 4u * w * h);

    std::vector<uint16_t> samplesBack(w * h, 0);
    std::vector<float> floatsBack(w * h, 0);
    EXPECT_EQ(LoadRawData(samplesBack.data(), w, h, u16.c_str()), 1);
    EXPECT_EQ(LoadRawDataFloat(floatsBack.data(), w, h, f32.c_str()), 1);
    EXPECT_EQ(samplesBack, samples);
    EXPECT_EQ(floatsBack, floats);
    // A longer file gives its start.
    std::vector<float> part(w, 0);
    EXPECT_EQ(LoadRawDataFloat(part.data(), w, 1, f32.c_str()), 1);
    EXPECT_EQ(part, std::vector<float>(floats.begin(), floats.begin() + w));
}

TEST_F(RawFileTest, ShortEmptyAndMissingFilesAreNotRead)
{
    const int w = 4, h = 4;
    std::vector<float> buffer(w * h, 9.0f);
    std::vector<uint16_t> samples(w * h, 9);
    const std::string missing = dir_ + "/none.dat";
    EXPECT_EQ(LoadRawDataFloat(buffer.data(), w, h, missing.c_str()), 0);
    EXPECT_TRUE(LogContains("can not open raw data file:" + missing));
    EXPECT_EQ(buffer, std::vector<float>(w * h, 9.0f));
    EXPECT_EQ(LoadRawData(samples.data(), w, h, missing.c_str()), 0);

    // The sizes are 0, 63 and 32 bytes, against 64 needed for the floats and 32 for the 16-bit
    // samples. The float loader must refuse all three, the 16-bit loader only the empty file.
    for (size_t bytes : {size_t{0}, size_t{4 * w * h - 1}, size_t{2 * w * h}}) {
        const std::string path = Path("short" + std::to_string(bytes));
        Write(path, bytes);
        ClearLog();
        EXPECT_EQ(LoadRawDataFloat(buffer.data(), w, h, path.c_str()), 0) << bytes;
        EXPECT_TRUE(LogContains("LoadRawDataFloat")) << bytes;
        EXPECT_EQ(LoadRawData(samples.data(), w, h, path.c_str()), bytes >= 2u * w * h ? 1 : 0) << bytes;
    }
    const std::string ok = Path("ok.dat");
    Write(ok, 4 * w * h);
    // ok.dat holds the full 64 bytes of a 4 by 4 float plane, so only the arguments can cause
    // these failures. For -65536 by -65536 the product is positive, 2 to the power 32, and becomes
    // 0 when cut to 32 bits, so a test of the product's sign would not catch it.
    for (auto [bw, bh] : {std::pair{0, 4}, {4, -1}, {-65536, -65536}}) {
        EXPECT_EQ(LoadRawDataFloat(buffer.data(), bw, bh, ok.c_str()), 0);
        EXPECT_EQ(SaveRawDataFloat(buffer.data(), bw, bh, Path("neg.dat").c_str()), 0);
    }
    EXPECT_EQ(LoadRawDataFloat(nullptr, w, h, ok.c_str()), 0);
    EXPECT_EQ(LoadRawDataFloat(buffer.data(), w, h, nullptr), 0);
}

TEST_F(RawFileTest, FailedSavesGiveZero)
{
    std::vector<uint16_t> samples(64, 1);
    std::vector<float> floats(64, 1.0f);
    EXPECT_EQ(SaveRawData(nullptr, 8, 8, Path("n.raw").c_str()), 0);
    EXPECT_TRUE(LogContains("Error: saving data is null."));
    EXPECT_EQ(SaveRawDataFloat(nullptr, 8, 8, Path("n.dat").c_str()), 0);
    const std::string noDir = dir_ + "/no/such/dir.raw";
    EXPECT_EQ(SaveRawData(samples.data(), 8, 8, noDir.c_str()), 0);
    EXPECT_TRUE(LogContains("can not open raw data file:" + noDir));
    EXPECT_EQ(SaveRawDataFloat(floats.data(), 8, 8, noDir.c_str()), 0);
    EXPECT_TRUE(LogContains("Error:failed to save data, can not open raw data file."));
    // A device that takes nothing: the write or the close fails.
    EXPECT_EQ(SaveRawData(samples.data(), 8, 8, "/dev/full"), 0);
    EXPECT_EQ(SaveRawDataFloat(floats.data(), 8, 8, "/dev/full"), 0);
}

}  // namespace
