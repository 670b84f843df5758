// The burst description: one plain text file that says what a camera would hand the library
// with each frame of a burst (the per-frame record's values, not its pointers), plus what the
// burst maker knows of the scene for quality checks (camera motion, moving object, noise).
//
// Format ("burst.txt"):
//     # comment (also after a value)
//     [burst]
//     frame_count = 6
//     gamma_bps =
//         0 48 96 ...            <- lines that start with a blank continue the value above
//     [frame 0]
//     file = frame_00.nv12
//     ev = 0
// Keys are "name = values", values separated by blanks. [burst] holds the burst's keys and may
// hold any frame key as the default of every frame; a [frame N] section overrides it for frame N.
// Every frame 0 .. frame_count - 1 has its section. Unknown keys, repeated keys, values that are
// not numbers, numbers out of the field's range and tables of the wrong length are refused with
// "file:line: reason". The library's own checks on the values are not repeated here.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/orvane_api.h"

namespace burst {

constexpr int kDescriptionVersion = 1;

// A 3x3 homography, row-major: maps reference-frame pixel coordinates (pixel centres at
// integers) to this frame's pixel coordinates.
using Homography = std::array<double, 9>;
constexpr Homography kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

struct FaceEntry {
    int32_t id = 0;
    int32_t left = 0;  // inclusive, input pixels
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// A template entry of the host table (240 bytes in the record): its byte 84 and the six words
// at bytes 88 to 111 (two template words, f1, f2, scene, effect); the rest is zero.
struct HostTableEntry {
    uint32_t flag = 0;
    std::array<int32_t, 6> words = {0, 0, 0, 0, 0, 0};
};

// A disc of constant radiance that moves over the scene (reference-frame coordinates).
struct MovingObject {
    bool present = false;
    double centerX = 0;
    double centerY = 0;
    double radius = 0;
    std::array<float, 3> radiance = {0, 0, 0};
};

struct FrameDescription {
    std::string file;              // NV12 frame, relative to the description's folder
    int32_t ev = 0;                // milli-EV
    int32_t iso = 0;
    int32_t expoTime = 0;          // shutter as the reciprocal of seconds (50 = 1/50 s)
    std::array<uint16_t, 4> blackLevel = {0, 0, 0, 0};  // raw black level at the frame's bit depth
    std::array<uint32_t, 3> awbGain = {1024, 1024, 1024};  // Q10
    std::array<int32_t, 9> ccm = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};  // Q10, row-major
    std::vector<uint32_t> gammaBps;   // kTableSize 12-bit points
    std::vector<uint32_t> gammaIpe;   // kTableSize 10-bit points
    std::vector<uint32_t> gtmBps;     // kTableSize Q12 tone gains at the library's breakpoints
    std::vector<int32_t> gamma;       // the ISP gamma curve, 2 to kTableSize points; empty: gammaIpe
    std::vector<int32_t> dreInputTable;  // up to kTableSize values, copied unread by the library
    uint64_t contrast = 0;
    std::vector<FaceEntry> faces;
    // What the burst maker applied (quality checks only; the library is not told).
    Homography motion = kIdentity;
    MovingObject object;
    double noiseShot = 0;  // raw variance per raw level of signal (DN)
    double noiseRead = 0;  // raw variance without signal (DN^2)
};

struct BurstDescription {
    int32_t version = kDescriptionVersion;
    int32_t frameCount = 0;   // frameNum
    int32_t refFrame = 0;     // refFrameIndex
    uint32_t cameraId = 0;
    uint32_t algoType = 0;
    uint32_t vividColor = 0;
    uint32_t rotation = 0;
    float zoomRatio = 1.0f;
    std::array<int32_t, 4> zoomRect = {0, 0, 0, 0};  // x, y, width, height; all 0: the whole frame
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;       // samples; 0: width
    int32_t sliceHeight = 0;  // rows; 0: height
    int32_t format = 0;
    int32_t bitWidth = 0;
    int32_t outWidth = 0;     // 0: width (and likewise for the other three)
    int32_t outHeight = 0;
    int32_t outStride = 0;
    int32_t outSliceHeight = 0;
    std::array<int32_t, 3> geometryWords = {0, 0, 0};  // run-info words 7640, 7708, 7716
    int32_t finalSdResult = 0;
    int32_t sdType = 0;
    int32_t sceneValue = 0;
    int32_t sceneId = 0;
    float luxIndex = 0;
    float modeValue = 0;
    std::array<int32_t, 3> ipeValues = {0, 0, 0};
    int32_t ipeValue = 0;     // run-info word 7484
    int32_t metadataSize = 0; // bytes of the host metadata blob (pInputSettingBuffer)
    std::vector<HostTableEntry> hostTable;
    bool dispatcherInfo = true;  // the host hands its dispatcher buffer record
    int32_t outputFromFrame = 0; // first frame whose record carries the output buffer
    // Quality-check data beside the burst.
    std::string scene;        // name of the built-in scene or the radiance map read
    double sceneScale = 1.0;  // the radiance map's values were multiplied by this
    int32_t samples = 1;      // anti-aliasing samples per pixel side of the rendering
    uint64_t seed = 0;        // of the noise
    std::string radiance;     // file of the reference view's radiance (PFM), may be empty
    std::vector<FrameDescription> frames;
};

// Text of the description; the shared frame values are written once under [burst].
std::string FormatDescription(const BurstDescription& burst);
bool WriteDescription(const std::string& path, const BurstDescription& burst, std::string* error);

// name is used in the messages ("name:line: reason").
bool ParseDescription(const std::string& text, const std::string& name, BurstDescription* burst,
                      std::string* error);
bool ReadDescription(const std::string& path, BurstDescription* burst, std::string* error);

// The stride, slice height, output geometry and zoom rectangle with their defaults applied.
int32_t EffectiveStride(const BurstDescription& burst);
int32_t EffectiveSliceHeight(const BurstDescription& burst);
// Bytes of one 16-bit NV12 frame file: stride x slice height x 3 / 2 samples of 2 bytes.
int64_t FrameFileBytes(const BurstDescription& burst);

// The record of one frame with every value of the description; the record is cleared first and
// its pointers (frame, output, metadata, host table, dispatcher record, source chain) are left
// null for the host. Returns false for a frame index outside the burst.
// Tables longer than the record's are cut at kTableSize entries.
bool FillRunInfo(const BurstDescription& burst, int frame, KovraRunInfoT* runInfo);

// The host table the record points at: one kHostTableEntryBytes entry per description entry.
std::vector<unsigned char> HostTableBytes(const BurstDescription& burst);

}  // namespace burst
