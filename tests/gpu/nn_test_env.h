// Shared set-up of the model-engine tests: a fixture over the test host's pool that starts and
// ends with both engine stand-ins clean (no faults, no live object), a scratch device root with
// the GPU engine's kernel file, model writing from the text description, and half-float data.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/device_root.h"
#include "common/mem_pool.h"
#include "host/test_host.h"
#include "nn_model.h"
#include "nqe/nqe.h"
#include "qrnn/qrnn_adapter.h"
#include "support/test_support.h"

constexpr const char* kModelDirPhone = "/odm/etc/camera/cnnmodel/KOVRA_V2/";
constexpr const char* kCnnKernelPhone = "/vendor/etc/camera/libcl/cnn.bin";

inline void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline void WriteFileText(const std::string& path, const std::string& text)
{
    WriteFileBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// The file bytes of a model given by its text description.
inline std::vector<unsigned char> ModelBytes(const std::string& description)
{
    nnmodel::Model model;
    std::string error;
    EXPECT_TRUE(nnmodel::ParseModelText(description, &model, &error)) << error;
    return nnmodel::SerializeModel(model);
}

// Pixel-major test data: element (pixel p, channel c) = (p mod 256) * 0.25 + c * 10 - 50, exact
// in half floats for up to 6 channels.
inline float TestValue(size_t pixel, int channel)
{
    return static_cast<float>(pixel % 256) * 0.25f + static_cast<float>(channel) * 10.0f - 50.0f;
}

inline std::vector<float> TestInput(int width, int height, int channels)
{
    std::vector<float> data(static_cast<size_t>(width) * height * channels);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = TestValue(i / channels, static_cast<int>(i % channels));
    }
    return data;
}

inline std::vector<unsigned short> ToHalf(const std::vector<float>& values)
{
    std::vector<unsigned short> half(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        half[i] = nnmodel::FloatToHalf(values[i]);
    }
    return half;
}

// Engines over the test host's pool; both stand-ins start and must end without live objects.
// Tests that need files use the scratch device root (Root(), ModelDir()), which already holds
// the GPU engine's kernel file.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
        QrnnSetFaults(nullptr);
        NqeSetFaults(nullptr);
        QrnnResetCallCounts();
        NqeResetCallCounts();
        ExpectEnginesClean();
        char pattern[] = "/tmp/orvane-nn-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        SetDeviceRootForTest(root_.c_str());
        WriteFileBytes(DevicePath(kCnnKernelPhone), nnmodel::SerializeKernelCache(nnmodel::AllOpKinds()));
        ClearLog();
    }
    void TearDown() override
    {
        QrnnSetFaults(nullptr);
        NqeSetFaults(nullptr);
        ExpectEnginesClean();
        SetDeviceRootForTest(nullptr);
        std::filesystem::remove_all(root_);
        SetMemAllocator(nullptr);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
        testhost::ResetHost();
    }

    static void ExpectEnginesClean()
    {
        QrnnCounters npu = QrnnGetCounters();
        EXPECT_EQ(npu.liveManagers, 0);
        EXPECT_EQ(npu.liveModels, 0);
        EXPECT_EQ(npu.liveTensors, 0);
        NqeCounters gpu = NqeGetCounters();
        EXPECT_EQ(gpu.liveConfigs, 0);
        EXPECT_EQ(gpu.liveManagers, 0);
        EXPECT_EQ(gpu.liveAllocators, 0);
        EXPECT_EQ(gpu.liveModels, 0);
        EXPECT_EQ(gpu.liveTensors, 0);
    }

    const std::string& Root() const { return root_; }
    // The model directory under the scratch root (host path, ends with "/").
    std::string ModelDir() const { return DevicePath(kModelDirPhone); }
    void WriteModel(const std::string& fileName, const std::string& description)
    {
        WriteFileBytes(ModelDir() + fileName, ModelBytes(description));
    }

    std::string root_;
};
