// The IPE stand-in: template entries, the client object and its rendering.
#include "host/ipe_host.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host_memory.h"
#include "pipeline/ref_ipe.h"

namespace testhost {
namespace {

// Byte positions inside a template entry. MakeIpeTemplate writes here what Render later reads as
// templateByte, f1 and f2 of the request, so both sides have to stay in step.
constexpr int kTemplateByteOffset = 84;
constexpr int kF1Offset = 96;
constexpr int kF2Offset = 100;
constexpr int k16BitFormat = 1022;

// Refusals of processIPE.
constexpr int kNotStarted = -1;
constexpr int kUnknownTemplate = -2;
constexpr int kUnknownBuffer = -3;
constexpr int kBadGeometry = -4;

// The mutex guards every other field, because a library task can be inside the client while a test
// resets the state or reads the record.
struct IpeState {
    std::mutex mutex;
    IpeSettings settings;
    std::vector<IpeCall> calls;
    // Open sessions by physical id: two handles may run a job each at once.
    std::map<int, int> sessions;
};

IpeState& State()
{
    static IpeState* state = new IpeState;  // never destroyed: tasks may still call at exit
    return *state;
}

struct Plane {
    uint16_t* data = nullptr;  // device side
    int stride = 0;
    int sliceHeight = 0;
};

bool PlaneOf(void* handle, int width, int height, Plane* plane)
{
    IBuf* ibuf = IbufOfGraphicBuffer(handle);
    BlockInfo info;
    if (ibuf == nullptr || !InfoOf(ibuf, &info) || !info.live || info.format != k16BitFormat) {
        return false;
    }
    // A width within the stride and a height within the slice height keep Render's loops inside
    // their rows and stop luma from running into the chroma rows, which begin at sliceHeight.
    if (width < 1 || height < 1 || width > info.stride || height > info.sliceHeight) {
        return false;
    }
    plane->data = static_cast<uint16_t*>(DeviceView(ibuf));
    plane->stride = info.stride;
    plane->sliceHeight = info.sliceHeight;
    return plane->data != nullptr;
}

// Brings a sample to 10 bits by shifting: 4095 at 12 bits gives 4095 >> 2 = 1023, and 255 at 8
// bits gives 255 << 2 = 1020. The clamp catches samples with bits set above the declared depth;
// 1024 shifted up by 6 in Render would wrap to 0 in 16 bits.
int To10Bits(int sample, int bits, bool atTop)
{
    const int value = atTop ? sample >> 6 : (bits >= 10 ? sample >> (bits - 10) : sample << (10 - bits));
    return std::min(value, 1023);
}

int Render(const OfflineIpeRequestT& request)
{
    // The template is checked before the buffers, so a request that is wrong in both is reported
    // as kUnknownTemplate.
    if (request.templateByte != kIpeTemplateMark) {
        return kUnknownTemplate;
    }
    const int bits = request.f1;
    const bool atTop = request.f2 != 0;
    if (bits < 8 || bits > 16) {
        return kUnknownTemplate;
    }
    const int inW = request.inputWidth;
    const int inH = request.inputHeight;
    const int outW = request.outWidth;
    const int outH = request.outHeight;
    Plane in;
    Plane out;
    if (!PlaneOf(request.inputYUVGraphicBuf, inW, inH, &in) ||
        !PlaneOf(request.outputYUVGraphicBuf, outW, outH, &out)) {
        // PlaneOf gives no reason for a refusal, so the sizes are looked at again here. A size
        // below 1 is bad geometry; a size larger than the buffer's stride or slice height counts
        // as kUnknownBuffer.
        return inW < 1 || inH < 1 || outW < 1 || outH < 1 ? kBadGeometry : kUnknownBuffer;
    }
    // The source column of each output column, once per call rather than a division per sample.
    std::vector<int> columns(static_cast<size_t>(outW));
    for (int x = 0; x < outW; ++x) {
        // Rounds down, so the result stays below inW: 8 columns to 4 picks 0, 2, 4 and 6. The
        // product is taken in 64 bits so that it cannot overflow int.
        columns[x] = static_cast<int>(static_cast<int64_t>(x) * inW / outW);
    }
    // With equal widths the column map is the identity and the lookup can be skipped; rows are
    // still resampled through sy.
    const bool sameWidth = inW == outW;
    for (int y = 0; y < outH; ++y) {
        const int sy = static_cast<int>(static_cast<int64_t>(y) * inH / outH);
        const uint16_t* from = in.data + static_cast<size_t>(sy) * in.stride;
        uint16_t* to = out.data + static_cast<size_t>(y) * out.stride;
        if (sameWidth) {
            for (int x = 0; x < outW; ++x) {
                to[x] = static_cast<uint16_t>(To10Bits(from[x], bits, atTop) << 6);
            }
            continue;
        }
        for (int x = 0; x < outW; ++x) {
            to[x] = static_cast<uint16_t>(To10Bits(from[columns[x]], bits, atTop) << 6);
        }
    }
    const int inPairs = (inW + 1) / 2;
    const int outPairs = (outW + 1) / 2;
    std::vector<int> pairs(static_cast<size_t>(outPairs));
    for (int c = 0; c < outPairs; ++c) {
        // Chroma is mapped by pair so that both samples of an output pair come from the same input
        // pair. For widths 8 to 4, output pair 1 takes input pair 2, that is samples 4 and 5.
        pairs[c] = static_cast<int>(static_cast<int64_t>(c) * inPairs / outPairs);
    }
    for (int v = 0; v < outH / 2; ++v) {
        // An input one row high has no chroma row, which -1 marks. The division by outH / 2 cannot
        // be by zero, since the loop does not run then.
        const int sv = inH / 2 > 0 ? static_cast<int>(static_cast<int64_t>(v) * (inH / 2) / (outH / 2)) : -1;
        for (int c = 0; c < outPairs; ++c) {
            const int sc = pairs[c];
            uint16_t* dst = out.data + static_cast<size_t>(out.sliceHeight + v) * out.stride + 2 * c;
            for (int k = 0; k < 2 && 2 * c + k < outW; ++k) {
                // 512 is neutral chroma at 10 bits. It stays when the input has no such sample: at
                // inW 3, the second sample of pair 1 would be column 3, outside the image.
                int value = 512;
                if (sv >= 0 && 2 * sc + k < inW) {
                    value = To10Bits(in.data[static_cast<size_t>(in.sliceHeight + sv) * in.stride + 2 * sc + k],
                                     bits, atTop);
                }
                dst[k] = static_cast<uint16_t>(value << 6);
            }
        }
    }
    return 0;
}

class HostIpeClient : public Raw2YuvClient {
public:
    int startIPE(int physicalId) override
    {
        IpeState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        const int result = s.settings.startResult;
        // A failing start opens no session, but it is recorded like a successful one.
        if (result == 0) {
            ++s.sessions[physicalId];
        }
        s.calls.push_back({IpeCallKind::kStart, physicalId, {}, result});
        return result;
    }

    int processIPE(OfflineIpeRequestT* request) override
    {
        IpeState& s = State();
        int delayMs = 0;
        {
            // The delay is copied out and the lock released before sleeping, so that other client
            // calls and the test's own calls can go on in the meantime.
            std::lock_guard<std::mutex> lock(s.mutex);
            delayMs = s.settings.processDelayMs;
        }
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        // Settings and sessions are read after the sleep, so a stop, a reset or new settings made
        // during it decide the outcome. The lock is then held through Render, which makes
        // concurrent jobs render one after another.
        std::lock_guard<std::mutex> lock(s.mutex);
        IpeCall call = {IpeCallKind::kProcess, 0, {}, 0};
        if (request != nullptr) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(request);
            call.request.assign(bytes, bytes + sizeof(OfflineIpeRequestT));
            call.physicalId = request->physicalId;
        }
        // A configured failure comes first, even over a null request or a missing session, and
        // leaves the output untouched.
        if (s.settings.processResult != 0) {
            call.result = s.settings.processResult;
        } else if (request == nullptr || s.sessions[request->physicalId] <= 0) {
            call.result = kNotStarted;
        } else {
            call.result = Render(*request);
        }
        s.calls.push_back(call);
        return call.result;
    }

    int stopIPE(int physicalId) override
    {
        IpeState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The count stops at zero, so an extra stop cannot cancel out a later start. A session is
        // closed even when stopResult reports a failure.
        if (s.sessions[physicalId] > 0) {
            --s.sessions[physicalId];
        }
        const int result = s.settings.stopResult;
        s.calls.push_back({IpeCallKind::kStop, physicalId, {}, result});
        return result;
    }
};

}  // namespace

void MakeIpeTemplate(unsigned char* entry, int inputBits, bool inputAtTop)
{
    std::memset(entry, 0, kIpeTemplateEntryBytes);
    entry[kTemplateByteOffset] = kIpeTemplateMark;
    const int32_t f1 = inputBits;
    const int32_t f2 = inputAtTop ? 1 : 0;
    // Copied bytewise because the entry is a plain byte array with no promise of int32_t
    // alignment.
    std::memcpy(entry + kF1Offset, &f1, sizeof(f1));
    std::memcpy(entry + kF2Offset, &f2, sizeof(f2));
}

void MakeIpeHostTable(unsigned char* table, int referenceBits)
{
    // referenceBits is not checked here; a depth outside 8 to 16 shows up as kUnknownTemplate when
    // Render gets the request.
    MakeIpeTemplate(table + kIpeBackEndTemplate * kIpeTemplateEntryBytes, 10, true);
    MakeIpeTemplate(table + kIpeReferenceTemplate * kIpeTemplateEntryBytes, referenceBits, false);
}

Raw2YuvClient* IpeClient()
{
    static HostIpeClient* client = new HostIpeClient;
    return client;
}

void ResetIpe(const IpeSettings& settings)
{
    IpeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings = settings;
    s.calls.clear();
    s.sessions.clear();
}

void SetIpeSettings(const IpeSettings& settings)
{
    // Unlike ResetIpe, this keeps the call record and the open sessions, so behaviour can be
    // changed in the middle of a run.
    IpeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings = settings;
}

std::vector<IpeCall> IpeCalls()
{
    IpeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The copy is made under the lock, so the caller can walk it while further calls are being
    // recorded.
    return s.calls;
}

bool IpeStarted()
{
    IpeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [id, open] : s.sessions) {
        if (open > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace testhost
