// The burst maker's frames, read back from the folder it writes: inverted through the tables
// the library builds from the description, they give the scene's radiance back (exactly up to
// the quantisation without noise, with the written noise model's spread with noise); the camera
// motion and the moving object sit where the description says; radiance maps are read as given.
#include <gtest/gtest.h>

#include <ImfRgbaFile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "burst/image_io.h"
#include "burst/maker.h"
#include "burst/motion.h"
#include "common/mem_pool.h"
#include "host/colour_model.h"
#include "host/test_host.h"
#include "pipeline/deprocess.h"

namespace {

using burst::BurstDescription;
using burst::BurstOptions;
using burst::FloatImage;
using burst::FrameDescription;

// path_ stays empty when the folder cannot be made. MakeAndRead asserts on that before it writes,
// and the destructor then has nothing to remove.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-burst-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) {
            path_ = name.data();
        }
    }
    ~TempFolder()
    {
        std::error_code code;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, code);
        }
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

// A burst written to a folder and read back as a host would.
struct ReadBurst {
    BurstDescription d;
    burst::Scene scene;
    // Samples as stored in the files, padding included, so pixels are found through the effective
    // stride and slice height.
    std::vector<std::vector<uint16_t>> frames;
};

// The ASSERT macros need a void function, hence out. A failed one returns from here while the
// calling test runs on, with out filled as far as the failure.
void MakeAndRead(const BurstOptions& options, const TempFolder& folder, ReadBurst* out)
{
    std::string error;
    ASSERT_FALSE(folder.path().empty());
    ASSERT_TRUE(burst::MakeBurst(options, folder.path(), &error)) << error;
    ASSERT_TRUE(burst::ReadDescription(folder.File("burst.txt"), &out->d, &error)) << error;
    ASSERT_TRUE(burst::LoadScene(out->d, &out->scene, &error)) << error;
    // Samples are 16 bits wide: stride 100 and slice height 53 give 100 * 53 * 3 / 2 = 7950
    // samples in 15900 bytes.
    const size_t samples = static_cast<size_t>(burst::FrameFileBytes(out->d) / 2);
    for (const FrameDescription& f : out->d.frames) {
        out->frames.emplace_back();
        ASSERT_TRUE(burst::ReadFrameFile(folder.File(f.file), samples, &out->frames.back(), &error)) << error;
    }
}

BurstOptions TestOptions(int bits)
{
    BurstOptions o;
    o.scene = "chart";
    o.width = 256;
    o.height = 192;
    o.bitWidth = bits;
    o.plan = {{0, 0}, {-3000, 0}};
    o.samples = 1;
    o.previews = false;
    o.motion = 2.5;
    return o;
}

// The tables the library rebuilds from a frame's description.
struct InverseTables {
    // Indexed by the encoded sample, so 2^bits entries: 1024 at 10 bits, 16384 at 14.
    std::vector<uint16_t> deGamma;
    // Indexed by the linear level brought to 14 bits; holds gains with 12 fraction bits, 4096
    // being 1.0.
    std::vector<uint16_t> deGtm;
};

// ASSERT cannot be used in a function that returns a value, so a failing library call is recorded
// and the test goes on with the tables as they are.
InverseTables BuildInverse(const FrameDescription& f, int bits)
{
    InverseTables t;
    t.deGamma.assign(size_t{1} << bits, 0);
    t.deGtm.assign(kDeGtmLutSize, 0);
    const std::vector<int32_t> gammaBps(f.gammaBps.begin(), f.gammaBps.end());
    EXPECT_EQ(CalcDeGammaTable(gammaBps.data(), bits, t.deGamma.data()), 0);
    // Zeroed first, as just the tone curve's values and break points are filled in below; the
    // other fields reach CalcDeGtmLut as zero.
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    for (int i = 0; i < kTableSize; ++i) {
        record->gtmBps[i] = static_cast<int32_t>(f.gtmBps[i]);
        record->gtmBreakPoints[i] = g_gtmBreakPoints[i];
    }
    EXPECT_EQ(CalcDeGtmLut(record.get(), t.deGtm.data()), 0);
    return t;
}

// The front end's per-pixel conversion: YUV to RGB, de-gamma table, tone gain at the 14-bit
// level. Linear RGB on the frame's bit scale.
std::vector<double> Invert(const std::vector<uint16_t>& nv12, const BurstDescription& d, const InverseTables& t)
{
    const int bits = d.bitWidth;
    const int top = (1 << bits) - 1;
    const int stride = burst::EffectiveStride(d);
    const int slice = burst::EffectiveSliceHeight(d);
    std::vector<double> linear(static_cast<size_t>(d.width) * d.height * 3);
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            // One chroma pair serves a 2x2 block, stored after slice rows of luma, not after
            // height rows. Pixel (5, 7) takes row slice + 3, columns 4 and 5.
            const uint16_t* pair = &nv12[static_cast<size_t>(slice + y / 2) * stride + (x & ~1)];
            double rgb[3];
            testhost::YuvToRgb(nv12[static_cast<size_t>(y) * stride + x], pair[0], pair[1], bits, &rgb[0], &rgb[1],
                               &rgb[2]);
            for (int c = 0; c < 3; ++c) {
                const int encoded = testhost::RoundClamp(rgb[c], top);
                const int level = t.deGamma[encoded];
                // At 10 bits the shift is 4: level 512 looks up entry 8192 and level 1023 entry
                // 16368. The min keeps the index within 14 bits.
                const int k = std::min(level << (14 - bits), 16383);
                // The level itself is scaled, not its 14-bit form, so the result stays on the
                // frame's bit scale. At 10 bits level 512 with gain 8192 gives 1024, cut to 1023.
                linear[(static_cast<size_t>(y) * d.width + x) * 3 + c] =
                    std::min<double>(level * t.deGtm[k] / 4096.0, top);
            }
        }
    }
    return linear;
}

// What the camera model says of one pixel's channels, from the radiance alone.
struct PixelTruth {
    double linear[3];   // expected linear value, frame bit scale
    double variance[3]; // of the linear value, from the written noise model
    bool usable;        // neither clipped nor pushed below 0 by the sensor
};

// Goes back from the radiance to raw codes, where the noise model holds, then carries the raw
// variance forward to linear RGB. The expected value needs no matrix, since undoing and applying
// it cancel out.
PixelTruth Truth(const float* radiance, const FrameDescription& f, int bits)
{
    PixelTruth t{};
    const double white = (1 << bits) - 1;
    // ev counts thousandths of a stop: -3000 gives 2^-3, an eighth of the light.
    const double exposure = std::pow(2.0, f.ev / 1000.0);
    double m[9];
    for (int i = 0; i < 9; ++i) {
        m[i] = f.ccm[i] / 1024.0;
    }
    // Sensor colours: the colour matrix undone (3x3 inverse by cofactors).
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    const double inv[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                           (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                           (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                           (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                           (m[0] * m[4] - m[1] * m[3]) / det};
    t.usable = true;
    double rawVariance[3];
    double toLinear[3];
    for (int c = 0; c < 3; ++c) {
        const double sensor = (inv[3 * c] * radiance[0] + inv[3 * c + 1] * radiance[1] + inv[3 * c + 2] * radiance[2]) *
                              exposure;  // white-balanced, fraction of full scale
        const double wb = f.awbGain[c] / 1024.0;
        // Codes between black and white carry the signal. Channel 2 reads entry 3 of the black
        // levels, while channels 0 and 1 read their own index.
        const double span = white - f.blackLevel[c == 2 ? 3 : c];
        // On this white-balanced scale the raw value clips at wb and the balanced one at 1, and
        // the lower limit counts, less five percent. A gain of 2 gives 0.95, a gain of 0.8 gives
        // 0.76.
        t.usable = t.usable && sensor >= 0 && sensor < 0.95 * std::min(1.0, wb);
        const double signal = sensor / wb * span;
        // Shot noise grows with the signal, read noise does not. Rounding to whole codes adds a
        // uniform error, whose variance is 1/12.
        rawVariance[c] = f.noiseShot * signal + f.noiseRead + 1.0 / 12;  // with the raw rounding
        toLinear[c] = wb * white / span;
        t.linear[c] = radiance[c] * exposure * white;
    }
    for (int c = 0; c < 3; ++c) {
        t.variance[c] = 0;
        for (int j = 0; j < 3; ++j) {
            // The raw channels' errors are taken as independent, so their variances add with
            // squared weights; the matrix row mixes the three into channel c.
            const double w = m[3 * c + j] * toLinear[j];
            t.variance[c] += w * w * rawVariance[j];
        }
    }
    return t;
}

// 2x2 blocks (one chroma pair each) whose 4x4 neighbourhood has one radiance.
std::vector<std::pair<int, int>> FlatBlocks(const FloatImage& view)
{
    std::vector<std::pair<int, int>> blocks;
    // The bounds keep the neighbourhood inside the view: at width 256, bx runs from 1 to 125 and x
    // from 1 to 252.
    for (int by = 1; by + 2 < view.height / 2; ++by) {
        for (int bx = 1; bx + 2 < view.width / 2; ++bx) {
            bool flat = true;
            const float* first = view.At(2 * bx, 2 * by);
            for (int y = 2 * by - 1; flat && y <= 2 * by + 2; ++y) {
                for (int x = 2 * bx - 1; flat && x <= 2 * bx + 2; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        flat = flat && std::fabs(view.At(x, y)[c] - first[c]) <= 1e-6 + 1e-3 * first[c];
                    }
                }
            }
            if (flat) {
                blocks.emplace_back(bx, by);
            }
        }
    }
    return blocks;
}

class BurstFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
    }
    void TearDown() override
    {
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
};

// Compares the inverted samples with the radiance rendered again from the description. Flat blocks
// are used because chroma is shared by 2x2 pixels and would mix the colours at an edge.
TEST_F(BurstFrames, WithoutNoiseTheInvertedFramesGiveTheRadianceBack)
{
    for (int bits : {10, 12, 14}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        BurstOptions options = TestOptions(bits);
        options.sensor.noiseScale = 0;
        TempFolder folder;
        ReadBurst b;
        MakeAndRead(options, folder, &b);
        ASSERT_EQ(b.frames.size(), 2u);
        // One 10-bit step on the frame's own scale: 1, 4 and 16 for 10, 12 and 14 bits.
        const double lsb10 = std::ldexp(1.0, bits - 10);
        for (int i = 0; i < b.d.frameCount; ++i) {
            const FrameDescription& f = b.d.frames[i];
            EXPECT_EQ(f.noiseShot, 0.0);
            FloatImage view;
            ASSERT_TRUE(burst::RenderView(b.scene, f, b.d.samples, &view));
            const std::vector<double> linear = Invert(b.frames[i], b.d, BuildInverse(f, bits));
            double worst = 0;
            int checked = 0;
            for (const auto& [bx, by] : FlatBlocks(view)) {
                for (int k = 0; k < 4; ++k) {
                    const int x = 2 * bx + k % 2;
                    const int y = 2 * by + k / 2;
                    const PixelTruth t = Truth(view.At(x, y), f, bits);
                    if (!t.usable) {
                        continue;
                    }
                    for (int c = 0; c < 3; ++c) {
                        // Sample rounding through the curves' slopes, the 10-bit work tables of
                        // the de-gamma, and the tone table's Q12 gains.
                        const double tolerance = 3.0 + 1.5 * lsb10 + 0.004 * t.linear[c];
                        const double error = linear[(static_cast<size_t>(y) * b.d.width + x) * 3 + c] - t.linear[c];
                        // Errors are kept as a share of their tolerance, so that one limit of 1
                        // fits dark and bright pixels. At 12 bits a linear value of 1000 may be
                        // off by 3 + 6 + 4 = 13.
                        worst = std::max(worst, std::fabs(error) / tolerance);
                        ++checked;
                    }
                }
            }
            // Without a floor on the count the test would pass with nothing compared. A block adds
            // up to 12 values, so 20000 takes about 1670 flat, usable blocks.
            EXPECT_GT(checked, 20000) << "frame " << i;
            EXPECT_LE(worst, 1.0) << "frame " << i;
        }
    }
}

// Turns the errors of the block means into z scores, in units of the spread the model predicts. If
// the written model fits, these have mean 0 and deviation 1 in each channel.
TEST_F(BurstFrames, WithNoiseTheSpreadIsTheWrittenNoiseModels)
{
    BurstOptions options = TestOptions(12);
    options.iso = 400;
    TempFolder folder;
    ReadBurst b;
    MakeAndRead(options, folder, &b);
    ASSERT_EQ(b.frames.size(), 2u);
    for (int i = 0; i < b.d.frameCount; ++i) {
        const FrameDescription& f = b.d.frames[i];
        EXPECT_GT(f.noiseShot, 0.0);
        EXPECT_GT(f.noiseRead, 0.0);
        FloatImage view;
        ASSERT_TRUE(burst::RenderView(b.scene, f, b.d.samples, &view));
        const std::vector<double> linear = Invert(b.frames[i], b.d, BuildInverse(f, 12));
        // Block means: the chroma of a block is shared, so single pixels do not carry the
        // per-pixel spread, but the mean of four does (a quarter of the variance).
        double sum[3] = {0, 0, 0};
        double sumSquares[3] = {0, 0, 0};
        int count = 0;
        for (const auto& [bx, by] : FlatBlocks(view)) {
            const PixelTruth t = Truth(view.At(2 * bx, 2 * by), f, 12);
            bool usable = t.usable;
            for (int c = 0; c < 3; ++c) {
                // Linear values cannot go below 0, so near black the noise would be cut on one
                // side and shift the mean. Five deviations of room avoid that.
                usable = usable && t.linear[c] > 5 * std::sqrt(t.variance[c]);
            }
            if (!usable) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                double mean = 0;
                for (int k = 0; k < 4; ++k) {
                    mean += linear[(static_cast<size_t>(2 * by + k / 2) * b.d.width + 2 * bx + k % 2) * 3 + c] / 4;
                }
                // With a pixel variance of 400 the mean of four has a deviation of 10, and an
                // error of 5 counts as 0.5.
                const double z = (mean - t.linear[c]) / std::sqrt(t.variance[c] / 4);
                sum[c] += z;
                sumSquares[c] += z * z;
            }
            ++count;
        }
        ASSERT_GT(count, 300) << "frame " << i;
        // Within the sampling error of count blocks (four deviations of the mean, three of the
        // spread) and a small allowance for the tables' own rounding.
        const double meanLimit = 0.05 + 4.0 / std::sqrt(count);
        // A deviation estimated from count normal samples itself varies by about 1 / sqrt(2 *
        // count). For 400 blocks the limit is 0.05 + 0.106 = 0.156, and the mean's is 0.25.
        const double spreadLimit = 0.05 + 3.0 / std::sqrt(2.0 * count);
        for (int c = 0; c < 3; ++c) {
            const double mean = sum[c] / count;
            const double spread = std::sqrt(sumSquares[c] / count - mean * mean);
            EXPECT_LT(std::fabs(mean), meanLimit) << "frame " << i << " channel " << c;
            EXPECT_NEAR(spread, 1.0, spreadLimit) << "frame " << i << " channel " << c;
        }
    }
}

// Stride and slice height differ from width and height, so code that mixed them up would put
// samples in the wrong place and be caught.
TEST_F(BurstFrames, FrameFilesHaveTheDescribedLayoutAndPadding)
{
    BurstOptions options = TestOptions(10);
    options.width = 64;
    options.height = 48;
    options.stride = 100;
    options.sliceHeight = 53;
    options.previews = true;
    TempFolder folder;
    ReadBurst b;
    MakeAndRead(options, folder, &b);
    EXPECT_EQ(b.d.stride, 100);
    EXPECT_EQ(b.d.sliceHeight, 53);
    for (const auto& frame : b.frames) {
        // 7950 samples are 79 rows of 100 and a last half row. The luma image is in rows 0 to 47,
        // the chroma image in rows 53 to 76, and the rest is padding.
        ASSERT_EQ(frame.size(), 100u * 53 * 3 / 2);
        for (size_t i = 0; i < frame.size(); ++i) {
            const int row = static_cast<int>(i / 100);
            const int column = static_cast<int>(i % 100);
            const bool image = column < 64 && (row < 48 || (row >= 53 && row < 53 + 24));
            if (image) {
                ASSERT_LE(frame[i], 1023) << i;
            } else {
                ASSERT_EQ(frame[i], burst::kPaddingSample) << i;
            }
        }
    }
    EXPECT_TRUE(std::filesystem::exists(folder.File("frame_00.png")));
    FloatImage reference;
    std::string error;
    ASSERT_TRUE(burst::ReadPfm(folder.File(b.d.radiance), &reference, &error)) << error;
    FloatImage view;
    ASSERT_TRUE(burst::RenderView(b.scene, b.d.frames[b.d.refFrame], b.d.samples, &view));
    // An exact compare: PFM stores the floats as they are, and the scene and frame read back from
    // burst.txt must be enough to render the same view again.
    EXPECT_EQ(reference.rgb, view.rgb);

    std::vector<uint16_t> samples;
    EXPECT_FALSE(burst::ReadFrameFile(folder.File("frame_00.nv12"), b.frames[0].size() + 1, &samples, &error));
    EXPECT_NE(error.find("the description asks for"), std::string::npos) << error;
    // Straight into a host's memory: the same samples; a wrong size writes nothing.
    std::vector<uint16_t> memory(b.frames[0].size() + 1, 0xA5A5);
    // memory is one sample longer than the frame, so its size is the wrong one here. Further down
    // the spare last sample shows that the correct read stops at its end.
    EXPECT_FALSE(burst::ReadFrameFileInto(folder.File("frame_00.nv12"), memory.size(), memory.data(), &error));
    EXPECT_EQ(memory, std::vector<uint16_t>(memory.size(), 0xA5A5));
    ASSERT_TRUE(burst::ReadFrameFileInto(folder.File("frame_00.nv12"), b.frames[0].size(), memory.data(), &error))
        << error;
    EXPECT_TRUE(std::equal(b.frames[0].begin(), b.frames[0].end(), memory.begin()));
    EXPECT_EQ(memory.back(), 0xA5A5);
}

// Spot centres found in a frame's luma: each search starts where `guess` puts the spot and
// follows the spot's centroid.
bool FindSpot(const std::vector<uint16_t>& nv12, const BurstDescription& d, double background, double guessX,
              double guessY, double* x, double* y)
{
    const int stride = burst::EffectiveStride(d);
    *x = guessX;
    *y = guessY;
    // Each pass centres the 9x9 window on the last centroid, so a spot that the first guess cuts
    // off can be taken in whole later.
    for (int pass = 0; pass < 3; ++pass) {
        const int cx = static_cast<int>(std::lround(*x));
        const int cy = static_cast<int>(std::lround(*y));
        // The window reaches 4 samples out; a margin of 5 keeps it within the image, clear of the
        // padding and of reads outside the frame.
        if (cx < 5 || cy < 5 || cx + 5 >= d.width || cy + 5 >= d.height) {
            return false;
        }
        double sum = 0, sx = 0, sy = 0;
        for (int py = cy - 4; py <= cy + 4; ++py) {
            for (int px = cx - 4; px <= cx + 4; ++px) {
                // Samples at or below the background weigh nothing, so the flat part of the window
                // does not pull the centroid towards its middle.
                const double w = std::max(0.0, nv12[static_cast<size_t>(py) * stride + px] - background);
                sum += w;
                sx += w * px;
                sy += w * py;
            }
        }
        if (sum <= 0) {
            return false;
        }
        *x = sx / sum;
        *y = sy / sum;
    }
    return true;
}

TEST(BurstMotion, TheWrittenMotionAndObjectAreWhereTheFramesShowThem)
{
    BurstOptions options = TestOptions(12);
    options.scene = "dots";
    options.sensor.noiseScale = 0;
    options.samples = 2;
    options.motion = 3.0;
    options.plan = {{0, 0}, {0, 0}, {0, 0}, {-2000, 0}};
    options.objectStep = 10;
    TempFolder folder;
    ReadBurst b;
    MakeAndRead(options, folder, &b);
    const auto centres = burst::DotCentres(b.d.width, b.d.height);
    const int stride = burst::EffectiveStride(b.d);
    double largestMotion = 0;
    for (int i = 0; i < b.d.frameCount; ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        const FrameDescription& f = b.d.frames[i];
        const std::vector<uint16_t>& frame = b.frames[i];
        std::vector<uint16_t> luma;
        // Copied row by row without the padding, whose fixed value would shift the median.
        for (int y = 0; y < b.d.height; ++y) {
            luma.insert(luma.end(), frame.begin() + static_cast<long>(y) * stride,
                        frame.begin() + static_cast<long>(y) * stride + b.d.width);
        }
        // The median stands for the background as long as spots and object cover less than half
        // the image; two codes on top keep rounding steps out of the weights. nth_element reorders
        // luma, whose order is not needed afterwards.
        std::nth_element(luma.begin(), luma.begin() + luma.size() / 2, luma.end());
        const double background = luma[luma.size() / 2] + 2.0;
        burst::Homography back;
        ASSERT_TRUE(burst::InvertHomography(f.motion, &back));
        int found = 0;
        double worst = 0;
        double wrongWay = 0;
        double frameMotion = 0;
        for (const auto& c : centres) {
            // Spots under the object are hidden.
            if (std::hypot(c[0] - f.object.centerX, c[1] - f.object.centerY) < f.object.radius + 6) {
                continue;
            }
            double ex = 0, ey = 0, x = 0, y = 0, bx = 0, by = 0;
            // The motion takes a spot's centre to its place in this frame. The inverse is applied
            // to the same point to see where the spot would be if the direction were mixed up.
            ASSERT_TRUE(burst::MapPoint(f.motion, c[0], c[1], &ex, &ey));
            ASSERT_TRUE(burst::MapPoint(back, c[0], c[1], &bx, &by));
            if (!FindSpot(frame, b.d, background, ex, ey, &x, &y)) {
                continue;
            }
            ++found;
            worst = std::max(worst, std::hypot(x - ex, y - ey));
            wrongWay = std::max(wrongWay, std::hypot(x - bx, y - by));
            frameMotion = std::max(frameMotion, std::hypot(ex - c[0], ey - c[1]));
        }
        largestMotion = std::max(largestMotion, frameMotion);
        EXPECT_GT(found, 40);
        EXPECT_LT(worst, 0.12);
        // Forward and inverse positions lie about twice the motion apart: with 1 pixel of motion a
        // spot is about 2 from the inverse position, over the limit of 1.5. Below 0.3 the two are
        // too close to tell.
        if (frameMotion > 0.3) {
            EXPECT_GT(wrongWay, 1.5 * frameMotion);  // the inverse motion would not fit
        }

        // The object: the pixels whose chroma lies more than halfway to the reddest, with their
        // centroid.
        const int slice = burst::EffectiveSliceHeight(b.d);
        const int half = 1 << (b.d.bitWidth - 1);
        int reddest = half;
        for (int y = 0; y < b.d.height / 2; ++y) {
            for (int x = 0; x < b.d.width; x += 2) {
                // x + 1 is the second sample of the pair, V, which rises with red.
                reddest = std::max<int>(reddest, frame[static_cast<size_t>(slice + y) * stride + x + 1]);
            }
        }
        ASSERT_GT(reddest, half + 50);
        double sum = 0, sx = 0, sy = 0;
        for (int y = 0; y < b.d.height; ++y) {
            for (int x = 0; x < b.d.width; ++x) {
                const uint16_t v = frame[static_cast<size_t>(slice + y / 2) * stride + (x & ~1) + 1];
                // With half 2048 and reddest 2448 a pixel counts from 2249 up. A chroma sample is
                // visited once for each of its four pixels, so sum is an area in pixels.
                if (v - half > (reddest - half) / 2) {
                    sum += 1;
                    sx += x;
                    sy += y;
                }
            }
        }
        ASSERT_GT(sum, 0);
        double ox = 0, oy = 0;
        ASSERT_TRUE(burst::MapPoint(f.motion, f.object.centerX, f.object.centerY, &ox, &oy));
        // Chroma is shared by 2x2 blocks: the centroid of whole blocks lies half a pixel off.
        EXPECT_NEAR(sx / sum, ox, 0.75);
        EXPECT_NEAR(sy / sum, oy, 0.75);
        // The count should be the disc's area: radius 20 gives about 1257 pixels, with 8 percent
        // allowed for its stepped edge.
        EXPECT_NEAR(sum, M_PI * f.object.radius * f.object.radius, 0.08 * sum);
    }
    // Guards the direction check above, which is skipped for frames that move 0.3 or less: at
    // least one frame has to move clearly.
    EXPECT_GT(largestMotion, 1.5);
}

TEST(BurstMotion, ReferenceFrameStaysStillAndNoMotionMeansIdentity)
{
    BurstOptions options = TestOptions(12);
    options.plan = {{0, 0}, {0, 0}, {-2000, 0}};
    options.refFrame = 1;
    BurstDescription d;
    std::string error;
    ASSERT_TRUE(burst::PlanBurst(options, &d, &error)) << error;
    // Motion is relative to the reference, so its own must be exactly the identity, not merely
    // close.
    EXPECT_EQ(d.frames[1].motion, burst::kIdentity);
    EXPECT_NE(d.frames[0].motion, burst::kIdentity);
    // Frame 1 is the reference here, so the object's steps count from it and not from frame 0: its
    // centre is at a quarter of the width, 64 of 256.
    EXPECT_EQ(d.frames[1].object.centerX, 0.25 * options.width);
    // Planned into the same description, so the second plan must also replace the first one's
    // frames.
    options.motion = 0;
    options.object = false;
    ASSERT_TRUE(burst::PlanBurst(options, &d, &error)) << error;
    for (const FrameDescription& f : d.frames) {
        EXPECT_EQ(f.motion, burst::kIdentity);
        EXPECT_FALSE(f.object.present);
    }
}

TEST(RadianceMaps, PfmRoundTripsAndGreyBigEndianFilesRead)
{
    TempFolder folder;
    FloatImage image;
    burst::ResizeImage(&image, 5, 3);
    for (size_t i = 0; i < image.rgb.size(); ++i) {
        image.rgb[i] = 0.001f * static_cast<float>(i * i) + 1e-7f;
    }
    std::string error;
    ASSERT_TRUE(burst::WritePfm(folder.File("a.pfm"), image, &error)) << error;
    FloatImage read;
    ASSERT_TRUE(burst::ReadRadianceMap(folder.File("a.pfm"), &read, &error)) << error;
    EXPECT_EQ(read.width, 5);
    EXPECT_EQ(read.height, 3);
    EXPECT_EQ(read.rgb, image.rgb);

    // "Pf", big-endian (positive scale), bottom row first.
    FILE* file = fopen(folder.File("grey.pfm").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("Pf\n2 2\n1.0\n", file);
    const float values[4] = {1.0f, 2.0f, 3.0f, 4.0f};  // bottom row 1, 2; top row 3, 4
    for (float v : values) {
        unsigned char bytes[4];
        std::memcpy(bytes, &v, 4);
        const unsigned char swapped[4] = {bytes[3], bytes[2], bytes[1], bytes[0]};
        fwrite(swapped, 1, 4, file);
    }
    fclose(file);
    ASSERT_TRUE(burst::ReadPfm(folder.File("grey.pfm"), &read, &error)) << error;
    // Rows are stored bottom first but At counts from the top, so the third value is at (0, 0).
    // The three checks look at different channels, as grey has to be copied to red, green and
    // blue.
    EXPECT_EQ(read.At(0, 0)[0], 3.0f);
    EXPECT_EQ(read.At(1, 0)[2], 4.0f);
    EXPECT_EQ(read.At(0, 1)[1], 1.0f);

    // A file cut short and one of another kind.
    file = fopen(folder.File("short.pfm").c_str(), "wb");
    // A 4x4 colour map needs 192 bytes after the header; four are there.
    fputs("PF\n4 4\n-1.0\n0123", file);
    fclose(file);
    EXPECT_FALSE(burst::ReadRadianceMap(folder.File("short.pfm"), &read, &error));
    EXPECT_NE(error.find("ends early"), std::string::npos) << error;
    file = fopen(folder.File("x.txt").c_str(), "wb");
    fputs("hello", file);
    fclose(file);
    EXPECT_FALSE(burst::ReadRadianceMap(folder.File("x.txt"), &read, &error));
    EXPECT_NE(error.find("neither PFM nor OpenEXR"), std::string::npos) << error;
}

TEST(RadianceMaps, OpenExrMapsAreReadAndBecomeTheScene)
{
    TempFolder folder;
    const int w = 64;
    const int h = 48;
    std::vector<Imf::Rgba> pixels(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            pixels[static_cast<size_t>(y) * w + x] = Imf::Rgba(0.01f * x, 0.02f * y, 0.5f, 1.0f);
        }
    }
    {
        // The scope closes the file before it is read back.
        Imf::RgbaOutputFile out(folder.File("map.exr").c_str(), w, h, Imf::WRITE_RGBA);
        out.setFrameBuffer(pixels.data(), 1, w);
        out.writePixels(h);
    }
    FloatImage read;
    std::string error;
    ASSERT_TRUE(burst::ReadRadianceMap(folder.File("map.exr"), &read, &error)) << error;
    ASSERT_EQ(read.width, w);
    ASSERT_EQ(read.height, h);
    // Compared with the stored pixel and not with 0.01f * x: Rgba holds 16-bit halves, which round
    // the value.
    EXPECT_EQ(read.At(10, 20)[0], static_cast<float>(pixels[20 * w + 10].r));
    EXPECT_EQ(read.At(10, 20)[1], static_cast<float>(pixels[20 * w + 10].g));

    // At the map's own size the scene is the map, times its scale.
    burst::Scene scene;
    ASSERT_TRUE(burst::MakeMapScene(folder.File("map.exr"), 2.0, w, h, &scene, &error)) << error;
    float rgb[3];
    burst::SceneRadiance(scene, 10, 20, rgb);
    EXPECT_FLOAT_EQ(rgb[0], 2.0f * read.At(10, 20)[0]);
    EXPECT_FLOAT_EQ(rgb[1], 2.0f * read.At(10, 20)[1]);

    // A burst of the map: its reference view is the map.
    BurstOptions options = TestOptions(12);
    options.scene = folder.File("map.exr");
    options.width = w;
    options.height = h;
    // The object would cover part of the map in the reference view, which is compared with the
    // whole map below.
    options.object = false;
    options.radianceScale = 2.0;
    TempFolder out;
    ReadBurst b;
    MakeAndRead(options, out, &b);
    EXPECT_EQ(b.d.scene, options.scene);
    EXPECT_EQ(b.d.sceneScale, 2.0);
    FloatImage reference;
    ASSERT_TRUE(burst::ReadPfm(out.File("radiance.pfm"), &reference, &error)) << error;
    for (size_t i = 0; i < reference.rgb.size(); ++i) {
        ASSERT_FLOAT_EQ(reference.rgb[i], 2.0f * read.rgb[i]) << i;
    }

    EXPECT_FALSE(burst::ReadExr(folder.File("missing.exr"), &read, &error));
    EXPECT_FALSE(error.empty());
    BurstDescription d;
    // A scene that is neither a built-in name nor a map must fail with a message that says so.
    options.scene = "no-such-scene";
    EXPECT_FALSE(burst::MakeBurst(options, out.path(), &error));
    EXPECT_NE(error.find("neither a built-in scene"), std::string::npos) << error;
}

}  // namespace
