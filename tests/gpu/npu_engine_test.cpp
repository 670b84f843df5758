// The NPU adapter engines: the AI-DRC run and tear-down on an AidrcNNHandle, NPUEngine's model
// file naming and load, and RunModelOnNPU, which must leave nothing alive in the adapter.
#include <cmath>
#include <cstring>
#include <functional>

#include "gpu/npu_engine.h"
#include "nn_test_env.h"

namespace {

constexpr int kSide = 512;

// Fills the handle and loads the model file as the AI-DRC model set-up does.
void BuildHandle(AidrcNNHandle* handle, const std::string& modelFile, const char* modelName, int inCh)
{
    *handle = AidrcNNHandle{};
    // The assignment above overwrites the handle's pointers without releasing anything, so an
    // earlier set-up must be torn down before this helper is called again.
    handle->inCh = inCh;
    handle->inHeight = handle->inWidth = kSide;
    handle->outCh = 1;
    handle->outHeight = handle->outWidth = kSide;
    handle->usage = 2;
    handle->sdkVersion = 1;
    // The model descriptions in these tests name their tensors the same way, and the buffer
    // configs below point at these arrays inside the handle.
    strcpy(handle->srcTensorName, "Placeholder");
    strcpy(handle->dstTensorName, "output");
    strcpy(handle->modelName, modelName);

    NNModelManagerConfig managerConfig = {};
    managerConfig.usage = handle->usage;
    managerConfig.sdkVersion = handle->sdkVersion;
    handle->modelManager = NNModelManagerCreateWithConfig(&managerConfig);
    ASSERT_NE(handle->modelManager, nullptr);

    NNTensorBufferConfig in = {};
    in.batch = 1;
    in.channels = handle->inCh;
    in.width = handle->inWidth;
    in.height = handle->inHeight;
    in.option20 = 1;
    in.option24 = 1;
    in.name = handle->srcTensorName;
    // The output config starts as a copy, so batch, size and options agree with the input and only
    // the channels and the name differ.
    NNTensorBufferConfig out = in;
    out.channels = handle->outCh;
    out.name = handle->dstTensorName;
    handle->srcTensorBuf = NNTensorBufferCreateWithConfig(handle->modelManager, &in);
    handle->dstTensorBuf = NNTensorBufferCreateWithConfig(handle->modelManager, &out);
    ASSERT_NE(handle->srcTensorBuf, nullptr);
    ASSERT_NE(handle->dstTensorBuf, nullptr);
    handle->npuInData1 = static_cast<float*>(NNTensorBufferGetData(handle->srcTensorBuf));
    // Despite its name, npuInData2 is the data of the output tensor. Both pointers refer to memory
    // of the tensor buffers and must not be used after those are destroyed.
    handle->npuInData2 = static_cast<float*>(NNTensorBufferGetData(handle->dstTensorBuf));

    // The file bytes are freed when this function returns, while the model runs later, so nothing
    // may refer to them after the load.
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(nnmodel::ReadWholeFile(modelFile, &bytes)) << modelFile;
    NNModelLoadConfig load = {};
    load.modelName = handle->modelName;
    load.modelData = bytes.data();
    load.modelSize = static_cast<uint32_t>(bytes.size());
    load.tag = kNNConfigTag;
    load.formatVersion = 1;
    load.option = 4;
    load.inputCount = 1;
    load.outputCount = 1;
    // The load gets the same configs the tensors were made from, so the declared shapes and those
    // of the buffers can't drift apart.
    load.inputs = &in;
    load.outputs = &out;
    // A failing ASSERT ends only this helper. The calling test goes on with a partly filled
    // handle, which TearDown then releases.
    ASSERT_EQ(NNModelLoadFromBuffer(handle->modelManager, &load, 1), kNNSuccess);
}

// The output is twice channel 1 of the input, so a run that took channel 0 or skipped the scale
// would give other values.
const char* const kHalfModel = R"(
input  in  f16 4 3 2
output out f16 4 3 1
identity out:0 in:1 scale=2
)";

class NpuEngineTest : public EngineTest {
protected:
    void TearDown() override
    {
        // The handle goes first because the base TearDown expects no live manager, model or
        // tensor. A handle that was never built or is already torn down only produces a log
        // warning here.
        SingleInFloatModelDestroy(&handle_);
        EngineTest::TearDown();
    }
    // A model file of the build's device root.
    std::string ShippedModelFile(const std::string& fileName)
    {
        // Without an override DevicePath resolves against the build's own root. The scratch root
        // is put back before returning, since the rest of the test writes and reads its files
        // there.
        SetDeviceRootForTest(nullptr);
        std::string path = DevicePath(std::string(kModelDirPhone) + fileName);
        SetDeviceRootForTest(Root().c_str());
        return path;
    }
    void FillInput()
    {
        const size_t pixels = static_cast<size_t>(kSide) * kSide;
        for (size_t p = 0; p < pixels; ++p) {
            for (int c = 0; c < handle_.inCh; ++c) {
                // The channel is the fastest index: with 6 channels, channel 4 of pixel 2 is
                // element 2 * 6 + 4 = 16.
                handle_.npuInData1[p * handle_.inCh + c] = TestValue(p, c);
            }
        }
    }
    // Releases the manager that an engine still holds after Initilize or after creating a tensor.
    // Unloading must succeed even when no model was loaded, because the failure tests come here
    // too.
    static void ReleaseManager(NPUEngine* engine)
    {
        if (engine->GetModelManager() != nullptr) {
            EXPECT_EQ(NNModelUnload(engine->GetModelManager()), kNNSuccess);
            EXPECT_EQ(NNModelManagerDestroy(engine->GetModelManager()), kNNSuccess);
            // The pointer is cleared so that the engine doesn't keep the address of a destroyed
            // manager.
            engine->modelManager = nullptr;
        }
    }
    // The sizes match kHalfModel, 4 x 3 with two channels in and one out, so a failure in
    // Initilize comes from what the test changed and not from the shape.
    static NetWorkPatch Patch(const char* dir, const char* name, const char* suffix, bool small = false)
    {
        NetWorkPatch patch = {};
        patch.inputWidth = 4;
        patch.inputHeight = 3;
        patch.inputChannels = 2;
        patch.outputWidth = 4;
        patch.outputHeight = 3;
        patch.outputChannels = 1;
        patch.batch = 1;
        patch.engineType = kEngineTypeNpu;
        patch.modelDir = dir;
        patch.modelName = name;
        patch.modelSuffix = suffix;
        patch.smallModel = small ? 1 : 0;
        return patch;
    }
    AidrcNNHandle handle_ = {};
};

// ---- the AI-DRC handle ----

TEST_F(NpuEngineTest, MissingHandleOrTensorsAreRefusedWithoutAnAdapterCall)
{
    EXPECT_EQ(RunAidrcModelOnChipSDK(nullptr), -995);
    EXPECT_TRUE(LogContains("aidrcNNHandle is nullptr"));
    BuildHandle(&handle_, ShippedModelFile("model_identity.bin"), "model_identity", 6);
    for (int which = 0; which < 2; ++which) {
        // The test nulls a tensor in a copy, so handle_ keeps its pointers and TearDown can still
        // release them.
        AidrcNNHandle handle = handle_;
        (which == 0 ? handle.srcTensorBuf : handle.dstTensorBuf) = nullptr;
        QrnnResetCallCounts();
        ClearLog();
        EXPECT_EQ(RunAidrcModelOnChipSDK(&handle), -995) << which;
        EXPECT_TRUE(LogContains("srcTensorBuf1:")) << which;
        // The refusal must come before the adapter is asked to run.
        EXPECT_EQ(QrnnGetCounters().runCalls, 0) << which;
    }
}

TEST_F(NpuEngineTest, IdentityModelOutputIsTheChosenInputChannel)
{
    struct Case {
        const char* what;
        std::string file;
        int channel;
        float scale;
        float offset;
    };
    // Six input channels with different data make the choice of channel visible: the two models
    // read channels 4 and 5, and the shipped one is expected to read channel 0.
    WriteModel("model_ch4.bin", "input Placeholder f32 512 512 6\noutput output f32 512 512 1\n"
                                "identity output:0 Placeholder:4\n");
    WriteModel("model_ch5.bin", "input Placeholder f32 512 512 6\noutput output f32 512 512 1\n"
                                "identity output:0 Placeholder:5 scale=-1 offset=3\n");
    const Case cases[] = {
        {"shipped model", ShippedModelFile("model_identity.bin"), 0, 1.0f, 0.0f},
        {"channel 4", ModelDir() + "model_ch4.bin", 4, 1.0f, 0.0f},
        {"channel 5, scaled", ModelDir() + "model_ch5.bin", 5, -1.0f, 3.0f},
    };
    for (const Case& c : cases) {
        // The model name is independent of the file name. A run finds its model by the name given
        // at the load, so one name serves all three files.
        BuildHandle(&handle_, c.file, "model_aidrc_base", 6);
        FillInput();
        QrnnResetCallCounts();
        ASSERT_EQ(RunAidrcModelOnChipSDK(&handle_), 0) << c.what;
        EXPECT_EQ(QrnnGetCounters().runCalls, 1);
        const size_t pixels = static_cast<size_t>(kSide) * kSide;
        for (size_t p = 0; p < pixels; ++p) {
            // Inputs are multiples of 0.25 between -50 and 63.75, so scaling by 1 or -1 and adding
            // 3 is exact and needs no tolerance. Pixel 0 of the last case has input 5 * 10 - 50 =
            // 0 and gives 3.
            ASSERT_EQ(handle_.npuInData2[p], handle_.npuInData1[p * 6 + c.channel] * c.scale + c.offset)
                << c.what << " pixel " << p;
        }
        // The next BuildHandle would overwrite the pointers and leave this manager and its tensors
        // alive, which TearDown would then report.
        SingleInFloatModelDestroy(&handle_);
    }
}

TEST_F(NpuEngineTest, AFailingRunGivesMinus991AfterExactlyOneRun)
{
    BuildHandle(&handle_, ShippedModelFile("model_identity.bin"), "model_identity", 6);
    QrnnFaults faults;
    // With 0 the first run already fails.
    faults.failRunAfter = 0;
    QrnnSetFaults(&faults);
    QrnnResetCallCounts();
    EXPECT_EQ(RunAidrcModelOnChipSDK(&handle_), -991);
    EXPECT_EQ(QrnnGetCounters().runCalls, 1);
    // The message speaks of a restart, but the run count above shows that one call makes one run.
    // A retry is up to the caller.
    std::vector<CapturedLogLine> lines = LogLines(" runModel Fail! ret=-7, restart model try once");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 6);

    // A model name the manager does not know fails the same way.
    QrnnSetFaults(nullptr);
    QrnnResetCallCounts();
    // The name is changed after the load, so the manager looks for a model it doesn't have. The
    // run still reaches the adapter and is counted.
    strcpy(handle_.modelName, "model_aidrc_vivid");
    EXPECT_EQ(RunAidrcModelOnChipSDK(&handle_), -991);
    EXPECT_EQ(QrnnGetCounters().runCalls, 1);
}

TEST_F(NpuEngineTest, NaNFaultReachesTheOutputTensor)
{
    BuildHandle(&handle_, ShippedModelFile("model_identity.bin"), "model_identity", 6);
    QrnnFaults faults;
    faults.nanOutput = true;
    QrnnSetFaults(&faults);
    ASSERT_EQ(RunAidrcModelOnChipSDK(&handle_), 0);
    EXPECT_TRUE(std::isnan(handle_.npuInData2[0]));
    // The first and the last element are checked to show that the fault covers the whole output
    // and not just its start.
    EXPECT_TRUE(std::isnan(handle_.npuInData2[kSide * kSide - 1]));
}

TEST_F(NpuEngineTest, TearDownClearsTheHandleAndWarnsWhenDoneAlready)
{
    // A null handle is only logged, at a lower priority than the failures tested elsewhere in
    // these tests.
    SingleInFloatModelDestroy(nullptr);
    std::vector<CapturedLogLine> lines = LogLines("handle pointer is NULL");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 5);

    BuildHandle(&handle_, ShippedModelFile("model_identity.bin"), "model_identity", 6);
    ClearLog();
    SingleInFloatModelDestroy(&handle_);
    EXPECT_EQ(handle_.modelManager, nullptr);
    EXPECT_EQ(handle_.srcTensorBuf, nullptr);
    EXPECT_EQ(handle_.dstTensorBuf, nullptr);
    EXPECT_EQ(handle_.npuInData1, nullptr);
    EXPECT_EQ(handle_.npuInData2, nullptr);
    // Tear-down clears the pointers but leaves the name in place.
    EXPECT_STREQ(handle_.modelName, "model_identity");
    EXPECT_TRUE(LogContains("enter SingleInFloatModelDestroy"));
    EXPECT_FALSE(LogContains("modelManager pointer is NULL"));
    ExpectEnginesClean();

    SingleInFloatModelDestroy(&handle_);  // as destroyAlgo does after the tear-down task
    // The second call finds the cleared manager pointer and logs it without touching the adapter
    // objects again. The run after it is refused for the missing tensors.
    EXPECT_TRUE(LogContains("modelManager pointer is NULL"));
    EXPECT_EQ(RunAidrcModelOnChipSDK(&handle_), -995);
}

TEST_F(NpuEngineTest, TearDownLogsAFailedUnloadAndStillDestroysTheManager)
{
    BuildHandle(&handle_, ShippedModelFile("model_identity.bin"), "model_identity", 6);
    QrnnFaults faults;
    // The unload fails at its first call. Tear-down must log that and go on, or the manager would
    // stay alive.
    faults.failUnloadAfter = 0;
    QrnnSetFaults(&faults);
    SingleInFloatModelDestroy(&handle_);
    std::vector<CapturedLogLine> lines = LogLines("]  QIRA_ModelManager_unloadModel failed! ret=-7");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 6);
    EXPECT_EQ(handle_.modelManager, nullptr);
    // No model is alive here although its unload failed, so destroying the manager disposed of the
    // model as well.
    ExpectEnginesClean();
}

// ---- the engine ----

TEST_F(NpuEngineTest, ModelFileIsDirectoryNameSmallAndSuffix)
{
    struct Case {
        const char* dir;
        bool small;
        const char* suffix;
        const char* file;
    };
    // The path is directory + name + "_small" if asked for + "." + suffix. The directory is used
    // as given, so one without a final slash runs into the name, as the last case shows.
    const Case cases[] = {
        {"/odm/etc/camera/cnnmodel/KOVRA_V2/", false, "bin", "/odm/etc/camera/cnnmodel/KOVRA_V2/model_npu.bin"},
        {"/odm/etc/camera/cnnmodel/KOVRA_V2/", true, "bin", "/odm/etc/camera/cnnmodel/KOVRA_V2/model_npu_small.bin"},
        {"/odm/etc/camera/cnnmodel/KOVRA_V2/", false, "dlc", "/odm/etc/camera/cnnmodel/KOVRA_V2/model_npu.dlc"},
        {"/odm/npu", false, "bin", "/odm/npumodel_npu.bin"},  // no separator is added
    };
    for (const Case& c : cases) {
        WriteFileBytes(DevicePath(c.file), ModelBytes(kHalfModel));
        NPUEngine engine;
        NetWorkPatch patch = Patch(c.dir, "model_npu", c.suffix, c.small);
        ClearLog();
        EXPECT_EQ(engine.Initilize(&patch), 0) << c.file;
        // The log holds the device path as configured, without the scratch root that the file
        // really lies under.
        EXPECT_TRUE(LogContains(std::string("NPU modelFileFullName: ") + c.file)) << c.file;
        EXPECT_TRUE(LogContains("NPU model moduleName: model_npu from buffer **"));
        EXPECT_EQ(engine.moduleName, "model_npu");
        // The model stays loaded after Initilize, so the test has to release it through the
        // manager.
        EXPECT_EQ(QrnnGetCounters().liveModels, 1);
        ReleaseManager(&engine);
        // Removing the file leaves the next case only the one it writes itself.
        std::filesystem::remove(DevicePath(c.file));
    }
    EXPECT_EQ(testhost::Counters().liveBlocks, 0);  // the file buffer went back to the pool
}

TEST_F(NpuEngineTest, InitilizeFailures)
{
    const std::string file = std::string(kModelDirPhone) + "model_npu.bin";
    struct Case {
        const char* what;
        std::function<void(NetWorkPatch*)> setUp;
        int expected;
        const char* message;
    };
    // Each set-up runs just before Initilize and breaks one thing. The codes fall in two groups:
    // -995 for a patch that lacks a name part, and -991 for a failure while reading, allocating or
    // loading. The two -995 cases have no file either, so the patch is checked before the file is
    // opened.
    const Case cases[] = {
        {"no file", [&](NetWorkPatch*) {}, -991, "fopen failed"},
        {"empty file", [&](NetWorkPatch*) { WriteFileText(DevicePath(file), ""); }, -991,
         "fread failed readSize = 0, size = 0"},
        {"damaged model",
         [&](NetWorkPatch*) {
             std::vector<unsigned char> bytes = ModelBytes(kHalfModel);
             // Byte 30 lies behind the 24-byte header, inside the first tensor record, so the
             // stored checksum no longer fits.
             bytes[30] ^= 0xFF;
             WriteFileBytes(DevicePath(file), bytes);
         },
         -991, "model_npu LoadFromBuffer Fail! ret=-3"},
        {"no pool memory for the file",
         [&](NetWorkPatch*) {
             WriteFileBytes(DevicePath(file), ModelBytes(kHalfModel));
             testhost::MemoryFaults faults;
             faults.failMallocAfter = 0;
             testhost::SetMemoryFaults(faults);
         },
         -991, "malloc failed"},
        {"no manager",
         [&](NetWorkPatch*) {
             WriteFileBytes(DevicePath(file), ModelBytes(kHalfModel));
             QrnnFaults faults;
             faults.failManagerCreateAfter = 0;
             QrnnSetFaults(&faults);
         },
         -991, "Create manager fail."},
        {"no suffix", [&](NetWorkPatch* patch) { patch->modelSuffix = nullptr; }, -995, "without model name"},
        {"no directory", [&](NetWorkPatch* patch) { patch->modelDir = nullptr; }, -995, "without model name"},
    };
    for (const Case& c : cases) {
        // The file of the previous case would otherwise still be there, and the "no file" case
        // relies on its absence.
        std::filesystem::remove(DevicePath(file));
        NPUEngine engine;
        NetWorkPatch patch = Patch(kModelDirPhone, "model_npu", "bin");
        c.setUp(&patch);
        ClearLog();
        EXPECT_EQ(engine.Initilize(&patch), c.expected) << c.what;
        EXPECT_TRUE(LogContains(c.message)) << c.what;
        // Faults go before the clean-up, so that releasing the manager is not itself disturbed by
        // them.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        QrnnSetFaults(nullptr);
        EXPECT_EQ(QrnnGetCounters().liveModels, 0) << c.what;
        // An engine may still own a manager after a failed Initilize. It is released before the
        // block count, which would otherwise include the manager's memory.
        ReleaseManager(&engine);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0) << c.what;
    }
    NPUEngine engine;
    EXPECT_EQ(engine.Initilize(nullptr), -995);
}

TEST_F(NpuEngineTest, EngineTensorsComeFromThePoolAndNeedAManager)
{
    NPUEngine engine;
    EXPECT_EQ(engine.GetModelManager(), nullptr);
    EXPECT_EQ(engine.unusedWord, 1);
    // The engine hands the pool's functions to the manager, which is why the tensor made below
    // appears as a live pool block.
    EXPECT_EQ(engine.managerConfig.callbacks.malloc, testhost::Allocator()->malloc);
    // No manager exists yet, so this call makes one and logs the warning.
    NNTensorBuffer* tensor = engine.CreateTensorBuffer(1, 2, 3, 4, 0, 0);
    ASSERT_NE(tensor, nullptr);
    EXPECT_TRUE(LogContains("warning Manager Mem leak"));
    EXPECT_NE(engine.GetModelManager(), nullptr);
    EXPECT_EQ(testhost::Counters().liveBlocks, 1);
    // 24 elements are the product of the tensor's sizes, 1 * 2 * 3 * 4.
    std::vector<unsigned short> memory(24);
    const int dataOption = 5;
    NNTensorBuffer* wrapped = engine.CreateTensorBuffer(1, 2, 3, 4, 0, 0, memory.data(), &dataOption);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(NNTensorBufferGetData(wrapped), memory.data());
    // Still a single warning: the second tensor found the manager that the first call had made.
    EXPECT_EQ(LogLines("warning Manager Mem leak").size(), 1u);

    EXPECT_EQ(engine.RunModel(nullptr, tensor), -995);
    EXPECT_EQ(engine.RunModel(tensor, nullptr), -995);
    EXPECT_EQ(engine.RunMultiInputModel(nullptr, 1, &tensor, 1), -995);
    EXPECT_TRUE(LogContains("Input null tensor."));
    // Valid tensors pass the null checks, but no model was loaded, so the error comes from the run
    // and has a different code.
    EXPECT_EQ(engine.RunModel(tensor, wrapped), -991);  // nothing loaded
    EXPECT_TRUE(LogContains("Kovra::RunModel fail: errcode: -6"));

    NNTensorBufferDestroy(tensor);
    NNTensorBufferDestroy(wrapped);
    // The pointer is kept because the next call replaces the engine's manager with null without
    // destroying it. It is set back below so that ReleaseManager can free it.
    NNModelManager* manager = engine.GetModelManager();
    SetModelManagerName(&engine, nullptr, "model_other");
    EXPECT_TRUE(LogContains("enter SetModelManagerName"));
    EXPECT_EQ(engine.moduleName, "model_other");
    EXPECT_EQ(engine.GetModelManager(), nullptr);
    SetModelManagerName(&engine, manager, "model_npu");
    EXPECT_EQ(engine.GetModelManager(), manager);
    ReleaseManager(&engine);
}

TEST(NpuBufferDescription, HoldsTheTagAndZerosElsewhere)
{
    NNBufferDescription description;
    // Filling with 0xAB first makes every byte that the function leaves unset visible.
    memset(&description, 0xAB, sizeof(description));
    int data = 0;
    FillNNBufferDescription(&description, &data, 4096);
    EXPECT_EQ(description.data, &data);
    EXPECT_EQ(description.size, 4096u);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&description);
    const unsigned char tag[] = {0x45, 0x46, 0x41, 0x43};
    // Compares the tag as bytes in memory, so the result depends on the order they are stored in
    // and not only on the number.
    EXPECT_EQ(memcmp(bytes + 16, tag, 4), 0);
    EXPECT_EQ(description.version, 1);
    EXPECT_EQ(description.option, 4);
    // Data, size, tag, version and option all lie before byte 28. Everything from there to the end
    // of the struct, padding included, must be zero.
    for (size_t i = 28; i < sizeof(description); ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    // A null description must simply be ignored. The test passes this line by returning from it.
    FillNNBufferDescription(nullptr, &data, 1);
}

// ---- one run ----

TEST_F(NpuEngineTest, RunModelOnNPUReleasesEverythingItMade)
{
    WriteModel("model_npu.bin", kHalfModel);
    const std::vector<unsigned short> input = ToHalf(TestInput(4, 3, 2));
    // Repeating the run shows that one call leaves nothing behind that would disturb the next.
    for (int round = 0; round < 3; ++round) {
        // 4 * 3 * 1 = 12 halves, preset to 0xFFFF, which is a NaN. An element that the run didn't
        // write would fail the comparison.
        std::vector<unsigned short> output(12, 0xFFFF);
        QrnnResetCallCounts();
        ASSERT_EQ(RunModelOnNPU(input.data(), 4, 3, 2, output.data(), 4, 3, 1, kModelDirPhone, "model_npu", "bin"), 0);
        for (int p = 0; p < 12; ++p) {
            // For pixel 0 the input is 10 - 50 = -40 in channel 1, so the output is -80.
            EXPECT_EQ(output[p], nnmodel::FloatToHalf(2.0f * nnmodel::HalfToFloat(input[p * 2 + 1]))) << p;
        }
        QrnnCounters counters = QrnnGetCounters();
        EXPECT_EQ(counters.loadCalls, 1);
        EXPECT_EQ(counters.runCalls, 1);
        EXPECT_EQ(counters.unloadCalls, 1);
        ExpectEnginesClean();
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    }
}

TEST_F(NpuEngineTest, RunModelOnNPUFailuresLeaveNothingBehind)
{
    WriteModel("model_npu.bin", kHalfModel);
    const std::vector<unsigned short> input = ToHalf(TestInput(4, 3, 2));
    // 24 elements leave room for the case that asks for two output channels, 4 * 3 * 2. The preset
    // value serves to detect writes by a failed run.
    std::vector<unsigned short> output(24, 0x1234);
    struct Case {
        const char* what;
        std::function<int()> run;
        int expected;
        const char* message;
    };
    // Input channels, output width and height, directory and suffix stay fixed, so each case
    // changes only what its description says.
    auto run = [&](const unsigned short* in, int inWidth, int inHeight, unsigned short* out, int outChannels,
                   const char* name) {
        return RunModelOnNPU(in, inWidth, inHeight, 2, out, 4, 3, outChannels, kModelDirPhone, name, "bin");
    };
    // The 3 x 4 input has as many pixels as the 4 x 3 model, so only a check of the shape, not of
    // the byte count, can refuse it. A missing output is found when the result is copied out and
    // has its own code, -989. A missing model name passes on the -995 of Initilize.
    const Case cases[] = {
        {"no model file",
         [&] { return run(input.data(), 4, 3, output.data(), 1, "model_x"); },
         -991, "Initilize NPU for lfnet fail."},
        {"output of another shape",
         [&] { return run(input.data(), 4, 3, output.data(), 2, "model_npu"); },
         -991, "Kovra::RunModel fail: errcode: -4"},
        {"input of another shape",
         [&] { return run(input.data(), 3, 4, output.data(), 1, "model_npu"); },
         -991, "RunModel for lfnet fail."},
        {"no input",
         [&] { return run(nullptr, 4, 3, output.data(), 1, "model_npu"); },
         -991, "memcpy_s in func RunModelOnNPU return error, ret = 150"},
        {"no output",
         [&] { return run(input.data(), 4, 3, nullptr, 1, "model_npu"); },
         -989, "memcpy_s in func RunModelOnNPU return error, ret = 22"},
        {"size 0",
         [&] { return run(input.data(), 0, 3, output.data(), 1, "model_npu"); },
         -991, "QIRA_TensorBuffer_CreateWithDataType failed"},
        {"no model name",
         [&] { return run(input.data(), 4, 3, output.data(), 1, nullptr); },
         -995, "Initilize NPU for lfnet fail."},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(c.run(), c.expected) << c.what;
        EXPECT_TRUE(LogContains(c.message)) << c.what;
        // Checked after each case, so that a leak is reported next to the step that caused it and
        // not only at TearDown.
        ExpectEnginesClean();
        EXPECT_EQ(testhost::Counters().liveBlocks, 0) << c.what;
    }
    // No failing call may have written to the caller's output, not even part of it.
    for (unsigned short value : output) {
        ASSERT_EQ(value, 0x1234);
    }
}

}  // namespace
