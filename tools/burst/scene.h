// Scenes of known linear radiance for the burst maker. Radiance is linear RGB in the burst's
// units: 1.0 reaches full scale in a frame of EV 0. A scene is given in the reference frame's
// pixel coordinates (pixel centres at integers, the view is width x height).
//
// Built-in scenes, drawn at any size:
//   window  a dark, textured room with a bright window (sky, clouds, skyline, a clipped sun), a
//           colour chart, a grey step ramp and bars of fine detail: the default
//   chart   a colour chart over the whole view with grey steps below
//   ramp    grey steps and a smooth logarithmic ramp from 1/2048 to 16
//   detail  a zone plate and bars of 2 to 8 pixel periods
//   dots    small round spots on a grid over a grey ground (for motion checks)
// A radiance map (PFM or OpenEXR) is scaled to cover the view, keeping its aspect ratio.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "burst/description.h"
#include "burst/image_io.h"

namespace burst {

struct Scene {
    std::string name;
    int width = 0;
    int height = 0;
    FloatImage map;  // a radiance map scene: its pixels, already multiplied by its scale
    double mapScale = 1.0;    // map pixels per view pixel
    double mapOffsetX = 0.0;  // map position of view coordinate 0
    double mapOffsetY = 0.0;
};

std::vector<std::string> SceneNames();
bool MakeScene(const std::string& name, int width, int height, Scene* scene, std::string* error);
// radianceScale multiplies the map's values.
bool MakeMapScene(const std::string& path, double radianceScale, int width, int height, Scene* scene,
                  std::string* error);

// Radiance at a point of the reference view (outside it the scene goes on or repeats its edge).
void SceneRadiance(const Scene& scene, double x, double y, float rgb[3]);

// The spot centres of the "dots" scene of a width x height view.
std::vector<std::array<double, 2>> DotCentres(int width, int height);
constexpr double kDotSigma = 1.6;  // pixels

// The radiance a frame sees: pixel (x, y) averages samples x samples points of its area, each
// carried into the reference view by the inverse of the frame's motion, with the frame's moving
// object over the scene. Row bands run on several threads.
bool RenderView(const Scene& scene, const FrameDescription& frame, int samples, FloatImage* view);

}  // namespace burst
