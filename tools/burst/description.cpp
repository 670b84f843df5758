/*
 * Reads and writes the text form of a burst, and turns a burst into the run info and host table
 * bytes that the library takes. One table, kKeys, drives both directions by pairing a parser and a
 * formatter for each key. Reading splits the text into sections and entries, then hands each entry
 * to its key's parser; frame keys found under [burst] wait and are parsed into the frames that do
 * not set them. The result is built apart and reaches the caller only when every check has passed.
 * Writing walks the same table in its order, so a new key needs just one row there.
 */
#include "burst/description.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <type_traits>

namespace burst {

namespace {

using Values = std::vector<std::string>;

// ---- values ----

template <typename T>
bool ToNumber(const std::string& token, T* out)
{
    // The strto functions set errno on a range error but do not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    char* end = nullptr;
    if constexpr (std::is_floating_point_v<T>) {
        const double v = strtod(token.c_str(), &end);
        // The whole token must be consumed, so 1.5x fails, and nan and inf are refused. The range
        // test comes before the cast because a double outside the range of float has no defined
        // conversion.
        if (end == token.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v) ||
            std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max())) {
            return false;
        }
        *out = static_cast<T>(v);
    } else if constexpr (std::is_signed_v<T>) {
        // Base 0 accepts prefixes: 0x10 is 16, and 010 is octal 8.
        const long long v = strtoll(token.c_str(), &end, 0);
        if (end == token.c_str() || *end != '\0' || errno != 0 || v < std::numeric_limits<T>::min() ||
            v > std::numeric_limits<T>::max()) {
            return false;
        }
        *out = static_cast<T>(v);
    } else {
        // strtoull accepts a minus sign and wraps the value, so -1 would pass the range test of a
        // 64-bit target as its maximum.
        if (token.empty() || token[0] == '-') {
            return false;
        }
        const unsigned long long v = strtoull(token.c_str(), &end, 0);
        if (end == token.c_str() || *end != '\0' || errno != 0 || v > std::numeric_limits<T>::max()) {
            return false;
        }
        *out = static_cast<T>(v);
    }
    return true;
}

// The constant false lets a parser set its message and fail in one return statement.
bool Why(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

// Needs exactly count tokens. It stops at the first bad one, with the values before it already
// stored in out.
template <typename T>
bool ParseNumbers(const Values& values, T* out, size_t count, std::string* why)
{
    if (values.size() != count) {
        return Why(why, "expects " + std::to_string(count) + (count == 1 ? " value" : " values") + ", has " +
                            std::to_string(values.size()));
    }
    for (size_t i = 0; i < count; ++i) {
        if (!ToNumber(values[i], &out[i])) {
            return Why(why, "'" + values[i] + "' is not a valid value here");
        }
    }
    return true;
}

// The word stands for an empty list or an absent object, because an entry without any value is
// refused.
bool IsNone(const Values& values)
{
    return values.size() == 1 && values[0] == "none";
}

// A list of count values, count in [minCount, maxCount]; "none" is the empty list when minCount
// is 0.
template <typename T>
bool ParseList(const Values& values, std::vector<T>* out, size_t minCount, size_t maxCount, size_t group,
               std::string* why)
{
    if (minCount == 0 && IsNone(values)) {
        out->clear();
        return true;
    }
    // At least one token is needed even when minCount is 0, so an empty list has to be written as
    // none and a key left blank by mistake is reported.
    if (values.size() < std::max<size_t>(minCount, 1) || values.size() > maxCount || values.size() % group != 0) {
        std::string expected = minCount == maxCount ? std::to_string(minCount) : "up to " + std::to_string(maxCount);
        if (group > 1) {
            expected = "groups of " + std::to_string(group) + ", " + expected;
        }
        return Why(why, "expects " + expected + " values, has " + std::to_string(values.size()));
    }
    // ParseNumbers writes through a plain pointer, so the vector must have its final size first.
    out->resize(values.size());
    return ParseNumbers(values, out->data(), values.size(), why);
}

template <typename T>
std::string Text(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        char buffer[64];
        // Shortest text that reads back to the same value.
        for (int digits = 6; digits <= 17; ++digits) {
            // 17 significant digits are enough for any double, so the loop ends with an exact
            // text. 0.1 stops at the first try, while a third as a double needs 16 digits. The
            // cast back to T lets a float stop earlier than the double it is printed as.
            snprintf(buffer, sizeof(buffer), "%.*g", digits, static_cast<double>(value));
            if (static_cast<T>(strtod(buffer, nullptr)) == value) {
                break;
            }
        }
        return buffer;
    } else {
        return std::to_string(value);
    }
}

// Values joined by blanks; with perLine, they continue on indented lines of perLine values.
template <typename T>
std::string Join(const T* values, size_t count, size_t perLine = 0)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // With perLine the text starts with a line break. FormatDescription looks for that, and
        // the indent makes Reader::Sections take the lines as continuations.
        if (perLine != 0 && i % perLine == 0) {
            text += "\n    ";
        } else if (i != 0) {
            text += ' ';
        }
        text += Text(values[i]);
    }
    return text;
}

// ---- the keys ----

enum class Scope { kBurst, kFrame };

// Carries both records so that parsers of burst keys and of frame keys share one signature. For
// the [burst] section, frame points to a record that is thrown away.
struct Target {
    BurstDescription* burst;
    FrameDescription* frame;
};

// The read-only counterpart of Target, for the formatters.
struct Source {
    const BurstDescription* burst;
    const FrameDescription* frame;
};

// One row of kKeys. parse gets the value both whole and split into tokens: text values need the
// blanks inside them, the others work on tokens.
struct Key {
    const char* name;
    Scope scope;
    // Reader::Required reports such a key when it is absent; without the others, the field keeps
    // the default of its struct.
    bool required;
    bool (*parse)(const std::string& raw, const Values& values, Target target, std::string* why);
    std::string (*format)(Source source);
};

// Picks the record by type. The branches return different pointer types, so the choice has to be
// made at compile time.
template <typename Record>
Record* Of(Target t)
{
    if constexpr (std::is_same_v<Record, BurstDescription>) {
        return t.burst;
    } else {
        return t.frame;
    }
}

template <typename Record>
const Record* Of(Source s)
{
    if constexpr (std::is_same_v<Record, BurstDescription>) {
        return s.burst;
    } else {
        return s.frame;
    }
}

// The member is a template argument, not a captured value, so that each instance is a plain
// function and fits the function pointer in Key.
template <typename Record, typename T, T Record::*Member>
bool ParseScalar(const std::string&, const Values& values, Target t, std::string* why)
{
    return ParseNumbers(values, &(Of<Record>(t)->*Member), 1, why);
}

template <typename Record, typename T, T Record::*Member>
std::string FormatScalar(Source s)
{
    return Text(Of<Record>(s)->*Member);
}

template <typename Record, typename T, size_t N, std::array<T, N> Record::*Member>
bool ParseFixed(const std::string&, const Values& values, Target t, std::string* why)
{
    return ParseNumbers(values, (Of<Record>(t)->*Member).data(), N, why);
}

template <typename Record, typename T, size_t N, std::array<T, N> Record::*Member>
std::string FormatFixed(Source s)
{
    // Up to nine values stay on the key's own line, which keeps a 3 x 3 matrix together.
    return Join((Of<Record>(s)->*Member).data(), N, N > 9 ? 16 : 0);
}

// A MinCount of kTableSize demands a full table; 0 also allows none or a shorter one.
template <typename T, std::vector<T> FrameDescription::*Member, size_t MinCount>
bool ParseTable(const std::string&, const Values& values, Target t, std::string* why)
{
    return ParseList(values, &(t.frame->*Member), MinCount, kTableSize, 1, why);
}

template <typename T, std::vector<T> FrameDescription::*Member>
std::string FormatTable(Source s)
{
    const std::vector<T>& table = s.frame->*Member;
    // An empty text would make the writer drop the key, so an empty table is spelled out in the
    // form ParseList reads back.
    return table.empty() ? "none" : Join(table.data(), table.size(), 16);
}

// Uses the raw text, so a file name may contain blanks. It cannot contain a hash sign, which
// Reader::Sections has already cut off as a comment.
template <typename Record, std::string Record::*Member>
bool ParseString(const std::string& raw, const Values&, Target t, std::string* why)
{
    if (raw.empty()) {
        return Why(why, "expects a value");
    }
    Of<Record>(t)->*Member = raw;
    return true;
}

// An unset string gives an empty text, and FormatDescription then leaves the key out, because
// ParseString would refuse it.
template <typename Record, std::string Record::*Member>
std::string FormatString(Source s)
{
    return Of<Record>(s)->*Member;
}

// Any failure, from a wrong count to a 2, ends in the same message, which replaces the one from
// ParseNumbers. out changes only on success.
bool ParseFlag(const std::string&, const Values& values, bool* out, std::string* why)
{
    int v = 0;
    if (!ParseNumbers(values, &v, 1, why) || (v != 0 && v != 1)) {
        return Why(why, "expects 0 or 1");
    }
    *out = v == 1;
    return true;
}

bool ParseFaces(const std::string&, const Values& values, Target t, std::string* why)
{
    std::vector<int32_t> numbers;
    // Parsed into a local list first, so a bad value leaves the frame's faces alone. The group
    // size of 5 guarantees that the loop below reads whole faces.
    if (!ParseList(values, &numbers, 0, 5 * kMaxFaceNum, 5, why)) {
        return false;
    }
    t.frame->faces.clear();
    for (size_t i = 0; i < numbers.size(); i += 5) {
        t.frame->faces.push_back({numbers[i], numbers[i + 1], numbers[i + 2], numbers[i + 3], numbers[i + 4]});
    }
    return true;
}

// The order id, left, top, right, bottom has to match ParseFaces, or a written file would read
// back with other rectangles.
std::string FormatFaces(Source s)
{
    std::string text;
    for (const FaceEntry& f : s.frame->faces) {
        const int32_t v[5] = {f.id, f.left, f.top, f.right, f.bottom};
        text += "\n    " + Join(v, 5);
    }
    return text.empty() ? "none" : text;
}

bool ParseHostTable(const std::string&, const Values& values, Target t, std::string* why)
{
    // Five entries are what the library's copy holds; more are the library's to refuse.
    std::vector<int64_t> numbers;
    // Read as 64-bit numbers, so a value too large for its field still arrives here and gets the
    // more precise messages below. The limit is 64 entries of 7 values.
    if (!ParseList(values, &numbers, 0, 7 * 64, 7, why)) {
        return false;
    }
    t.burst->hostTable.clear();
    for (size_t i = 0; i < numbers.size(); i += 7) {
        HostTableEntry entry;
        // HostTableBytes stores this value in a single byte.
        if (numbers[i] < 0 || numbers[i] > 255) {
            return Why(why, "the first value of an entry is a byte");
        }
        entry.flag = static_cast<uint32_t>(numbers[i]);
        for (int w = 0; w < 6; ++w) {
            const int64_t v = numbers[i + 1 + w];
            if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
                return Why(why, "an entry word does not fit 32 bits");
            }
            entry.words[w] = static_cast<int32_t>(v);
        }
        t.burst->hostTable.push_back(entry);
    }
    return true;
}

// Writes one entry per line, the flag and then the six words, in the order ParseHostTable expects.
std::string FormatHostTable(Source s)
{
    std::string text;
    for (const HostTableEntry& e : s.burst->hostTable) {
        text += "\n    " + Text(e.flag) + " " + Join(e.words.data(), 6);
    }
    return text.empty() ? "none" : text;
}

bool ParseObject(const std::string&, const Values& values, Target t, std::string* why)
{
    MovingObject& object = t.frame->object;
    if (IsNone(values)) {
        // The reset also sets present back to its default. A frame that says none thereby opts out
        // of an object given under [burst].
        object = MovingObject();
        return true;
    }
    // The six numbers go to a local array, so a bad one leaves the object unchanged.
    double v[6];
    if (!ParseNumbers(values, v, 6, why)) {
        return Why(why, "expects none or: center x, center y, radius, radiance r g b");
    }
    object.present = true;
    object.centerX = v[0];
    object.centerY = v[1];
    object.radius = v[2];
    for (int c = 0; c < 3; ++c) {
        object.radiance[c] = static_cast<float>(v[3 + c]);
    }
    return true;
}

// Gives the same six values in the same order as ParseObject reads, or none when no object is
// present.
std::string FormatObject(Source s)
{
    const MovingObject& o = s.frame->object;
    if (!o.present) {
        return "none";
    }
    return Text(o.centerX) + " " + Text(o.centerY) + " " + Text(o.radius) + " " + Join(o.radiance.data(), 3);
}

using B = BurstDescription;
using F = FrameDescription;

// Each macro expands to the two neighbouring fields parse and format of a Key, so both are bound
// to the same member.
#define SCALAR(R, T, M) ParseScalar<R, T, &R::M>, FormatScalar<R, T, &R::M>
#define FIXED(R, T, N, M) ParseFixed<R, T, N, &R::M>, FormatFixed<R, T, N, &R::M>

// The order of the rows is the order in the written file. FormatDescription also relies on
// positions here, as it keeps one flag per row.
const Key kKeys[] = {
    {"version", Scope::kBurst, true, SCALAR(B, int32_t, version)},
    {"frame_count", Scope::kBurst, true, SCALAR(B, int32_t, frameCount)},
    {"ref_frame", Scope::kBurst, false, SCALAR(B, int32_t, refFrame)},
    {"camera_id", Scope::kBurst, false, SCALAR(B, uint32_t, cameraId)},
    {"algo_type", Scope::kBurst, false, SCALAR(B, uint32_t, algoType)},
    {"vivid_color", Scope::kBurst, false, SCALAR(B, uint32_t, vividColor)},
    {"rotation", Scope::kBurst, false, SCALAR(B, uint32_t, rotation)},
    {"zoom_ratio", Scope::kBurst, false, SCALAR(B, float, zoomRatio)},
    {"zoom_rect", Scope::kBurst, false, FIXED(B, int32_t, 4, zoomRect)},
    {"width", Scope::kBurst, true, SCALAR(B, int32_t, width)},
    {"height", Scope::kBurst, true, SCALAR(B, int32_t, height)},
    {"stride", Scope::kBurst, false, SCALAR(B, int32_t, stride)},
    {"slice_height", Scope::kBurst, false, SCALAR(B, int32_t, sliceHeight)},
    {"format", Scope::kBurst, false, SCALAR(B, int32_t, format)},
    {"bit_width", Scope::kBurst, true, SCALAR(B, int32_t, bitWidth)},
    {"out_width", Scope::kBurst, false, SCALAR(B, int32_t, outWidth)},
    {"out_height", Scope::kBurst, false, SCALAR(B, int32_t, outHeight)},
    {"out_stride", Scope::kBurst, false, SCALAR(B, int32_t, outStride)},
    {"out_slice_height", Scope::kBurst, false, SCALAR(B, int32_t, outSliceHeight)},
    {"geometry_words", Scope::kBurst, false, FIXED(B, int32_t, 3, geometryWords)},
    {"final_sd_result", Scope::kBurst, false, SCALAR(B, int32_t, finalSdResult)},
    {"sd_type", Scope::kBurst, false, SCALAR(B, int32_t, sdType)},
    {"scene_value", Scope::kBurst, false, SCALAR(B, int32_t, sceneValue)},
    {"scene_id", Scope::kBurst, false, SCALAR(B, int32_t, sceneId)},
    {"lux_index", Scope::kBurst, false, SCALAR(B, float, luxIndex)},
    {"mode_value", Scope::kBurst, false, SCALAR(B, float, modeValue)},
    {"ipe_values", Scope::kBurst, false, FIXED(B, int32_t, 3, ipeValues)},
    {"ipe_value", Scope::kBurst, false, SCALAR(B, int32_t, ipeValue)},
    {"metadata_size", Scope::kBurst, false, SCALAR(B, int32_t, metadataSize)},
    {"host_table", Scope::kBurst, false, ParseHostTable, FormatHostTable},
    {"dispatcher_info", Scope::kBurst, false,
     [](const std::string& raw, const Values& v, Target t, std::string* why) {
         // ParseFlag writes to a bool rather than to a Target, so a lambda without captures adapts
         // it to the function pointer.
         return ParseFlag(raw, v, &t.burst->dispatcherInfo, why);
     },
     [](Source s) { return std::string(s.burst->dispatcherInfo ? "1" : "0"); }},
    {"output_from_frame", Scope::kBurst, false, SCALAR(B, int32_t, outputFromFrame)},
    {"scene", Scope::kBurst, false, ParseString<B, &B::scene>, FormatString<B, &B::scene>},
    {"scene_scale", Scope::kBurst, false, SCALAR(B, double, sceneScale)},
    {"samples", Scope::kBurst, false, SCALAR(B, int32_t, samples)},
    {"seed", Scope::kBurst, false, SCALAR(B, uint64_t, seed)},
    {"radiance", Scope::kBurst, false, ParseString<B, &B::radiance>, FormatString<B, &B::radiance>},

    {"file", Scope::kFrame, true, ParseString<F, &F::file>, FormatString<F, &F::file>},
    {"ev", Scope::kFrame, true, SCALAR(F, int32_t, ev)},
    {"iso", Scope::kFrame, true, SCALAR(F, int32_t, iso)},
    {"expo_time", Scope::kFrame, true, SCALAR(F, int32_t, expoTime)},
    {"black_level", Scope::kFrame, false, FIXED(F, uint16_t, 4, blackLevel)},
    {"awb_gain", Scope::kFrame, false, FIXED(F, uint32_t, 3, awbGain)},
    {"ccm", Scope::kFrame, false, FIXED(F, int32_t, 9, ccm)},
    {"contrast", Scope::kFrame, false, SCALAR(F, uint64_t, contrast)},
    {"faces", Scope::kFrame, false, ParseFaces, FormatFaces},
    {"gamma_bps", Scope::kFrame, true, ParseTable<uint32_t, &F::gammaBps, kTableSize>, FormatTable<uint32_t, &F::gammaBps>},
    {"gamma_ipe", Scope::kFrame, true, ParseTable<uint32_t, &F::gammaIpe, kTableSize>, FormatTable<uint32_t, &F::gammaIpe>},
    {"gtm_bps", Scope::kFrame, true, ParseTable<uint32_t, &F::gtmBps, kTableSize>, FormatTable<uint32_t, &F::gtmBps>},
    {"gamma", Scope::kFrame, false, ParseTable<int32_t, &F::gamma, 0>, FormatTable<int32_t, &F::gamma>},
    {"dre_input_table", Scope::kFrame, false, ParseTable<int32_t, &F::dreInputTable, 0>,
     FormatTable<int32_t, &F::dreInputTable>},
    {"motion", Scope::kFrame, false, FIXED(F, double, 9, motion)},
    {"object", Scope::kFrame, false, ParseObject, FormatObject},
    {"noise_shot", Scope::kFrame, false, SCALAR(F, double, noiseShot)},
    {"noise_read", Scope::kFrame, false, SCALAR(F, double, noiseRead)},
};

#undef SCALAR
#undef FIXED

// Returns null for an unknown name. The pointer leads into the static table and stays valid.
const Key* FindKey(const std::string& name)
{
    for (const Key& key : kKeys) {
        if (name == key.name) {
            return &key;
        }
    }
    return nullptr;
}

// ---- the text ----

struct Entry {
    std::string key;
    std::string raw;  // the value text, continuation lines joined by blanks, trimmed
    // Line of the key itself, so an error in a value continued over many lines is reported where
    // the key stands.
    int line = 0;
};

struct Section {
    int frame = -1;  // -1: [burst]
    int line = 0;
    std::vector<Entry> entries;
};

// The carriage return counts as blank, so files with Windows line ends parse too. Text of blanks
// alone gives an empty string.
std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Cuts at any run of white space, so no token is empty and blank text gives an empty list.
Values Split(const std::string& text)
{
    Values values;
    std::istringstream stream(text);
    std::string token;
    while (stream >> token) {
        values.push_back(token);
    }
    return values;
}

// Reads sections and applies entries, and puts the source name and line before each message. It
// keeps a copy of the name but only a pointer to the error string, which must outlive it.
class Reader {
public:
    Reader(const std::string& name, std::string* error) : name_(name), error_(error) {}

    bool Fail(int line, const std::string& text)
    {
        *error_ = name_ + ":" + std::to_string(line) + ": " + text;
        return false;
    }

    // Splits the text into sections of entries without looking at key names; Apply checks those
    // later.
    bool Sections(const std::string& text, std::vector<Section>* sections)
    {
        std::istringstream stream(text);
        std::string line;
        int number = 0;
        Entry* open = nullptr;
        while (std::getline(stream, line)) {
            ++number;
            const size_t hash = line.find('#');
            // The cut applies anywhere in a line, even inside a value.
            if (hash != std::string::npos) {
                line.erase(hash);
            }
            const std::string body = Trim(line);
            // Blank lines and comment lines are skipped before open is reset, so they may stand
            // inside a continued table.
            if (body.empty()) {
                continue;
            }
            // Tests the untrimmed line: a leading blank or tab means continuation, so keys and
            // section headers must start in the first column.
            if (line[0] == ' ' || line[0] == '\t') {
                if (open == nullptr) {
                    return Fail(number, "continued line without a key above it");
                }
                open->raw += open->raw.empty() ? body : " " + body;
                continue;
            }
            // Reset before either vector can grow, because open points into one and growth may
            // move its elements. It also means that an indented line right after a header is
            // refused.
            open = nullptr;
            if (body[0] == '[') {
                Section section;
                if (!SectionHeader(body, number, &section.frame)) {
                    return false;
                }
                section.line = number;
                sections->push_back(section);
                continue;
            }
            const size_t equals = body.find('=');
            if (equals == std::string::npos) {
                return Fail(number, "expected 'name = value' or a [section]");
            }
            if (sections->empty()) {
                return Fail(number, "a key before the first [section]");
            }
            // Splits at the first equals sign; later ones belong to the value.
            Entry entry{Trim(body.substr(0, equals)), Trim(body.substr(equals + 1)), number};
            sections->back().entries.push_back(entry);
            open = &sections->back().entries.back();
        }
        if (sections->empty()) {
            return Fail(number, "no [burst] section");
        }
        return true;
    }

    bool SectionHeader(const std::string& body, int line, int* frame)
    {
        if (body == "[burst]") {
            *frame = -1;
            return true;
        }
        int index = 0;
        char close = 0;
        int used = 0;
        // %n stores the characters consumed and does not count towards the result of 2. For [frame
        // 3] it stores 9, the full length, while trailing text leaves it short of the size. A
        // negative index must fail, since -1 marks [burst].
        if (sscanf(body.c_str(), "[frame %d%c%n", &index, &close, &used) == 2 && close == ']' &&
            static_cast<size_t>(used) == body.size() && index >= 0) {
            *frame = index;
            return true;
        }
        return Fail(line, "unknown section " + body + " (expected [burst] or [frame N])");
    }

    // Applies the entries of one section; frame keys of [burst] are kept as defaults.
    bool Apply(const Section& section, Target target, std::map<std::string, int>* seen,
               std::vector<const Entry*>* defaults)
    {
        // Each entry passes in turn the checks for a known name, a repeat and its scope before its
        // value is parsed.
        for (const Entry& entry : section.entries) {
            const Key* key = FindKey(entry.key);
            if (key == nullptr) {
                return Fail(entry.line, "unknown key '" + entry.key + "'");
            }
            if (seen->count(entry.key) != 0) {
                return Fail(entry.line, "'" + entry.key + "' is given twice in this section");
            }
            (*seen)[entry.key] = entry.line;
            // Kept unparsed, because the frames do not exist yet. The pointers lead into the
            // section's entries, so the sections must stay unchanged until the frames are filled.
            // A default that every frame overrides is not parsed at all.
            if (section.frame < 0 && key->scope == Scope::kFrame) {
                defaults->push_back(&entry);
                continue;
            }
            if (section.frame >= 0 && key->scope == Scope::kBurst) {
                return Fail(entry.line, "'" + entry.key + "' belongs to [burst]");
            }
            if (!ParseEntry(*key, entry, target)) {
                return false;
            }
        }
        return true;
    }

    // Splits the value for the key's parser and adds the key name and line to its reason on
    // failure.
    bool ParseEntry(const Key& key, const Entry& entry, Target target)
    {
        std::string why;
        if (!key.parse(entry.raw, Split(entry.raw), target, &why)) {
            return Fail(entry.line, std::string(key.name) + ": " + why);
        }
        return true;
    }

    // Reports the first absent key of the scope at the line of the section header. For a frame,
    // seen must already include the defaults taken from [burst].
    bool Required(Scope scope, const std::map<std::string, int>& seen, int line, const std::string& where)
    {
        for (const Key& key : kKeys) {
            if (key.scope == scope && key.required && seen.count(key.name) == 0) {
                return Fail(line, where + " has no '" + key.name + "'");
            }
        }
        return true;
    }

private:
    std::string name_;
    std::string* error_;
};

// Runs once the [burst] keys are parsed and before any frame is created, because frame_count
// decides how many frames are allocated.
bool CheckStructure(const BurstDescription& b, Reader* reader, int line)
{
    if (b.version != kDescriptionVersion) {
        return reader->Fail(line, "version " + std::to_string(b.version) + " is not " +
                                      std::to_string(kDescriptionVersion));
    }
    if (b.frameCount < 1 || b.frameCount > kMaxFrameNum) {
        return reader->Fail(line, "frame_count must be 1 to " + std::to_string(kMaxFrameNum));
    }
    // Checks the effective sizes, so a stride of 0 passes as the width while a negative one fails.
    const int32_t sides[] = {b.width, b.height, EffectiveStride(b), EffectiveSliceHeight(b)};
    for (int32_t side : sides) {
        if (side <= 0 || side > 65536) {
            return reader->Fail(line, "width, height, stride and slice_height must be 1 to 65536");
        }
    }
    if (EffectiveStride(b) < b.width || EffectiveSliceHeight(b) < b.height) {
        return reader->Fail(line, "stride below width or slice_height below height");
    }
    if (b.metadataSize < 0) {
        return reader->Fail(line, "metadata_size below 0");
    }
    return true;
}

// Copies at most kTableSize values, so the target needs that many places. After a shorter source
// the rest of the target keeps its contents, which FillRunInfo has set to zero.
template <typename From, typename To>
void CopyTable(const std::vector<From>& from, To* to)
{
    const size_t count = std::min(from.size(), static_cast<size_t>(kTableSize));
    for (size_t i = 0; i < count; ++i) {
        to[i] = static_cast<To>(from[i]);
    }
}

}  // namespace

// A stride of 0 means that rows have no padding.
int32_t EffectiveStride(const BurstDescription& burst)
{
    return burst.stride != 0 ? burst.stride : burst.width;
}

// A slice height of 0 means that the chroma rows follow the last image row directly.
int32_t EffectiveSliceHeight(const BurstDescription& burst)
{
    return burst.sliceHeight != 0 ? burst.sliceHeight : burst.height;
}

// A size of 1920 x 1088 gives 3133440 samples and 6266880 bytes. Widening comes first, as sides of
// 65536 overflow 32 bits. Halving before doubling is deliberate in effect: it drops a half sample,
// so the result is always even.
int64_t FrameFileBytes(const BurstDescription& burst)
{
    return static_cast<int64_t>(EffectiveStride(burst)) * EffectiveSliceHeight(burst) * 3 / 2 * 2;
}

std::string FormatDescription(const BurstDescription& burst)
{
    std::string text = "# A burst as a camera hands it to the library: one 16-bit NV12 file and one\n"
                       "# [frame N] section per frame. Frame keys under [burst] apply to every frame.\n"
                       "[burst]\n";
    auto add = [&text](const Key& key, const std::string& value) {
        if (value.empty()) {
            return;  // an optional text left unset
        }
        text += key.name;
        // A value that brings its own line break follows the equals sign directly, which avoids a
        // trailing blank.
        text += value[0] == '\n' ? " =" + value + "\n" : " = " + value + "\n";
    };
    // Burst formatters do not read the frame, but Source needs one to point to.
    const FrameDescription empty;
    for (const Key& key : kKeys) {
        if (key.scope == Scope::kBurst) {
            add(key, key.format({&burst, &empty}));
        }
    }
    // A frame key shared by every frame is written once, under [burst].
    std::vector<bool> shared;
    for (const Key& key : kKeys) {
        // Only a burst of two or more frames can share a key, and file stays with its frame even
        // when equal. Frames are compared by formatted text, so what counts as equal is what would
        // be written.
        bool same = key.scope == Scope::kFrame && burst.frames.size() > 1 && std::string(key.name) != "file";
        for (size_t i = 1; same && i < burst.frames.size(); ++i) {
            same = key.format({&burst, &burst.frames[i]}) == key.format({&burst, &burst.frames[0]});
        }
        // One flag for every key, burst keys included, so the index k below fits both lists.
        shared.push_back(same);
        if (same) {
            add(key, key.format({&burst, &burst.frames[0]}));
        }
    }
    for (size_t i = 0; i < burst.frames.size(); ++i) {
        text += "\n[frame " + std::to_string(i) + "]\n";
        for (size_t k = 0; k < shared.size(); ++k) {
            if (kKeys[k].scope == Scope::kFrame && !shared[k]) {
                add(kKeys[k], kKeys[k].format({&burst, &burst.frames[i]}));
            }
        }
    }
    return text;
}

// On a write error the incomplete file is left in place and only the message and the result tell
// of it.
bool WriteDescription(const std::string& path, const BurstDescription& burst, std::string* error)
{
    const std::string text = FormatDescription(burst);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path;
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing flushes the last buffered data, so a full disk may show only here. fclose stands
    // before the && so that the file is closed even after a failed write.
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        *error = "cannot write " + path;
    }
    return ok;
}

// Indexes the sections, applies [burst], then fills the frames in order.
bool ParseDescription(const std::string& text, const std::string& name, BurstDescription* burst,
                      std::string* error)
{
    Reader reader(name, error);
    std::vector<Section> sections;
    if (!reader.Sections(text, &sections)) {
        return false;
    }
    // Built apart and moved out at the end, so a failure leaves the caller's burst as it was.
    BurstDescription result;
    const Section* burstSection = nullptr;
    // Points into sections, which must not grow from here on. The file may list its frames in any
    // order.
    std::map<int, const Section*> frameSections;
    for (const Section& section : sections) {
        if (section.frame < 0) {
            if (burstSection != nullptr) {
                return reader.Fail(section.line, "a second [burst] section");
            }
            burstSection = &section;
        } else if (!frameSections.emplace(section.frame, &section).second) {
            return reader.Fail(section.line, "a second [frame " + std::to_string(section.frame) + "] section");
        }
    }
    if (burstSection == nullptr) {
        return reader.Fail(1, "no [burst] section");
    }
    // Stands in as the frame target for [burst]; frame keys there are deferred, so nothing is
    // written to it.
    FrameDescription unused;
    std::map<std::string, int> burstSeen;
    std::vector<const Entry*> defaults;
    // The order matters: presence is checked after parsing, and only then the values, so an absent
    // width is reported as such and not as a bad size.
    if (!reader.Apply(*burstSection, {&result, &unused}, &burstSeen, &defaults) ||
        !reader.Required(Scope::kBurst, burstSeen, burstSection->line, "[burst]") ||
        !CheckStructure(result, &reader, burstSection->line)) {
        return false;
    }
    for (const auto& [index, section] : frameSections) {
        // Together with the search for each index below, this makes the frame sections exactly 0
        // to frame_count - 1.
        if (index >= result.frameCount) {
            return reader.Fail(section->line, "frame " + std::to_string(index) + " is beyond frame_count " +
                                                  std::to_string(result.frameCount));
        }
    }
    result.frames.resize(result.frameCount);
    for (int i = 0; i < result.frameCount; ++i) {
        auto found = frameSections.find(i);
        if (found == frameSections.end()) {
            return reader.Fail(burstSection->line, "no [frame " + std::to_string(i) + "] section");
        }
        const Section& section = *found->second;
        Target target{&result, &result.frames[i]};
        std::map<std::string, int> seen;
        // Stays empty, as Apply defers keys only for [burst].
        std::vector<const Entry*> none;
        if (!reader.Apply(section, target, &seen, &none)) {
            return false;
        }
        // A frame's own keys win. With iso under [burst] and again in [frame 1], frames 0 and 2
        // take the default and frame 1 keeps its own.
        for (const Entry* entry : defaults) {
            if (seen.count(entry->key) == 0) {
                // Marked as seen so that Required accepts a key that came from [burst].
                seen[entry->key] = entry->line;
                // The key is known to exist: Apply looked it up before it stored the entry.
                if (!reader.ParseEntry(*FindKey(entry->key), *entry, target)) {
                    return false;
                }
            }
        }
        if (!reader.Required(Scope::kFrame, seen, section.line, "[frame " + std::to_string(i) + "]")) {
            return false;
        }
    }
    *burst = std::move(result);
    return true;
}

bool ReadDescription(const std::string& path, BurstDescription* burst, std::string* error)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot open " + path;
        return false;
    }
    std::string text;
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, got);
        // Tested after each block, so memory use passes the limit of 64 MiB by no more than one
        // buffer.
        if (text.size() > (64u << 20)) {
            fclose(file);
            *error = path + ": too large for a description";
            return false;
        }
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
    // before the file is closed.
    const bool readError = ferror(file) != 0;
    fclose(file);
    if (readError) {
        *error = "cannot read " + path;
        return false;
    }
    return ParseDescription(text, path, burst, error);
}

// Fills the run info for one frame of the burst. It returns false without touching runInfo when
// the index is out of range.
bool FillRunInfo(const BurstDescription& burst, int frame, KovraRunInfoT* runInfo)
{
    if (frame < 0 || frame >= static_cast<int>(burst.frames.size()) || runInfo == nullptr) {
        return false;
    }
    const FrameDescription& f = burst.frames[frame];
    // Fields not set below, unused ev and face places and the ends of short tables all read as 0.
    memset(runInfo, 0, sizeof(*runInfo));
    runInfo->algoType = burst.algoType;
    runInfo->cameraID = burst.cameraId;
    runInfo->isVividColor = burst.vividColor;
    runInfo->zoomRatio = burst.zoomRatio;
    runInfo->frameIdx = frame;
    runInfo->frameNum = burst.frameCount;
    // Every frame's run info lists the exposures of the whole burst, as far as the array reaches.
    for (size_t i = 0; i < burst.frames.size() && i < static_cast<size_t>(kEvNum); ++i) {
        runInfo->ev[i] = burst.frames[i].ev;
    }
    runInfo->resRotation = burst.rotation;
    // Four zeros mean that no zoom was given, and the rectangle becomes the full image: 0, 0,
    // width, height.
    const bool wholeFrame = burst.zoomRect == std::array<int32_t, 4>{0, 0, 0, 0};
    runInfo->zoomRect = {burst.zoomRect[0], burst.zoomRect[1], wholeFrame ? burst.width : burst.zoomRect[2],
                         wholeFrame ? burst.height : burst.zoomRect[3]};
    runInfo->isoSpeed = f.iso;
    runInfo->expoTime = f.expoTime;
    std::copy(f.blackLevel.begin(), f.blackLevel.end(), runInfo->blackLevel);
    std::copy(f.ccm.begin(), f.ccm.end(), runInfo->ccm);
    std::copy(f.awbGain.begin(), f.awbGain.end(), runInfo->awbGain);
    CopyTable(f.dreInputTable, runInfo->dreInputTable);
    // The gamma key is optional; without it the required gammaIpe table takes its place.
    const bool ownCurve = !f.gamma.empty();
    if (ownCurve) {
        CopyTable(f.gamma, runInfo->gamma);
    } else {
        CopyTable(f.gammaIpe, runInfo->gamma);
    }
    // Counts the curve chosen above, with the same cap as CopyTable, so the number matches the
    // entries copied.
    const size_t points = ownCurve ? f.gamma.size() : f.gammaIpe.size();
    runInfo->gammaNum = static_cast<int32_t>(std::min(points, static_cast<size_t>(kTableSize)));
    std::copy(burst.ipeValues.begin(), burst.ipeValues.end(), runInfo->ipeValues);
    runInfo->finalSdResult = burst.finalSdResult;
    runInfo->faceNum = static_cast<uint32_t>(f.faces.size());
    // The parser already refuses more faces than this; the bound protects the array when a burst
    // was filled in by code.
    for (size_t i = 0; i < f.faces.size() && i < static_cast<size_t>(kMaxFaceNum); ++i) {
        runInfo->face[i].faceId = f.faces[i].id;
        runInfo->face[i].faceRect = {f.faces[i].left, f.faces[i].top, f.faces[i].right, f.faces[i].bottom};
    }
    runInfo->contrastValue = f.contrast;
    runInfo->sdType = burst.sdType;
    runInfo->sceneValue = burst.sceneValue;
    runInfo->metaSize = burst.metadataSize;
    runInfo->ipeValue7484 = burst.ipeValue;
    runInfo->modeValue = burst.modeValue;
    runInfo->refFrameIndex = burst.refFrame;
    runInfo->luxIndex = burst.luxIndex;
    runInfo->geometryWord7640 = burst.geometryWords[0];
    runInfo->yuvWidth = burst.width;
    runInfo->yuvHeight = burst.height;
    runInfo->yuvStride = EffectiveStride(burst);
    runInfo->yuvSliceHeight = EffectiveSliceHeight(burst);
    runInfo->yuvFormat = burst.format;
    // Output sizes fall back to the input's, but the output stride falls back to the output width
    // set here, not to the input stride: width 4000 with stride 4096 gives an output stride of
    // 4000. The width and height must therefore be set first.
    runInfo->outWidth = burst.outWidth != 0 ? burst.outWidth : burst.width;
    runInfo->outHeight = burst.outHeight != 0 ? burst.outHeight : burst.height;
    runInfo->outStride = burst.outStride != 0 ? burst.outStride : runInfo->outWidth;
    runInfo->outSliceHeight = burst.outSliceHeight != 0 ? burst.outSliceHeight : runInfo->outHeight;
    runInfo->geometryWord7708 = burst.geometryWords[1];
    runInfo->yuvSrcBitwidth = burst.bitWidth;
    runInfo->geometryWord7716 = burst.geometryWords[2];
    CopyTable(f.gammaBps, runInfo->gammaBps);
    CopyTable(f.gammaIpe, runInfo->gammaIpe);
    CopyTable(f.gtmBps, runInfo->gtmBps);
    // Only the count goes in here; HostTableBytes builds the entries themselves.
    runInfo->hostTableCount = static_cast<int32_t>(burst.hostTable.size());
    runInfo->sceneId = burst.sceneId;
    return true;
}

// Lays out the entries back to back, each with its flag byte at offset 84 and six 32-bit words at
// 88 to 111, in the byte order of the machine. All other bytes are 0. An empty table gives an
// empty vector.
std::vector<unsigned char> HostTableBytes(const BurstDescription& burst)
{
    std::vector<unsigned char> bytes(burst.hostTable.size() * kHostTableEntryBytes, 0);
    for (size_t i = 0; i < burst.hostTable.size(); ++i) {
        unsigned char* entry = bytes.data() + i * kHostTableEntryBytes;
        entry[84] = static_cast<unsigned char>(burst.hostTable[i].flag);
        // Copied as bytes, so the buffer needs no alignment for 32-bit words.
        memcpy(entry + 88, burst.hostTable[i].words.data(), sizeof(int32_t) * 6);
    }
    return bytes;
}

}  // namespace burst
