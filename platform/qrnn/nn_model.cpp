/*
 * Reads, checks, writes and runs a small model format on the CPU. A binary model comes in through
 * ParseModel and a text one through ParseModelText; both build a local Model, pass it to
 * ValidateModel and hand it over only when it is accepted. RunModel relies on that: the operators
 * index the caller's buffers with no bounds checks of their own, so a model built by hand has to
 * be validated before it is run. The table of operator rules decides which codes the model parser
 * and the kernel cache parser accept, and the half float conversions serve the loads and stores of
 * the operators.
 */
#include "nn_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

namespace nnmodel {
namespace {

struct OpRule {
    OpKind kind;
    const char* name;
    int paramCount;
};
// The known operators and the exact number of parameters each must carry. RuleOf and AllOpKinds
// read this table, so a new operator needs a row here, its range checks in CheckOp, a case in
// RunModel and a statement in ParseModelText.
constexpr OpRule kOpRules[] = {
    {OpKind::kIdentity, "identity", 2},
    {OpKind::kTone, "tone", kToneParamCount},
};

// Takes the raw number so that a code from a file can be looked up before it is cast to OpKind.
// Null means the code is unknown.
const OpRule* RuleOf(uint32_t kind)
{
    for (const OpRule& rule : kOpRules) {
        if (static_cast<uint32_t>(rule.kind) == kind) {
            return &rule;
        }
    }
    return nullptr;
}

// FNV-1a in 32 bits: the xor comes before the multiply, and the product is meant to wrap. No bytes
// give the start value 2166136261; the single byte 0x61 gives 0xE40C292C.
uint32_t Fnv1a(const unsigned char* data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash;
}

// ---- little-endian reader and writer ----
class Reader {
public:
    // A cursor over the caller's bytes, which must outlive it. The read methods do not test the
    // bounds, so a caller asks Has, or checks the total size, before it reads.
    Reader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    // Written as a subtraction so that a large request cannot wrap a sum. It holds as long as at_
    // does not pass size_, which the checks before the reads ensure.
    bool Has(size_t bytes) const { return size_ - at_ >= bytes; }
    size_t At() const { return at_; }
    uint16_t U16()
    {
        uint16_t value = static_cast<uint16_t>(data_[at_] | (data_[at_ + 1] << 8));
        at_ += 2;
        return value;
    }
    uint32_t U32()
    {
        uint32_t value = 0;
        // Starts at the highest byte, so the bytes 78 56 34 12 become 0x12345678 whatever the byte
        // order of the machine.
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | data_[at_ + i];
        }
        at_ += 4;
        return value;
    }
    float F32()
    {
        uint32_t bits = U32();
        float value;
        // Copies the bits without a pointer cast. Infinities and NaN pass through here and are
        // refused later by CheckOp.
        memcpy(&value, &bits, sizeof(value));
        return value;
    }
    // Returns a pointer into the caller's buffer, not a copy, and moves past the bytes.
    const unsigned char* Bytes(size_t count)
    {
        const unsigned char* start = data_ + at_;
        at_ += count;
        return start;
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t at_ = 0;
};

void PutU16(std::vector<unsigned char>* out, uint16_t value)
{
    out->push_back(static_cast<unsigned char>(value & 0xFF));
    out->push_back(static_cast<unsigned char>(value >> 8));
}

void PutU32(std::vector<unsigned char>* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
    }
}

// Overwrites four bytes that are already in the vector, for header fields whose value is known
// only once the rest is written. It does not grow the vector.
void SetU32(std::vector<unsigned char>* out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        (*out)[at + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    }
}

bool ValidType(uint32_t type)
{
    return type == static_cast<uint32_t>(ElementType::kFloat32) || type == static_cast<uint32_t>(ElementType::kFloat16);
}

Status CheckTensor(const TensorDesc& tensor)
{
    // A name must be shorter than its field to leave room for the ending zero byte, and a zero
    // byte inside it would cut the name short when the file is read back.
    if (tensor.name.empty() || tensor.name.size() >= kNameBytes || tensor.name.find('\0') != std::string::npos ||
        !ValidType(static_cast<uint32_t>(tensor.type))) {
        return Status::kBadTensor;
    }
    // TensorBytes comes last on purpose: by then the three sizes are within their limits, so the
    // product is formed from bounded factors.
    if (tensor.width < 1 || tensor.width > kMaxDimension || tensor.height < 1 || tensor.height > kMaxDimension ||
        tensor.channels < 1 || tensor.channels > kMaxChannels || TensorBytes(tensor) > kMaxTensorBytes) {
        return Status::kBadTensor;
    }
    return Status::kOk;
}

Status CheckOp(const Model& model, const Op& op)
{
    const OpRule* rule = RuleOf(static_cast<uint32_t>(op.kind));
    // The exact count has to be settled first, because the tone checks below and the run functions
    // read parameters by fixed slot.
    if (rule == nullptr || static_cast<int>(op.params.size()) != rule->paramCount) {
        return Status::kBadOp;
    }
    if (op.inputTensor < 0 || op.inputTensor >= static_cast<int>(model.inputs.size()) || op.outputTensor < 0 ||
        op.outputTensor >= static_cast<int>(model.outputs.size())) {
        return Status::kBadOp;
    }
    const TensorDesc& in = model.inputs[op.inputTensor];
    const TensorDesc& out = model.outputs[op.outputTensor];
    if (op.inputChannel < 0 || op.inputChannel >= in.channels || op.outputChannel < 0 ||
        op.outputChannel >= out.channels) {
        return Status::kBadOp;
    }
    // An infinite eps or gamma would pass the "greater than 0" tests below, and identity has no
    // other check on its scale and offset.
    for (float param : op.params) {
        if (!std::isfinite(param)) {
            return Status::kBadOp;
        }
    }
    // both operators work pixel by pixel
    if (in.width != out.width || in.height != out.height) {
        return Status::kBadOp;
    }
    if (op.kind == OpKind::kTone) {
        const std::vector<float>& p = op.params;
        const float layout = p[kToneLayout];
        // Layout 0 reads channels 0 and 1; layout 1 reads channels 1 to 4 and so needs five. Any
        // other layout is refused by the next test.
        const int needed = layout == 0.0f ? 2 : 5;
        const float skin = p[kToneSkinChannel];
        const float radius = p[kToneRadius];
        // The skin channel and the radius must be whole numbers because RunTone casts them to int;
        // -1 stands for no skin channel. eps above 0 keeps var / (var + eps) from being 0 / 0 on
        // flat areas, gamma is a divisor, and a knee of at most 1 makes its log2 zero or negative,
        // which the highlight curve counts on.
        if ((layout != 0.0f && layout != 1.0f) || in.channels < needed ||
            (skin != -1.0f && (skin < 0.0f || skin >= static_cast<float>(in.channels) || skin != std::floor(skin))) ||
            radius < 0.0f || radius > 256.0f || radius != std::floor(radius) || !(p[kToneEps] > 0.0f) ||
            !(p[kToneGamma] > 0.0f) || !(p[kToneKnee] > 0.0f) || p[kToneKnee] > 1.0f ||
            (p[kToneHighlight] != 0.0f && p[kToneHighlight] != 1.0f)) {
            return Status::kBadOp;
        }
    }
    return Status::kOk;
}

// The index counts elements, not bytes; the type decides how wide an element is.
float LoadElement(ElementType type, const void* data, size_t index)
{
    if (type == ElementType::kFloat16) {
        return HalfToFloat(static_cast<const uint16_t*>(data)[index]);
    }
    return static_cast<const float*>(data)[index];
}

void StoreElement(ElementType type, void* data, size_t index, float value)
{
    if (type == ElementType::kFloat16) {
        static_cast<uint16_t*>(data)[index] = FloatToHalf(value);
    } else {
        static_cast<float*>(data)[index] = value;
    }
}

// Copies one channel to another as value * scale + offset. The other channels of the output are
// left alone, so several operators can fill one tensor.
void RunIdentity(const Model& model, const Op& op, const void* input, void* output)
{
    const TensorDesc& in = model.inputs[op.inputTensor];
    const TensorDesc& out = model.outputs[op.outputTensor];
    const float scale = op.params[0];
    const float offset = op.params[1];
    const size_t pixels = static_cast<size_t>(out.width) * out.height;
    for (size_t p = 0; p < pixels; ++p) {
        // Channels of a pixel lie next to each other: channel 2 of pixel 3 in a five-channel
        // tensor is element 3 * 5 + 2 = 17. The pixel index fits both tensors because CheckOp
        // demands equal width and height.
        float value = LoadElement(in.type, input, p * in.channels + op.inputChannel);
        StoreElement(out.type, output, p * out.channels + op.outputChannel, value * scale + offset);
    }
}

// Box mean of a W x H plane over the (2 radius + 1)^2 window clipped to the plane, through a
// summed-area table in double (fixed order).
void BoxMean(const std::vector<double>& in, int width, int height, int radius, std::vector<double>* out)
{
    // The table has one more row and column than the plane, all zeros, so a window that starts at
    // row or column 0 needs no special case.
    const size_t w1 = static_cast<size_t>(width) + 1;
    std::vector<double> sat(w1 * (static_cast<size_t>(height) + 1), 0.0);
    for (int y = 0; y < height; ++y) {
        double row = 0.0;
        for (int x = 0; x < width; ++x) {
            row += in[static_cast<size_t>(y) * width + x];
            // row is the sum of this row so far; adding the entry above gives the sum of
            // everything above and to the left. The plane 1 2 / 3 4 ends with 10 in the last
            // corner.
            sat[(y + 1) * w1 + x + 1] = sat[y * w1 + x + 1] + row;
        }
    }
    out->resize(in.size());
    for (int y = 0; y < height; ++y) {
        // The ends are exclusive. With width 5 and radius 2, x = 0 covers columns 0 to 2 and x = 2
        // covers all five.
        const int y0 = std::max(y - radius, 0), y1 = std::min(y + radius + 1, height);
        for (int x = 0; x < width; ++x) {
            const int x0 = std::max(x - radius, 0), x1 = std::min(x + radius + 1, width);
            // The corner at (y0, x0) is taken off twice by the two strips, so it is added back
            // once. The divisor is the area of the clipped window, at least 1, so means near the
            // border are not pulled towards zero.
            const double sum = sat[y1 * w1 + x1] - sat[y0 * w1 + x1] - sat[y1 * w1 + x0] + sat[y0 * w1 + x0];
            (*out)[static_cast<size_t>(y) * width + x] = sum / (static_cast<double>(x1 - x0) * (y1 - y0));
        }
    }
}

// Maps -1 to 0, 0 to 0.5 and 1 to 1.
double Unit(float c)
{
    // Views are -1..1; anything outside is limited, so no input makes a NaN.
    return std::min(std::max((static_cast<double>(c) + 1.0) * 0.5, 0.0), 1.0);
}

// Tone maps one output channel. It brings two exposures to one scale, takes log2, splits that into
// a smooth base and the detail, bends only the base, adds the detail back and encodes the result
// with gamma into -1..1. The input channels follow from the layout, not from op.inputChannel.
void RunTone(const Model& model, const Op& op, const void* input, void* output)
{
    const TensorDesc& in = model.inputs[op.inputTensor];
    const TensorDesc& out = model.outputs[op.outputTensor];
    const std::vector<float>& p = op.params;
    const bool rgb = p[kToneLayout] == 1.0f;
    const int skinChannel = static_cast<int>(p[kToneSkinChannel]);
    const double cLo = p[kToneCLo], gain = p[kToneDetailGain], eps = p[kToneEps], lift = p[kToneSkinLift];
    const double gamma = p[kToneGamma];
    const int radius = static_cast<int>(p[kToneRadius]);
    const bool highlight = p[kToneHighlight] == 1.0f;
    const int width = out.width, height = out.height;
    const size_t pixels = static_cast<size_t>(width) * height;
    auto at = [&](size_t pixel, int channel) { return LoadElement(in.type, input, pixel * in.channels + channel); };

    std::vector<double> full(pixels), view(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        // The weights 58, 301 and 153 add up to 512, so three channels at 1 give exactly 1. Layout
        // 0 takes the value straight from channel 0.
        full[i] = rgb ? (58.0 * Unit(at(i, 2)) + 301.0 * Unit(at(i, 3)) + 153.0 * Unit(at(i, 4))) / 512.0
                      : Unit(at(i, 0));
        view[i] = Unit(at(i, 1));
    }
    // r: median of full / view over the well-exposed pixels, log2 in a fixed 16384-bin histogram
    // over -16..16.
    constexpr int kBins = 16384;
    constexpr double kLogRange = 16.0;
    std::vector<uint32_t> histogram(kBins, 0);
    size_t counted = 0;
    for (size_t i = 0; i < pixels; ++i) {
        // The lower limits keep the quotient and its log2 finite; the upper one leaves out pixels
        // of view that are at or near their maximum and no longer tell the true ratio.
        if (view[i] > 0.02 && view[i] < 0.98 && full[i] > 0.0) {
            const double l = std::log2(full[i] / view[i]);
            // Clamps the log to -16..16, scales it to bins 0..16383 and rounds to the nearest. A
            // ratio of 1 has log 0 and lands in bin 8192; the two ends land in bins 0 and 16383,
            // so the index stays inside the histogram.
            const int bin = static_cast<int>(std::floor((std::min(std::max(l, -kLogRange), kLogRange) + kLogRange) /
                                                        (2 * kLogRange) * (kBins - 1) + 0.5));
            ++histogram[bin];
            ++counted;
        }
    }
    // With no usable pixel the ratio stays 1 and full is taken as it is.
    double r = 1.0;
    if (counted > 0) {
        size_t sum = 0;
        int bin = 0;
        for (; bin < kBins; ++bin) {
            sum += histogram[bin];
            // Stops at the first bin where at least half of the pixels are reached: with 4 counted
            // pixels, at the second smallest. The sum ends at counted, so the loop breaks before
            // bin runs out.
            if (2 * sum >= counted) {
                break;
            }
        }
        // Inverse of the bin formula, exact to within the bin width: bin 8192 comes back as about
        // 1.0007.
        r = std::exp2(static_cast<double>(bin) / (kBins - 1) * (2 * kLogRange) - kLogRange);
    }
    constexpr double kFloor = 1.0 / 4096.0;
    std::vector<double> x(pixels), l(pixels), l2(pixels);
    double peak = 0.0;
    for (size_t i = 0; i < pixels; ++i) {
        // Where view is at its maximum, full divided by the ratio takes its place on the same
        // scale. The result may exceed 1: full = 1 with r = 0.25 gives 4, and peak records that
        // for the highlight curve.
        x[i] = view[i] < 0.98 ? view[i] : full[i] / r;
        peak = std::max(peak, x[i]);
        // The floor of 1/4096 keeps log2 at -12 or above, so black does not become minus infinity.
        l[i] = std::log2(std::max(x[i], kFloor));
        l2[i] = l[i] * l[i];
    }
    // Self-guided filter of L.
    std::vector<double> mean, meanSq, a(pixels), b(pixels), meanA, meanB;
    BoxMean(l, width, height, radius, &mean);
    BoxMean(l2, width, height, radius, &meanSq);
    for (size_t i = 0; i < pixels; ++i) {
        // Mean of the squares minus the square of the mean; rounding can push this slightly below
        // zero on flat areas, hence the limit.
        const double var = std::max(meanSq[i] - mean[i] * mean[i], 0.0);
        // Where the variance is large against eps, a nears 1 and the base follows the edge; on
        // flat areas a is 0 and the base is the local mean. With eps = 0.01 a variance of 0.09
        // gives a = 0.9.
        a[i] = var / (var + eps);
        b[i] = mean[i] - a[i] * mean[i];
    }
    // Each pixel lies in many windows with different a and b. Averaging them again gives a base
    // without jumps from one pixel to the next.
    BoxMean(a, width, height, radius, &meanA);
    BoxMean(b, width, height, radius, &meanB);
    // The pivot, about -2.47: the base below it is scaled around it, so the curve has no step
    // there.
    const double m = std::log2(0.18);
    const double k = std::log2(static_cast<double>(p[kToneKnee]));
    const double A = std::log2(std::max(peak, kFloor));
    // Compression applies only when the peak lies above the knee; this also keeps the divisor A -
    // k above zero.
    const bool compress = highlight && A > k;
    for (size_t i = 0; i < pixels; ++i) {
        const double base = meanA[i] * l[i] + meanB[i];
        const double detail = l[i] - base;
        double shaped = base;
        if (base < m) {
            // A cLo below 1 raises the shadows: with cLo = 0.5 a base 4 stops under the pivot ends
            // up 2 stops under it.
            shaped = m + (base - m) * cLo;
        } else if (base > k && compress) {
            // Maps k..A linearly onto k..0, so the peak lands at 1 in linear light. With knee 0.5
            // and peak 4, k = -1 and A = 2: a base of 2 becomes 0 and a base of 0.5 becomes -0.5.
            shaped = k + (base - k) * (-k) / (A - k);
        }
        const double s = skinChannel >= 0 ? std::min(std::max(static_cast<double>(at(i, skinChannel)), 0.0), 1.0) : 0.0;
        // The limit of 64 keeps exp2 from overflowing with a high detail gain; anything that large
        // is cut to 1 in the next step anyway.
        double t = std::exp2(std::min(shaped + gain * detail, 64.0)) * (1.0 + lift * s);
        // The last factor undoes the floor of the logarithm: below 1/4096 the result fades in
        // proportion to x, so x = 0 gives t = 0 and an output of -1.
        t = std::min(std::max(t, 0.0), 1.0) * std::min(1.0, x[i] / kFloor);
        // Gamma encoding, then back from 0..1 to -1..1. With gamma 2.2, t = 0.5 becomes about
        // 0.46.
        const double o = 2.0 * std::pow(t, 1.0 / gamma) - 1.0;
        StoreElement(out.type, output, i * out.channels + op.outputChannel, static_cast<float>(o));
    }
}

// ---- text description ----
bool ParseType(const std::string& word, ElementType* type)
{
    if (word == "f32") {
        *type = ElementType::kFloat32;
        return true;
    }
    if (word == "f16") {
        *type = ElementType::kFloat16;
        return true;
    }
    return false;
}

bool ParseInt(const std::string& word, int* value)
{
    char* end = nullptr;
    long parsed = strtol(word.c_str(), &end, 10);
    // The whole word must be digits that strtol uses up, so "12x" fails. The empty word needs its
    // own test because strtol also stops at its end. On failure *value is left as it was.
    if (word.empty() || *end != '\0' || parsed < 0 || parsed > std::numeric_limits<int>::max()) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

bool ParseFloat(const std::string& word, float* value)
{
    char* end = nullptr;
    float parsed = strtof(word.c_str(), &end);
    // strtof accepts "inf" and "nan" and returns infinity on overflow; the finite test refuses all
    // of these.
    if (word.empty() || *end != '\0' || !std::isfinite(parsed)) {
        return false;
    }
    *value = parsed;
    return true;
}

int FindTensor(const std::vector<TensorDesc>& tensors, const std::string& name)
{
    for (size_t i = 0; i < tensors.size(); ++i) {
        if (tensors[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// "<tensor>:<channel>"
bool ParseChannelRef(const std::vector<TensorDesc>& tensors, const std::string& word, int* tensor, int* channel)
{
    // Splits at the last colon, so a tensor name may hold colons itself: "a:b:2" is channel 2 of
    // "a:b". Whether the tensor has that channel is left to CheckOp.
    size_t colon = word.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    *tensor = FindTensor(tensors, word.substr(0, colon));
    return *tensor >= 0 && ParseInt(word.substr(colon + 1), channel);
}

// Returns false in every case so that a caller can report and leave in one statement. error may be
// null.
bool Fail(std::string* error, int line, const std::string& message)
{
    if (error != nullptr) {
        *error = "line " + std::to_string(line) + ": " + message;
    }
    return false;
}

}  // namespace

const char* StatusText(Status status)
{
    switch (status) {
    case Status::kOk: return "ok";
    case Status::kTruncated: return "truncated";
    case Status::kBadMagic: return "not a model file";
    case Status::kBadVersion: return "unsupported version";
    case Status::kBadHeader: return "bad header";
    case Status::kBadSize: return "size field does not match";
    case Status::kBadChecksum: return "checksum mismatch";
    case Status::kBadTensor: return "bad tensor record";
    case Status::kBadOp: return "bad operator record";
    }
    return "unknown";
}

size_t ElementBytes(ElementType type)
{
    return type == ElementType::kFloat16 ? 2 : 4;
}

size_t ElementCount(const TensorDesc& tensor)
{
    // Without this test a negative size would turn into a huge size_t in the product below.
    if (tensor.width < 1 || tensor.height < 1 || tensor.channels < 1) {
        return 0;
    }
    return static_cast<size_t>(tensor.width) * static_cast<size_t>(tensor.height) *
           static_cast<size_t>(tensor.channels);
}

size_t TensorBytes(const TensorDesc& tensor)
{
    return ElementCount(tensor) * ElementBytes(tensor.type);
}

// The order matters: CheckOp relies on tensors that have already been checked. The first problem
// found is the one returned.
Status ValidateModel(const Model& model)
{
    if (model.inputs.empty() || model.inputs.size() > kMaxTensors || model.outputs.empty() ||
        model.outputs.size() > kMaxTensors || model.ops.empty() || model.ops.size() > kMaxOps) {
        return Status::kBadHeader;
    }
    // One set for both sides, so an input and an output cannot share a name either.
    std::set<std::string> names;
    for (const std::vector<TensorDesc>* side : {&model.inputs, &model.outputs}) {
        for (const TensorDesc& tensor : *side) {
            Status status = CheckTensor(tensor);
            if (status != Status::kOk) {
                return status;
            }
            if (!names.insert(tensor.name).second) {
                return Status::kBadTensor;
            }
        }
    }
    for (const Op& op : model.ops) {
        Status status = CheckOp(model, op);
        if (status != Status::kOk) {
            return status;
        }
    }
    return Status::kOk;
}

// Reads the header, the tensor records and the operator records in file order. *model is written
// only at the very end, so any failure leaves the caller's model unchanged. A null pointer is
// reported as truncated.
Status ParseModel(const unsigned char* data, size_t size, Model* model)
{
    if (data == nullptr || model == nullptr || size < kHeaderBytes) {
        return Status::kTruncated;
    }
    Reader reader(data, size);
    if (reader.U32() != kModelMagic) {
        return Status::kBadMagic;
    }
    if (reader.U16() != kFormatVersion) {
        return Status::kBadVersion;
    }
    if (reader.U16() != kHeaderBytes) {
        return Status::kBadHeader;
    }
    uint32_t fileBytes = reader.U32();
    // A field larger than the buffer means bytes are missing; a smaller one means bytes follow the
    // model. For 180 given bytes, a field of 200 is truncated and one of 150 is a bad size.
    if (fileBytes > size) {
        return Status::kTruncated;
    }
    if (fileBytes != size) {
        return Status::kBadSize;
    }
    int inputCount = reader.U16();
    int outputCount = reader.U16();
    int opCount = reader.U16();
    uint16_t reserved = reader.U16();
    uint32_t checksum = reader.U32();
    if (reserved != 0 || inputCount < 1 || inputCount > kMaxTensors || outputCount < 1 ||
        outputCount > kMaxTensors || opCount < 1 || opCount > kMaxOps) {
        return Status::kBadHeader;
    }
    // The checksum covers what follows the header, itself excluded; the header fields are tested
    // one by one above.
    if (Fnv1a(data + kHeaderBytes, size - kHeaderBytes) != checksum) {
        return Status::kBadChecksum;
    }

    Model parsed;
    // Inputs and outputs form one run of equal records, inputs first; the index decides which list
    // a record joins.
    for (int i = 0; i < inputCount + outputCount; ++i) {
        if (!reader.Has(kTensorRecordBytes)) {
            return Status::kTruncated;
        }
        const unsigned char* name = reader.Bytes(kNameBytes);
        size_t length = strnlen(reinterpret_cast<const char*>(name), kNameBytes);
        // No zero byte within the field: the name has no end and is refused.
        if (length == kNameBytes) {
            return Status::kBadTensor;
        }
        TensorDesc tensor;
        tensor.name.assign(reinterpret_cast<const char*>(name), length);
        uint32_t type = reader.U32();
        uint32_t width = reader.U32();
        uint32_t height = reader.U32();
        uint32_t channels = reader.U32();
        // Compared while still unsigned, since a value above the int range could turn negative in
        // the casts below. Sizes of 0 pass here and are caught by CheckTensor.
        if (!ValidType(type) || width > kMaxDimension || height > kMaxDimension || channels > kMaxChannels) {
            return Status::kBadTensor;
        }
        tensor.type = static_cast<ElementType>(type);
        tensor.width = static_cast<int>(width);
        tensor.height = static_cast<int>(height);
        tensor.channels = static_cast<int>(channels);
        (i < inputCount ? parsed.inputs : parsed.outputs).push_back(tensor);
    }
    for (int i = 0; i < opCount; ++i) {
        if (!reader.Has(kOpRecordBytes)) {
            return Status::kTruncated;
        }
        Op op;
        uint32_t kind = reader.U32();
        op.inputTensor = reader.U16();
        op.inputChannel = reader.U16();
        op.outputTensor = reader.U16();
        op.outputChannel = reader.U16();
        uint32_t paramCount = reader.U32();
        // The limit must come before the multiplication by 4 below, which would wrap to 0 for a
        // count of 0x40000000. The exact count for the operator is checked in ValidateModel.
        if (RuleOf(kind) == nullptr || paramCount > kMaxParams) {
            return Status::kBadOp;
        }
        if (!reader.Has(paramCount * 4u)) {
            return Status::kTruncated;
        }
        op.kind = static_cast<OpKind>(kind);
        for (uint32_t k = 0; k < paramCount; ++k) {
            op.params.push_back(reader.F32());
        }
        parsed.ops.push_back(op);
    }
    // Bytes left over after the last record mean that the counts and the file size disagree.
    if (reader.At() != size) {
        return Status::kBadSize;
    }
    Status status = ValidateModel(parsed);
    if (status == Status::kOk) {
        *model = std::move(parsed);
    }
    return status;
}

// Writes the layout that ParseModel reads. An empty vector means the model was not valid; the
// check also guarantees that the names fit their fields.
std::vector<unsigned char> SerializeModel(const Model& model)
{
    std::vector<unsigned char> out;
    if (ValidateModel(model) != Status::kOk) {
        return out;
    }
    PutU32(&out, kModelMagic);
    PutU16(&out, kFormatVersion);
    PutU16(&out, static_cast<uint16_t>(kHeaderBytes));
    PutU32(&out, 0);  // file bytes, set below
    PutU16(&out, static_cast<uint16_t>(model.inputs.size()));
    PutU16(&out, static_cast<uint16_t>(model.outputs.size()));
    PutU16(&out, static_cast<uint16_t>(model.ops.size()));
    PutU16(&out, 0);
    PutU32(&out, 0);  // checksum, set below
    for (const std::vector<TensorDesc>* side : {&model.inputs, &model.outputs}) {
        for (const TensorDesc& tensor : *side) {
            // Starts as zeros, which supplies the ending byte and the padding, so equal models
            // give equal bytes.
            unsigned char name[kNameBytes] = {};
            memcpy(name, tensor.name.data(), tensor.name.size());
            out.insert(out.end(), name, name + kNameBytes);
            PutU32(&out, static_cast<uint32_t>(tensor.type));
            PutU32(&out, static_cast<uint32_t>(tensor.width));
            PutU32(&out, static_cast<uint32_t>(tensor.height));
            PutU32(&out, static_cast<uint32_t>(tensor.channels));
        }
    }
    for (const Op& op : model.ops) {
        PutU32(&out, static_cast<uint32_t>(op.kind));
        PutU16(&out, static_cast<uint16_t>(op.inputTensor));
        PutU16(&out, static_cast<uint16_t>(op.inputChannel));
        PutU16(&out, static_cast<uint16_t>(op.outputTensor));
        PutU16(&out, static_cast<uint16_t>(op.outputChannel));
        PutU32(&out, static_cast<uint32_t>(op.params.size()));
        for (float param : op.params) {
            uint32_t bits;
            memcpy(&bits, &param, sizeof(bits));
            PutU32(&out, bits);
        }
    }
    // Offset 8 follows the magic (4), the version (2) and the header size (2); offset 20 follows
    // the file size (4) and four 16-bit fields. The checksum starts after the header, so filling
    // in the size does not change it.
    SetU32(&out, 8, static_cast<uint32_t>(out.size()));
    SetU32(&out, 20, Fnv1a(out.data() + kHeaderBytes, out.size() - kHeaderBytes));
    return out;
}

// One statement per line. An operator finds its tensors among those read so far, so they must be
// declared on earlier lines. *model changes only on success; error is written only on failure and
// may be null.
bool ParseModelText(const std::string& text, Model* model, std::string* error)
{
    Model parsed;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        size_t hash = line.find('#');
        // A comment runs from '#' to the end of the line, so no name can contain that character.
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::vector<std::string> word;
        for (std::string w; words >> w;) {
            word.push_back(w);
        }
        if (word.empty()) {
            continue;
        }
        if (word[0] == "input" || word[0] == "output") {
            TensorDesc tensor;
            // The word count is tested first, which makes the accesses up to word[5] valid.
            if (word.size() != 6 || !ParseType(word[2], &tensor.type) || !ParseInt(word[3], &tensor.width) ||
                !ParseInt(word[4], &tensor.height) || !ParseInt(word[5], &tensor.channels)) {
                return Fail(error, number, "expected: " + word[0] + " <name> <f32|f16> <width> <height> <channels>");
            }
            tensor.name = word[1];
            if (CheckTensor(tensor) != Status::kOk) {
                return Fail(error, number, "tensor name or sizes out of range");
            }
            (word[0] == "input" ? parsed.inputs : parsed.outputs).push_back(tensor);
        } else if (word[0] == "identity") {
            Op op;
            op.kind = OpKind::kIdentity;
            float scale = 1.0f;
            float offset = 0.0f;
            if (word.size() < 3 || !ParseChannelRef(parsed.outputs, word[1], &op.outputTensor, &op.outputChannel) ||
                !ParseChannelRef(parsed.inputs, word[2], &op.inputTensor, &op.inputChannel)) {
                return Fail(error, number,
                            "expected: identity <output>:<channel> <input>:<channel> [scale=] [offset=]");
            }
            for (size_t i = 3; i < word.size(); ++i) {
                bool ok = false;
                // rfind with position 0 tests for a prefix; 6 is the length of "scale=".
                if (word[i].rfind("scale=", 0) == 0) {
                    ok = ParseFloat(word[i].substr(6), &scale);
                } else if (word[i].rfind("offset=", 0) == 0) {
                    ok = ParseFloat(word[i].substr(7), &offset);
                }
                if (!ok) {
                    return Fail(error, number, "bad parameter '" + word[i] + "'");
                }
            }
            op.params = {scale, offset};
            // A channel out of range is not noticed here but in the final validation, whose
            // message carries the number of the last line.
            parsed.ops.push_back(op);
        } else if (word[0] == "tone") {
            Op op;
            op.kind = OpKind::kTone;
            // Defaults by position: they must stand in the order of the kTone slot constants and
            // match the parameter count of the rule. The keys below overwrite single slots, and a
            // repeated key keeps its last value.
            op.params = {0.0f, -1.0f, 1.0f, 1.0f, 8.0f, 0.01f, 0.0f, 2.2f, 0.5f, 1.0f};
            if (word.size() < 3 || !ParseChannelRef(parsed.outputs, word[1], &op.outputTensor, &op.outputChannel) ||
                !ParseChannelRef(parsed.inputs, word[2], &op.inputTensor, &op.inputChannel)) {
                return Fail(error, number, "expected: tone <output>:<channel> <input>:<channel> [name=value ...]");
            }
            static const struct {
                const char* key;
                int slot;
            } kKeys[] = {{"clo", kToneCLo},       {"gain", kToneDetailGain}, {"radius", kToneRadius},
                         {"eps", kToneEps},       {"lift", kToneSkinLift},   {"gamma", kToneGamma},
                         {"knee", kToneKnee},     {"highlight", kToneHighlight}};
            for (size_t i = 3; i < word.size(); ++i) {
                const size_t eq = word[i].find('=');
                const std::string key = eq == std::string::npos ? word[i] : word[i].substr(0, eq);
                const std::string value = eq == std::string::npos ? "" : word[i].substr(eq + 1);
                bool ok = false;
                if (key == "layout") {
                    ok = value == "base" || value == "rgb";
                    op.params[kToneLayout] = value == "rgb" ? 1.0f : 0.0f;
                } else if (key == "skin") {
                    int channel = 0;
                    ok = value == "none" || ParseInt(value, &channel);
                    op.params[kToneSkinChannel] = value == "none" ? -1.0f : static_cast<float>(channel);
                } else {
                    for (const auto& entry : kKeys) {
                        if (key == entry.key) {
                            // An unknown key matches no entry, leaves ok false and is refused
                            // below.
                            ok = ParseFloat(value, &op.params[entry.slot]);
                        }
                    }
                }
                if (!ok) {
                    return Fail(error, number, "bad parameter '" + word[i] + "'");
                }
            }
            // Checked at once, so that the message names this line and not the last one.
            if (CheckOp(parsed, op) != Status::kOk) {
                return Fail(error, number, "tone parameters out of range");
            }
            parsed.ops.push_back(op);
        } else {
            return Fail(error, number, "unknown statement '" + word[0] + "'");
        }
    }
    // Catches what no single line can show, such as duplicate names or a model without operators.
    // Empty text ends here with line number 0.
    Status status = ValidateModel(parsed);
    if (status != Status::kOk) {
        return Fail(error, number, std::string("invalid model: ") + StatusText(status));
    }
    *model = std::move(parsed);
    return true;
}

// Expects a validated model and one pointer per tensor, each to TensorBytes of memory. Operators
// read inputs and write outputs, so none sees the result of another; if two write the same
// channel, the later one wins.
void RunModel(const Model& model, const void* const* inputs, void* const* outputs)
{
    for (size_t i = 0; i < model.outputs.size(); ++i) {
        // Channels that no operator writes stay 0, as all-zero bytes are 0.0 in both element
        // types. This happens before any input is read, so an output must not share memory with an
        // input.
        memset(outputs[i], 0, TensorBytes(model.outputs[i]));
    }
    for (const Op& op : model.ops) {
        switch (op.kind) {
        case OpKind::kIdentity:
            RunIdentity(model, op, inputs[op.inputTensor], outputs[op.outputTensor]);
            break;
        case OpKind::kTone:
            RunTone(model, op, inputs[op.inputTensor], outputs[op.outputTensor]);
            break;
        }
    }
}

void FillNaN(const TensorDesc& tensor, void* data)
{
    const size_t count = ElementCount(tensor);
    for (size_t i = 0; i < count; ++i) {
        StoreElement(tensor.type, data, i, std::numeric_limits<float>::quiet_NaN());
    }
}

// The model runs in full even when its results are then replaced by NaN.
void RunModelWithFaults(const Model& model, const void* const* inputs, void* const* outputs, bool nanOutput)
{
    RunModel(model, inputs, outputs);
    if (nanOutput) {
        for (size_t i = 0; i < model.outputs.size(); ++i) {
            FillNaN(model.outputs[i], outputs[i]);
        }
    }
}

// Counts calls down and then fails for good: starting from 2 it returns false, false, true, true
// and so on, as the counter stays at 0. A negative value never fails.
bool Trip(int* after)
{
    if (*after < 0) {
        return false;
    }
    if (*after == 0) {
        return true;
    }
    --*after;
    return false;
}

float HalfToFloat(uint16_t half)
{
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // 112 is the difference of the exponent biases, 127 - 15. 0x3C00 has exponent 15, which
        // becomes 127, the float 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal: normalise
        int shift = 0;
        // Shifts until the leading bit reaches the place of the implicit one, and lowers the
        // exponent by as much. Mantissa 1 takes 10 shifts and gives exponent 103, which is 2^-24,
        // the smallest half.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint16_t FloatToHalf(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude >= 0x7F800000u) {  // infinity or NaN (NaN stays quiet)
        return static_cast<uint16_t>(sign | 0x7C00u | (magnitude > 0x7F800000u ? 0x200u : 0u));
    }
    if (magnitude >= 0x477FF000u) {  // rounds to 65520 or more
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (magnitude < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        // Below 2^-25, less than half of the smallest subnormal: rounds to zero and keeps the
        // sign.
        if (magnitude < 0x33000000u) {
            return sign;
        }
        const uint32_t exponent = magnitude >> 23;
        // Puts the implicit leading bit back, so that the shift below yields the subnormal
        // mantissa. For 2^-24 the exponent is 103, the shift 23 and the result 1.
        const uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126 - exponent;  // 14..24
        uint32_t result = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        // Rounds to nearest, ties to even. A carry from 0x3FF to 0x400 is right as it stands: that
        // is the smallest normal half.
        if (rest > half || (rest == half && (result & 1u))) {
            ++result;
        }
        return static_cast<uint16_t>(sign | result);
    }
    // Drops 13 mantissa bits and changes the bias in one step: 1.0 is 0x3F800000, shifted 0x1FC00,
    // less 0x1C000 gives 0x3C00.
    uint32_t result = ((magnitude >> 13) - (112u << 10));
    const uint32_t rest = magnitude & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (result & 1u))) {
        // A carry out of the mantissa raises the exponent, which is the correct next value. It
        // cannot reach infinity, since magnitudes that round that far returned above.
        ++result;
    }
    return static_cast<uint16_t>(sign | result);
}

std::vector<OpKind> AllOpKinds()
{
    std::vector<OpKind> kinds;
    for (const OpRule& rule : kOpRules) {
        kinds.push_back(rule.kind);
    }
    return kinds;
}

// Writes a 12-byte header (magic, version, a zero field, count) and then one 32-bit code per
// operator. The kinds are not checked here; ParseKernelCache does that.
std::vector<unsigned char> SerializeKernelCache(const std::vector<OpKind>& kinds)
{
    std::vector<unsigned char> out;
    PutU32(&out, kKernelMagic);
    PutU16(&out, kFormatVersion);
    PutU16(&out, 0);
    PutU32(&out, static_cast<uint32_t>(kinds.size()));
    for (OpKind kind : kinds) {
        PutU32(&out, static_cast<uint32_t>(kind));
    }
    return out;
}

Status ParseKernelCache(const unsigned char* data, size_t size, std::vector<OpKind>* kinds)
{
    if (data == nullptr || kinds == nullptr || size < 12) {
        return Status::kTruncated;
    }
    Reader reader(data, size);
    if (reader.U32() != kKernelMagic) {
        return Status::kBadMagic;
    }
    if (reader.U16() != kFormatVersion) {
        return Status::kBadVersion;
    }
    if (reader.U16() != 0) {
        return Status::kBadHeader;
    }
    uint32_t count = reader.U32();
    // Limits the count before it is multiplied by 4, so the size tests below cannot wrap. A count
    // of 0 is accepted.
    if (count > kMaxOps) {
        return Status::kBadHeader;
    }
    if (!reader.Has(count * 4u)) {
        return Status::kTruncated;
    }
    if (size != 12 + count * 4u) {
        return Status::kBadSize;
    }
    std::vector<OpKind> parsed;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = reader.U32();
        // One unknown code refuses the whole cache, and *kinds keeps its old content.
        if (RuleOf(kind) == nullptr) {
            return Status::kBadOp;
        }
        parsed.push_back(static_cast<OpKind>(kind));
    }
    *kinds = std::move(parsed);
    return Status::kOk;
}

// Reads in chunks of 64 KiB. After a failure past the open, *bytes may hold part of the file, so
// the result must be tested first.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    bytes->clear();
    unsigned char chunk[65536];
    bool ok = true;
    while (true) {
        size_t got = fread(chunk, 1, sizeof(chunk), file);
        bytes->insert(bytes->end(), chunk, chunk + got);
        // A short read means the end of the file or an error, and ferror tells which. A file of
        // exactly 65536 bytes takes a second read that returns 0.
        if (got < sizeof(chunk)) {
            ok = ferror(file) == 0;
            break;
        }
        if (bytes->size() > kMaxTensorBytes) {  // no model is that large
            ok = false;
            break;
        }
    }
    fclose(file);
    return ok;
}

}  // namespace nnmodel
