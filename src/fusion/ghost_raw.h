// Raw-domain ghost detection of the multi-frame raw path (registration/kovra_mfnr.h, its only
// caller; nothing on the request road): the reference's three smoothed planes, the comparison
// of a frame's four Bayer planes with them into an 8-bit ghost mask (255 = keep the reference),
// the refusal of a request whose frames are all mostly ghost, the blend through the mask with
// its accumulation, mask statistics and two debug dumps.
//
// Samples are 10-bit. The context's raw block (StMfnrRawPath) holds the images: refGhost,
// the current frame's planes, the mask, the plane lists of the blend and the accumulated-frame
// counter. Channels by layout code (channel 1 the rounded mean (a + b + 1) >> 1):
//   code 0: plane 2, planes 0 and 3, plane 1     code 1: plane 3, planes 1 and 2, plane 0
//   code 2: plane 0, planes 1 and 2, plane 3     code 3: plane 1, planes 0 and 3, plane 2
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/pic.h"
#include "fusion/dre_types.h"
#include "registration/mfnr_types.h"

// The ghost record of this path: StGhostDetectParam's head up to blackLevel, then its own three.
struct StRawGhostParam {
    uint16_t factor;      // Q10
    uint16_t dark_level;  // Q7
    uint16_t c;           // Q4
    uint16_t reserved16;
    int32_t darkFactor;
    int32_t thresh_binary;
    int32_t morphRadius;
    int32_t darkLevelGain;
    int32_t cGain;
    int32_t noiseGain;
    int32_t reserved[3];
    int32_t darkLevelGainRaw;  // the multiplier of dark_level here
    int32_t reserved2;
    uint16_t noiseSigma[kNoiseSigmaEntries];
    int32_t bitWidth;  // not set on this path
    int32_t blackLevel;
    float levelValue;
    float ghostPercent;  // output
    uint8_t relevelSwitch;
};
static_assert(offsetof(StRawGhostParam, noiseSigma) == offsetof(StGhostDetectParam, noiseSigma), "ghost head");
static_assert(offsetof(StRawGhostParam, blackLevel) == offsetof(StGhostDetectParam, blackLevel), "ghost head");

constexpr int kRawGhostLayouts = 4;

// The planes of channels 0, 1 (the two to average) and 2 for a layout code; false for a code
// outside 0..3.
struct RawGhostChannels {
    int ch0;
    int ch1a;
    int ch1b;
    int ch2;
};
bool RawGhostLayout(int layout, RawGhostChannels* out);

// refGhost of ctx's raw block (made here when absent, bayer4's geometry): channels 0 and 2
// copied, channel 1 the green mean, each smoothed by BinomialFilter5x5U16. Any other code than
// 0..3 is taken as 2. 0, -989 or -1000.
int ProcessImageForGhost(StMfnrParam* ctx, const Pic* bayer4, int layout);

// Loads gp from the context (ghost block, black level, second level value, noise table, re-level
// switch), then GhostDetection3chSWeight of refGhost and warpBayer (the current frame) into the
// ghost mask.
// 0, -989 or the detection's status.
int GhostDetectionFov(StRawGhostParam* gp, StMfnrParam* ctx, int layout);

// Merges into mask (never cleared) and writes gp's ghost fraction (64-bit sum). Layout 0..3.
// 0; -995 a bad layout, a missing plane or planes of another geometry; -989; -1000; or the box
// filter's status.
int GhostDetection3chSWeight(const Pic* ref3, const Pic* cur4, uint8_t* mask, int layout, StRawGhostParam* gp);

// The weight of one sample: P the reference, s the smoothed frame, gain the channel's noise gain.
uint8_t RawGhostWeight(uint32_t p, uint32_t s, uint32_t gain, uint32_t darkK, const StRawGhostParam* gp);

// 0 when some entry 1 .. count - 1 is below 0.5; else 1003 (also for count below 2).
int CheckGhostPercent(const float* ghostPercent, int count);

// Blend and accumulation of the raw block's plane lists over height x stride samples. With the
// re-level switch set the accumulation plane is re-levelled around the black level by
// levelValue[1] / levelValue[0] (4096 / 4096 when levelValue[0] is not above 0; A - black not
// below 0); else O = (m A + (255 - m) O + 128) / 255 with A the input plane. Unless the switch is
// 1, O is added to the accumulation and the counter goes up once. Returns 0.
int BlendByGhostMask(StMfnrParam* ctx);

// Only with accumulateMode 1, the re-level switch 0 and the low byte of flag 0: sum[i] += m[i],
// sumSq[i] += (255 - m[i])^2 over width x height samples.
void AccumulateMaskStats(const StMfnrParam* ctx, int width, int height, int32_t* sum, const uint8_t* mask,
                         int32_t* sumSq, int flag);

void DumpGhostRefImages(const StMfnrParam* ctx, int height, int width, int stride);
void DumpGhostMatchImages(const StMfnrParam* ctx, int height, int width, int stride, int frame);
