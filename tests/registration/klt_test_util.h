// Shared pieces of the KLT selection and tracking tests: pool workers for the run, the test
// host's pool per test, tracking contexts and feature lists from the pool, and test images.
#pragma once
#include <gtest/gtest.h>

#include "support/scoped_no_workers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "common/thread/worker_pool.h"
#include "host/host_memory.h"
#include "pool_fixture.h"
#include "registration/klt_context.h"
#include "support/test_support.h"

namespace klt_test {

// Five pool workers for the whole run.
class WorkerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(multi_thread_init_opt(), 0); }
    void TearDown() override { multi_thread_deinit_opt(); }
};
inline ::testing::Environment* const g_workerEnvironment =
    ::testing::AddGlobalTestEnvironment(new WorkerEnvironment);

// A fresh host pool per test; no block may be left at the end.
class KltPoolTest : public reg_test::PoolTest {
protected:
    static int MallocCalls() { return testhost::Counters().mallocCalls; }
};

inline MfnrTcParams DefaultTc()
{
    MfnrTcParams tc = {};
    tc.min_eigenvalue = 3;
    tc.min_determinant = 0.01f;
    tc.min_displacement = 0.01f;
    tc.max_iterations = 30;
    tc.max_residue = 20.0f;
    tc.step_factor = 1.0f;
    tc.subsampling = 2;
    tc.divnum_x = 16;
    tc.divnum_y = 16;
    tc.fnum_block = 3;
    tc.multipleBackPoint = 1;
    return tc;
}

// A context from the pool, released with KLTFreeTrackingContext.
inline KLTTrackingContext* NewContext(const MfnrTcParams& tc, int minDistance, int window, int levels)
{
    auto* ctx = static_cast<KLTTrackingContext*>(MallocWithTag(sizeof(KLTTrackingContext), "test"));
    const int32_t sizes[4] = {minDistance, window, window, levels};
    EXPECT_EQ(KLTCreateTrackingContext(&tc, ctx, sizes), 0);
    return ctx;
}

// A list of n slots in a pool block, released with KLTFreeFeatureList.
inline KLTFeatureList* NewList(int n)
{
    const int bytes = static_cast<int>(KLTFeatureListBytes(n));
    void* block = MallocWithTag(bytes, "test");
    EXPECT_EQ(KLTCreateFeatureList(n, bytes, block), 0);
    return static_cast<KLTFeatureList*>(block);
}

struct Slot {
    float x;
    float y;
    int32_t val;
    bool operator==(const Slot& o) const
    {
        return std::memcmp(this, &o, sizeof(Slot)) == 0;
    }
};

inline std::vector<Slot> Slots(const KLTFeatureList* list)
{
    std::vector<Slot> out;
    for (int i = 0; i < list->nFeatures; ++i) {
        const KLTFeature* f = list->feature[i];
        out.push_back({f->x, f->y, f->val});
    }
    return out;
}

inline void SetSlots(KLTFeatureList* list, const std::vector<Slot>& slots)
{
    for (int i = 0; i < list->nFeatures && i < static_cast<int>(slots.size()); ++i) {
        list->feature[i]->x = slots[i].x;
        list->feature[i]->y = slots[i].y;
        list->feature[i]->val = slots[i].val;
    }
}

// A smooth random texture, evaluated in double precision anywhere: a sum of plane waves with
// periods spread evenly in log scale from 8 to 128 pixels, so that coarse pyramid levels keep
// structure too.
class Texture {
public:
    explicit Texture(unsigned seed, int waves = 16)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
        std::uniform_real_distribution<double> octave(3.0, 7.0);
        std::uniform_real_distribution<double> amp(5.0, 12.0);
        for (int i = 0; i < waves; ++i) {
            const double a = angle(rng);
            const double period = std::exp2(octave(rng));
            const double k = 2.0 * M_PI / period;
            waves_.push_back({k * std::cos(a), k * std::sin(a), angle(rng), amp(rng)});
        }
    }
    double At(double x, double y) const
    {
        double v = 128.0;
        for (const Wave& w : waves_) {
            v += w.amp * std::sin(w.kx * x + w.ky * y + w.phase);
        }
        return v;
    }
    // The texture moved by (dx, dy): pixel (x, y) shows the texture at (x - dx, y - dy).
    std::vector<unsigned char> Render(int width, int height, int stride, double dx = 0.0, double dy = 0.0) const
    {
        std::vector<unsigned char> img(static_cast<size_t>(stride) * height, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double v = std::round(At(x - dx, y - dy));
                img[static_cast<size_t>(y) * stride + x] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, v)));
            }
        }
        return img;
    }

private:
    struct Wave {
        double kx;
        double ky;
        double phase;
        double amp;
    };
    std::vector<Wave> waves_;
};

inline std::vector<unsigned char> Noise(int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> img(static_cast<size_t>(width) * height);
    for (unsigned char& v : img) {
        v = static_cast<unsigned char>(rng() & 0xFF);
    }
    return img;
}

}  // namespace klt_test
