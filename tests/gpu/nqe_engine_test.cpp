// The GPU model engine: the counted manager, NQEEngine's load of "<dir>/<name>.param" and
// ".bin", RunModelOnGPU on half floats, and what the engine stand-in refuses.
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

#include "gpu/nqe_engine.h"
#include "nn_test_env.h"

namespace {

constexpr const char* kGpuDirPhone = "/odm/etc/camera/cnnmodel/KOVRA_V2";  // no "/": the engine adds it
// Width and height differ on purpose: a call with the two swapped has the same number of elements,
// 3x4x3 = 36, so only a check of the shape itself can tell it apart.
constexpr int kW = 4;
constexpr int kH = 3;

// The model reads channel 1 of three, doubles it and subtracts 1, so an input value of 0.75 comes
// out as 0.5. Reading a non-zero channel also shows up a wrong channel order or stride.
const char* const kHalfModel = R"(
input  in  f16 4 3 3
output out f16 4 3 1
identity out:0 in:1 scale=2 offset=-1
)";

// Fixture for tests that share one process-wide manager. Tests may leave references, engines or
// half-made managers behind, because TearDown brings the reference count back to zero before the
// next test starts.
class NqeEngineTest : public EngineTest {
protected:
    // The engine goes first, while the manager that loaded its model still exists. Only then are
    // the remaining references dropped.
    void TearDown() override
    {
        engine_.reset();
        // Each release lowers the count by one, so this ends at zero however many references the
        // test still holds. A failed creation leaves the count at zero, so the loop does not reach
        // its remains and one more release has to follow.
        while (GetNQEManagerRefCount() > 0) {
            ReleaseNQEManager();
        }
        ReleaseNQEManager();  // what a failed creation left
        EngineTest::TearDown();
    }

    // "<name>.param" and "<name>.bin" in the scratch model directory.
    void WriteGpuModel(const std::string& name, const std::string& description = kHalfModel)
    {
        // The second line must carry the same name as the model being loaded. A parameter file
        // naming another model is refused with -999.
        WriteFileText(ModelDir() + name + ".param", "nqe-param 1\nmodel " + name + "\n");
        WriteModel(name + ".bin", description);
    }

    NetWorkPatch Patch(const char* name, const char* dir = kGpuDirPhone, bool interleave = false)
    {
        // Zeroing the whole struct first gives the fields not set below a defined value.
        NetWorkPatch patch = {};
        patch.inputWidth = kW;
        patch.inputHeight = kH;
        patch.inputChannels = 3;
        patch.outputWidth = kW;
        patch.outputHeight = kH;
        patch.outputChannels = 1;
        patch.batch = 1;
        // Only the pointers are stored here, so the strings passed as name and dir must outlive
        // the patch.
        patch.modelName = name;
        patch.modelDir = dir;
        patch.interleave = interleave ? 1 : 0;
        return patch;
    }

    // An initialised engine over the scratch model "model_gpu".
    void MakeEngine()
    {
        WriteGpuModel("model_gpu");
        engine_ = std::make_shared<NQEEngine>();
        NetWorkPatch patch = Patch("model_gpu");
        // A failed ASSERT returns from this helper only. The calling test carries on, so its next
        // run or count check would fail as well.
        ASSERT_EQ(engine_->Initilize(&patch), 0);
    }

    std::shared_ptr<NQEEngine> engine_;
};

// ---- the counted manager ----

TEST_F(NqeEngineTest, ManagerIsSharedAndTheLastReleaseDestroysIt)
{
    NQE_ModelManager* manager = CreateNQEManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(CreateNQEManager(), manager);
    EXPECT_EQ(GetNQEManager(), manager);  // takes no reference of its own when held
    // The two creations count one each, and the GetNQEManager call between them adds nothing.
    EXPECT_EQ(GetNQEManagerRefCount(), 2);
    NqeSettings settings = NqeManagerSettings(manager);
    EXPECT_TRUE(settings.kernelsBuilt);
    EXPECT_EQ(settings.logKind, 1);

    // This release takes the count from 2 to 1, so the manager must survive it and the success
    // line must not be logged yet.
    ReleaseNQEManager();
    EXPECT_EQ(GetNQEManagerRefCount(), 1);
    EXPECT_EQ(NqeGetCounters().liveManagers, 1);
    EXPECT_FALSE(LogContains("Called ReleaseNQEManager success."));
    ReleaseNQEManager();
    EXPECT_EQ(GetNQEManagerRefCount(), 0);
    EXPECT_EQ(NqeGetCounters().liveManagers, 0);
    EXPECT_EQ(NqeGetCounters().liveConfigs, 0);
    EXPECT_TRUE(LogContains("Called ReleaseNQEManager success."));

    // A release without holders touches nothing.
    ClearLog();
    ReleaseNQEManager();
    EXPECT_EQ(GetNQEManagerRefCount(), 0);
    EXPECT_TRUE(LogLines("fail").empty());
    EXPECT_FALSE(LogContains("Called ReleaseNQEManager success."));
    // GetNQEManager makes one when none is held.
    EXPECT_NE(GetNQEManager(), nullptr);
    // The manager made by GetNQEManager carries a real reference. This test does not give it back;
    // the loop in TearDown does.
    EXPECT_EQ(GetNQEManagerRefCount(), 1);
}

// Creation makes the configuration, then the manager, then builds the kernel file, so a later
// failure leaves more behind: nothing, one configuration, or one of both. The reference count
// stays 0 in all three cases, and it therefore can't tell whether remains exist.
TEST_F(NqeEngineTest, FailedCreationsAreClearedByTheNextCallOrARelease)
{
    struct Case {
        const char* what;
        NqeFaults faults;
        bool removeKernelFile;
        const char* message;
        int leftManagers;
        int leftConfigs;
    };
    NqeFaults noConfig;
    // The number says how many creations succeed before one fails, so 0 makes the very first one
    // fail.
    noConfig.failConfigCreateAfter = 0;
    NqeFaults noManager;
    noManager.failManagerCreateAfter = 0;
    const Case cases[] = {
        {"configuration", noConfig, false, "failed to create config.", 0, 0},
        {"manager", noManager, false, "failed to create manager.", 0, 1},
        {"kernel file", NqeFaults(), true, "failed to buildCLFile.", 1, 1},
    };
    // Taken once up front so that the kernel file can be put back after the case that deletes it.
    const std::vector<unsigned char> kernels = nnmodel::SerializeKernelCache(nnmodel::AllOpKinds());
    for (const Case& c : cases) {
        // Each failure is produced twice, to show that both ways of clearing it work: another
        // creation and a plain release.
        for (bool clearByRelease : {false, true}) {
            ClearLog();
            NqeSetFaults(&c.faults);
            if (c.removeKernelFile) {
                std::filesystem::remove(DevicePath(kCnnKernelPhone));
            }
            EXPECT_EQ(CreateNQEManager(), nullptr) << c.what;
            EXPECT_TRUE(LogContains(c.message)) << c.what;
            EXPECT_EQ(GetNQEManagerRefCount(), 0) << c.what;
            EXPECT_EQ(NqeGetCounters().liveManagers, c.leftManagers) << c.what;
            EXPECT_EQ(NqeGetCounters().liveConfigs, c.leftConfigs) << c.what;
            // The fault and the missing file are undone before clearing. Otherwise the next
            // CreateNQEManager would fail for the same reason and prove nothing about the remains.
            NqeSetFaults(nullptr);
            WriteFileBytes(DevicePath(kCnnKernelPhone), kernels);
            if (clearByRelease) {
                ReleaseNQEManager();
                EXPECT_EQ(NqeGetCounters().liveManagers, 0) << c.what;
                EXPECT_EQ(NqeGetCounters().liveConfigs, 0) << c.what;
            } else {
                ASSERT_NE(CreateNQEManager(), nullptr) << c.what;
                // One manager, not two: in the kernel file case a manager was already left over,
                // so the new call must have destroyed it before making its own.
                EXPECT_EQ(NqeGetCounters().liveManagers, 1) << c.what;
                EXPECT_EQ(NqeGetCounters().liveConfigs, 1) << c.what;
                ReleaseNQEManager();
            }
            EXPECT_EQ(GetNQEManagerRefCount(), 0) << c.what;
        }
    }
}

TEST_F(NqeEngineTest, KernelFileIsTheOneUnderTheDeviceRoot)
{
    // The file exists but its content is not a kernel cache, so creation gets as far as the build
    // step and fails there.
    WriteFileText(DevicePath(kCnnKernelPhone), "not a kernel file");
    EXPECT_EQ(CreateNQEManager(), nullptr);
    EXPECT_TRUE(LogContains("failed to buildCLFile."));
}

// ---- the engine ----

TEST_F(NqeEngineTest, InitilizeLoadsTheModelWithItsLayerHints)
{
    for (bool interleave : {false, true}) {
        WriteGpuModel("model_gpu");
        auto engine = std::make_unique<NQEEngine>();
        EXPECT_EQ(engine->modelCreateArg, 2);
        EXPECT_TRUE(engine->IsEnabled());
        NetWorkPatch patch = Patch("model_gpu", kGpuDirPhone, interleave);
        ASSERT_EQ(engine->Initilize(&patch), 0);
        EXPECT_EQ(engine->mModelDes.inputChannels, 3);
        EXPECT_EQ(engine->mModelDes.outputChannels, 1);
        EXPECT_EQ(engine->interleave, interleave);
        // Initilize has already created the manager, so this call only fetches it and adds no
        // reference.
        NQE_ModelManager* manager = GetNQEManager();
        NqeSettings settings = NqeManagerSettings(manager);
        EXPECT_TRUE(settings.hasAllocator);
        EXPECT_EQ(settings.interleave, interleave);
        EXPECT_EQ(settings.profilingInfoCount, interleave ? 32 : 16);
        NqeCounters counters = NqeGetCounters();
        EXPECT_EQ(counters.liveModels, 1);
        EXPECT_EQ(counters.loadedModels, 1);
        EXPECT_EQ(counters.liveAllocators, 1);

        engine.reset();  // model and allocator go, the manager stays
        counters = NqeGetCounters();
        EXPECT_EQ(counters.liveModels, 0);
        EXPECT_EQ(counters.liveAllocators, 0);
        EXPECT_EQ(counters.liveManagers, 1);
        // Destroying the engine does not give back the reference taken during Initilize. Whoever
        // is done with the manager has to release it separately.
        EXPECT_EQ(GetNQEManagerRefCount(), 1);
        // Without this release the second pass would reuse the first pass's manager instead of
        // setting up a new one with interleave on.
        ReleaseNQEManager();
    }
}

TEST_F(NqeEngineTest, ModelPathsMustStayBelow256Characters)
{
    // "<dir>/<name>.param" of exactly 255 characters still loads; one more fails before any file.
    const std::string dir = "/odm/" + std::string(120, 'd');
    for (size_t length : {255u, 256u}) {
        // The directory has 5 + 120 = 125 characters, and the separator and ".param" add 7. The
        // name therefore gets 123 characters for a path of 255 and 124 for one of 256.
        const std::string name(length - dir.size() - 1 - strlen(".param"), 'n');
        ASSERT_EQ((dir + "/" + name + ".param").size(), length);
        // Both files are written for the too long path as well, so its failure can't be put down
        // to a missing file. The ".bin" path is two characters shorter, which makes ".param" the
        // one that reaches the limit first.
        WriteFileText(DevicePath(dir + "/" + name + ".param"), "nqe-param 1\nmodel " + name + "\n");
        WriteFileBytes(DevicePath(dir + "/" + name + ".bin"), ModelBytes(kHalfModel));
        NQEEngine engine;
        NetWorkPatch patch = Patch(name.c_str(), dir.c_str());
        ClearLog();
        int status = engine.Initilize(&patch);
        if (length == 255) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(status, -989);
            EXPECT_TRUE(LogContains("sprintf_s function failed, err = -1"));
            // The path is checked before a model is created, so the engine must still have none.
            EXPECT_EQ(engine.model, nullptr);
        }
    }
}

TEST_F(NqeEngineTest, InitilizeRefusesFilesThatDoNotMatch)
{
    struct Case {
        const char* what;
        const char* param;  // null: no file
        const char* model;  // null: no file
        bool truncate;
    };
    // Well formed and of the right shape, but with f32 tensors, so only the element type can be
    // the reason for the refusal.
    const char* const floatModel = "input in f32 4 3 3\noutput out f32 4 3 1\nidentity out:0 in:1\n";
    const Case cases[] = {
        {"no parameter file", nullptr, kHalfModel, false},
        {"no model file", "nqe-param 1\nmodel model_gpu\n", nullptr, false},
        {"parameter file of another model", "nqe-param 1\nmodel model_other\n", kHalfModel, false},
        {"no header line", "model model_gpu\n", kHalfModel, false},
        {"truncated model file", "nqe-param 1\nmodel model_gpu\n", kHalfModel, true},
        {"float tensors", "nqe-param 1\nmodel model_gpu\n", floatModel, false},
    };
    for (const Case& c : cases) {
        // Files of the previous case are removed first, so that a null entry really means the file
        // is absent.
        std::filesystem::remove(ModelDir() + "model_gpu.param");
        std::filesystem::remove(ModelDir() + "model_gpu.bin");
        if (c.param != nullptr) {
            WriteFileText(ModelDir() + "model_gpu.param", c.param);
        }
        if (c.model != nullptr) {
            std::vector<unsigned char> bytes = ModelBytes(c.model);
            if (c.truncate) {
                // Cutting the last four bytes leaves the start of the file intact, so the loader
                // has to notice that the end is missing.
                bytes.resize(bytes.size() - 4);
            }
            WriteFileBytes(ModelDir() + "model_gpu.bin", bytes);
        }
        ClearLog();
        {
            // The engine lives in its own block, so it is destroyed before the counters below are
            // read. They then show that a failed load leaves neither a model nor an allocator
            // behind.
            NQEEngine engine;
            NetWorkPatch patch = Patch("model_gpu");
            EXPECT_EQ(engine.Initilize(&patch), -999) << c.what;
            EXPECT_TRUE(LogContains("ModelManager_loadModel(model_gpu) fail.")) << c.what;
        }
        EXPECT_EQ(NqeGetCounters().liveModels, 0) << c.what;
        EXPECT_EQ(NqeGetCounters().liveAllocators, 0) << c.what;
    }
    // A kernel file without the model's operator.
    ReleaseNQEManager();
    // Kernels are built when the manager is created, so this file is only read because the old
    // manager was released just before. The cache is valid but holds no operators, so the manager
    // can be built and it is the model load that fails.
    WriteFileBytes(DevicePath(kCnnKernelPhone), nnmodel::SerializeKernelCache({}));
    WriteGpuModel("model_gpu");
    NQEEngine engine;
    NetWorkPatch patch = Patch("model_gpu");
    EXPECT_EQ(engine.Initilize(&patch), -999);
}

TEST_F(NqeEngineTest, InitilizeRefusesMissingInputs)
{
    WriteGpuModel("model_gpu");
    NQEEngine engine;
    // A null patch and a null model name share one status, -995, which is distinct from the later
    // allocator and load failures.
    EXPECT_EQ(engine.Initilize(nullptr), -995);
    NetWorkPatch patch = Patch(nullptr);
    EXPECT_EQ(engine.Initilize(&patch), -995);

    SetMemAllocator(nullptr);
    patch = Patch("model_gpu");
    // The patch and the model files are good here, so the missing allocator alone causes -1000. A
    // failed manager creation gives the same status, and only the log line tells the two apart.
    EXPECT_EQ(engine.Initilize(&patch), -1000);
    EXPECT_TRUE(LogContains("failed to get allocator"));

    // The allocator is put back so that the next failure comes from the load fault and not from
    // this step.
    SetMemAllocator(testhost::Allocator());
    NqeFaults faults;
    faults.failLoadAfter = 0;
    NqeSetFaults(&faults);
    NQEEngine second;
    EXPECT_EQ(second.Initilize(&patch), -999);
}

TEST_F(NqeEngineTest, FailedManagerCreationFailsInitilize)
{
    NqeFaults faults;
    faults.failManagerCreateAfter = 0;
    NqeSetFaults(&faults);
    NQEEngine engine;
    NetWorkPatch patch = Patch("model_gpu");
    // No model files were written, yet the status is -1000 and not the load failure -999: the
    // manager is needed before the files are looked at.
    EXPECT_EQ(engine.Initilize(&patch), -1000);
    EXPECT_TRUE(LogContains("failed to Create NQE manager."));
}

// ---- one run ----

TEST_F(NqeEngineTest, RunModelOnGPUCopiesTheScaledChannel)
{
    MakeEngine();
    const std::vector<unsigned short> input = ToHalf(TestInput(kW, kH, 3));
    // Prefilled with 0xFFFF, a half-float NaN, so an element that the run did not write can't pass
    // for a result.
    std::vector<unsigned short> output(kW * kH, 0xFFFF);
    ASSERT_EQ(RunModelOnGPU(engine_, input.data(), kW, kH, 3, output.data(), kW, kH, 1, true), 0);
    for (int p = 0; p < kW * kH; ++p) {
        // Channels are interleaved, so pixel p has its channel 1 at p * 3 + 1; pixel 2 reads
        // element 7. The expected value is computed in float and rounded to half once, which
        // allows an exact comparison.
        EXPECT_EQ(output[p], nnmodel::FloatToHalf(nnmodel::HalfToFloat(input[p * 3 + 1]) * 2.0f - 1.0f)) << p;
    }
    EXPECT_TRUE(LogContains("dstTensor outw: 4, outh: 3, outc: 1"));
    EXPECT_TRUE(LogContains("NQE_Config_setOpenCLSyncEnabled:1"));
    EXPECT_TRUE(NqeManagerSettings(GetNQEManager()).openclSync);
    // Both tensors belong to a single run and are gone when it returns, although the engine lives
    // on.
    EXPECT_EQ(NqeGetCounters().liveTensors, 0);
    EXPECT_EQ(NqeGetCounters().runCalls, 1);
    // The tensors came from the pool and went back to it.
    EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    EXPECT_GE(testhost::Counters().mallocCalls, 2);
}

// Engines share the manager: one engine's end takes only its own model with it.
TEST_F(NqeEngineTest, DestroyingOneEngineLeavesTheOthersModelLoaded)
{
    MakeEngine();
    WriteGpuModel("model_gpu_b");
    auto second = std::make_shared<NQEEngine>();
    NetWorkPatch patch = Patch("model_gpu_b");
    ASSERT_EQ(second->Initilize(&patch), 0);
    EXPECT_EQ(NqeGetCounters().loadedModels, 2);

    const std::vector<unsigned short> input = ToHalf(TestInput(kW, kH, 3));
    std::vector<unsigned short> output(kW * kH, 0xFFFF);
    // The first engine is destroyed before the second one runs, so the run below proves that the
    // second model is still loaded in the shared manager.
    engine_.reset();
    EXPECT_EQ(NqeGetCounters().loadedModels, 1);
    EXPECT_EQ(RunModelOnGPU(second, input.data(), kW, kH, 3, output.data(), kW, kH, 1, false), 0);
    EXPECT_EQ(output[0], nnmodel::FloatToHalf(nnmodel::HalfToFloat(input[1]) * 2.0f - 1.0f));

    // The manager's own release unloads what is left; the engine then only destroys its model.
    ReleaseNQEManager();
    // One release is enough although two engines were initialised, so Initilize takes no further
    // reference when a manager already exists. Any holder that releases it therefore ends it for
    // all engines.
    EXPECT_EQ(NqeGetCounters().liveManagers, 0);
    EXPECT_EQ(NqeGetCounters().loadedModels, 0);
    ClearLog();
    // The engine now outlives its manager. Its destructor must still free the model, but without
    // logging a failed unload.
    second.reset();
    EXPECT_EQ(NqeGetCounters().liveModels, 0);
    EXPECT_TRUE(LogLines("fail").empty());
}

TEST_F(NqeEngineTest, RunModelOnGPUCopiesNoMoreThanTheModelMade)
{
    MakeEngine();
    const std::vector<unsigned short> input = ToHalf(TestInput(kW, kH, 3));
    // The caller has room for two channels, the model gives one: refused, nothing copied.
    std::vector<unsigned short> output(kW * kH * 2, 0x1234);
    EXPECT_EQ(RunModelOnGPU(engine_, input.data(), kW, kH, 3, output.data(), kW, kH, 2, false), -990);
    EXPECT_TRUE(LogContains("output tensor 4x3x1 does not match the output 4x3x2"));
    // All 24 elements must keep the prefilled value, including the 12 that the model could have
    // filled: the shapes are compared before the copy, not after it.
    for (unsigned short value : output) {
        ASSERT_EQ(value, 0x1234);
    }
    EXPECT_EQ(NqeGetCounters().liveTensors, 0);
}

TEST_F(NqeEngineTest, RunModelOnGPURefusesBadInputs)
{
    MakeEngine();
    const std::vector<unsigned short> input = ToHalf(TestInput(kW, kH, 3));
    std::vector<unsigned short> output(kW * kH);
    // The calls are wrapped in lambdas that capture the buffers and engine_ by reference, so each
    // one runs only when its case is reached in the loop below.
    struct Case {
        const char* what;
        std::function<int()> run;
        int expected;
        const char* message;
    };
    // Both failed copies return -989 and differ only in the number logged, which shows whether the
    // source or the destination was null. The swapped shape has the right element count, so it
    // passes tensor creation and the input copy and is refused by the run.
    const Case cases[] = {
        {"input of another shape",
         [&] { return RunModelOnGPU(engine_, input.data(), kH, kW, 3, output.data(), kW, kH, 1, false); }, -990,
         "RunModel for lfnet fail."},
        {"no input", [&] { return RunModelOnGPU(engine_, nullptr, kW, kH, 3, output.data(), kW, kH, 1, false); },
         -989, "memcpy_s in function RunModelOnGPU return error, ret = 150"},
        {"no output", [&] { return RunModelOnGPU(engine_, input.data(), kW, kH, 3, nullptr, kW, kH, 1, false); },
         -989, "memcpy_s in function RunModelOnGPU return error, ret = 22"},
        {"size 0", [&] { return RunModelOnGPU(engine_, input.data(), 0, kH, 3, output.data(), kW, kH, 1, false); },
         -990, "NQE_TensorBuffer_create failed"},
        {"sizes that overflow",
         [&] {
             // The product of three INT_MAX is close to 2^93, more than even a 64-bit size can
             // hold. Creation must refuse it before anything is read from the 36-element input.
             return RunModelOnGPU(engine_, input.data(), INT_MAX, INT_MAX, INT_MAX, output.data(), kW, kH, 1, false);
         },
         -990, "NQE_TensorBuffer_create failed"},
        {"no engine", [&] { return RunModelOnGPU(nullptr, input.data(), kW, kH, 3, output.data(), kW, kH, 1, false); },
         -990, "no engine"},
        {"engine never initialised",
         [&] {
             // No variable of the test holds this engine. It has no model yet, so the call stops
             // at tensor creation.
             return RunModelOnGPU(std::make_shared<NQEEngine>(), input.data(), kW, kH, 3, output.data(), kW, kH, 1,
                                  false);
         },
         -990, "NQE_TensorBuffer_create failed"},
    };
    for (const Case& c : cases) {
        // Several cases expect the same message, so a line left from an earlier case would satisfy
        // the check if the log were not cleared.
        ClearLog();
        EXPECT_EQ(c.run(), c.expected) << c.what;
        EXPECT_TRUE(LogContains(c.message)) << c.what;
        // The cases fail at different depths, some with both tensors already made, and each path
        // has to free what it had created.
        EXPECT_EQ(NqeGetCounters().liveTensors, 0) << c.what;
    }
    // The engine destroyed in the last case unloaded the shared manager's models: load again.
    engine_.reset();
    MakeEngine();
    EXPECT_EQ(RunModelOnGPU(engine_, input.data(), kW, kH, 3, output.data(), kW, kH, 1, false), 0);
}

TEST_F(NqeEngineTest, FaultSwitchesReachTheCaller)
{
    MakeEngine();
    const std::vector<unsigned short> input = ToHalf(TestInput(kW, kH, 3));
    std::vector<unsigned short> output(kW * kH, 0);
    NqeFaults faults;
    faults.failRunAfter = 0;
    NqeSetFaults(&faults);
    EXPECT_EQ(RunModelOnGPU(engine_, input.data(), kW, kH, 3, output.data(), kW, kH, 1, false), -990);
    EXPECT_TRUE(LogContains("NQE_ModelManager_runModel fail."));
    // Starting from a fresh struct drops the run fault, which would otherwise stop the call before
    // it made any output.
    faults = NqeFaults();
    faults.nanOutput = true;
    NqeSetFaults(&faults);
    // NaN values are not treated as an error: the run returns 0 and copies them to the caller, who
    // has to check for them if it matters.
    EXPECT_EQ(RunModelOnGPU(engine_, input.data(), kW, kH, 3, output.data(), kW, kH, 1, false), 0);
    for (unsigned short value : output) {
        EXPECT_TRUE(std::isnan(nnmodel::HalfToFloat(value)));
    }
    faults = NqeFaults();
    faults.failTensorCreateAfter = 1;  // the output tensor
    NqeSetFaults(&faults);
    EXPECT_EQ(RunModelOnGPU(engine_, input.data(), kW, kH, 3, output.data(), kW, kH, 1, false), -990);
    // The input tensor had already been created when the output tensor failed, so it must be freed
    // on this path too.
    EXPECT_EQ(NqeGetCounters().liveTensors, 0);
}

TEST_F(NqeEngineTest, ShippedIdentityModelRunsFromTheBuildsDeviceRoot)
{
    // Passing null drops the scratch root, so the parameter, model and kernel files come from the
    // build's own tree and this test writes none.
    SetDeviceRootForTest(nullptr);
    engine_ = std::make_shared<NQEEngine>();
    NetWorkPatch patch = Patch("model_identity_half");
    // Only the sizes and the input channels are replaced; one output channel and a batch of 1 stay
    // as Patch set them.
    patch.inputWidth = patch.inputHeight = patch.outputWidth = patch.outputHeight = 512;
    patch.inputChannels = 6;
    ASSERT_EQ(engine_->Initilize(&patch), 0);
    const std::vector<unsigned short> input = ToHalf(TestInput(512, 512, 6));
    std::vector<unsigned short> output(512 * 512);
    ASSERT_EQ(RunModelOnGPU(engine_, input.data(), 512, 512, 6, output.data(), 512, 512, 1, false), 0);
    for (size_t p = 0; p < output.size(); ++p) {
        // Channel 0 of six must come back bit for bit, so pixel 2 is compared with input element
        // 12. ASSERT stops at the first mismatch instead of reporting up to 262144 of them.
        ASSERT_EQ(output[p], input[p * 6]) << p;
    }
}

TEST_F(NqeEngineTest, SyncSwitchNeedsTheManager)
{
    // This engine is never initialised, so no manager exists yet and the first call has nothing to
    // switch.
    NQEEngine engine;
    EXPECT_EQ(SetOpenclSyncStatus(&engine, true), -990);
    EXPECT_TRUE(LogContains("Set sync status fail."));
    ASSERT_NE(CreateNQEManager(), nullptr);
    // The same uninitialised engine now succeeds, because the setting is kept in the shared
    // manager and not in the engine.
    EXPECT_EQ(SetOpenclSyncStatus(&engine, true), 0);
    EXPECT_TRUE(NqeManagerSettings(GetNQEManager()).openclSync);
    EXPECT_EQ(SetOpenclSyncStatus(&engine, false), 0);
    EXPECT_FALSE(NqeManagerSettings(GetNQEManager()).openclSync);
}

TEST(RoundShiftRight, RoundsHalvesAwayFromZero)
{
    struct Case {
        int value;
        int shift;
        int expected;
    };
    // 5 >> 1 is 2.5 and gives 3, and -5 gives -3, so the sign does not change the rounding.
    // INT_MAX >> 31 is just below 1 and gives 1, although adding the half, 2^30, in int would
    // overflow. A shift of 0 returns the value unchanged, and a shift of 32, undefined for a plain
    // 32-bit >>, must give 0.
    const Case cases[] = {
        {5, 1, 3},   {4, 1, 2},   {-5, 1, -3},  {-4, 1, -2},  {6, 2, 2},          {-6, 2, -2},
        {5, 2, 1},   {-5, 2, -1}, {0, 3, 0},    {1, 1, 1},    {-1, 1, -1},        {INT_MAX, 31, 1},
        {INT_MIN, 1, -(1 << 30)}, {INT_MIN, 31, -1},          {7, 0, 7},          {7, 32, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RoundShiftRight(c.value, c.shift), c.expected) << c.value << " >> " << c.shift;
    }
}

}  // namespace
