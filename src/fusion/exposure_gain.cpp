/*
 * Estimates how bright one frame is against another and keeps the answer in the gainCurrent
 * entries of an StExposureGain record. An init function has to run first: it copies a template and
 * sets a gain from ISO and exposure values, and the estimates then use that gain to choose which
 * base pixels are usable. They gather per-pixel ratios on a sparse grid, let ExposureFilter drop
 * the outliers and take the mean as the new gain. The E-short path accepts it only within a factor
 * of two of the old gain; the long-frame path tests it against 1.
 */
#include "fusion/exposure_gain.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"

namespace {

// Largest 14-bit sample. Divided by the gain it gives the base value at which a 14-bit frame would
// saturate.
constexpr float kCeil14 = 16383.0f;
constexpr int kEstimateStep = 8;
constexpr int kMeanStep = 16;
constexpr int kFilterPasses = 3;
constexpr float kSigmaStop = 0.01f;
// Keeps the lower clipping bound above zero even when m - 2s is negative, so a ratio of 0 cannot
// pass the strict comparison.
constexpr double kLowerBoundFloor = 0.0001;
constexpr double kMeanDiffLow = 0.95;
constexpr double kMeanDiffHigh = 1.05;
constexpr float kGainDiffMin = 0.5f;
constexpr float kGainDiffMax = 2.0f;
constexpr float kLongExpoCap = 10000.0f;

// (int)v truncated toward zero, saturated at the int range (a gain near 0 makes 16383 / g huge).
int TruncToInt(float v)
{
    // Only NaN differs from itself, and converting it to int is undefined.
    if (!(v == v)) {
        return 0;
    }
    // INT_MAX rounds up to 2147483648 as a float, one past the int range, so the comparison needs
    // >= to keep that value from the cast.
    if (v >= static_cast<float>(INT_MAX)) {
        return INT_MAX;
    }
    if (v <= static_cast<float>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

// The central 80 %: [(int)(0.1 n), (int)(0.9 n)).
void CentralRange(int n, int* begin, int* end)
{
    *begin = static_cast<int>(0.1 * n);
    *end = static_cast<int>(0.9 * n);
}

// Number of grid positions, rounded up: 0 to 17 in steps of 8 visits 0, 8 and 16, and (17 + 7) / 8
// = 3. It has to match the sampling loops, because the sample buffers are sized from it.
int StepCount(int begin, int end, int step)
{
    return end > begin ? (end - begin + step - 1) / step : 0;
}

// Finds plane k by counting from plane[0], so the planes must lie back to back in one block, each
// height x stride 16-bit samples long. The plane[k] pointers are not consulted.
const uint16_t* PlaneOf(const Pic* pic, int k)
{
    return static_cast<const uint16_t*>(pic->plane[0]) + static_cast<size_t>(k) * pic->height * pic->stride;
}

// Keeps the three entries equal, which is why the estimates can read gainCurrent[0] alone.
void SetGain(StExposureGain* exposureGain, float gain)
{
    for (float& g : exposureGain->gainCurrent) {
        g = gain;
    }
}

}  // namespace

int InitEShortFrmExposureGain(StExposureGain* exposureGain, const StExposureGain* gainTemplate, int isoShort,
                              int expoShort, int isoLong, int expoLong, int expoThreshold, const float rangeValid[2],
                              float scale)
{
    // The null tests come first so that the copy runs only on valid pointers. The copy precedes
    // the field writes, so fields not set below keep the template's values; a -995 return leaves
    // the bare template in the record.
    if (exposureGain == nullptr || gainTemplate == nullptr || rangeValid == nullptr ||
        memcpy_s(exposureGain, sizeof(StExposureGain), gainTemplate, sizeof(StExposureGain)) != EOK) {
        LOGE("memcpy fail.");
        return -989;
    }
    // Every later maximum divides by this gain: it must be finite and positive.
    if (isoShort <= 0 || expoShort <= 0 || isoLong <= 0 || expoLong <= 0) {
        LOGE("invalid exposure: isoShort:%d, expoShort:%d, isoLong:%d, expoLong:%d", isoShort, expoShort, isoLong,
             expoLong);
        return -995;
    }
    exposureGain->expoShort = static_cast<float>(expoShort);
    exposureGain->expoLong = static_cast<float>(expoLong);
    exposureGain->isoLong = isoLong;
    exposureGain->isoShort = isoShort;
    exposureGain->expoThreshold = expoThreshold;
    exposureGain->rangeValid[0] = rangeValid[0];
    exposureGain->rangeValid[1] = rangeValid[1];
    // The factors are multiplied as floats because the integer products could overflow. With equal
    // ISO values, expoShort 1000, expoLong 8000 and scale 4 the gain is 4000 / 8000 = 0.5.
    const float gain = static_cast<float>(isoLong) * static_cast<float>(expoShort) * scale /
                       (static_cast<float>(expoLong) * static_cast<float>(isoShort));
    SetGain(exposureGain, gain);
    return 0;
}

// Recomputes mean and deviation over the survivors in each pass. For 39 samples of 0.5 and one of
// 5.0, the first pass has m = 0.6125 and s of about 0.70, so the upper bound of about 2.02 drops
// the 5.0; the second pass finds s = 0, stops, and the estimate is 0.5.
int ExposureFilter(float* samples, int count, float* estimate, unsigned frameIndex)
{
    LOGI("frameIndex %d ; sumPixel: %d before ExposureFilter \n", frameIndex, count);
    int n = count;
    int reported = kFilterPasses;
    double s = 0.0;
    for (int pass = 0; pass < kFilterPasses; ++pass) {
        // Checked on entering a pass only. The last clipping is not followed by this test, so the
        // final mean may rest on fewer than 20 samples.
        if (n < kExposureFilterMinSamples) {
            LOGW("frameIndex %d ; sumPixel: %d is low  \n", frameIndex, n);
            return kExposureGainKept;
        }
        double sum = 0.0;
        double sumSq = 0.0;
        for (int i = 0; i < n; ++i) {
            const float v = samples[i];
            sum += static_cast<double>(v);
            sumSq += static_cast<double>(v * v);
        }
        const double m = sum / n;
        // Rounding can take the difference below zero for a near-constant set.
        s = std::sqrt(std::max(0.0, sumSq / n - m * m));
        if (s < static_cast<double>(kSigmaStop)) {
            // Consistent already: clipping at m +- 2s would keep nothing of an exact constant.
            reported = pass;
            break;
        }
        const float lower = static_cast<float>(std::max(m - 2.0 * s, kLowerBoundFloor));
        const float upper = static_cast<float>(m + 2.0 * s);
        int kept = 0;
        for (int i = 0; i < n; ++i) {
            const float v = samples[i];
            // kept never exceeds i, so writing the survivors to the front cannot overwrite a
            // sample that is still to be read.
            if (lower < v && v < upper) {
                samples[kept++] = v;
            }
        }
        n = kept;
    }
    LOGI("iter %d ; sumPixel: %d; variance: %f in ExposureFilter \n", reported, n, s);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<double>(samples[i]);
    }
    *estimate = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    return 0;
}

// Turns the current gain into a window of usable base values, collects cur / base inside it and
// tests the filtered mean against the old gain. The gain must already be set, since both window
// limits depend on it.
int GetExposureGainEShort(StExposureGain* exposureGain, const Pic* base, const Pic* cur, int bitWidth,
                          const float rangeValid[2], int frameIndex)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    const float g = exposureGain->gainCurrent[0];
    exposureGain->longDarker = 0.0f;
    const int maxValue = (1 << bitWidth) - 1;
    int low = 0;
    int high = 0;
    if (frameIndex == 1) {
        // A base value v corresponds to about v x g in cur, so the window stops where cur would
        // pass 16383. For 10 bits and g = 0.5 the range is min(1023, 32766) = 1023, and valid
        // fractions of 0.25 and 0.75 give the window 255 to 767.
        const int range = std::min(maxValue, TruncToInt(kCeil14 / g));
        low = TruncToInt(rangeValid[0] * static_cast<float>(range));
        high = TruncToInt(rangeValid[1] * static_cast<float>(range));
    } else {
        // For later frames the lower limit follows the gain instead of rangeValid[0]: at 14 bits
        // with g = 0.5 it is 0.5 x 16383 x 0.5, truncated to 4095.
        low = TruncToInt(0.5f * static_cast<float>(maxValue) * g);
        const int range = std::min(TruncToInt(kCeil14 / g), 16383);
        high = TruncToInt(rangeValid[1] * static_cast<float>(range));
    }
    int rowBegin = 0;
    int rowEnd = 0;
    int colBegin = 0;
    int colEnd = 0;
    CentralRange(base->height, &rowBegin, &rowEnd);
    CentralRange(base->width, &colBegin, &colEnd);
    // Room for one ratio per grid point and plane. A 1920 x 1080 frame samples columns 192 to 1728
    // and rows 108 to 972, so 3 x 108 x 192 = 62208 floats. At least one element is requested,
    // even for an empty grid.
    const unsigned long capacity = 3ul * StepCount(rowBegin, rowEnd, kEstimateStep) *
                                   StepCount(colBegin, colEnd, kEstimateStep);
    PoolUniquePtr<float> buffer = MakeUniquePtr<float>(std::max(capacity, 1ul));
    if (buffer == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] [SLF] MALLOC failed: %s", "CalcExposureGainEShort",
                 __LINE__, "CalcExposureGainEShort");
        LOGE("CalcExposureGainCh return Error: %d", -1000);
        return -1000;
    }
    float* samples = buffer.get();
    int count = 0;
    const uint16_t* basePlanes[3] = {PlaneOf(base, 0), PlaneOf(base, 1), PlaneOf(base, 2)};
    const uint16_t* curPlanes[3] = {PlaneOf(cur, 0), PlaneOf(cur, 1), PlaneOf(cur, 2)};
    for (int y = rowBegin; y < rowEnd; y += kEstimateStep) {
        for (int x = colBegin; x < colEnd; x += kEstimateStep) {
            for (int k = 0; k < 3; ++k) {
                const int v = basePlanes[k][static_cast<size_t>(y) * base->stride + x];
                // The strict lower test also keeps v above zero whenever low is not negative,
                // which the division below relies on.
                if (low < v && v < high) {
                    samples[count++] =
                        static_cast<float>(curPlanes[k][static_cast<size_t>(y) * cur->stride + x]) /
                        static_cast<float>(v);
                }
            }
        }
    }
    // Starting from the old gain makes a failed filter harmless: e stays g, gainDiff becomes 1,
    // and the function returns 0 with the gain unchanged.
    float e = g;
    if (ExposureFilter(samples, count, &e, static_cast<unsigned>(frameIndex)) != 0) {
        LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] %s() line = %d, return warning!", "CalcExposureGainEShort",
                 __LINE__, "CalcExposureGainEShort", __LINE__);
    }
    buffer.reset();
    LOGI("Ch:%d; exposure gain: Ori:  %f, Calculate: %f", 0, static_cast<double>(g), static_cast<double>(e));
    // An estimate of 0 (no sample kept) says nothing about the frame: no ratio is formed from it.
    if (!(e > 0.0f)) {
        LOGW("frameIndex: %d, gainDiff:%f \n", frameIndex, static_cast<double>(exposureGain->gainDiff));
        return kExposureGainKept;
    }
    // Stored before the range test, so a rejected estimate leaves its ratio in the record as well.
    // Going from 0.5 to 0.4 gives 1.25 and is accepted; going to 0.2 gives 2.5 and is refused.
    exposureGain->gainDiff = g / e;
    if (exposureGain->gainDiff >= kGainDiffMin && exposureGain->gainDiff <= kGainDiffMax) {
        SetGain(exposureGain, e);
        LOGI("exposureGain->gainCurrent[%d] = %f", 0, static_cast<double>(e));
        LOGI("%s() Exit!\n", __FUNCTION__);
        return 0;
    }
    LOGW("frameIndex: %d, gainDiff:%f \n", frameIndex, static_cast<double>(exposureGain->gainDiff));
    return kExposureGainKept;
}

int GetExposureGainEShort(StExposureGain* exposureGain, const Pic* firstEShort, const Pic* ref, const Pic* cur,
                          int bitWidth, int frameIndex)
{
    // The first E-short frame may be null at frame 1, because that branch compares against ref and
    // does not touch it.
    if (exposureGain == nullptr || ref == nullptr || cur == nullptr || (frameIndex != 1 && firstEShort == nullptr)) {
        LOGE("Input nullptr:%p, %p, %p", static_cast<void*>(exposureGain), static_cast<const void*>(ref),
             static_cast<const void*>(cur));
        return -995;
    }
    if (frameIndex == 1) {
        if (std::max(exposureGain->expoShort, exposureGain->expoLong) > static_cast<float>(exposureGain->expoThreshold)) {
            return GetExposureGainEShort(exposureGain, ref, cur, bitWidth, exposureGain->rangeValid, 1);
        }
        return 0;
    }
    const float* gc = exposureGain->gainCurrent;
    const float meanGain = (gc[1] + (gc[0] + gc[2])) * 0.33333334f;
    const float gainSum = gc[0] + gc[1] + gc[2];
    // The inverse of the mean gain in 10-bit fixed point, since 3072 / gainSum equals 1024 / mean.
    // Three gains of 0.5 give k = 2048, which doubles cur in the comparison below. The upper clamp
    // is the largest float under 2^32, so the cast stays in range.
    const uint32_t k = static_cast<uint32_t>(std::clamp(3072.0f / gainSum, 0.0f, 4294967040.0f));
    const int maxValue = (1 << bitWidth) - 1;
    // Pixel pairs further apart than 35 % of full scale after gain correction, such as moving
    // content, stay out of the sums; at 10 bits the limit is 358.
    const int tol = static_cast<int>(maxValue * 0.35);
    uint64_t sumX = 0;
    uint64_t sumY = 0;
    const int planes = std::min(firstEShort->planeNum, cur->planeNum);
    for (int p = 0; p < planes; ++p) {
        const uint16_t* first = PlaneOf(firstEShort, p);
        const uint16_t* now = PlaneOf(cur, p);
        // The grid follows firstEShort's size, so cur must be at least as large. The sums are
        // 64-bit because 147456 samples, from three planes of 4096 x 3072, could exceed 32 bits at
        // full 16-bit values.
        for (int y = 0; y < firstEShort->height; y += kMeanStep) {
            for (int x = 0; x < firstEShort->width; x += kMeanStep) {
                const uint32_t xv = first[static_cast<size_t>(y) * firstEShort->stride + x];
                const uint32_t yv = now[static_cast<size_t>(y) * cur->stride + x];
                const int d = static_cast<int>(xv) - static_cast<int>((yv * k) >> 10);
                if (std::abs(d) <= tol) {
                    sumX += xv;
                    sumY += yv;
                }
            }
        }
    }
    // With no matching pair the divisor becomes 1 and the ratio 0, which falls below the 0.95
    // limit and leads to the full estimate.
    const float ratio = static_cast<float>(static_cast<double>(sumY) / static_cast<double>(std::max<uint64_t>(sumX, 1)));
    LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] CalcImgMean gain: %f \n", "GetMeanGain", __LINE__,
             static_cast<double>(ratio));
    const double gainMeanDiff = static_cast<double>(ratio / meanGain);
    LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] gainMeanDiff: %f.", "GetMeanGain", __LINE__, gainMeanDiff);
    // With a mean gain of 0.5, a ratio of 0.52 gives 1.04 and the gain stays; 0.56 gives 1.12 and
    // starts the estimate form, with the first E-short frame as base.
    if (gainMeanDiff < kMeanDiffLow || gainMeanDiff > kMeanDiffHigh) {
        return GetExposureGainEShort(exposureGain, firstEShort, cur, bitWidth, exposureGain->rangeValid, frameIndex);
    }
    return 0;
}

// ---- long-frame variant ----
int InitLongFrmExposureGain(StExposureGain* exposureGain, const StExposureGain* gainTemplate, int isoShort,
                            int expoShort, int isoLong, int expoLong, const float rangeValid[2])
{
    if (exposureGain == nullptr || gainTemplate == nullptr || rangeValid == nullptr ||
        memcpy_s(exposureGain, sizeof(StExposureGain), gainTemplate, sizeof(StExposureGain)) != EOK) {
        LOGE("memcpy fail.");
        return -989;
    }
    // Both values are divisors of the gain, so zero is refused before the division.
    if (expoLong == 0) {
        LOGE("expoLong is invaliable.");
        return -995;
    }
    if (isoShort == 0) {
        LOGE("isoRef is invaliable.");
        return -995;
    }
    exposureGain->expoShort = static_cast<float>(expoShort);
    exposureGain->expoLong = static_cast<float>(expoLong);
    exposureGain->isoLong = isoLong;
    exposureGain->isoShort = isoShort;
    exposureGain->rangeValid[0] = rangeValid[0];
    exposureGain->rangeValid[1] = rangeValid[1];
    SetGain(exposureGain, static_cast<float>(isoLong) * static_cast<float>(expoShort) /
                              (static_cast<float>(expoLong) * static_cast<float>(isoShort)));
    // Ten times the exposure ratio, compared with the template's thresholds. Outside them the
    // weight is held at the nearer end value.
    const float ratio = exposureGain->expoShort * 10.0f / exposureGain->expoLong;
    const float r0 = static_cast<float>(exposureGain->slRatioTh[0]);
    const float r1 = static_cast<float>(exposureGain->slRatioTh[1]);
    const float w0 = static_cast<float>(exposureGain->slWeight[0]);
    const float w1 = static_cast<float>(exposureGain->slWeight[1]);
    float weight = 0.0f;
    if (ratio <= r0) {
        weight = w0;
    } else if (ratio >= r1) {
        weight = w1;
    } else {
        // Reached only with r0 < ratio < r1, so the divisor is positive. Thresholds 2 and 6 with
        // weights 10 and 30 turn a ratio of 4 into 20.
        weight = w0 + (ratio - r0) * (w1 - w0) / (r1 - r0);
    }
    exposureGain->weight_fusion_sl = TruncToInt(weight);
    return 0;
}

int CalcExposureGain(const Pic* ref, const Pic* other, float* gain, const int thresholds[2], int step,
                     int frameIndex)
{
    int rowBegin = 0;
    int rowEnd = 0;
    int colBegin = 0;
    int colEnd = 0;
    CentralRange(ref->height, &rowBegin, &rowEnd);
    CentralRange(ref->width, &colBegin, &colEnd);
    // A step of 0 would divide by zero in StepCount and keep the loops from advancing.
    step = std::max(step, 1);
    const unsigned long capacity = 3ul * StepCount(rowBegin, rowEnd, step) * StepCount(colBegin, colEnd, step);
    PoolUniquePtr<float> buffer = MakeUniquePtr<float>(std::max(capacity, 1ul));
    if (buffer == nullptr) {
        LOGE("[SLF] MALLOC failed: %s", __FUNCTION__);
        return -1000;
    }
    float* samples = buffer.get();
    int count = 0;
    for (int k = 0; k < 3; ++k) {
        const uint16_t* r = PlaneOf(ref, k);
        const uint16_t* o = PlaneOf(other, k);
        for (int y = rowBegin; y < rowEnd; y += step) {
            for (int x = colBegin; x < colEnd; x += step) {
                const int v = r[static_cast<size_t>(y) * ref->stride + x];
                if (thresholds[0] < v && v < thresholds[1]) {
                    samples[count++] =
                        static_cast<float>(o[static_cast<size_t>(y) * other->stride + x]) / static_cast<float>(v);
                }
            }
        }
    }
    float estimate = 0.0f;
    // Unlike the E-short estimate, this passes the filter's 1004 on to the caller and leaves *gain
    // as it was.
    const int ret = ExposureFilter(samples, count, &estimate, static_cast<unsigned>(frameIndex));
    if (ret != 0) {
        LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
        return ret;
    }
    LOGI("The frame index %d ; gain_current: %f ;gainEstimate is %f\n", frameIndex, static_cast<double>(*gain),
         static_cast<double>(estimate));
    *gain = estimate;
    return 0;
}

int GetExposureGain(StExposureGain* exposureGain, const Pic* ref, const Pic* longFrame, int bitWidth,
                    const float range[2], int frameIndex)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    LOGI("weight_fusion_sl is %d algo\n", exposureGain->weight_fusion_sl);
    exposureGain->longDarker = 0.0f;
    const int maxValue = (1 << bitWidth) - 1;
    // Limits reference values to those whose long-frame counterpart still fits the bit depth: at
    // 10 bits and gain 4, 1023 / 4 is cut to 255.
    const int r = std::min(maxValue, TruncToInt(static_cast<float>(maxValue) / exposureGain->gainCurrent[0]));
    const int thresholds[2] = {TruncToInt(range[0] * static_cast<float>(r)),
                               TruncToInt(range[1] * static_cast<float>(r))};
    float gain = exposureGain->gainCurrent[0];
    const int ret = CalcExposureGain(ref, longFrame, &gain, thresholds, 16, frameIndex);
    // Only negative codes end here. A 1004 continues with gain still at its old value, so the
    // darkness test runs on that value and the 1004 is returned at the end.
    if (ret < 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "CalcExposureGain", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    if (gain < 1.0f) {
        exposureGain->longDarker = 1.0f;
        LOGW("Error: The long exposure frame is darker than the ref frame! %f", static_cast<double>(gain));
        return kExposureGainKept;
    }
    // The estimate replaces the stored gain only when the longer exposure exceeds 10000; below
    // that it serves the darkness test alone.
    if (std::max(exposureGain->expoShort, exposureGain->expoLong) > kLongExpoCap) {
        SetGain(exposureGain, gain);
    }
    LOGI("%s() Exit!\n", __FUNCTION__);
    return ret;
}
