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
enum class OpKind : uint32_t { kIdentity = 1 };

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
