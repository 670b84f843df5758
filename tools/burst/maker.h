// The burst maker: plans a burst (its description), renders each frame from a scene of known
// radiance through the simulated camera, and writes the burst folder:
//   burst.txt          the description (description.h)
//   frame_NN.nv12      16-bit little-endian NV12 frames with their padding
//   frame_NN.png       what the camera shows of each frame (unless previews are off)
//   radiance.pfm       the reference frame's view of the scene, linear (1.0 = full scale at EV 0)
// The camera motion, moving object and noise of every frame are in the description.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "burst/camera.h"
#include "burst/description.h"
#include "burst/scene.h"

namespace burst {

struct PlannedFrame {
    int32_t ev = 0;   // milli-EV
    int32_t iso = 0;  // 0: the burst's ISO
};

struct BurstOptions {
    std::string scene = "window";  // a built-in scene, or a radiance map file
    double radianceScale = 1.0;    // multiplies a radiance map
    int width = 512;
    int height = 384;
    int stride = 0;                // 0: width rounded up to 64, plus 64
    int sliceHeight = 0;           // 0: height rounded up to 16, plus 16
    int bitWidth = 12;
    int outWidth = 0;              // 0: the input size
    int outHeight = 0;
    std::vector<PlannedFrame> plan = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {-3000, 0}, {-3000, 0}};
    int refFrame = 0;
    int iso = 100;
    int expoTime = 20000;          // microseconds at EV 0
    SensorSettings sensor;
    double motion = 2.0;           // shake amplitude, pixels
    bool object = true;
    double objectStep = 0;         // pixels per frame; 0: width / 50
    std::vector<FaceEntry> faces;  // reference-frame rectangles
    double gammaPower = 2.2;
    double toneLift = 1.0;         // 0: no tone mapping; at most 3
    std::array<double, 3> awb = {1.9, 1.0, 1.6};
    std::array<double, 9> ccm = {1.6, -0.45, -0.15, -0.25, 1.45, -0.2, -0.05, -0.55, 1.6};
    uint32_t cameraId = 0;
    int samples = 2;               // anti-aliasing: samples x samples points per pixel
    uint64_t seed = 1;
    bool previews = true;
};

// The description of the burst the options ask for (contrast values still 0), or false with
// the reason. Its records pass the library's checks once the host adds its buffers.
bool PlanBurst(const BurstOptions& options, BurstDescription* burst, std::string* error);

// The scene of a description (built-in by name, else the radiance map file it names, with its
// scale), at the burst's size.
bool LoadScene(const BurstDescription& burst, Scene* scene, std::string* error);

// One frame: its view of the scene and the NV12 samples of its file, as the description says.
bool RenderFrame(const Scene& scene, const BurstDescription& burst, int frame, FloatImage* view,
                 std::vector<uint16_t>* nv12, std::string* error);

// Plans, renders and writes the whole burst into folder (made when missing). progress, when
// set, receives one line per frame.
bool MakeBurst(const BurstOptions& options, const std::string& folder, std::string* error,
               void (*progress)(const std::string& line) = nullptr);

// Frame files: little-endian 16-bit samples.
bool WriteFrameFile(const std::string& path, const std::vector<uint16_t>& samples, std::string* error);
bool ReadFrameFile(const std::string& path, size_t samples, std::vector<uint16_t>* out, std::string* error);
// The same straight into memory of `samples` samples (a host's input buffer): one read, no copy.
bool ReadFrameFileInto(const std::string& path, size_t samples, uint16_t* out, std::string* error);

}  // namespace burst
