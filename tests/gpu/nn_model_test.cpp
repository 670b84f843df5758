// The network file format of the engine stand-ins: model files, their checks, the text
// description, the identity operator, half floats and the kernel file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "nn_model.h"

namespace {

using nnmodel::Status;

// Output grey takes channel 1 of rgb as 2 * x + 0.5, and channel 1 of pair takes the negated
// channel 2. Nothing writes channel 0 of pair, which the run test uses to check clearing.
const char* const kTwoOutputs = R"(
# two outputs
input  rgb  f32 4 3 3
output grey f32 4 3 1
output pair f16 4 3 2
identity grey:0 rgb:1 scale=2 offset=0.5
identity pair:1 rgb:2 scale=-1
)";

nnmodel::Model FromText(const char* text)
{
    nnmodel::Model model;
    std::string error;
    EXPECT_TRUE(nnmodel::ParseModelText(text, &model, &error)) << error;
    return model;
}

// Recomputes the checksum after a test edits the bytes behind the header.
void Reseal(std::vector<unsigned char>* bytes)
{
    // This is the 32-bit FNV-1a hash: XOR the byte in, then multiply, with unsigned wrap-around as
    // part of the method. It starts behind the header, so header edits need no new checksum.
    uint32_t hash = 2166136261u;
    for (size_t i = nnmodel::kHeaderBytes; i < bytes->size(); ++i) {
        hash = (hash ^ (*bytes)[i]) * 16777619u;
    }
    // The checksum is the last header field, at bytes 20 to 23, directly before the first tensor
    // record.
    memcpy(bytes->data() + 20, &hash, 4);
}

// Writes the value in the host's byte order and without a bounds check, so at + 4 must not exceed
// the file size.
void PutU32(std::vector<unsigned char>* bytes, size_t at, uint32_t value)
{
    memcpy(bytes->data() + at, &value, 4);
}

// Offsets in the file of kTwoOutputs: tensor records from 24, then the operators.
constexpr size_t kTensor0 = 24;
// The operators follow three tensor records of 64 bytes, so they start at 24 + 192 = 216.
constexpr size_t kOps = 24 + 3 * 64;

TEST(NnModelFile, WritesAndReadsBackEveryField)
{
    nnmodel::Model model = FromText(kTwoOutputs);
    std::vector<unsigned char> bytes = nnmodel::SerializeModel(model);
    // Each operator takes 16 bytes plus two 4-byte parameters, which makes 24 + 192 + 48 = 264
    // bytes in all.
    ASSERT_EQ(bytes.size(), nnmodel::kHeaderBytes + 3 * 64 + 2 * (16 + 8));
    EXPECT_EQ(memcmp(bytes.data(), "ORNM", 4), 0);

    nnmodel::Model back;
    ASSERT_EQ(nnmodel::ParseModel(bytes.data(), bytes.size(), &back), Status::kOk);
    ASSERT_EQ(back.inputs.size(), 1u);
    ASSERT_EQ(back.outputs.size(), 2u);
    EXPECT_EQ(back.inputs[0].name, "rgb");
    EXPECT_EQ(back.outputs[1].name, "pair");
    EXPECT_EQ(back.outputs[1].type, nnmodel::ElementType::kFloat16);
    EXPECT_EQ(back.outputs[1].width, 4);
    EXPECT_EQ(back.outputs[1].height, 3);
    EXPECT_EQ(back.outputs[1].channels, 2);
    ASSERT_EQ(back.ops.size(), 2u);
    EXPECT_EQ(back.ops[1].outputTensor, 1);
    EXPECT_EQ(back.ops[1].outputChannel, 1);
    EXPECT_EQ(back.ops[1].inputChannel, 2);
    // Parameters are stored as scale, then offset. The text gave this operator only a scale, so
    // the offset is filled in as 0.
    EXPECT_EQ(back.ops[1].params, (std::vector<float>{-1.0f, 0.0f}));
    EXPECT_EQ(back.ops[0].params, (std::vector<float>{2.0f, 0.5f}));
}

// One way to damage a good file, with the status it must give. The status also pins the order of
// the checks, since an edit may break more than one rule.
struct Corruption {
    const char* what;
    std::function<void(std::vector<unsigned char>*)> edit;
    Status expected;
};

TEST(NnModelFile, RefusesDamagedFiles)
{
    const std::vector<unsigned char> good = nnmodel::SerializeModel(FromText(kTwoOutputs));
    // Edits behind the header call Reseal, or the checksum check would answer before the check
    // under test; only the flipped bit leaves it out on purpose. Limits are tested at the first
    // bad value: input channel 3 where 0 to 2 exist, and output tensor 2 where 0 and 1 exist. An
    // operator count of 3 runs past the end of the file, while 1 leaves 24 bytes over.
    const Corruption cases[] = {
        {"empty", [](auto* b) { b->clear(); }, Status::kTruncated},
        {"header only", [](auto* b) { b->resize(nnmodel::kHeaderBytes); }, Status::kTruncated},
        {"last byte missing", [](auto* b) { b->pop_back(); }, Status::kTruncated},
        {"trailing byte", [](auto* b) { b->push_back(0); }, Status::kBadSize},
        {"magic", [](auto* b) { (*b)[0] = 'X'; }, Status::kBadMagic},
        {"newer version", [](auto* b) { (*b)[4] = 2; }, Status::kBadVersion},
        {"header size", [](auto* b) { (*b)[6] = 32; }, Status::kBadHeader},
        {"no outputs", [](auto* b) { (*b)[14] = 0; }, Status::kBadHeader},
        {"a flipped bit", [](auto* b) { (*b)[kTensor0 + 1] ^= 1; }, Status::kBadChecksum},
        {"one operator more", [](auto* b) { (*b)[16] = 3; }, Status::kTruncated},
        {"one operator less", [](auto* b) { (*b)[16] = 1; }, Status::kBadSize},
        {"element type", [](auto* b) { PutU32(b, kTensor0 + 48, 3); Reseal(b); }, Status::kBadTensor},
        {"width 0", [](auto* b) { PutU32(b, kTensor0 + 52, 0); Reseal(b); }, Status::kBadTensor},
        {"unterminated name", [](auto* b) { memset(b->data() + kTensor0, 'a', 48); Reseal(b); }, Status::kBadTensor},
        {"same name twice", [](auto* b) { memcpy(b->data() + kTensor0 + 64, "rgb\0", 4); Reseal(b); },
         Status::kBadTensor},
        {"operator kind", [](auto* b) { PutU32(b, kOps, 9); Reseal(b); }, Status::kBadOp},
        {"input channel beyond the tensor", [](auto* b) { (*b)[kOps + 6] = 3; Reseal(b); }, Status::kBadOp},
        {"output tensor beyond the list", [](auto* b) { (*b)[kOps + 8] = 2; Reseal(b); }, Status::kBadOp},
        {"parameter missing", [](auto* b) { PutU32(b, kOps + 12, 1); b->erase(b->begin() + kOps + 20,
                                                                             b->begin() + kOps + 24);
                                             // Dropping one parameter shortens the file to 260
                                             // bytes, so the size stored at byte 8 must follow, or
                                             // the file would be refused as truncated before its
                                             // operators are looked at. Reseal comes after the
                                             // erase because it hashes the bytes that remain.
                                             PutU32(b, 8, static_cast<uint32_t>(b->size())); Reseal(b); },
         Status::kBadOp},
        {"NaN parameter", [](auto* b) { PutU32(b, kOps + 16, 0x7FC00000u); Reseal(b); }, Status::kBadOp},
    };
    for (const Corruption& c : cases) {
        // Each case edits its own copy, so damage doesn't carry over to the next.
        std::vector<unsigned char> bytes = good;
        c.edit(&bytes);
        nnmodel::Model model;
        EXPECT_EQ(nnmodel::ParseModel(bytes.data(), bytes.size(), &model), c.expected) << c.what;
    }
    nnmodel::Model model;
    EXPECT_EQ(nnmodel::ParseModel(nullptr, good.size(), &model), Status::kTruncated);
}

TEST(NnModelFile, IdentityOfDifferentSizesIsNoModel)
{
    nnmodel::Model model = FromText(kTwoOutputs);
    // An identity operator needs input and output planes of the same size, and 5 x 3 no longer
    // matches 4 x 3. Serializing validates as well and returns no bytes for such a model.
    model.outputs[0].width = 5;
    EXPECT_EQ(nnmodel::ValidateModel(model), Status::kBadOp);
    EXPECT_TRUE(nnmodel::SerializeModel(model).empty());
}

TEST(NnModelText, ReportsTheFaultyLine)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // Faults found while reading a line carry its number. The last two cases parse line by line
    // without trouble and fail only when the whole model is validated, so their messages name no
    // line.
    const Case cases[] = {
        {"input a f32 2 2 1\noutput b f32 2 2 1\nconv b:0 a:0\n", "line 3: unknown statement 'conv'"},
        {"input a f64 2 2 1\n", "line 1: expected: input"},
        {"input a f32 2 2\n", "line 1: expected: input"},
        {"input a f32 2 2 99\n", "line 1: tensor name or sizes out of range"},
        {"input a f32 2 2 1\noutput b f32 2 2 1\nidentity b:0 c:0\n", "line 3: expected: identity"},
        {"input a f32 2 2 1\noutput b f32 2 2 1\nidentity b:0 a:0 gain=2\n", "line 3: bad parameter 'gain=2'"},
        {"input a f32 2 2 1\noutput b f32 2 2 1\nidentity b:0 a:1\n", "invalid model: bad operator record"},
        {"input a f32 2 2 1\noutput b f32 2 2 1\n", "invalid model: bad header"},
    };
    for (const Case& c : cases) {
        nnmodel::Model model;
        std::string error;
        EXPECT_FALSE(nnmodel::ParseModelText(c.text, &model, &error)) << c.text;
        // The expected text is only a part of the message, so the wording around it may change.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(NnModelRun, IdentityCopiesScaledChannelsAndClearsTheRest)
{
    nnmodel::Model model = FromText(kTwoOutputs);
    const size_t pixels = 12;
    std::vector<float> in(pixels * 3);
    for (size_t i = 0; i < in.size(); ++i) {
        // Inputs are multiples of 0.5 from -3 to 14.5. These and the scaled results are exact in
        // float and half, so the checks below can compare without a tolerance.
        in[i] = static_cast<float>(i) * 0.5f - 3.0f;
    }
    std::vector<float> grey(pixels, 7.0f);
    // 0x3C00 is 1.0 as a half. Starting from a nonzero value proves that the run clears channel 0
    // and doesn't merely leave it alone.
    std::vector<uint16_t> pair(pixels * 2, 0x3C00);
    const void* inputs[] = {in.data()};
    void* outputs[] = {grey.data(), pair.data()};
    nnmodel::RunModel(model, inputs, outputs);
    for (size_t p = 0; p < pixels; ++p) {
        EXPECT_EQ(grey[p], in[p * 3 + 1] * 2.0f + 0.5f) << p;
        EXPECT_EQ(pair[p * 2], 0u) << p;  // no operator writes channel 0
        EXPECT_EQ(nnmodel::HalfToFloat(pair[p * 2 + 1]), -in[p * 3 + 2]) << p;
    }
    nnmodel::FillNaN(model.outputs[1], pair.data());
    EXPECT_TRUE(std::isnan(nnmodel::HalfToFloat(pair[5])));
}

TEST(HalfFloat, EveryHalfSurvivesTheRoundTrip)
{
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 after 0xFFFF and the
    // loop would not end.
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        float value = nnmodel::HalfToFloat(static_cast<uint16_t>(h));
        // A half is NaN when its five exponent bits are all set and its fraction isn't zero. With
        // a zero fraction it is an infinity, which must survive bit for bit like the other values.
        bool nan = (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0;
        if (nan) {
            EXPECT_TRUE(std::isnan(value)) << h;
            // NaNs need only stay NaN, their payload bits may change.
            EXPECT_TRUE(std::isnan(nnmodel::HalfToFloat(nnmodel::FloatToHalf(value)))) << h;
        } else {
            ASSERT_EQ(nnmodel::FloatToHalf(value), h) << h;
        }
    }
    EXPECT_EQ(nnmodel::HalfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(nnmodel::HalfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(nnmodel::HalfToFloat(0x7BFF), 65504.0f);
}

// The nearest half, ties to the even one, found by search over the neighbours.
TEST(HalfFloat, FloatsRoundToTheNearestHalf)
{
    std::mt19937 random(7);
    // The low end reaches below 2^-25, where values round to zero, and the range passes through
    // the subnormal halves. The top, 2^15.99, is about 65083 and so still rounds to a finite half.
    std::uniform_real_distribution<float> exponent(-26.0f, 15.99f);  // below the overflow to infinity
    for (int i = 0; i < 200000; ++i) {
        float value = std::exp2(exponent(random)) * (i % 2 ? -1.0f : 1.0f);
        uint16_t h = nnmodel::FloatToHalf(value);
        // The difference is taken in double so that rounding in the subtraction can't create or
        // hide a tie.
        double error = std::fabs(double(value) - nnmodel::HalfToFloat(h));
        for (int step : {-1, 1}) {
            uint16_t magnitude = static_cast<uint16_t>(h & 0x7FFF);
            // Zero has no smaller magnitude, and the step above 0x7BFF is infinity, so neither
            // side offers a finite neighbour there.
            if ((step < 0 && magnitude == 0) || (step > 0 && magnitude >= 0x7BFF)) {
                continue;
            }
            // Stepping the magnitude and putting the sign back makes -1 mean towards zero for
            // negative values as well.
            uint16_t other = static_cast<uint16_t>((h & 0x8000) | (magnitude + step));
            double otherError = std::fabs(double(value) - nnmodel::HalfToFloat(other));
            ASSERT_TRUE(error < otherError || (error == otherError && (h & 1) == 0))
                << value << " -> " << h << " neighbour " << other;
        }
    }
    // 1 + 2^-11 lies halfway between 0x3C00 and 0x3C01 and goes down to the even one. The next
    // line lies halfway between 0x3C01 and 0x3C02 and goes up.
    EXPECT_EQ(nnmodel::FloatToHalf(1.0f + std::ldexp(1.0f, -11)), 0x3C00);      // tie to even
    EXPECT_EQ(nnmodel::FloatToHalf(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);  // tie to even
    // 65504 is the largest finite half and the next step would be 65536. Their midpoint is 65520,
    // so 65519 rounds down and 65520 already becomes infinity.
    EXPECT_EQ(nnmodel::FloatToHalf(65519.0f), 0x7BFF);
    EXPECT_EQ(nnmodel::FloatToHalf(65520.0f), 0x7C00);
    EXPECT_EQ(nnmodel::FloatToHalf(-1e9f), 0xFC00);
    EXPECT_EQ(nnmodel::FloatToHalf(std::ldexp(1.0f, -25)), 0x0000);              // tie to even
    // This is 0.75 of the smallest half, 2^-24, so it is past the midpoint and rounds up, whereas
    // 2^-25 above is exactly the midpoint and goes to zero.
    EXPECT_EQ(nnmodel::FloatToHalf(std::ldexp(1.5f, -25)), 0x0001);
}

TEST(KernelFile, ListsOperatorsAndRefusesDamage)
{
    std::vector<unsigned char> bytes = nnmodel::SerializeKernelCache(nnmodel::AllOpKinds());
    std::vector<nnmodel::OpKind> kinds;
    ASSERT_EQ(nnmodel::ParseKernelCache(bytes.data(), bytes.size(), &kinds), Status::kOk);
    EXPECT_EQ(kinds, nnmodel::AllOpKinds());

    std::vector<unsigned char> damaged = bytes;
    damaged[0] = 'X';
    EXPECT_EQ(nnmodel::ParseKernelCache(damaged.data(), damaged.size(), &kinds), Status::kBadMagic);
    damaged = bytes;
    damaged.pop_back();
    EXPECT_EQ(nnmodel::ParseKernelCache(damaged.data(), damaged.size(), &kinds), Status::kTruncated);
    damaged = bytes;
    // The unknown operator number is reported as such although the test recomputes no checksum,
    // unlike the edits to model files above.
    damaged[12] = 42;
    EXPECT_EQ(nnmodel::ParseKernelCache(damaged.data(), damaged.size(), &kinds), Status::kBadOp);
    // A model file is no kernel file.
    std::vector<unsigned char> model = nnmodel::SerializeModel(FromText(kTwoOutputs));
    EXPECT_EQ(nnmodel::ParseKernelCache(model.data(), model.size(), &kinds), Status::kBadMagic);
}

}  // namespace
