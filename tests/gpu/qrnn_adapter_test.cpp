// The NPU adapter stand-in: managers, tensors, loads and runs of the network format, what it
// refuses, its fault switches and its live counters.
#include <cmath>
#include <cstring>
#include <functional>

#include "nn_test_env.h"

namespace {

// Drives the NN adapter through its calls on small text models over 4x3 tensors and compares the
// results element by element with values computed from the same input. A load goes through a
// description that points at the model bytes and the expected tensors; a run then takes a manager,
// the model's name and tensor handles. The fixture keeps the handles made through its helpers and
// destroys them at the end, so a test that destroys one itself must take it off those lists.
// Counters read between the calls show what a refused or injected failure leaves alive.
const char* const kFloatModel = R"(
input  Placeholder f32 4 3 3
output output      f32 4 3 1
identity output:0 Placeholder:2 scale=0.5 offset=1
)";

// Output channel 1 is input channel 0 times -2. No line writes output channel 0, so the test can
// check what an unwritten channel holds. Input and output have the same shape, which the aliasing
// test needs.
const char* const kHalfModel = R"(
input  in  f16 4 3 2
output out f16 4 3 2
identity out:1 in:0 scale=-2
)";

// Must agree with the "4 3" in both model texts. Width and height differ so that a swapped pair is
// noticed as a mismatch.
constexpr int kW = 4;
constexpr int kH = 3;

// The struct is filled by position, so the order malloc, free, get_ibuf must match its fields.
NNAllocatorCallbacks PoolCallbacks()
{
    const qra_algo_mem_allocator_t* pool = testhost::QraAllocator();
    return NNAllocatorCallbacks{pool->malloc, pool->free, pool->get_ibuf};
}

// Returns whatever the adapter gives, null included, and registers nothing: the fault test needs
// the null, and other callers must keep the handle themselves.
NNModelManager* MakeManager(bool fromPool, NNModelManagerConfig* used = nullptr)
{
    // Zeroed, so without the pool the callbacks stay null and the tensors come from the heap.
    NNModelManagerConfig config = {};
    if (fromPool) {
        config.allocator = PoolCallbacks();
    }
    config.usage = 2;
    NNModelManager* manager = NNModelManagerCreateWithConfig(&config);
    // Copied after the create call, because the adapter writes its SDK version into the
    // description it is given.
    if (used != nullptr) {
        *used = config;
    }
    return manager;
}

// The name is kept as a bare pointer, so the string must outlive the description; the tests pass
// literals. A null name is accepted where a model tensor is expected and matches by shape alone.
NNTensorBufferConfig TensorConfig(const char* name, int width, int height, int channels)
{
    // Zeroed, so data stays null and the adapter provides the memory; the caller-memory case sets
    // the field afterwards.
    NNTensorBufferConfig config = {};
    config.batch = 1;
    config.channels = channels;
    config.width = width;
    config.height = height;
    config.option20 = 1;
    config.option24 = 1;
    config.name = name;
    return config;
}

// The load description as the AI-DRC model set-up fills it.
struct Load {
    // Owns the model file; config.modelData points into it, so it must live until the load call
    // returns.
    std::vector<unsigned char> bytes;
    NNTensorBufferConfig input;
    NNTensorBufferConfig output;
    NNModelLoadConfig config;

    // config points at members of this same object, so a copied or moved Load would still refer to
    // the old one. Later edits to input, output or the bytes in place are seen by the load without
    // touching config.
    Load(const char* name, std::vector<unsigned char> modelBytes, NNTensorBufferConfig in, NNTensorBufferConfig out)
        : bytes(std::move(modelBytes)), input(in), output(out), config{}
    {
        config.modelName = name;
        config.modelData = bytes.data();
        // Taken from the member, since modelBytes was already moved from in the initialiser list.
        config.modelSize = static_cast<uint32_t>(bytes.size());
        config.tag = kNNConfigTag;
        config.formatVersion = 1;
        config.option = 4;
        config.inputCount = 1;
        config.outputCount = 1;
        config.inputs = &input;
        config.outputs = &output;
    }
};

// Agrees with kFloatModel in names, shapes and counts, so each refusal case can start here and
// break one thing. The object is built directly in the caller's variable, which keeps its inner
// pointers right.
Load FloatLoad()
{
    return Load("model_float", ModelBytes(kFloatModel), TensorConfig("Placeholder", kW, kH, 3),
                TensorConfig("output", kW, kH, 1));
}

class QrnnAdapterTest : public EngineTest {
protected:
    // Tensors go first, while their managers normally still exist. After the orphan test the
    // manager list is empty, and destroying the tensors must succeed all the same.
    void TearDown() override
    {
        for (NNTensorBuffer* tensor : tensors_) {
            EXPECT_EQ(NNTensorBufferDestroy(tensor), kNNSuccess);
        }
        for (NNModelManager* manager : managers_) {
            EXPECT_EQ(NNModelManagerDestroy(manager), kNNSuccess);
        }
        EngineTest::TearDown();
    }
    NNModelManager* Manager(bool fromPool = true)
    {
        NNModelManager* manager = MakeManager(fromPool);
        EXPECT_NE(manager, nullptr);
        managers_.push_back(manager);
        return manager;
    }
    // Takes over the handle for TearDown, so a tensor that a test destroys itself has to be
    // created without this helper.
    NNTensorBuffer* Tensor(NNModelManager* manager, const NNTensorBufferConfig& config)
    {
        NNTensorBuffer* tensor = NNTensorBufferCreateWithConfig(manager, &config);
        EXPECT_NE(tensor, nullptr);
        tensors_.push_back(tensor);
        return tensor;
    }
    // A manager with the float model loaded and its two tensors, input filled.
    void LoadFloat()
    {
        manager_ = Manager();
        // Ends with this method while the tests run the model later, so they also rely on the
        // adapter needing neither the description nor the file bytes after the load.
        Load load = FloatLoad();
        // A failed ASSERT leaves this helper but not the calling test.
        ASSERT_EQ(NNModelLoadFromBuffer(manager_, &load.config, 1), kNNSuccess);
        in_ = Tensor(manager_, load.input);
        out_ = Tensor(manager_, load.output);
        input_ = TestInput(kW, kH, 3);
        memcpy(NNTensorBufferGetData(in_), input_.data(), input_.size() * sizeof(float));
    }
    // Passes the handles on unchecked, so the refusal table can hand in null, destroyed or foreign
    // tensors. Uses manager_, which the test must have set.
    int Run(NNTensorBuffer* in, NNTensorBuffer* out, const char* name = "model_float")
    {
        NNTensorBuffer* inputs[] = {in};
        NNTensorBuffer* outputs[] = {out};
        return NNModelRun(manager_, name, inputs, 1, outputs, 1, 1000);
    }
    const float* Output() const { return static_cast<const float*>(NNTensorBufferGetData(out_)); }

    std::vector<NNModelManager*> managers_;
    std::vector<NNTensorBuffer*> tensors_;
    // The manager that Run uses; managers_ is what gets it destroyed, so clearing that list leaves
    // this value in place.
    NNModelManager* manager_ = nullptr;
    NNTensorBuffer* in_ = nullptr;
    NNTensorBuffer* out_ = nullptr;
    // Kept beside the tensor's copy, so that expected results do not depend on memory the adapter
    // can write.
    std::vector<float> input_;
};

TEST_F(QrnnAdapterTest, RunsAFloatModelOnPoolMemory)
{
    NNModelManagerConfig used = {};
    // Made without the Manager helper to get the description back, hence the push onto managers_
    // by hand.
    NNModelManager* manager = MakeManager(true, &used);
    ASSERT_NE(manager, nullptr);
    managers_.push_back(manager);
    EXPECT_EQ(used.sdkVersion, kQrnnSdkVersion);
    LoadFloat();
    // Both tensors take their memory from the pool callbacks, zeroed.
    EXPECT_EQ(testhost::Counters().liveBlocks, 2);
    QrnnCounters counters = QrnnGetCounters();
    // One manager from above and one from LoadFloat.
    EXPECT_EQ(counters.liveManagers, 2);
    EXPECT_EQ(counters.liveModels, 1);
    EXPECT_EQ(counters.liveTensors, 2);

    ASSERT_EQ(Run(in_, out_), kNNSuccess);
    for (int p = 0; p < kW * kH; ++p) {
        // Channels are interleaved: pixel 1 reads input_[5], channel 2 of three. The same float
        // arithmetic is done here, so exact equality is expected.
        EXPECT_EQ(Output()[p], input_[p * 3 + 2] * 0.5f + 1.0f) << p;
    }
    EXPECT_EQ(QrnnGetCounters().runCalls, 1);
    EXPECT_EQ(QrnnGetCounters().loadCalls, 1);
}

TEST_F(QrnnAdapterTest, HeapTensorsWithoutPoolCallbacks)
{
    NNModelManager* manager = Manager(false);
    NNTensorBuffer* tensor = Tensor(manager, TensorConfig(nullptr, 8, 8, 4));
    ASSERT_NE(NNTensorBufferGetData(tensor), nullptr);
    EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    // Room for 4-byte elements, zeroed.
    const float* data = static_cast<const float*>(NNTensorBufferGetData(tensor));
    // 256 elements of 4 bytes: the loop reads 1024 bytes, which a buffer sized for two-byte
    // elements would not hold.
    for (int i = 0; i < 8 * 8 * 4; ++i) {
        ASSERT_EQ(data[i], 0.0f);
    }
}

TEST_F(QrnnAdapterTest, HalfModelsReadAndWriteTwoByteElements)
{
    manager_ = Manager();
    Load load("model_half", ModelBytes(kHalfModel), TensorConfig(nullptr, kW, kH, 2), TensorConfig(nullptr, kW, kH, 2));
    ASSERT_EQ(NNModelLoadFromBuffer(manager_, &load.config, 1), kNNSuccess);
    NNTensorBuffer* in = Tensor(manager_, load.input);
    NNTensorBuffer* out = Tensor(manager_, load.output);
    std::vector<unsigned short> input = ToHalf(TestInput(kW, kH, 2));
    memcpy(NNTensorBufferGetData(in), input.data(), input.size() * 2);
    ASSERT_EQ(Run(in, out, "model_half"), kNNSuccess);
    const unsigned short* output = static_cast<const unsigned short*>(NNTensorBufferGetData(out));
    for (int p = 0; p < kW * kH; ++p) {
        // The model writes nothing to channel 0, so the bits must be plain zero; a negative zero
        // would fail too.
        EXPECT_EQ(output[p * 2], 0u);
        // Multiplying by -2 changes just sign and exponent while the value stays in range, so the
        // half result is exact. Pixel 1 compares output[3] with input[2].
        EXPECT_EQ(nnmodel::HalfToFloat(output[p * 2 + 1]), -2.0f * nnmodel::HalfToFloat(input[p * 2])) << p;
    }
}

TEST_F(QrnnAdapterTest, LoadRefusesBadDescriptionsAndFiles)
{
    struct Case {
        const char* what;
        std::function<void(Load*)> edit;
        int expected;
    };
    // Three kinds of refusal: a description that is invalid in itself or lists the wrong number of
    // tensors, a file that does not parse, and a description whose names or shapes disagree with
    // the file.
    const Case cases[] = {
        {"tag", [](Load* l) { l->config.tag = 0x45464143; }, kNNErrorInvalidArgument},
        {"format version", [](Load* l) { l->config.formatVersion = 2; }, kNNErrorInvalidArgument},
        {"no name", [](Load* l) { l->config.modelName = nullptr; }, kNNErrorInvalidArgument},
        {"empty name", [](Load* l) { l->config.modelName = ""; }, kNNErrorInvalidArgument},
        {"no data", [](Load* l) { l->config.modelData = nullptr; }, kNNErrorInvalidArgument},
        {"size 0", [](Load* l) { l->config.modelSize = 0; }, kNNErrorInvalidArgument},
        {"truncated file", [](Load* l) { l->config.modelSize -= 1; }, kNNErrorBadModel},
        {"not a model", [](Load* l) { l->bytes[0] = 'Z'; }, kNNErrorBadModel},
        {"input name", [](Load* l) { l->input.name = "input"; }, kNNErrorMismatch},
        {"output name", [](Load* l) { l->output.name = "Placeholder"; }, kNNErrorMismatch},
        {"input channels", [](Load* l) { l->input.channels = 6; }, kNNErrorMismatch},
        {"width and height swapped", [](Load* l) { std::swap(l->input.width, l->input.height); },
         kNNErrorMismatch},
        {"batch", [](Load* l) { l->output.batch = 2; }, kNNErrorMismatch},
        {"listed tensors missing", [](Load* l) { l->config.inputs = nullptr; }, kNNErrorInvalidArgument},
        {"more listed tensors than the model has", [](Load* l) { l->config.outputCount = 2; },
         kNNErrorInvalidArgument},
    };
    manager_ = Manager();
    for (const Case& c : cases) {
        // Built anew for each case, so that one edit cannot hide behind an earlier one.
        Load load = FloatLoad();
        c.edit(&load);
        EXPECT_EQ(NNModelLoadFromBuffer(manager_, &load.config, 1), c.expected) << c.what;
        EXPECT_EQ(QrnnGetCounters().liveModels, 0) << c.what;
    }
    // The engines' description lists no tensors: only the file is checked.
    Load bare = FloatLoad();
    // The counts must go to 0 together with the pointers: a count of 1 with a null list is refused
    // in the table above.
    bare.config.inputCount = 0;
    bare.config.outputCount = 0;
    bare.config.inputs = nullptr;
    bare.config.outputs = nullptr;
    bare.config.option = 2;
    EXPECT_EQ(NNModelLoadFromBuffer(manager_, &bare.config, 1), kNNSuccess);
    EXPECT_EQ(NNModelLoadFromBuffer(manager_, &bare.config, 1), kNNErrorState);  // loaded already
    EXPECT_EQ(NNModelLoadFromBuffer(manager_, nullptr, 1), kNNErrorInvalidArgument);
    EXPECT_EQ(NNModelLoadFromBuffer(nullptr, &bare.config, 1), kNNErrorInvalidArgument);
    // Neither the repeated load nor the null arguments changed the one model that is loaded.
    EXPECT_EQ(QrnnGetCounters().liveModels, 1);
    EXPECT_EQ(NNModelUnload(manager_), kNNSuccess);
    EXPECT_EQ(QrnnGetCounters().liveModels, 0);
}

TEST_F(QrnnAdapterTest, RunRefusesNullForeignAndMisSizedTensors)
{
    LoadFloat();
    NNModelManager* other = Manager();
    // Same name and shape as the model's input, so nothing but its manager is wrong.
    NNTensorBuffer* foreign = Tensor(other, TensorConfig("Placeholder", kW, kH, 3));
    NNTensorBuffer* narrow = Tensor(manager_, TensorConfig(nullptr, kW, kH, 2));
    NNTensorBuffer* misnamed = Tensor(manager_, TensorConfig("output", kW, kH, 3));
    NNTensorBufferConfig goneConfig = TensorConfig(nullptr, kW, kH, 3);
    // Created without the Tensor helper, because TearDown would destroy it a second time and fail
    // on the unknown handle.
    NNTensorBuffer* gone = NNTensorBufferCreateWithConfig(manager_, &goneConfig);
    ASSERT_EQ(NNTensorBufferDestroy(gone), kNNSuccess);
    EXPECT_EQ(NNTensorBufferDestroy(gone), kNNErrorUnknownHandle);
    EXPECT_EQ(NNTensorBufferGetData(gone), nullptr);

    struct Case {
        const char* what;
        NNTensorBuffer* in;
        NNTensorBuffer* out;
        int expected;
    };
    // A handle that is not live is unknown, a live one of another manager is an invalid argument,
    // and a wrong shape or name is a mismatch. in_ as output fails on its name and three channels
    // before aliasing matters.
    const Case cases[] = {
        {"null input", nullptr, out_, kNNErrorUnknownHandle},
        {"null output", in_, nullptr, kNNErrorUnknownHandle},
        {"destroyed input", gone, out_, kNNErrorUnknownHandle},
        {"tensor of another manager", foreign, out_, kNNErrorInvalidArgument},
        {"too few channels", narrow, out_, kNNErrorMismatch},
        {"named for another tensor", misnamed, out_, kNNErrorMismatch},
        {"input as output", in_, in_, kNNErrorMismatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.in, c.out), c.expected) << c.what;
    }
    NNTensorBuffer* inputs[] = {in_, in_};
    NNTensorBuffer* outputs[] = {out_};
    EXPECT_EQ(NNModelRun(manager_, "model_float", inputs, 2, outputs, 1, 1000), kNNErrorMismatch);
    EXPECT_EQ(NNModelRun(manager_, "model_float", nullptr, 1, outputs, 1, 1000), kNNErrorMismatch);
    EXPECT_EQ(NNModelRun(manager_, "model_float", inputs, 1, outputs, 1, 0), kNNErrorInvalidArgument);
    EXPECT_EQ(NNModelRun(manager_, nullptr, inputs, 1, outputs, 1, 1000), kNNErrorInvalidArgument);
    EXPECT_EQ(Run(in_, out_, "model_other"), kNNErrorState);
    EXPECT_EQ(NNModelRun(nullptr, "model_float", inputs, 1, outputs, 1, 1000), kNNErrorInvalidArgument);
    // Refused runs count as well: 7 from the table and 6 after it, the one with a null manager
    // included.
    EXPECT_EQ(QrnnGetCounters().runCalls, 13);
    // The output tensor began zeroed and no run has succeeded yet.
    for (int p = 0; p < kW * kH; ++p) {
        ASSERT_EQ(Output()[p], 0.0f) << "a refused run wrote its output";
    }
    EXPECT_EQ(Run(in_, out_), kNNSuccess);
    EXPECT_EQ(Output()[0], input_[2] * 0.5f + 1.0f);
}

TEST_F(QrnnAdapterTest, RunRefusesATensorThatIsInputAndOutput)
{
    manager_ = Manager();
    Load load("model_half", ModelBytes(kHalfModel), TensorConfig(nullptr, kW, kH, 2), TensorConfig(nullptr, kW, kH, 2));
    ASSERT_EQ(NNModelLoadFromBuffer(manager_, &load.config, 1), kNNSuccess);
    // Unnamed and of the shape of both model tensors, so it fits either place and the double use
    // is the one thing left to refuse.
    NNTensorBuffer* both = Tensor(manager_, load.input);
    EXPECT_EQ(Run(both, both, "model_half"), kNNErrorInvalidArgument);
}

TEST_F(QrnnAdapterTest, TensorCreationRefusesBadShapes)
{
    NNModelManager* manager = Manager();
    // Zero and negative sizes, 65 channels, a width of 16385 and an overlong name, each with the
    // other values acceptable.
    const NNTensorBufferConfig bad[] = {
        TensorConfig(nullptr, 0, 3, 1), TensorConfig(nullptr, 4, -1, 1), TensorConfig(nullptr, 4, 3, 0),
        TensorConfig(nullptr, 4, 3, 65), TensorConfig(nullptr, 16385, 1, 1),
        TensorConfig("a name far too long for the adapter's tensor name field", 4, 3, 1),
    };
    for (const NNTensorBufferConfig& config : bad) {
        EXPECT_EQ(NNTensorBufferCreateWithConfig(manager, &config), nullptr) << config.width << "x" << config.height;
    }
    NNTensorBufferConfig twoBatches = TensorConfig(nullptr, 4, 3, 1);
    twoBatches.batch = 2;
    EXPECT_EQ(NNTensorBufferCreateWithConfig(manager, &twoBatches), nullptr);
    EXPECT_EQ(NNTensorBufferCreateWithConfig(manager, nullptr), nullptr);
    NNTensorBufferConfig good = TensorConfig(nullptr, 4, 3, 1);
    EXPECT_EQ(NNTensorBufferCreateWithConfig(nullptr, &good), nullptr);
    EXPECT_EQ(QrnnGetCounters().liveTensors, 0);
    // Over caller memory: the adapter neither allocates nor frees it.
    std::vector<float> memory(12, 3.0f);
    // 12 floats are exactly 4x3x1. The vector ends before TearDown destroys the tensor, so that
    // destroy must not touch this memory.
    good.data = memory.data();
    NNTensorBuffer* wrapped = Tensor(manager, good);
    EXPECT_EQ(NNTensorBufferGetData(wrapped), memory.data());
    EXPECT_EQ(testhost::Counters().liveBlocks, 0);
}

TEST_F(QrnnAdapterTest, FaultSwitchesFailTheCallsAfterTheFirstN)
{
    LoadFloat();
    QrnnFaults faults;
    // One run passes, and every later one fails until the switches are set again.
    faults.failRunAfter = 1;
    QrnnSetFaults(&faults);
    EXPECT_EQ(Run(in_, out_), kNNSuccess);
    float first = Output()[0];
    // Cleared so that a failing run which still wrote its result would show.
    memset(NNTensorBufferGetData(out_), 0, kW * kH * sizeof(float));
    EXPECT_EQ(Run(in_, out_), kNNErrorInjected);
    EXPECT_EQ(Run(in_, out_), kNNErrorInjected);
    EXPECT_EQ(Output()[0], 0.0f);

    faults = QrnnFaults();
    // The run still reports success; just the values are spoilt.
    faults.nanOutput = true;
    QrnnSetFaults(&faults);
    EXPECT_EQ(Run(in_, out_), kNNSuccess);
    for (int p = 0; p < kW * kH; ++p) {
        EXPECT_TRUE(std::isnan(Output()[p])) << p;
    }
    QrnnSetFaults(nullptr);
    EXPECT_EQ(Run(in_, out_), kNNSuccess);
    EXPECT_EQ(Output()[0], first);

    faults = QrnnFaults();
    faults.failManagerCreateAfter = 0;
    // LoadFloat already created two tensors, yet the next creation must pass: the count starts
    // when the switches are set.
    faults.failTensorCreateAfter = 1;
    faults.failLoadAfter = 0;
    faults.failUnloadAfter = 0;
    QrnnSetFaults(&faults);
    EXPECT_EQ(MakeManager(true), nullptr);
    NNTensorBufferConfig config = TensorConfig(nullptr, 2, 2, 1);
    Tensor(manager_, config);
    EXPECT_EQ(NNTensorBufferCreateWithConfig(manager_, &config), nullptr);
    Load load = FloatLoad();
    // A fresh name, so that the refusal comes from the switch and not from a model already loaded
    // under that name.
    load.config.modelName = "model_second";
    EXPECT_EQ(NNModelLoadFromBuffer(manager_, &load.config, 1), kNNErrorInjected);
    EXPECT_EQ(NNModelUnload(manager_), kNNErrorInjected);
    EXPECT_EQ(QrnnGetCounters().liveModels, 1);  // nothing unloaded
    EXPECT_EQ(Run(in_, out_), kNNSuccess);
}

TEST_F(QrnnAdapterTest, DestroyingAManagerDropsItsModelsAndOrphansItsTensors)
{
    LoadFloat();
    ASSERT_EQ(NNModelManagerDestroy(manager_), kNNSuccess);
    // Without this TearDown would destroy the manager again. manager_ keeps the stale handle for
    // the checks below.
    managers_.clear();
    EXPECT_EQ(NNModelManagerDestroy(manager_), kNNErrorUnknownHandle);
    EXPECT_EQ(NNModelUnload(manager_), kNNErrorUnknownHandle);
    QrnnCounters counters = QrnnGetCounters();
    EXPECT_EQ(counters.liveManagers, 0);
    EXPECT_EQ(counters.liveModels, 0);
    EXPECT_EQ(counters.liveTensors, 2);  // still the caller's to destroy
    EXPECT_NE(NNTensorBufferGetData(in_), nullptr);
    EXPECT_EQ(Run(in_, out_), kNNErrorUnknownHandle);
}

}  // namespace
