// The tuning loader: the two files into one record, the built-in record, load failures and the
// path limit, the bypass bytes, gamma, the model directory and tensor names, the blending tables.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/device_root.h"
#include "config/tuning_loader.h"
#include "tuning_test_util.h"

namespace {

// Writes a pair of small XML files, runs the whole loader on them and checks the return code, the
// record and the log. LoadPair does the writing and loading for most tests and always reads the
// files as plain text; tests that need decryption or a missing folder call the loader themselves.
// The root-only text used here parses but has no sections, so whatever it leaves in a record is a
// built-in value. The log is cleared before each test, and tests that load again and check the new
// values start from a new record, so that old values cannot pass for fresh ones.
const std::string kRootOnly = "<Config></Config>";

class TuningLoaderTest : public testing::Test {
protected:
    void SetUp() override { ClearLog(); }
    // Undoes the device root set by the test of the missing decryption library, even when that
    // test stops at a failed ASSERT.
    void TearDown() override { SetDeviceRootForTest(nullptr); }

    // Writes the pair into `folder` (created) and loads it as plain files.
    int LoadPair(const std::string& mc, const std::string& drc, const std::string& folder = "")
    {
        const std::string path = folder.empty() ? dir.Path() + "/" : folder;
        std::filesystem::create_directories(path);
        WriteText(path + "kovra_mc.xml", mc);
        WriteText(path + "kovra_drc.xml", drc);
        ScopedProperty plain(kDoNotDecrypt, "1");
        return KovraGetXmlConfig(path.c_str(), params.get());
    }
    int LoadDrc(const std::string& body) { return LoadPair(kRootOnly, DrcXml(body)); }

    ScratchDir dir;
    std::unique_ptr<XmlCfgParams> params = std::make_unique<XmlCfgParams>();
};

TEST_F(TuningLoaderTest, RootOnlyFilesGiveTheBuiltInRecord)
{
    ASSERT_EQ(LoadPair(kRootOnly, kRootOnly), 0);
    const XmlCfgParams& p = *params;
    // The bytes are compared as a whole, so the test fixes the layout of the switches as well as
    // their values.
    const unsigned char* bypass = reinterpret_cast<const unsigned char*>(&p.bypassCfgParams);
    EXPECT_EQ(std::vector<unsigned char>(bypass, bypass + 18),
              (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(p.lvThresh, 400);
    // MFNR and DRE sections.
    EXPECT_EQ(p.mfnrCfgParams.tc.min_eigenvalue, 3);
    EXPECT_FLOAT_EQ(p.mfnrCfgParams.noiseProfile.K_B, 1e-9f);
    EXPECT_EQ(p.mfnrCfgParams.sizeParams.sizeParamCount, 0);
    EXPECT_EQ(p.mfnrCfgParams.brightnessNormalizeCfg.run, 1);
    EXPECT_FLOAT_EQ(p.mfnrCfgParams.brightnessNormalizeCfg.power, 0.45f);
    for (const DreModeCfg& mode : p.dreFusionCfg.modes) {
        // "No rows" is stored differently in the two lists: -1 for long fusion, 0 for E-short
        // fusion.
        EXPECT_EQ(mode.longFusionCount, -1);
        EXPECT_EQ(mode.eShortFusionCount, 0);
        EXPECT_EQ(std::vector<int>(mode.holeFill, mode.holeFill + 8),
                  (std::vector<int>{0, 240, 320, 3, 150, 35, 20, 100}));
    }
    // DRC record: one tag for all blocks, no rows.
    const DrcCfgParams& drc = p.drcCfgParams;
    for (const DrcSdParams& sd : drc.sd) {
        EXPECT_EQ(sd.sd_result, 0);
        EXPECT_EQ(sd.levelCount, 0);
        EXPECT_EQ(sd.sceneCount, 0);
        EXPECT_FLOAT_EQ(sd.slightDrc[0].s0, 1.0f);
    }
    EXPECT_FLOAT_EQ(drc.sd[0].gain_estimated_max, 1.0f);
    EXPECT_EQ(drc.sd[0].ltm[0].v[0].i, 110);
    // With no tags in the file all three blocks keep tag 0, and the built-in local rows reach only
    // block 0. The slight-DRC defaults do not depend on this and fill every block, as the loop
    // above checks.
    EXPECT_EQ(drc.sd[1].ltm[0].v[0].i, 0);
    EXPECT_EQ(drc.sd[0].classify_ev[9], 500);
    EXPECT_EQ(drc.sd[0].opt_switch[3], 1);
    EXPECT_EQ(drc.sd[0].clip_lite_value, 1);
    EXPECT_EQ(drc.sd[0].nightSkyCount, 1);
    EXPECT_EQ(drc.sd[0].drcBlend[14].blendPoint[2], 1023);
    EXPECT_EQ(drc.sd[0].aidrc.isoThrd, 600);
    EXPECT_STREQ(drc.sd[0].aidrc.models[7].modelName, "model_aidrc_base");
    // Model directory and tensor names.
    const AidrcNetCfgParams& net = p.aidrcNetCfgParams;
    EXPECT_STREQ(net.modelPath, "/odm/etc/camera/cnnmodel/KOVRA_V2/");
    for (const char* name : {net.modelRGBBaceSrcName, net.modelRGBBaceProtraitSrcName, net.modelVividSrcName}) {
        EXPECT_STREQ(name, "Placeholder");
    }
    for (const char* name : {net.modelRGBBaceDstName, net.modelRGBBaceProtraitDstName, net.modelVividDstName}) {
        EXPECT_STREQ(name, "output");
    }
    EXPECT_EQ(p.raw2yuvCfgParams.lscBypass, 0);
    // Gamma: 0, 16, ..., 1008, 1023.
    EXPECT_EQ(p.gammaCfgParams.vivid_gamma_mode, 1);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(p.gammaCfgParams.params[i], 16 * i);
    }
    // The step of 16 would give 1024 here, so the last point ends at 1023 instead.
    EXPECT_EQ(p.gammaCfgParams.params[64], 1023);
    EXPECT_TRUE(LogContains("Fail to get gamma params!"));
    // Blending tables.
    const DrcBlendCfgParams& blend = p.drcBlendCfgParams;
    EXPECT_EQ(blend.nLev, 3);
    EXPECT_EQ(blend.hueYellowLeft, 15);
    EXPECT_EQ(blend.hueYellowRight, 48);
    EXPECT_EQ(blend.hueRedLeft, 14);
    EXPECT_EQ(blend.hueRedRight, 221);
    EXPECT_EQ(blend.levelRowCount[0], 14);
    EXPECT_EQ(blend.levelRowCount[1], 14);
    const float row13[13] = {640000, 0, 50, 100, 0.13f, 0.08f, 1, 0.01f, 199, 199, 1, 30, 70};
    EXPECT_EQ(std::vector<float>(blend.levelRows[1][13], blend.levelRows[1][13] + 13),
              std::vector<float>(row13, row13 + 13));
    EXPECT_FLOAT_EQ(blend.levelRows[0][1][0], 4.0f);
    EXPECT_EQ(p.aidrcUseChipSDK, 0);
    EXPECT_EQ(p.isUseQnnNPU, 0);
}

TEST_F(TuningLoaderTest, WithoutTheDecryptionLibraryEverySectionHasItsDefaults)
{
    ASSERT_EQ(LoadPair(kRootOnly, kRootOnly), 0);
    // The same files handed to a missing decryption library: loads succeed with nothing loaded.
    const std::string root = dir.File("emptyroot");
    std::filesystem::create_directories(root);
    SetDeviceRootForTest(root.c_str());
    auto decrypted = std::make_unique<XmlCfgParams>();
    ScopedProperty decrypt(kDoNotDecrypt, "0");
    ASSERT_EQ(KovraGetXmlConfig((dir.Path() + "/").c_str(), decrypted.get()), 0);
    EXPECT_TRUE(LogContains("Fatal Error: load"));
    // The plain load of root-only files is the reference. Both records were value-initialized, so
    // bytes no section writes match as well.
    EXPECT_EQ(memcmp(decrypted.get(), params.get(), sizeof(XmlCfgParams)), 0);
}

TEST_F(TuningLoaderTest, FilesThatDoNotLoadFailWith998)
{
    struct Case {
        std::string mc;
        std::string drc;
    };
    // One file of the pair is bad in each case, in turn: an empty second file, an empty first
    // file, a root that is never closed, and a text with a comment but no element.
    const Case cases[] = {{kRootOnly, ""}, {"", kRootOnly}, {kRootOnly, "<Config>"}, {"<!-- no element -->", kRootOnly}};
    for (const Case& c : cases) {
        ClearLog();
        auto record = std::make_unique<XmlCfgParams>();
        // Gives LoadPair an untouched record for this case. The previous one moves into the local
        // pointer and is freed at the end of the pass.
        params.swap(record);
        EXPECT_EQ(LoadPair(c.mc, c.drc), -998) << c.mc << " / " << c.drc;
        EXPECT_EQ(CountLog("mCXmlConfig.LoadConfig failed!"), 2u);
        EXPECT_TRUE(LogContains("IsLoadFileOK"));
        // Nothing was read.
        EXPECT_EQ(params->lvThresh, 0);
    }
    ClearLog();
    ScopedProperty plain(kDoNotDecrypt, "1");
    // LoadPair would create the folder, so the loader is called directly here.
    EXPECT_EQ(KovraGetXmlConfig((dir.Path() + "/missing/").c_str(), params.get()), -998);
}

TEST_F(TuningLoaderTest, DirectoryOf242CharactersLoadsAnd243Fails)
{
    // Builds an existing path of exactly the wanted length out of parts of at most 99 letters and
    // a slash, as a file system limits the length of one name. With 222 characters to go it adds
    // 100, 100 and then 21 letters and a slash. The scratch path must be shorter than the wanted
    // length; the ASSERTs on the sizes catch the other case.
    auto folderOf = [&](size_t length) {
        std::string path = dir.Path() + "/";
        while (path.size() < length) {
            size_t room = length - path.size();
            path += std::string(room > 100 ? 99 : room - 1, 'd') + "/";
        }
        return path;
    };
    // The longer file name, kovra_drc.xml, has 13 characters: 242 + 13 = 255, while 243 makes it
    // 256.
    const std::string ok = folderOf(242);
    const std::string tooLong = folderOf(243);
    ASSERT_EQ(ok.size(), 242u);
    ASSERT_EQ(tooLong.size(), 243u);
    const std::string drc = DrcXml(Element("AIDRC", Element("isoThrd", "1234")));
    EXPECT_EQ(LoadPair(kRootOnly, drc, ok), 0);
    EXPECT_EQ(params->drcCfgParams.sd[0].aidrc.isoThrd, 1234);
    params = std::make_unique<XmlCfgParams>();
    EXPECT_EQ(LoadPair(kRootOnly, drc, tooLong), -998);
    // The built-in value is 600 and the file says 1234, so 0 means that neither was stored.
    EXPECT_EQ(params->drcCfgParams.sd[0].aidrc.isoThrd, 0);
}

TEST_F(TuningLoaderTest, BypassBytes)
{
    // The values 2, -1 and 256 separate two ways of storing a switch. Where anything but 0 counts
    // as on, 2 and 256 both become 1; where only the low byte is kept, 2 stays 2 and 256 becomes
    // 0.
    const std::string global =
        Element("MFNRBypass", "2") + Element("SLFBypass", "-1") + Element("HDRBypass", "0") +
        Element("CPIPEbypass", "0") + Element("OnlyLite", "256") + Element("BayerMefIsoThldBypass", "-2") +
        Element("WideNonCompactBypass", "2") + Element("DmcBypass", "2") + Element("DmcDMCEnhaceBypass", "0") +
        Element("SemanticSegBypass", "256") + Element("SLCCBypass", "1");
    ASSERT_EQ(LoadPair("<Config>" + Element("Global", global) + "</Config>", kRootOnly), 0);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&params->bypassCfgParams);
    // The threshold is the one value wider than a byte. Its -2 fills bytes 10 to 13, lowest byte
    // first.
    EXPECT_EQ(std::vector<unsigned char>(b, b + 18),
              (std::vector<unsigned char>{1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0xfe, 0xff, 0xff, 0xff, 2, 2, 0, 0}));
    // EXPECT_EQ takes its arguments by reference, and a reference to an int at an odd place in a
    // packed record is not allowed, hence the local copy.
    const int32_t isoThreshold = params->bypassCfgParams.BayerMefIsoThldBypass;  // unaligned: copy first
    EXPECT_EQ(isoThreshold, -2);
}

TEST_F(TuningLoaderTest, ThresholdGammaAndSwitches)
{
    // The mode is limited to 0..2 and the curve points to 0..1023, so 5 becomes 2, -4 becomes 0
    // and 2000 becomes 1023. The threshold has no such limit at 0 and stays -30.
    const std::string mc = "<Config>" + Element("BypassNet", Element("lvThresh", "-30")) +
                           Element("GAMMA", Element("vivid_gamma_mode", "5") + Element("params", "-4 500 2000")) +
                           "</Config>";
    const std::string drc =
        DrcXml(Element("AIDRC", Element("AIDRCUseChipsSDK", Element("enable", "7") + Element("isUseQnnNPU", "1"))));
    ASSERT_EQ(LoadPair(mc, drc), 0);
    EXPECT_EQ(params->lvThresh, -30);
    EXPECT_EQ(params->gammaCfgParams.vivid_gamma_mode, 2);
    EXPECT_EQ(params->gammaCfgParams.params[0], 0);
    EXPECT_EQ(params->gammaCfgParams.params[1], 500);
    EXPECT_EQ(params->gammaCfgParams.params[2], 1023);
    // A short curve is not completed from the built-in one: the points that are not given are 0.
    for (int i = 3; i < 65; ++i) {
        EXPECT_EQ(params->gammaCfgParams.params[i], 0) << i;
    }
    // The file says 7, but the switch is stored, and logged, as 1.
    EXPECT_EQ(params->aidrcUseChipSDK, 1);
    EXPECT_EQ(params->isUseQnnNPU, 1);
    EXPECT_TRUE(LogContains("read xml enable:1"));
    EXPECT_TRUE(LogContains("read xml isUseQnnNPU:1"));

    params = std::make_unique<XmlCfgParams>();
    ScratchDir other;
    const std::string mc2 = "<Config>" + Element("GAMMA", Element("vivid_gamma_mode", "-1")) + "</Config>";
    ASSERT_EQ(LoadPair(mc2, kRootOnly, other.Path() + "/"), 0);
    EXPECT_EQ(params->gammaCfgParams.vivid_gamma_mode, 0);
}

TEST_F(TuningLoaderTest, ModelDirectory)
{
    const std::string prefix = "/odm/etc/camera/";
    // The prefix has 16 characters, so 81 letters and the closing slash make 98. This is the
    // longest path that is accepted; one letter more falls back to the default.
    const std::string dir98 = prefix + std::string(98 - prefix.size() - 1, 'm') + "/";
    const std::string dir99 = prefix + std::string(99 - prefix.size() - 1, 'm') + "/";
    ASSERT_EQ(dir98.size(), 98u);
    struct Case {
        std::string element;
        std::string stored;
        bool warned;
    };
    const std::string kDefault = "/odm/etc/camera/cnnmodel/KOVRA_V2/";
    // An accepted path starts and ends with a slash, has no parent-directory step and no blanks
    // around it, and does not have to lie under the default folder. A rejected path is no load
    // failure: the loader returns 0, keeps the default and logs a warning.
    const Case cases[] = {
        {Element("modelPath", dir98), dir98, false},
        {Element("modelPath", "/vendor/models/"), "/vendor/models/", false},
        {Element("modelPath", dir99), kDefault, true},
        {"<modelPath></modelPath>", kDefault, true},
        {Element("modelPath", "cnnmodel/"), kDefault, true},
        {Element("modelPath", "/odm/etc/camera/cnnmodel"), kDefault, true},
        {Element("modelPath", "/odm/../../etc/"), kDefault, true},
        {Element("modelPath", " /odm/etc/ "), kDefault, true},
    };
    for (const Case& c : cases) {
        ClearLog();
        ScratchDir folder;
        params = std::make_unique<XmlCfgParams>();
        ASSERT_EQ(LoadPair(kRootOnly, DrcXml(Element("AIDRC", c.element)), folder.Path() + "/"), 0) << c.element;
        EXPECT_EQ(std::string(params->aidrcNetCfgParams.modelPath), c.stored) << c.element;
        EXPECT_EQ(LogContains("keep default model path"), c.warned) << c.element;
    }
}

TEST_F(TuningLoaderTest, TensorNames)
{
    // 30 characters is the longest tensor name that fits. The second half of the test goes one
    // further.
    const std::string name30(30, 'n');
    const std::string base = "MODEL_AIDRC_RGB_BASE";
    const std::string portrait = "MODEL_AIDRC_RGB_BASE_PORTRAIT";
    std::string aidrc = Element(base, Element("SRC_BUFFER_NAME", name30) + Element("DST_BUFFER_NAME", "out_b")) +
                        Element(portrait, Element("SRC_BUFFER_NAME", "in_p") + Element("DST_BUFFER_NAME", "out_p")) +
                        Element("MODEL_AIDRC_VIVID", Element("SRC_BUFFER_NAME", "in_v"));
    ASSERT_EQ(LoadDrc(Element("AIDRC", aidrc)), 0);
    const AidrcNetCfgParams& net = params->aidrcNetCfgParams;
    EXPECT_STREQ(net.modelRGBBaceSrcName, name30.c_str());
    EXPECT_STREQ(net.modelRGBBaceProtraitSrcName, "in_p");
    EXPECT_STREQ(net.modelVividSrcName, "in_v");
    EXPECT_STREQ(net.modelRGBBaceDstName, "out_b");
    EXPECT_STREQ(net.modelRGBBaceProtraitDstName, "out_p");
    // The vivid element gives only its source name, so the destination keeps its default.
    EXPECT_STREQ(net.modelVividDstName, "output");
    EXPECT_TRUE(LogContains("modelRGBBaceSrcName=" + name30 + " modelRGBBaceProtraitSrcName=in_p"));

    // A name of 31 characters empties its field; the names after it are not read.
    ScratchDir other;
    params = std::make_unique<XmlCfgParams>();
    // The names are read in a fixed order, whatever the order in the file: the source names of
    // base, portrait and vivid, then the destination names. The base source is read before the
    // name that is too long and so has its default, while "out_b" comes after it and is not
    // stored. The load itself still returns 0.
    aidrc = Element(portrait, Element("SRC_BUFFER_NAME", std::string(31, 'n'))) +
            Element(base, Element("DST_BUFFER_NAME", "out_b"));
    ASSERT_EQ(LoadPair(kRootOnly, DrcXml(Element("AIDRC", aidrc)), other.Path() + "/"), 0);
    EXPECT_STREQ(params->aidrcNetCfgParams.modelRGBBaceSrcName, "Placeholder");
    EXPECT_EQ(params->aidrcNetCfgParams.modelRGBBaceProtraitSrcName[0], '\0');
    EXPECT_EQ(params->aidrcNetCfgParams.modelVividSrcName[0], '\0');
    EXPECT_EQ(params->aidrcNetCfgParams.modelRGBBaceDstName[0], '\0');
    EXPECT_TRUE(LogContains("npu_model_suffix is too long:" + std::string(31, 'n')));
}

TEST_F(TuningLoaderTest, BlendingRowsStartFromTheBuiltInTable)
{
    const std::string rows = Element("param0", "1 2 3 4 5 6 7 8 9 10 11 12 13") + Element("param1", "21 22");
    const std::string blend = Element("nLev", "5") + Element("hueRedRight", "200") + Element("param_sd0", rows) +
                              Element("param_sd1", Element("param1", "31 32 33"));
    ASSERT_EQ(LoadDrc(Element("drc_blend", blend)), 0);
    const DrcBlendCfgParams& b = params->drcBlendCfgParams;
    EXPECT_EQ(b.nLev, 5);
    EXPECT_EQ(b.hueRedRight, 200);
    EXPECT_EQ(b.hueRedLeft, 14);
    EXPECT_EQ(b.levelRowCount[0], 2);
    EXPECT_FLOAT_EQ(b.levelRows[0][0][12], 13.0f);
    // A short row keeps the built-in values behind it.
    EXPECT_FLOAT_EQ(b.levelRows[0][1][0], 21.0f);
    EXPECT_FLOAT_EQ(b.levelRows[0][1][1], 22.0f);
    EXPECT_FLOAT_EQ(b.levelRows[0][1][2], 50.0f);
    // Row 2 lies behind the row count of 2 but still holds its built-in values.
    EXPECT_FLOAT_EQ(b.levelRows[0][2][0], 8.0f);
    // Set 1 starts as set 0 as read; its row 0 is missing, so it counts like set 0.
    EXPECT_EQ(b.levelRowCount[1], 2);
    EXPECT_EQ(std::vector<float>(b.levelRows[1][0], b.levelRows[1][0] + 13),
              std::vector<float>(b.levelRows[0][0], b.levelRows[0][0] + 13));
    EXPECT_FLOAT_EQ(b.levelRows[1][1][0], 21.0f);
    EXPECT_TRUE(LogContains("skip reading param 2!"));
    EXPECT_TRUE(LogContains("skip reading param 0!"));
}

TEST_F(TuningLoaderTest, FailingDrcSectionEndsTheLoad)
{
    // A model name of 40 characters is too long and makes the AIDRC section fail. Unlike a bad
    // model path or tensor name, this ends the load with an error code, and the callers up the
    // line each log their own message.
    ASSERT_EQ(LoadDrc(Element("AIDRC", Element("modelName1", std::string(40, 'x')))), -989);
    EXPECT_TRUE(LogContains("Get AIDrc config Failed"));
    EXPECT_EQ(CountLog("Parse hdr parameter is failed!"), 2u);
    EXPECT_TRUE(LogContains("Parse GetXmlPart3 parameter is failed!"));
    // The blending tables were not read.
    EXPECT_EQ(params->drcBlendCfgParams.nLev, 0);
}

}  // namespace
