/*
 * Turns a request's status code, packed statistics record and log texts into strings for the user.
 * Both statistics functions clamp the frame count, copy the frame order and registration blocks
 * into locals, then append section after section to one output string, through Appendf for the
 * readable report and through Json for the machine form. Timing takes two calls: ParseTimingLines
 * picks entries out of log texts, and FormatTiming sums them by name beside the host's clock.
 * Calls share nothing but constant tables. The order of Open, value and Close calls on Json
 * decides where commas and brackets fall.
 */
#include "hdr/report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace hdr {
namespace {

// One row of the status table. The words point at string literals, so rows can be constant and own
// nothing.
struct StatusText {
    int code;
    const char* words;
};

// StatusWords scans this table from the top. The codes are distinct, so row order doesn't matter.
// Zero and negative codes end a request; the positive ones are worded as warnings.
const StatusText kStatusTexts[] = {
    {0, "done: the result image was written"},
    {-988, "no output: the two E-short frames could not be fused"},
    {-989, "failed: a bounds-checked copy, fill or format failed"},
    {-990, "failed: a GPU step failed"},
    {-991, "failed: a neural-network model could not be read, loaded or run"},
    {-994, "failed: OpenCL, compute session, cache, file, semaphore or worker-pool failure"},
    {-995, "failed: null or invalid input"},
    {-996, "failed: the output image could not be read back after the final write"},
    {-998, "failed: configuration, frame order or model set-up failed"},
    {-999, "failed: unsupported argument, size or mode, a failed processing step, or a forced error"},
    {-1000, "failed: an allocation failed"},
    {1002, "warning: a configuration key was missing or too long (default kept)"},
    {1003, "warning: a check failed (registration, feature count or segmentation)"},
    {1004, "warning: a step was skipped (too few bright pixels, exposure gain out of range or too many holes)"},
};

// Indexed by the class value itself: 0 is normal, 1 E-short, 2 short, 3 long. A new name also
// needs the bound 4 in FrameClassName raised.
const char* const kFrameClassNames[] = {"normal", "E-short", "short", "long"};

const char* FrameClassName(int32_t frameClass)
{
    // The range test must come before the lookup, because the class comes straight from the record
    // and may hold any number.
    if (frameClass >= 0 && frameClass < 4) {
        return kFrameClassNames[frameClass];
    }
    // A value that is neither a known class nor kFrameNone still prints, as "?", so one odd frame
    // doesn't stop the report.
    return frameClass == kFrameNone ? "none" : "?";
}

// The attribute lets the compiler check arguments against the format: parameter 2 is the format, 3
// the first value. It sits on a separate declaration because GCC rejects it in this position on a
// definition.
void Appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string* out, const char* format, ...)
{
    // One call adds at most 511 characters; longer text is cut. Long lists are therefore gathered
    // in small calls, one number at a time.
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the full text needed, not what it stored, hence the minimum:
    // for a 600-character result n is 600 but 511 are appended. A negative n is a format error and
    // adds nothing.
    if (n > 0) {
        out->append(line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
    }
}

// A fixed-size text field of the record, up to its first zero.
std::string FieldText(const char* field, size_t size)
{
    // strnlen stops at the field's end, so a field filled to its last byte without a zero is still
    // read within bounds.
    return std::string(field, strnlen(field, size));
}

int ClampFrames(int frameCount)
{
    // A count of 0 or less becomes 1, so both reports have at least a row for frame 0, and loops
    // over per-frame arrays stop at kMaxFrameNum.
    return std::clamp(frameCount, 1, kMaxFrameNum);
}

// The record is packed: every value is copied out before use.
template <typename T>
T Load(const void* field)
{
    // memcpy has no alignment demand, while reading through a misaligned T pointer is undefined.
    // It copies sizeof(T) bytes whatever the field is, so T must match the field's real width and
    // be trivially copyable.
    T value;
    memcpy(&value, field, sizeof(T));
    return value;
}

// Any negative slot selects the matrix between the two E-short frames; other slots index hMatrix
// without a check, so callers must keep them in range.
HMatrix Matrix(const StMfnrRegInfo& reg, int slot)
{
    return Load<HMatrix>(slot < 0 ? static_cast<const void*>(&reg.hMatrixEShort12)
                                  : static_cast<const void*>(&reg.hMatrix[slot]));
}

// The homography slot of frame i >= 1: the registration keeps frame i at slot i - 1; once the
// fusion stage ran (its summary is written) the slots are by frame.
int MatrixSlot(const KovraStatInfoT& stat, int frame)
{
    // Before fusion frame 3 is at slot 2, afterwards at slot 3. Frame must be at least 1: frame 0
    // could give -1, which Matrix takes as the E-short pair. Only the matrices move; tracked and
    // inlier counts stay at frame - 1.
    return Load<int32_t>(&stat.dreMaxValueThDark) != 0 ? frame : frame - 1;
}

std::string MatrixText(const HMatrix& m)
{
    std::string text;
    // The nine values go out row by row. The first two values of the last row get six decimals
    // because perspective terms are usually tiny and would show as zero with four.
    Appendf(&text, "[%.4f %.4f %.2f; %.4f %.4f %.2f; %.6f %.6f %.3f]", m.h[0], m.h[1], m.h[2], m.h[3], m.h[4],
            m.h[5], m.h[6], m.h[7], m.h[8]);
    return text;
}

// ---- a small JSON writer ----

class Json {
public:
    // Key first writes the comma and name this container needs in its parent; only then is first_
    // set, so the first child gets no comma. No stack checks the brackets: each Open needs a Close
    // with the matching one.
    void Open(const char* key, char bracket) { Key(key); text_ += bracket; first_ = true; }
    // The closed container is now an element of its parent, so the next sibling needs a comma.
    // Opening an object, writing a = 1, opening and closing array b and writing c = 2 gives
    // {"a":1,"b":[],"c":2.
    void Close(char bracket) { text_ += bracket; first_ = false; }
    void Int(const char* key, long long value) { Key(key); Appendf(&text_, "%lld", value); }
    void Float(const char* key, double value)
    {
        Key(key);
        // JSON has no notation for NaN or infinity, so both become null. Finite values keep six
        // significant digits: 1234567 is written as 1.23457e+06.
        if (std::isfinite(value)) {
            Appendf(&text_, "%.6g", value);
        } else {
            text_ += "null";
        }
    }
    void Text(const char* key, const std::string& value)
    {
        Key(key);
        text_ += '"';
        // Unsigned matters here: with a signed char, bytes from 0x80 up would be negative, pass
        // the test for control characters and be escaped wrongly. This way UTF-8 bytes go through
        // unchanged.
        for (unsigned char c : value) {
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += static_cast<char>(c);
            } else if (c < 0x20) {
                Appendf(&text_, "\\u%04x", c);
            } else {
                text_ += static_cast<char>(c);
            }
        }
        text_ += '"';
    }
    // T is deduced from the array, so 16-bit and 32-bit fields both work. Elements are fetched by
    // address through Load, which allows arrays inside the packed record. A count of 0 gives an
    // empty array.
    template <typename T>
    void Ints(const char* key, const T* values, int count)
    {
        Open(key, '[');
        for (int i = 0; i < count; ++i) {
            Int(nullptr, static_cast<long long>(Load<T>(&values[i])));
        }
        Close(']');
    }
    void Floats(const char* key, const float* values, int count)
    {
        Open(key, '[');
        for (int i = 0; i < count; ++i) {
            Float(nullptr, Load<float>(&values[i]));
        }
        Close(']');
    }
    const std::string& Result() const { return text_; }

private:
    // key null: an array element.
    void Key(const char* key)
    {
        // The comma goes before an element, never after, so no trailing comma can arise. Names are
        // written without escaping, so keys must be plain literals free of quotes and backslashes.
        if (!first_) {
            text_ += ',';
        }
        first_ = false;
        if (key != nullptr) {
            text_ += '"';
            text_ += key;
            text_ += "\":";
        }
    }
    std::string text_;
    // True only between an opening bracket and its first element. One flag serves every depth,
    // because a parent whose child has just closed has at least that element.
    bool first_ = true;
};

}  // namespace

std::string StatusWords(int status)
{
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code == status) {
            return std::string(entry.words) + " (" + std::to_string(status) + ")";
        }
    }
    // Codes outside the table are still sorted by sign: -5 gives "failed: unknown status (-5)", 5
    // gives "unknown status (5)".
    return std::string(status < 0 ? "failed: unknown status" : "unknown status") + " (" + std::to_string(status) +
           ")";
}

std::string FormatStatistics(const KovraStatInfoT& stat, int frameCount)
{
    const int frames = ClampFrames(frameCount);
    // Copying the two blocks whole into locals lets the lines below read their members directly,
    // without a Load for each.
    const FrameOrderT order = Load<FrameOrderT>(&stat.frameOrder);
    const StMfnrRegInfo reg = Load<StMfnrRegInfo>(&stat.regInfo);
    std::string out;

    Appendf(&out, "Request\n");
    Appendf(&out, "  version          %s\n", FieldText(stat.version, sizeof(stat.version)).c_str());
    Appendf(&out, "  status           %s\n", StatusWords(Load<int32_t>(&stat.status)).c_str());
    const std::string message = FieldText(stat.messageText, sizeof(stat.messageText));
    Appendf(&out, "  message          %s\n", message.empty() ? "(none)" : message.c_str());
    Appendf(&out, "  algo type        %u   frames received %u   process mode %d\n", stat.algoType,
            stat.framesReceived, Load<int32_t>(&stat.processMode));
    Appendf(&out, "  scene            value %d, sd type %d, index %d\n", Load<int32_t>(&stat.sceneValue),
            Load<int32_t>(&stat.sdType), Load<int32_t>(&stat.sceneIndex));
    Appendf(&out, "  zoom             ratio %.3f, rect x %d y %d w %d h %d, rotation %u\n",
            Load<float>(&stat.zoomRatio), Load<int32_t>(&stat.zoomRect.x), Load<int32_t>(&stat.zoomRect.y),
            Load<int32_t>(&stat.zoomRect.width), Load<int32_t>(&stat.zoomRect.height),
            Load<uint16_t>(&stat.resRotation));

    Appendf(&out, "Frames\n");
    Appendf(&out, "  frame  class     EV(milli)    ISO  shutter(1/s)      contrast\n");
    for (int i = 0; i < frames; ++i) {
        // The widths here repeat those of the header line above, so change both together. The cast
        // is needed because uint64_t is unsigned long on some platforms, while %llu wants unsigned
        // long long.
        Appendf(&out, "  %5d  %-8s %10d %6u %13u %13llu\n", i, FrameClassName(order.frameClass[i]),
                Load<int32_t>(&stat.ev[i]), Load<uint16_t>(&stat.isoSpeed[i]), Load<uint16_t>(&stat.expoTime[i]),
                static_cast<unsigned long long>(Load<uint64_t>(&stat.contrastValue[i])));
    }
    Appendf(&out, "Frame order\n");
    Appendf(&out, "  normal %d, E-short %d, short %d, long %d; reference frame %d\n", order.numNormalFrm,
            order.numEShortFrm, order.numShortFrm, order.numLongFrm, order.indexRefFrm);
    std::string eShort;
    // The count comes from the record, so it is clamped before it bounds an index: a negative one
    // lists nothing, a huge one stops at the list's size.
    for (int i = 0; i < std::clamp(order.numEShortFrm, 0, kFrameOrderListSize); ++i) {
        Appendf(&eShort, " %d", order.eShortFrmIdx[i]);
    }
    Appendf(&out, "  E-short frames  %s\n", eShort.empty() ? " (none)" : eShort.c_str());

    Appendf(&out, "Registration\n");
    Appendf(&out, "  merged frames %d, processed frames %d\n", reg.mergedFrames, reg.processedFrames);
    Appendf(&out, "  frame  tracked  inliers  out of fusion  ghosts  homography (half-size registration image)\n");
    for (int i = 0; i < frames; ++i) {
        // The dashes fill 16 characters, the width of "%7d  %7d", so frame 0, which has no
        // registration slot, keeps the columns aligned.
        std::string tracked = "      -        -";
        std::string matrix = i == order.indexRefFrm ? "(reference)" : "(not registered)";
        if (i >= 1) {  // slot i - 1 holds frame i's counts
            tracked.clear();
            Appendf(&tracked, "%7d  %7d", reg.trackedCount[i - 1], reg.inlierCount[i - 1]);
            matrix = MatrixText(Matrix(reg, MatrixSlot(stat, i))) + (i == order.indexRefFrm ? " (reference)" : "");
        }
        // These two arrays are indexed by frame, unlike the counts above at i - 1. The ghost value
        // is a fraction: 0.125 prints as 12.5%.
        Appendf(&out, "  %5d  %s  %13s  %5.1f%%  %s\n", i, tracked.c_str(), reg.outOfFusion[i] != 0 ? "yes" : "no",
                100.0 * reg.ghostPercent[i], matrix.c_str());
    }
    Appendf(&out, "  E-short 1 to E-short 2  %s\n", MatrixText(Matrix(reg, -1)).c_str());

    Appendf(&out, "Fusion\n");
    // Only the exact value 1 reads as skipped; every other value prints "ran".
    Appendf(&out, "  E-short fusion   %s\n", Load<int32_t>(&stat.eShortFusionSkipped) == 1 ? "skipped" : "ran");
    Appendf(&out, "  E-short frames %d, registration check %d, hole fill %d\n", Load<int32_t>(&stat.dreNumEShortFrm),
            Load<int32_t>(&stat.dreRunCheckRegistration), Load<int32_t>(&stat.dreHoleFillEnable));
    Appendf(&out, "  exposure gain difference %.4f %.4f, hole ratio %.4f %.4f\n",
            Load<float>(&stat.dreExposureGainDiff[0]), Load<float>(&stat.dreExposureGainDiff[1]),
            Load<float>(&stat.dreHoleRatio[0]), Load<float>(&stat.dreHoleRatio[1]));

    Appendf(&out, "Colour and tone\n");
    // Q10 numbers carry ten fraction bits, so 1024 means 1.0 and 1536 means 1.5. They are printed
    // raw, as are the colour matrix entries.
    Appendf(&out, "  white balance    %d %d %d (Q10)\n", Load<int32_t>(&stat.awbGain[0]),
            Load<int32_t>(&stat.awbGain[1]), Load<int32_t>(&stat.awbGain[2]));
    std::string ccm;
    for (int i = 0; i < 9; ++i) {
        Appendf(&ccm, " %d", Load<int32_t>(&stat.ccm[i]));
    }
    Appendf(&out, "  colour matrix   %s (Q10)\n", ccm.c_str());
    std::string gamma;
    for (int i = 0; i < 16; ++i) {
        Appendf(&gamma, " %u", Load<uint16_t>(&stat.gammaSamples[i]));
    }
    Appendf(&out, "  gamma samples   %s, last %u\n", gamma.c_str(), Load<uint16_t>(&stat.gammaLast));
    const std::string drcName = FieldText(stat.drcModuleName, sizeof(stat.drcModuleName));
    Appendf(&out, "  DRC module       %s, AI-DRC %s, GTM divisor %.4f\n", drcName.empty() ? "(none)" : drcName.c_str(),
            stat.aidrcRan != 0 ? "ran" : "did not run", Load<float>(&stat.gtmDivisor));
    // The printed number is the clamped one, so it always agrees with the rows that follow.
    const int faces = std::clamp(Load<int32_t>(&stat.faceNum), 0, kMaxFaceNum);
    Appendf(&out, "Faces              %d\n", faces);
    for (int i = 0; i < faces; ++i) {
        const FaceRectT r = Load<FaceRectT>(&stat.faceRect[i]);
        Appendf(&out, "  face %d  left %d top %d right %d bottom %d\n", i, r.left, r.top, r.right, r.bottom);
    }
    return out;
}

// Walks the record in nearly the same order as FormatStatistics but keeps raw numbers where the
// text uses words or percentages. A field added to one function should be added to the other.
std::string StatisticsJson(const KovraStatInfoT& stat, int frameCount)
{
    const int frames = ClampFrames(frameCount);
    const FrameOrderT order = Load<FrameOrderT>(&stat.frameOrder);
    const StMfnrRegInfo reg = Load<StMfnrRegInfo>(&stat.regInfo);
    const int32_t status = Load<int32_t>(&stat.status);
    Json j;
    j.Open(nullptr, '{');
    j.Text("version", FieldText(stat.version, sizeof(stat.version)));
    j.Int("status", status);
    j.Text("statusText", StatusWords(status));
    j.Text("message", FieldText(stat.messageText, sizeof(stat.messageText)));
    j.Int("algoType", stat.algoType);
    j.Int("framesReceived", stat.framesReceived);
    j.Int("processMode", Load<int32_t>(&stat.processMode));
    j.Int("sceneValue", Load<int32_t>(&stat.sceneValue));
    j.Int("sdType", Load<int32_t>(&stat.sdType));
    j.Int("sceneIndex", Load<int32_t>(&stat.sceneIndex));
    j.Float("zoomRatio", Load<float>(&stat.zoomRatio));
    const KovraRectT zoom = Load<KovraRectT>(&stat.zoomRect);
    // Reads four integers in a row from x on, so KovraRectT must keep its four members adjacent
    // and of one type; their declaration order is the output order.
    j.Ints("zoomRect", &zoom.x, 4);
    j.Int("resRotation", Load<uint16_t>(&stat.resRotation));

    j.Open("frames", '[');
    for (int i = 0; i < frames; ++i) {
        j.Open(nullptr, '{');
        j.Int("index", i);
        j.Text("class", FrameClassName(order.frameClass[i]));
        j.Int("ev", Load<int32_t>(&stat.ev[i]));
        j.Int("iso", Load<uint16_t>(&stat.isoSpeed[i]));
        j.Int("expoTime", Load<uint16_t>(&stat.expoTime[i]));
        j.Int("contrast", static_cast<long long>(Load<uint64_t>(&stat.contrastValue[i])));
        j.Close('}');
    }
    j.Close(']');

    j.Open("frameOrder", '{');
    j.Int("normal", order.numNormalFrm);
    j.Int("eShort", order.numEShortFrm);
    j.Int("short", order.numShortFrm);
    j.Int("long", order.numLongFrm);
    j.Ints("eShortIndices", order.eShortFrmIdx, std::clamp(order.numEShortFrm, 0, kFrameOrderListSize));
    j.Int("reference", order.indexRefFrm);
    j.Close('}');

    j.Open("registration", '{');
    j.Int("mergedFrames", reg.mergedFrames);
    j.Int("processedFrames", reg.processedFrames);
    j.Open("frames", '[');
    for (int i = 0; i < frames; ++i) {
        j.Open(nullptr, '{');
        j.Int("index", i);
        // Frame 0 therefore has no "tracked", "inliers" or "homography" key; a reader of the JSON
        // must treat them as optional.
        if (i >= 1) {  // slot i - 1 holds frame i's counts
            j.Int("tracked", reg.trackedCount[i - 1]);
            j.Int("inliers", reg.inlierCount[i - 1]);
            const HMatrix m = Matrix(reg, MatrixSlot(stat, i));
            j.Floats("homography", m.h, 9);
        }
        j.Int("outOfFusion", reg.outOfFusion[i]);
        // Written as the stored fraction, so 0.125 here is the 12.5% of the text report.
        j.Float("ghostPercent", reg.ghostPercent[i]);
        j.Close('}');
    }
    j.Close(']');
    const HMatrix e12 = Matrix(reg, -1);
    j.Floats("eShort12", e12.h, 9);
    j.Close('}');

    j.Open("fusion", '{');
    j.Int("eShortFusionSkipped", Load<int32_t>(&stat.eShortFusionSkipped));
    j.Int("numEShort", Load<int32_t>(&stat.dreNumEShortFrm));
    j.Int("runCheckRegistration", Load<int32_t>(&stat.dreRunCheckRegistration));
    j.Int("holeFillEnable", Load<int32_t>(&stat.dreHoleFillEnable));
    const float gainDiff[2] = {Load<float>(&stat.dreExposureGainDiff[0]), Load<float>(&stat.dreExposureGainDiff[1])};
    const float holes[2] = {Load<float>(&stat.dreHoleRatio[0]), Load<float>(&stat.dreHoleRatio[1])};
    j.Floats("exposureGainDiff", gainDiff, 2);
    j.Floats("holeRatio", holes, 2);
    j.Close('}');

    j.Ints("awbGain", stat.awbGain, 3);
    j.Ints("ccm", stat.ccm, 9);
    j.Ints("gammaSamples", stat.gammaSamples, 16);
    j.Int("gammaLast", Load<uint16_t>(&stat.gammaLast));
    j.Text("drcModule", FieldText(stat.drcModuleName, sizeof(stat.drcModuleName)));
    j.Int("aidrcRan", stat.aidrcRan);
    j.Float("gtmDivisor", Load<float>(&stat.gtmDivisor));
    const int faces = std::clamp(Load<int32_t>(&stat.faceNum), 0, kMaxFaceNum);
    j.Open("faces", '[');
    for (int i = 0; i < faces; ++i) {
        const FaceRectT r = Load<FaceRectT>(&stat.faceRect[i]);
        // A null key makes each face an unnamed array inside "faces". As with the zoom rectangle,
        // the four members from left on must be adjacent.
        j.Ints(nullptr, &r.left, 4);
    }
    j.Close(']');
    j.Close('}');
    return j.Result();
}

// Yields at most one entry per text. "[ORVANE_TIME]===fuse === cost: 12.5 ms" gives the name
// "fuse" and 12.5. A text lacking the mark, the closing "===", the cost or a number is dropped.
std::vector<TimingEntry> ParseTimingLines(const std::vector<std::string>& texts)
{
    static const char kMark[] = "[ORVANE_TIME]===";
    std::vector<TimingEntry> entries;
    for (const std::string& text : texts) {
        const size_t mark = text.find(kMark);
        if (mark == std::string::npos) {
            continue;
        }
        // sizeof counts the literal's closing zero, hence the - 1. Starting past the mark also
        // keeps the next search from finding the mark's own "===".
        const size_t nameStart = mark + sizeof(kMark) - 1;
        const size_t nameEnd = text.find("===", nameStart);
        const size_t cost = text.find("cost:", nameStart);
        if (nameEnd == std::string::npos || cost == std::string::npos) {
            continue;
        }
        std::string name = text.substr(nameStart, nameEnd - nameStart);
        // For a name of blanks only, the search returns npos, and npos + 1 wraps to 0, so the
        // whole name is erased.
        name.erase(name.find_last_not_of(' ') + 1);
        // On an emptied name the search gives npos; the minimum turns it into 0, a valid count.
        name.erase(0, std::min(name.size(), name.find_first_not_of(' ')));
        char* end = nullptr;
        // The 5 is the length of "cost:". strtod skips the blanks before the number and stops at
        // the unit after it.
        const double ms = strtod(text.c_str() + cost + 5, &end);
        // An end pointer that hasn't moved means no number was read, which a returned 0 alone
        // could not tell from a real cost of 0.
        if (end == text.c_str() + cost + 5) {
            continue;
        }
        entries.push_back({name, ms});
    }
    return entries;
}

std::string FormatTiming(const std::vector<TimingEntry>& entries, const std::vector<double>& frameWallMs)
{
    std::string out = "Timing\n";
    double wall = 0;
    for (double ms : frameWallMs) {
        wall += ms;
    }
    Appendf(&out, "  host clock over the processAlgo calls          %10.2f ms\n", wall);
    for (size_t i = 0; i < frameWallMs.size(); ++i) {
        Appendf(&out, "    frame %-2zu                                     %10.2f ms\n", i, frameWallMs[i]);
    }
    struct Sum {
        int calls = 0;
        double ms = 0;
    };
    std::map<std::string, Sum> sums;
    // The map sorts by name, so this list keeps the order in which sections first appeared in the
    // log.
    std::vector<std::string> order;
    for (const TimingEntry& e : entries) {
        // Must run before the [] below, which inserts the name and would make every section look
        // already seen.
        if (sums.find(e.name) == sums.end()) {
            order.push_back(e.name);
        }
        Sum& s = sums[e.name];
        ++s.calls;
        s.ms += e.ms;
    }
    const TimingEntry kTotals[] = {{"ORVANE_TOTAL_TIME", 0}, {"ORVANE_MFPRE_TIME", 0}};
    const char* const kTotalLabels[] = {"library: whole request (ORVANE_TOTAL_TIME)",
                                        "library: all frames read (ORVANE_MFPRE_TIME)"};
    for (int i = 0; i < 2; ++i) {
        // find, unlike [], adds nothing, so a missing total is reported as not logged rather than
        // as 0 ms. Logged totals appear again in the section table.
        const auto it = sums.find(kTotals[i].name);
        if (it == sums.end()) {
            Appendf(&out, "  %-45s  %10s\n", kTotalLabels[i], "not logged");
        } else {
            Appendf(&out, "  %-45s  %10.2f ms\n", kTotalLabels[i], it->second.ms);
        }
    }
    if (order.empty()) {
        out += "  no [ORVANE_TIME] lines were logged\n";
        return out;
    }
    Appendf(&out, "  section                                   calls     total ms\n");
    for (const std::string& name : order) {
        const Sum& s = sums[name];
        Appendf(&out, "  %-40s %6d %12.2f\n", name.c_str(), s.calls, s.ms);
    }
    return out;
}

}  // namespace hdr
