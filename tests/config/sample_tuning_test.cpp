// The sample tuning pair in data/tuning: the sealed files open to the plain ones, both load to the
// same record, and the record holds what the files say, with the switches that run the whole
// request road.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/tuning_loader.h"
#include "tuning_test_util.h"

namespace {

// Loads the sample pair once as plain XML and lets the tests read that single record. LoadSample
// gives the loader a fresh record and sets the property that turns decryption on or off. The suite
// setup keeps the record and the number of correction warnings from that load, because the log is
// shared and a later test clears it. One test opens the sealed files directly with the key,
// another sends them through the loader and compares the result byte by byte, and the section
// tests then check values from the plain record.
std::string SampleDir(const char* kind)
{
    return SourceDir() + "/data/tuning/" + kind + "/";
}

// The record is value-initialized, so its fields start at zero and anything else in it comes from
// the load. A failing load does not stop this helper: the EXPECT reports the kind, and the caller
// still receives the record.
std::unique_ptr<XmlCfgParams> LoadSample(const char* kind, const char* doNotDecrypt)
{
    auto params = std::make_unique<XmlCfgParams>();
    // The property has to be set before the loader is called, and the object has to live until the
    // call returns. "1" reads the files as plain text, "0" sends them through decryption.
    ScopedProperty property(kDoNotDecrypt, doNotDecrypt);
    EXPECT_EQ(KovraGetXmlConfig(SampleDir(kind).c_str(), params.get()), 0) << kind;
    return params;
}

class SampleTuningTest : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The log is cleared first, so that the
    // warnings counted below belong to this load alone. The fixture takes the record over as a raw
    // pointer, and TearDownTestSuite deletes it.
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(SourceDir().empty());
        ClearLog();
        plain = LoadSample("plain", "1").release();
        // Counted here and not in the test that checks it, because
        // SealedAndPlainPairLoadToTheSameRecord clears the log and the tests may run in another
        // order.
        plainWarnings = LogLines("hdr paramSize").size() + LogLines("keep default").size() +
                        LogLines("is not a model file name").size() + LogLines("too long").size() +
                        LogLines("skip reading").size();
    }
    static void TearDownTestSuite()
    {
        delete plain;
        plain = nullptr;
    }
    static XmlCfgParams* plain;
    static size_t plainWarnings;
};
XmlCfgParams* SampleTuningTest::plain = nullptr;
size_t SampleTuningTest::plainWarnings = 0;

TEST_F(SampleTuningTest, SealedFilesOpenToThePlainFiles)
{
    ASSERT_TRUE(QuilletInit());
    QuilletKey key{};
    ASSERT_TRUE(QuilletReadKeyFile(SourceDir() + "/data/keys/orvane_tuning.key", &key));
    for (const char* name : {"kovra_mc.xml", "kovra_drc.xml"}) {
        const std::vector<unsigned char> sealed = ReadBytes(SampleDir("sealed") + name);
        const std::vector<unsigned char> text = ReadBytes(SampleDir("plain") + name);
        ASSERT_FALSE(text.empty()) << name;
        // The size is checked before it is used for the buffer. It must equal the length of the
        // plain file, which is not empty, so the cast to size_t below cannot turn a negative
        // result into a huge allocation.
        long size = QuilletPlainSize(sealed.data(), sealed.size());
        ASSERT_EQ(size, static_cast<long>(text.size())) << name;
        std::vector<unsigned char> opened(static_cast<size_t>(size));
        ASSERT_TRUE(QuilletOpen(key, "ORVANE", sealed.data(), sealed.size(), opened.data())) << name;
        EXPECT_EQ(opened, text) << name << ": reseal the sample after editing the plain file";
    }
}

TEST_F(SampleTuningTest, SealedAndPlainPairLoadToTheSameRecord)
{
    ClearLog();
    std::unique_ptr<XmlCfgParams> sealed = LoadSample("sealed", "0");
    // A return value of 0 does not prove that the sealed files were opened, since a load without
    // the decryption library also returns 0 with built-in values. The log line and the comparison
    // with the plain record close that gap.
    EXPECT_FALSE(LogContains("DecryptFile"));
    EXPECT_EQ(memcmp(sealed.get(), plain, sizeof(XmlCfgParams)), 0);
}

TEST_F(SampleTuningTest, NoValueNeedsCorrection)
{
    EXPECT_EQ(plainWarnings, 0u);
}

TEST_F(SampleTuningTest, FirstFileSections)
{
    const XmlCfgParams& p = *plain;
    const BypassCfgParams& bypass = p.bypassCfgParams;
    EXPECT_EQ(bypass.MFNRBypass, 0);
    EXPECT_EQ(bypass.SLFBypass, 0);
    EXPECT_EQ(bypass.HDRBypass, 0);
    EXPECT_EQ(bypass.SegMaskBypass, 0);
    EXPECT_EQ(bypass.SemanticSegBypass, 0);
    EXPECT_EQ(bypass.CPIPEbypass, 1);
    EXPECT_EQ(bypass.DmcBypass, 1);
    EXPECT_EQ(bypass.OnlyLite, 0);
    EXPECT_EQ(p.lvThresh, 400);
    EXPECT_EQ(p.gammaCfgParams.vivid_gamma_mode, 1);
    EXPECT_EQ(p.gammaCfgParams.params[0], 0);
    // The built-in curve would give 16 * 32 = 512 here, so 548 shows that the curve came from the
    // file.
    EXPECT_EQ(p.gammaCfgParams.params[32], 548);
    EXPECT_EQ(p.gammaCfgParams.params[64], 1023);
    const MfnrCfgParams& mfnr = p.mfnrCfgParams;
    EXPECT_EQ(mfnr.sizeParams.sizeParamCount, kMfnrSizeGroups);  // every group the reader looks for
    EXPECT_EQ(mfnr.sizeParams.sizeParamMinSide[kMfnrSizeGroups - 1], 0);
    EXPECT_EQ(mfnr.sizeParams.sizeParamMinSide[0], 2160);
    EXPECT_EQ(mfnr.sizeParams.sizeParamValues[2][3], 3);
    EXPECT_EQ(mfnr.ransac.max_iters, 200);
    EXPECT_FLOAT_EQ(mfnr.ransac.threshold, 2.5f);
    EXPECT_EQ(mfnr.noiseProfile.BLC, 64);
    EXPECT_FLOAT_EQ(mfnr.ghostParams.c[7], 102.0f);
    EXPECT_FLOAT_EQ(mfnr.smallMovement.ratioMinimal[0], 0.5f);
    EXPECT_EQ(mfnr.brightnessNormalizeCfg.run, 1);
    EXPECT_FLOAT_EQ(mfnr.brightnessNormalizeCfg.power, 0.45f);
    for (const DreModeCfg& mode : p.dreFusionCfg.modes) {
        // A mode without rows reports -1 here, so 13 also shows that the rows were found.
        EXPECT_EQ(mode.longFusionCount, 13);
        EXPECT_EQ(mode.longFusionLevel[12], 160000);
        EXPECT_EQ(mode.eShortFusionCount, kDreEShortRows);
        EXPECT_EQ(mode.eShortFusionLevel[5], 80000);
        EXPECT_EQ(mode.eShortFusionLevel[kDreEShortRows - 1], 880000);
        // The values of a row share one array of int and float members. A position has to be read
        // through the member it was stored in: v[0] is an int, v[2] a float.
        EXPECT_EQ(mode.eShortFusion[0].v[0].i, 1);  // E-short fusion on
        EXPECT_NEAR(mode.eShortFusion[1].v[2].f, 0.96f, 1e-6);
        EXPECT_EQ(mode.holeFill[1], 240);
    }
}

TEST_F(SampleTuningTest, SecondFileSections)
{
    const XmlCfgParams& p = *plain;
    const DrcCfgParams& drc = p.drcCfgParams;
    // Rows per block. The last row is therefore at index 5 in blocks 0 and 1 and at index 3 in
    // block 2, and the index expressions below follow from that.
    const int levels[kDrcSdCount] = {6, 6, 4};
    for (int i = 0; i < kDrcSdCount; ++i) {
        const DrcSdParams& sd = drc.sd[i];
        EXPECT_EQ(sd.sd_result, 100 * i);
        EXPECT_EQ(sd.levelCount, levels[i]) << i;
        EXPECT_EQ(sd.levelLv[levels[i] - 1], i == 2 ? 600 : 40000) << i;
        EXPECT_FLOAT_EQ(sd.gain_estimated_max, 8.0f + 2 * i);
        // The file value is divided by 256: 136 / 256 in block 0, 142 / 256 in block 1 and 132 /
        // 256 in block 2.
        EXPECT_FLOAT_EQ(sd.limeLevel[1].luma_center, (136.0f + (i == 1 ? 6 : i == 2 ? -4 : 0)) / 256);
        // 5 - 2 * (i == 2) picks the last row of the block, 5 or 3.
        EXPECT_EQ(sd.limeLevel[5 - 2 * (i == 2)].w106, 256);
        EXPECT_FLOAT_EQ(sd.limeLevel[1].gain_lut[4], 3.2f);
        EXPECT_EQ(sd.ltm[2].v[68].i, 125);
        EXPECT_FLOAT_EQ(sd.gtm[2].v[20], 100.0f / 256);
        EXPECT_EQ(sd.slightDrcCount, kDrcLevelNum);
        EXPECT_EQ(sd.slightDrc[0].posDetailGain[0], 120);
    }
    EXPECT_EQ(drc.sd[0].sceneCount, 1);
    EXPECT_EQ(drc.sd[0].sceneId[0], 300);
    EXPECT_FLOAT_EQ(drc.sd[0].limeScene[0].luma_center, 8.0f / 256);
    // Block 2 has no scene rows, so its count must be 0 and not a value left from another block.
    EXPECT_EQ(drc.sd[2].sceneCount, 0);
    const DrcSdParams& b0 = drc.sd[0];
    EXPECT_FLOAT_EQ(b0.face_ratio[1], 1500.0f);
    EXPECT_EQ(b0.gain_limit.skip, 0);
    EXPECT_FLOAT_EQ(b0.gain_limit.lumaRatio, 0.65f);
    EXPECT_EQ(b0.use_soft_ccm, 1);
    EXPECT_EQ(b0.classify_lv[9], 80000);
    EXPECT_EQ(b0.drcBlendCount, 3);
    // An HDR road: every row blends, and the rendering's weight reaches 0 where it clips.
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(b0.drcBlend[r].blendMode, 2);
        EXPECT_EQ(std::vector<int>(b0.drcBlend[r].blendPoint, b0.drcBlend[r].blendPoint + 6),
                  (std::vector<int>{0, 512, 896, 0, 256, 0}));
    }
    const AidrcConfig& aidrc = b0.aidrc;
    EXPECT_EQ(aidrc.isUseAIDRC, 1);
    EXPECT_EQ(aidrc.isoThrd, 1600);
    EXPECT_STREQ(aidrc.models[1].modelName, "model_aidrc_rgb_base_portrait");
    EXPECT_STREQ(aidrc.models[6].modelName, "model_aidrc_vivid");
    EXPECT_STREQ(aidrc.models[6].modelVersion, "V008_20200310_0");
    EXPECT_EQ(aidrc.fillSkinMask.mouthMode, 1);
    EXPECT_STREQ(p.aidrcNetCfgParams.modelPath, "/odm/etc/camera/cnnmodel/KOVRA_V2/");
    EXPECT_STREQ(p.aidrcNetCfgParams.modelVividDstName, "output");
    EXPECT_EQ(p.aidrcUseChipSDK, 1);
    EXPECT_EQ(p.isUseQnnNPU, 1);
    const DrcBlendCfgParams& blend = p.drcBlendCfgParams;
    EXPECT_EQ(blend.levelRowCount[0], kDrcBlendLevelRows);
    EXPECT_EQ(blend.levelRowCount[1], kDrcBlendLevelRows);
    EXPECT_FLOAT_EQ(blend.levelRows[1][5][0], 40000.0f);
    EXPECT_FLOAT_EQ(blend.levelRows[1][kDrcBlendLevelRows - 1][0], 360000.0f);
    EXPECT_FLOAT_EQ(blend.levelRows[1][0][6], 0.9f);
    EXPECT_FLOAT_EQ(blend.levelRows[0][0][1], 0.0f);  // blending runs
}

}  // namespace
