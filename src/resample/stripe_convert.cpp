/*
 * Converts and reduces image planes in fixed shares of rows or planes handed to a worker pool.
 * Each driver packs its arguments into a record on its own stack, RunTasks gives every task a
 * pointer to that one record, and the task function unpacks it and calls the body for its index.
 * Tasks only read the record and write separate output rows or planes, so they take no locks. The
 * record has to outlive the tasks, so the run call must not return before they finish.
 */
#include "resample/stripe_convert.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include "filter/filter_support.h"
#include "resample/resample.h"

namespace {

constexpr int kDeGainTasks = 3;
constexpr float kQ14Max = 16383.0f;

struct Rows {
    int first;
    int end;  // exclusive
};

Rows StripeRows(int rows, int index)
{
    // The remainder goes to the last stripe: 10 rows give 0-2, 2-4, 4-6 and 6-10, ends exclusive.
    // With fewer than four rows the last stripe takes them all, and a count below 1 yields empty
    // ranges.
    const int part = rows / kStripeTasks;
    return Rows{index * part, index == kStripeTasks - 1 ? rows : (index + 1) * part};
}

int FactorOf(int mode)
{
    return mode == kRgbModeHalf ? 2 : 1;
}

void RunTasks(MultiThreadTaskFunc task, void* args, int count)
{
    // Only the first count entries are filled, and count must not exceed kFilterMaxBands.
    void* shared[kFilterMaxBands];
    for (int k = 0; k < count; ++k) {
        shared[k] = args;
    }
    RunFilterBands(task, task, shared, count);
}

inline uint16_t ToQ14(float v, float scale)
{
    const float f = v * scale * kQ14Max + 0.5f;
    // The comparison is negated because NaN fails every ordering test; it has to be caught here,
    // since converting NaN to an integer is undefined.
    if (!(f > 0.0f)) {
        return 0;  // negative or NaN
    }
    // At scale 1, 0.5 gives 8191.5 + 0.5 = 8192, and 1.0 gives 16383.5, which the limit brings to
    // 16383.
    return static_cast<uint16_t>(f >= kQ14Max ? kQ14Max : f);
}

int IntegerGain(float gain)
{
    // The reciprocal gain is held in 2048ths: gain 2 gives 1024, gain 3 gives 682, and a gain
    // above 2048 gives 0. A very small gain pushes q beyond int, where the conversion would be
    // undefined, hence the limit. The caller must rule out NaN and gains of 0 or less.
    const float q = 2048.0f / gain;
    return q >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(q);
}

int UpperLimit(int bits)
{
    // Depth 10 gives 1023. Both ends are handled apart, so the shift count stays between 1 and 15.
    return bits >= 16 ? 65535 : (bits < 1 ? 0 : (1 << bits) - 1);
}

}  // namespace

void FloatToQ14Stripe(const float* src, uint16_t* dst, int width, int height, int dstStride, int channels, int scale,
                      int index)
{
    // The height needs no test here, because StripeRows returns an empty range for values below 1.
    if (src == nullptr || dst == nullptr || width < 1 || channels < 1 || index < 0 || index >= kStripeTasks) {
        return;
    }
    const Rows rows = StripeRows(height, index);
    const int64_t rowSamples = static_cast<int64_t>(width) * channels;
    const float s = static_cast<float>(scale);
    for (int r = rows.first; r < rows.end; ++r) {
        const float* in = src + r * rowSamples;
        // Source rows are dense, but destination rows are channels x dstStride samples apart; the
        // samples past width x channels are left as they were.
        uint16_t* out = dst + static_cast<int64_t>(r) * channels * dstStride;
        for (int64_t i = 0; i < rowSamples; ++i) {
            out[i] = ToQ14(in[i], s);
        }
    }
}

void FloatToQ14Task(void* args, int index)
{
    const auto* a = static_cast<const FloatToQ14Args*>(args);
    FloatToQ14Stripe(a->src, a->dst, a->width, a->height, a->dstStride, a->channels, a->scale, index);
}

void FloatToQ14Mt(const float* src, uint16_t* dst, int width, int height, int dstStride, int channels, int scale)
{
    FloatToQ14Args args{src, dst, width, height, dstStride, channels, scale};
    RunTasks(FloatToQ14Task, &args, kStripeTasks);
}

void BinningSplitNeonMt(const uint16_t* src, uint16_t* planes, uint16_t* binned, int width, int height, int index)
{
    FILTER_LOGI("BinningSplitNeonMt", "Enter %s, index is %d", "BinningSplitNeonMt", index);
    if (src == nullptr || planes == nullptr || binned == nullptr || index < 0 || index >= kStripeTasks) {
        return;
    }
    const int part = height / kStripeTasks;
    // Neighbouring stripes round their common boundary in the same way, so no row pair is lost or
    // done twice. With height = 7 the ranges are 0-0, 0-2, 2-2 and 2-6: pairs start at rows 0, 2
    // and 4, and row 6 is left out.
    const int first = (index * part) & ~1;
    const int end = index == kStripeTasks - 1 ? height - 1 : ((index + 1) * part) & ~1;
    const int cw = width / 2;
    const int64_t planeSize = static_cast<int64_t>(cw) * (height / 2);
    for (int r = first; r < end; r += 2) {
        const uint16_t* top = src + static_cast<int64_t>(r) * width;
        const uint16_t* bottom = top + width;
        const int64_t at = static_cast<int64_t>(r / 2) * cw;
        uint16_t* p0 = planes + at;
        uint16_t* p1 = p0 + planeSize;
        uint16_t* p2 = p1 + planeSize;
        uint16_t* p3 = p2 + planeSize;
        uint16_t* b = binned + at;
        for (int j = 0; j < cw; ++j) {
            const uint16_t p = top[2 * j], q = top[2 * j + 1], s = bottom[2 * j], t = bottom[2 * j + 1];
            p0[j] = p;
            p1[j] = q;
            p2[j] = s;
            p3[j] = t;
            // Four 16-bit samples can add up to 18 bits, so the sum is formed in 32.
            b[j] = static_cast<uint16_t>((static_cast<uint32_t>(p) + q + s + t + 2) >> 2);
        }
    }
}

void BinningSplitTask(void* args, int index)
{
    const auto* a = static_cast<const BinningSplitArgs*>(args);
    BinningSplitNeonMt(a->src, a->planes, a->binned, a->width, a->height, index);
}

int BinningSplitRaw(const uint16_t* src, uint16_t* planes, uint16_t* binned, int width, int height)
{
    // Null planes are reported here because the tasks return no status and would merely skip their
    // work.
    if (src == nullptr || planes == nullptr || binned == nullptr) {
        FILTER_LOGE("BinningSplitRaw", "BinningSplitRaw input buf is NULL!\n");
        return -995;
    }
    BinningSplitArgs args{src, planes, binned, width, height};
    RunTasks(BinningSplitTask, &args, kStripeTasks);
    return 0;
}

void MeanDownSampleRgbStripe(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int factor,
                             int index)
{
    if (src == nullptr || dst == nullptr || factor < 1 || index < 0 || index >= kStripeTasks) {
        return;
    }
    const int n = factor;
    const int outH = height / n;
    const int outStride = StripeRowStride(width / n);
    // Rows are numbered through all three planes, so a stripe may cross from one into the next.
    // With height = 8 and n = 2 there are 12 rows, 3 per stripe: stripe 1 takes rows 3 to 5, and i
    // = 5 is row 1 of plane 1, read from source row 8 + 2 = 10. If outH is 0 the range is empty
    // and the division by outH is not reached.
    const Rows rows = StripeRows(3 * outH, index);
    for (int i = rows.first; i < rows.end; ++i) {
        const int plane = i / outH;
        const int r = i % outH;
        const uint16_t* in = src + (static_cast<int64_t>(plane) * height + static_cast<int64_t>(r) * n) * srcStride;
        MeanDownSampleU16(in, dst + static_cast<int64_t>(i) * outStride, width, n, srcStride, outStride, n);
    }
}

void MeanDownSampleRgbTask(void* args, int index)
{
    const auto* a = static_cast<const MeanDownSampleRgbArgs*>(args);
    MeanDownSampleRgbStripe(a->src, a->dst, a->width, a->height, a->srcStride, a->factor, index);
}

void MeanDownSampleRgbMt(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int mode)
{
    MeanDownSampleRgbArgs args{src, dst, width, height, srcStride, FactorOf(mode)};
    RunTasks(MeanDownSampleRgbTask, &args, kStripeTasks);
}

void DeGainMeanDownSamplePlane(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int factor,
                               int upper, int gain)
{
    if (src == nullptr || dst == nullptr || factor < 1) {
        return;
    }
    const int n = factor;
    const int outW = width / n;
    const int outH = height / n;
    const int outStride = StripeRowStride(outW);
    const uint64_t area = static_cast<uint64_t>(n) * n;
    const int64_t limit = upper;
    for (int i = 0; i < outH; ++i) {
        uint16_t* out = dst + static_cast<int64_t>(i) * outStride;
        for (int j = 0; j < outW; ++j) {
            uint64_t sum = 0;
            for (int r = 0; r < n; ++r) {
                const uint16_t* row = src + (static_cast<int64_t>(i) * n + r) * srcStride + static_cast<int64_t>(j) * n;
                for (int c = 0; c < n; ++c) {
                    // A 16-bit sample times a gain of up to INT_MAX needs 64 bits. With gain 1024,
                    // sample 1000 becomes (1024000 + 1024) >> 11 = 500.
                    const int64_t v = (static_cast<int64_t>(row[c]) * gain + 1024) >> 11;
                    // Clipping comes before averaging, and the order matters: with a limit of 1023
                    // the mapped values 2000, 0, 0, 0 average to 256 instead of 500.
                    sum += static_cast<uint64_t>(std::min(std::max<int64_t>(v, 0), limit));
                }
            }
            out[j] = static_cast<uint16_t>((sum + area / 2) / area);
        }
    }
}

void DeGainMeanDownSampleTask(void* args, int index)
{
    const auto* a = static_cast<const DeGainMeanDownSampleArgs*>(args);
    if (index < 0 || index >= kDeGainTasks) {
        return;
    }
    const float g = a->gains[index];
    // IntegerGain needs a finite gain above 0. Returning here skips just this plane; the other
    // tasks go on.
    if (!std::isfinite(g) || !(g > 0.0f)) {
        FILTER_LOGE("DeGainMeanDownSampleRgbMt", "invalid gain %f of channel %d: plane not written", g, index);
        return;
    }
    const int n = a->factor;
    // The plane distance uses the same padded stride as the rows in DeGainMeanDownSamplePlane; the
    // two must stay in step.
    const int64_t outPlane = static_cast<int64_t>(a->height / n) * StripeRowStride(a->width / n);
    DeGainMeanDownSamplePlane(a->src + static_cast<int64_t>(index) * a->height * a->srcStride,
                              a->dst + index * outPlane, a->width, a->height, a->srcStride, n, a->upper,
                              IntegerGain(g));
}

void DeGainMeanDownSampleRgbMt(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int mode,
                               int bits, float gain0, float gain1, float gain2)
{
    if (src == nullptr || dst == nullptr) {
        return;
    }
    // Mode and bit depth are resolved once, before the tasks start, so all three planes share one
    // factor and one limit and differ only in gain.
    DeGainMeanDownSampleArgs args{src, dst, width, height, srcStride, FactorOf(mode), UpperLimit(bits),
                                  {gain0, gain1, gain2}};
    RunTasks(DeGainMeanDownSampleTask, &args, kDeGainTasks);
}
