// Kept program binaries: the key, the file format and its atomic replacement.
//
// File: 8 bytes magic, then three little-endian 64-bit words (key, payload bytes, checksum of the
// payload), then the payload, the driver's program binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "rvt/rvt.h"

namespace RVT {
namespace {

constexpr char kMagic[8] = {'R', 'V', 'T', 'P', 'B', 'I', 'N', '2'};
constexpr size_t kHeaderBytes = sizeof(kMagic) + 3 * sizeof(uint64_t);
constexpr uint64_t kFnvBasis = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Fnv(uint64_t hash, const void* data, size_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) {
        hash = (hash ^ p[i]) * kFnvPrime;
    }
    return hash;
}

// The payload's checksum: four FNV-1a chains over interleaved 64-bit words (a byte at a time is
// latency bound: milliseconds for a binary of megabytes, on the start's path), then the chains'
// values, the tail bytes and the length through one more. Every step is a bijection of the chain
// given its input, so one changed byte always changes the result.
uint64_t PayloadChecksum(const unsigned char* data, size_t bytes)
{
    constexpr size_t kLanes = 4;
    uint64_t lanes[kLanes] = {kFnvBasis, kFnvBasis ^ 1, kFnvBasis ^ 2, kFnvBasis ^ 3};
    const size_t blocks = bytes / (kLanes * sizeof(uint64_t));
    for (size_t b = 0; b < blocks; ++b) {
        uint64_t words[kLanes];
        memcpy(words, data + b * sizeof(words), sizeof(words));
        for (size_t l = 0; l < kLanes; ++l) {
            lanes[l] = (lanes[l] ^ words[l]) * kFnvPrime;
        }
    }
    const size_t done = blocks * kLanes * sizeof(uint64_t);
    uint64_t hash = Fnv(kFnvBasis, lanes, sizeof(lanes));
    hash = Fnv(hash, data + done, bytes - done);
    const uint64_t length = bytes;
    return Fnv(hash, &length, sizeof(length));
}

// Each part with its length first, so that moving bytes from one part to the next changes the key.
uint64_t FnvPart(uint64_t hash, const std::string& part)
{
    const uint64_t length = part.size();
    hash = Fnv(hash, &length, sizeof(length));
    return Fnv(hash, part.data(), part.size());
}

void PutWord(unsigned char* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint64_t GetWord(const unsigned char* at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// count bytes from fd; false at an error or an early end of file.
bool ReadAll(int fd, unsigned char* data, size_t count)
{
    while (count > 0) {
        const ssize_t n = read(fd, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

std::string InfoText(cl_device_id device, cl_device_info what)
{
    size_t length = 0;
    if (clGetDeviceInfo(device, what, 0, nullptr, &length) != CL_SUCCESS || length == 0) {
        return std::string();
    }
    std::string text(length, '\0');
    if (clGetDeviceInfo(device, what, length, &text[0], nullptr) != CL_SUCCESS) {
        return std::string();
    }
    return text;
}

}  // namespace

uint64_t ProgramBinaryKey(const std::string& source, const std::string& options, const std::string& device)
{
    uint64_t hash = FnvPart(kFnvBasis, source);
    hash = FnvPart(hash, options);
    return FnvPart(hash, device);
}

std::string DeviceIdentity(cl_device_id device)
{
    std::string identity;
    for (cl_device_info what : {CL_DEVICE_VENDOR, CL_DEVICE_NAME, CL_DEVICE_VERSION, CL_DRIVER_VERSION}) {
        identity += InfoText(device, what);
        identity += '\n';
    }
    cl_platform_id platform = nullptr;
    if (clGetDeviceInfo(device, CL_DEVICE_PLATFORM, sizeof(platform), &platform, nullptr) == CL_SUCCESS) {
        size_t length = 0;
        if (clGetPlatformInfo(platform, CL_PLATFORM_VERSION, 0, nullptr, &length) == CL_SUCCESS && length > 0) {
            std::string version(length, '\0');
            if (clGetPlatformInfo(platform, CL_PLATFORM_VERSION, length, &version[0], nullptr) == CL_SUCCESS) {
                identity += version;
            }
        }
    }
    return identity;
}

std::string KeptBinaryPath(const std::string& folder, const std::string& kernelFile)
{
    std::string path = folder;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path + std::filesystem::path(kernelFile).filename().string() + ".bin";
}

KeptBinaryState ReadKeptBinary(const std::string& path, uint64_t key, std::vector<unsigned char>* binary)
{
    binary->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return KeptBinaryState::kAbsent;
    }
    // The header, then the payload straight into *binary, sized from the file.
    struct stat info = {};
    unsigned char header[kHeaderBytes];
    const bool sized = fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(kHeaderBytes) &&
                       ReadAll(fd, header, kHeaderBytes) && memcmp(header, kMagic, sizeof(kMagic)) == 0;
    const uint64_t payload = sized ? GetWord(header + sizeof(kMagic) + 8) : 0;
    bool whole = sized && payload != 0 && payload == static_cast<uint64_t>(info.st_size) - kHeaderBytes;
    if (whole) {
        binary->resize(payload);
        unsigned char extra = 0;
        whole = ReadAll(fd, binary->data(), payload) && read(fd, &extra, 1) == 0;
    }
    close(fd);
    if (!whole || PayloadChecksum(binary->data(), binary->size()) != GetWord(header + sizeof(kMagic) + 16)) {
        binary->clear();
        return KeptBinaryState::kCorrupt;
    }
    if (GetWord(header + sizeof(kMagic)) != key) {
        binary->clear();
        return KeptBinaryState::kMismatch;
    }
    return KeptBinaryState::kUsable;
}

bool WriteKeptBinary(const std::string& path, uint64_t key, const std::vector<unsigned char>& binary)
{
    if (binary.empty()) {
        return false;
    }
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), code);
    unsigned char header[kHeaderBytes];
    memcpy(header, kMagic, sizeof(kMagic));
    PutWord(header + sizeof(kMagic), key);
    PutWord(header + sizeof(kMagic) + 8, binary.size());
    PutWord(header + sizeof(kMagic) + 16, PayloadChecksum(binary.data(), binary.size()));
    // A reader sees the old file or the whole new one, never a part.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        return false;
    }
    auto writeAll = [fd](const unsigned char* data, size_t bytes) {
        while (bytes > 0) {
            const ssize_t n = write(fd, data, bytes);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data += n;
            bytes -= static_cast<size_t>(n);
        }
        return true;
    };
    bool ok = writeAll(header, sizeof(header)) && writeAll(binary.data(), binary.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}

}  // namespace RVT
