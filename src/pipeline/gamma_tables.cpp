/*
 * Turns a gamma curve given as 2^d + 1 points into a full lookup table. GammaDefInitFromRunInfo
 * checks and stores the points, and GammaIspInit expands them by linear interpolation to 2^inBits
 * entries. The caller owns both tables and frees them with the matching uninit function; the init
 * functions overwrite a table pointer without freeing it.
 */
#include "pipeline/gamma_tables.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"

namespace {

constexpr double kLog2E = 1.4426950408889634;

bool ValidBits(int bits)
{
    return bits >= 1 && bits <= kGammaMaxBits;
}

// 2^d + 1 points for some d in 0..8.
bool ValidCount(int count)
{
    if (count < kGammaMinPoints || count > kGammaMaxPoints) {
        return false;
    }
    // A power of two shares no bit with its predecessor: 257 points give 256 & 255 = 0, while 200
    // give 199 & 198 = 198 and are refused.
    const int segments = count - 1;
    return (segments & (segments - 1)) == 0;
}

bool ValidCurve(const GammaDefParam& def)
{
    return def.inBits >= 0 && def.inBits <= 8 && def.count == (1 << def.inBits) + 1 && ValidBits(def.outBits);
}

}  // namespace

int GammaDefInitFromRunInfo(const int32_t* points, int count, int outBits, GammaDefParam* def)
{
    LOGI("Enter %s", __FUNCTION__);
    if (points == nullptr || def == nullptr) {
        LOGE("input param is nullptr points=%p gammaDefParam=%p", static_cast<const void*>(points),
             static_cast<void*>(def));
        return -995;
    }
    if (!ValidCount(count) || !ValidBits(outBits)) {
        LOGE("gammaDefParam count %d or outBits %d not supported", count, outBits);
        return -999;
    }
    auto* table = static_cast<int16_t*>(MallocWithTag(2 * count, "GammaDefInitFromRunInfo"));
    if (table == nullptr) {
        LOGE("Alloc fail @%s\n", __FUNCTION__);
        return -1000;
    }
    def->table = table;
    // Adding 0.5 before truncation keeps a logarithm slightly below 8 from becoming 7.
    def->inBits = static_cast<int32_t>(std::log(static_cast<double>(count - 1)) * kLog2E + 0.5);
    def->outBits = outBits;
    def->count = count;
    for (int i = 0; i < count; ++i) {
        // Keeps the low 16 bits; 40000 is stored as -25536 and read back unsigned as 40000 by q.
        def->table[i] = static_cast<int16_t>(static_cast<uint16_t>(points[i] & 0xFFFF));
    }
    return 0;
}

int GammaIspInit(const GammaDefParam* def, int inBits, int outBits, GammaLut* lut)
{
    if (!ValidBits(inBits) || !ValidBits(outBits)) {
        LOGE("GammaIspInit inBits %d outBits %d not supported", inBits, outBits);
        return -999;
    }
    if (def == nullptr || def->table == nullptr || lut == nullptr) {
        LOGE("input param is nullptr gammaDefParam=%p lut=%p", static_cast<const void*>(def), static_cast<void*>(lut));
        return -995;
    }
    if (!ValidCurve(*def)) {
        LOGE("gammaDefParam inBits %d outBits %d count %d not supported", def->inBits, def->outBits, def->count);
        return -999;
    }
    const int n = 1 << inBits;
    auto* table = static_cast<uint16_t*>(MallocWithTag(2 * n, "GammaIspInit"));
    if (table == nullptr) {
        LOGE("Alloc fail @%s\n", __FUNCTION__);
        return -1000;
    }
    lut->inBits = inBits;
    lut->outBits = outBits;
    lut->table = table;

    const int d = def->inBits;
    const int e = def->outBits;
    const int h = (1 << d) - 1;
    const int64_t top = (int64_t{1} << outBits) - 1;
    const auto q = [def](int index) { return static_cast<int64_t>(static_cast<uint16_t>(def->table[index])); };
    for (int i = 0; i < n; ++i) {
        int64_t v = 0;
        if (inBits < d) {
            // Fewer entries than points, so points are picked at even steps: inBits 6 and d 8 take
            // entry 5 from point 20.
            const int index = std::min((i << (d - inBits)) & 0xFFFF, h);
            v = q(index);
            v = outBits >= e ? v << (outBits - e) : v >> (e - outBits);
        } else {
            // Signed: a descending segment interpolates downwards.
            const int s = inBits - d;
            const int j = i >> s;
            // In the last segment j equals h, so both ends are q(h) and the output stays flat.
            const int64_t a = j < h ? q(j) : q(h);
            const int64_t b = j < h ? q(j + 1) : q(h);
            v = (a << s) + static_cast<int64_t>(i & ((1 << s) - 1)) * (b - a);
            // Removes the 2^s scale and converts e bits to outBits in one step. For d 8, inBits
            // 10, both outputs 10 bits, i 5, a 100 and b 108: v is 408, the exponent -2, the
            // result 102.
            const int exponent = d + outBits - inBits - e;
            v = exponent >= 0 ? v * (int64_t{1} << exponent) : v >> -exponent;
        }
        table[i] = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, top));
    }
    return 0;
}

void GammaDefUninit(GammaDefParam* def)
{
    if (def == nullptr) {
        return;
    }
    // Only the table goes; GammaIspInit then refuses this def because its table is null.
    FreeWithTag(def->table, "GammaDefUninit");
    def->table = nullptr;
}

void GammaUninit(GammaLut* lut)
{
    if (lut == nullptr) {
        return;
    }
    FreeWithTag(lut->table, "GammaUninit");
    lut->table = nullptr;
}
