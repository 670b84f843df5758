// The small network file format that the two model-engine stand-ins (the NPU adapter and the GPU
// model engine) load and run, its text description for the model writer, and the kernel cache
// file ("cnn.bin") of the GPU engine.
//
// Model file, little-endian:
//   header, 24 bytes: magic "ORNM", version (u16, 1), header bytes (u16, 24), file bytes (u32),
//     input count, output count, operator count (u16 each), 0 (u16), checksum (u32: FNV-1a of
//     every byte after the header)
//   one tensor record per input, then per output, 64 bytes each: name (char[48], terminated),
//     element type (u32: 1 float, 2 half float), width, height, channels (u32 each)
//   one operator record each: kind (u32), input tensor, input channel, output tensor, output
//     channel (u16 each), parameter count (u32), the parameters (f32 each)
// Tensor data is pixel-major: row by row, the channels of a pixel adjacent.
//
// Operators:
//   identity (kind 1, parameters scale and offset): one output channel becomes
//     input channel * scale + offset, pixel by pixel; the two tensors have the same width and
//     height. Output channels that no operator writes are 0.
//   tone (kind 2, ten parameters, see ToneParam): a global and local tone curve of an AI-DRC
//     network input (six channels in -1..1) into one output channel of the same size; the
//     input channel of the record is not read. With v = (c + 1) / 2 per channel:
//       full, view1: base layout ch0 and ch1; rgb layout the luma (58 B + 301 G + 153 R) / 512
//         of ch2..4 (B, G, R) and ch1.
//       r = median (fixed histogram of log2) of full / view1 over 0.02 < view1 < 0.98, else 1.
//       X = view1 below 0.98, else full / r (the highlights from the full-range view).
//       L = log2(max(X, 2^-12)); base = self-guided box filter of L (radius, eps); detail = L - base.
//       m = log2(0.18), k = log2(knee), A = log2(max X). Below m: base' = m + (base - m) cLo;
//         above k with the highlight switch on and A > k: base' = k + (base - k)(-k)/(A - k), so
//         the peak maps to 1; else base' = base.
//       T = clamp(2^(base' + gain detail) (1 + lift s), 0, 1) x min(1, X / 2^-12), s the skin
//         channel limited to 0..1 (none: 0); the last factor fades the floor to black.
//       output = 2 T^(1 / gamma) - 1.
//     Single-threaded in a fixed order (bit-reproducible); finite for any finite input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nnmodel {

constexpr uint32_t kModelMagic = 0x4D4E524F;    // "ORNM"
constexpr uint32_t kKernelMagic = 0x4B4E524F;   // "ORNK"
constexpr uint16_t kFormatVersion = 1;
constexpr size_t kHeaderBytes = 24;
constexpr size_t kTensorRecordBytes = 64;
constexpr size_t kNameBytes = 48;  // terminator included
constexpr size_t kOpRecordBytes = 16;  // without its parameters

// Limits a model must keep.
constexpr int kMaxTensors = 8;     // per side
constexpr int kMaxOps = 256;
constexpr int kMaxParams = 64;
constexpr int kMaxDimension = 16384;
constexpr int kMaxChannels = 64;
constexpr size_t kMaxTensorBytes = size_t(1) << 30;

enum class ElementType : uint32_t { kFloat32 = 1, kFloat16 = 2 };
enum class OpKind : uint32_t { kIdentity = 1, kTone = 2 };

// Parameter slots of the tone operator.
enum ToneParam : int {
    kToneLayout = 0,     // 0 base, 1 rgb
    kToneSkinChannel,    // input channel of the skin weight, -1 none
    kToneCLo,            // shadow slope below mid-grey
    kToneDetailGain,
    kToneRadius,         // box radius of the base, 0..256
    kToneEps,            // > 0
    kToneSkinLift,
    kToneGamma,          // encoding power, > 0
    kToneKnee,           // of white, 0 < knee <= 1
    kToneHighlight,      // 1: compress the highlights to the peak
    kToneParamCount,
};

struct TensorDesc {
    std::string name;
    ElementType type = ElementType::kFloat32;
    int width = 0;
    int height = 0;
    int channels = 0;
};

struct Op {
    OpKind kind = OpKind::kIdentity;
    int inputTensor = 0;
    int inputChannel = 0;
    int outputTensor = 0;
    int outputChannel = 0;
    std::vector<float> params;
};

struct Model {
    std::vector<TensorDesc> inputs;
    std::vector<TensorDesc> outputs;
    std::vector<Op> ops;
};

enum class Status {
    kOk = 0,
    kTruncated,      // fewer bytes than the header or the records need
    kBadMagic,
    kBadVersion,
    kBadHeader,      // header size, counts or reserved field
    kBadSize,        // the file size field does not match the bytes
    kBadChecksum,
    kBadTensor,      // name, element type or sizes
    kBadOp,          // kind, references, parameters
};
const char* StatusText(Status status);

// Reads a model file; the model is valid (every check of the format holds) when kOk.
Status ParseModel(const unsigned char* data, size_t size, Model* model);
// Checks a model as ParseModel would.
Status ValidateModel(const Model& model);
// The file bytes of a valid model; empty for an invalid one.
std::vector<unsigned char> SerializeModel(const Model& model);

// The writer's text description, one statement a line, '#' starts a comment:
//   input  <name> <f32|f16> <width> <height> <channels>
//   output <name> <f32|f16> <width> <height> <channels>
//   identity <output>:<channel> <input>:<channel> [scale=<value>] [offset=<value>]
//   tone <output>:<channel> <input>:<channel> [layout=base|rgb] [skin=<channel>|none] [clo=]
//        [gain=] [radius=] [eps=] [lift=] [gamma=] [knee=] [highlight=0|1]
//     (defaults: base, none, 1, 1, 8, 0.01, 0, 2.2, 0.5, 1)
// False with a message naming the line for a bad description or an invalid model.
bool ParseModelText(const std::string& text, Model* model, std::string* error);

size_t ElementBytes(ElementType type);
size_t ElementCount(const TensorDesc& tensor);
size_t TensorBytes(const TensorDesc& tensor);

// Runs the operators: inputs[i] and outputs[i] hold the model's tensors in their element types.
void RunModel(const Model& model, const void* const* inputs, void* const* outputs);
// Writes a quiet NaN into every element.
void FillNaN(const TensorDesc& tensor, void* data);
// RunModel, then with nanOutput every output filled with NaN (the stand-ins' fault switch).
void RunModelWithFaults(const Model& model, const void* const* inputs, void* const* outputs, bool nanOutput);

// Counts down a stand-in's fault switch (negative: never): true when this call is to fail.
bool Trip(int* after);

float HalfToFloat(uint16_t half);
uint16_t FloatToHalf(float value);  // round to nearest even

// Kernel cache: magic "ORNK", version (u16), 0 (u16), count (u32), the operator kinds (u32 each).
std::vector<unsigned char> SerializeKernelCache(const std::vector<OpKind>& kinds);
Status ParseKernelCache(const unsigned char* data, size_t size, std::vector<OpKind>* kinds);
// Every operator kind this format knows.
std::vector<OpKind> AllOpKinds();

// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes);

}  // namespace nnmodel
