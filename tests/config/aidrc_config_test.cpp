// AI-DRC settings: defaults, low bytes, clamps, the model name and version pairs and the checks
// that keep model names and the model directory usable as file paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/aidrc_config.h"
#include "tuning_test_util.h"

namespace {

// Tests the reader of the AIDRC element. The fixture wraps element text in a DRC tuning document,
// loads it and runs GetAIDrc on a record whose section-wide block 0 then holds the result. Tests
// cover three kinds of outcome: values that are missing and take defaults, values that are
// narrowed or clamped, and model names that are either replaced by the default or end the read
// with -989. The last test calls the two path checks directly, without any XML.
class AidrcConfigTest : public LoadedTuning<DrcCfgParams> {
protected:
    int Read(const std::string& aidrcBody, bool withElement = true)
    {
        // With withElement false the AIDRC element is left out altogether, which is a different
        // case from an element that is present but empty.
        Load(DrcXml(withElement ? Element("AIDRC", aidrcBody) : ""));
        return GetAIDrc(config, record.get(), "ORVANE");
    }
    const AidrcConfig& Aidrc() const { return record->sd[0].aidrc; }
};

TEST_F(AidrcConfigTest, DefaultsWithoutTheElement)
{
    ASSERT_EQ(Read("", false), 0);
    const AidrcConfig& a = Aidrc();
    EXPECT_EQ(a.isUseAIDRC, 0);
    EXPECT_EQ(a.isoThrd, 600);
    EXPECT_EQ(a.lvThrd, 0);
    EXPECT_EQ(std::vector<float>(a.faceArea, a.faceArea + 4), (std::vector<float>{10, 20, 1, 1}));
    EXPECT_EQ(std::vector<float>(a.faceAvg, a.faceAvg + 4), (std::vector<float>{10, 18, 1, 1}));
    EXPECT_EQ(a.useAEType, 0);
    // Each pair starts from the same default texts, so any pair the tuning file leaves out still
    // names a usable model.
    for (const AidrcModelNameVersion& pair : a.models) {
        EXPECT_STREQ(pair.modelName, "model_aidrc_base");
        EXPECT_STREQ(pair.modelVersion, "B041_20200122_0");
    }
    EXPECT_EQ(a.isInputGrayImgYVFusion, 0);
    EXPECT_FLOAT_EQ(a.inputHigh[0], 8.0f);
    EXPECT_FLOAT_EQ(a.inputHigh[1], 1.0f);
    EXPECT_EQ(a.fillSkinMask.mouthMode, 0);
    EXPECT_EQ(a.fillSkinMask.eyeMode, 0);
    EXPECT_EQ(a.fillSkinMask.dilationDiv, 50);
    for (const char* line : {"set default face area!", "set default face avg!", "set default fillSkinMask!",
                             "set default input high params!", "Enter GetAIDrc", "Exit GetAIDrc"}) {
        // An exact count of one also catches a default that is set, and logged, twice in a single
        // read.
        EXPECT_EQ(CountLog(line), 1u) << line;
    }
    // Blocks 1 and 2 keep their AI-DRC part zero.
    EXPECT_EQ(record->sd[1].aidrc.models[0].modelName[0], '\0');
    // Block 0 gets 600 for a missing isoThrd, so a zero here shows that the defaults were not
    // written to this block.
    EXPECT_EQ(record->sd[2].aidrc.isoThrd, 0);
}

TEST_F(AidrcConfigTest, ValuesLowBytesAndClamps)
{
    // The switches keep only their low byte: 257 is 0x101 and gives 1, 258 gives 2, and 513 is
    // 0x201 and gives 1. The thresholds are stored whole, so 3200 and -5 come back unchanged.
    const std::string body = Element("isUseAIDRC", "257") + Element("useAEType", "258") +
                             Element("isoThrd", "3200") + Element("lvThrd", "-5") +
                             Element("faceArea", "1 2 3 4") + Element("faceAvg", "5 6") +
                             Element("isInputGrayImgYVFusion", "513") + Element("inputHigh", "20 0.05") +
                             Element("fillSkinMask", "5 -1 10");
    ASSERT_EQ(Read(body), 0);
    const AidrcConfig& a = Aidrc();
    EXPECT_EQ(a.isUseAIDRC, 1);
    EXPECT_EQ(a.useAEType, 2);
    EXPECT_EQ(a.isoThrd, 3200);
    EXPECT_EQ(a.lvThrd, -5);
    EXPECT_EQ(std::vector<float>(a.faceArea, a.faceArea + 4), (std::vector<float>{1, 2, 3, 4}));
    // Only two numbers were given, so the last two places keep the default 1, 1.
    EXPECT_EQ(std::vector<float>(a.faceAvg, a.faceAvg + 4), (std::vector<float>{5, 6, 1, 1}));
    EXPECT_EQ(a.isInputGrayImgYVFusion, 1);
    // The first value is capped, 20 to 16, and the second is raised, 0.05 to 0.1.
    EXPECT_FLOAT_EQ(a.inputHigh[0], 16.0f);
    EXPECT_FLOAT_EQ(a.inputHigh[1], 0.1f);
    // Each part has its own limits: mode 5 comes down to 2, -1 goes up to 0, and the divisor 10
    // goes up to 30.
    EXPECT_EQ(a.fillSkinMask.mouthMode, 2);
    EXPECT_EQ(a.fillSkinMask.eyeMode, 0);
    EXPECT_EQ(a.fillSkinMask.dilationDiv, 30);
    // A short list such as faceAvg still counts as present, so it logs no default line.
    EXPECT_FALSE(LogContains("set default"));
}

TEST_F(AidrcConfigTest, NameOf31CharactersIsStoredAnd32Fail)
{
    // With its terminating zero a name of 31 characters takes 32 bytes, the longest that is
    // accepted.
    const std::string name31(31, 'm');
    ASSERT_EQ(Read(Element("modelName3", name31) + Element("modelVersion3", "v3")), 0);
    EXPECT_STREQ(Aidrc().models[2].modelName, name31.c_str());
    EXPECT_STREQ(Aidrc().models[2].modelVersion, "v3");
}

TEST_F(AidrcConfigTest, NameOf32CharactersFailsAndLaterPairsAreNotRead)
{
    ASSERT_EQ(Read(Element("modelName3", std::string(32, 'm')) + Element("modelName5", "model_x")), -989);
    const AidrcConfig& a = Aidrc();
    EXPECT_STREQ(a.models[1].modelName, "model_aidrc_base");
    // The failed copy leaves the name empty, while the version of the same pair already holds its
    // default. Defaults are therefore written pair by pair, just before that pair's texts are
    // read, and the pairs after the failure stay zero.
    EXPECT_EQ(a.models[2].modelName[0], '\0');
    EXPECT_STREQ(a.models[2].modelVersion, "B041_20200122_0");
    for (int i = 3; i < kAidrcModelPairs; ++i) {
        EXPECT_EQ(a.models[i].modelName[0], '\0') << i;
        EXPECT_EQ(a.models[i].modelVersion[0], '\0') << i;
    }
    EXPECT_TRUE(LogContains("GetAIDrcModelName3"));
    EXPECT_TRUE(LogContains("strcpy_s failed"));
    EXPECT_TRUE(LogContains("GetAIDrcModelName3 failed"));
    EXPECT_TRUE(LogContains("GetAIDrcModelNameVersion return -989"));
    // The error return skips the closing log line, so its absence shows that the read stopped
    // early.
    EXPECT_FALSE(LogContains("Exit GetAIDrc"));
}

TEST_F(AidrcConfigTest, VersionOf32CharactersFailsToo)
{
    ASSERT_EQ(Read(Element("modelVersion1", std::string(32, 'v'))), -989);
    // The name is read before the version, so it is complete when the version fails.
    EXPECT_STREQ(Aidrc().models[0].modelName, "model_aidrc_base");
    EXPECT_EQ(Aidrc().models[0].modelVersion[0], '\0');
}

TEST_F(AidrcConfigTest, NamesThatAreNoFileNamesKeepTheDefault)
{
    const std::vector<std::string> names = {"../../data/x", "dir/model", "model name", "..", "a..b", " model"};
    std::string body;
    for (size_t i = 0; i < names.size(); ++i) {
        // Element names count from 1 and the array from 0: names[0] goes into modelName1 and is
        // checked in models[0].
        body += Element(Indexed("modelName", static_cast<int>(i) + 1), names[i]);
    }
    body += Element("modelName7", "Model-v2.1_vivid") + "<modelName8></modelName8>" +
            "<modelVersion8></modelVersion8>" + Element("modelVersion1", "any text/../ok");
    ASSERT_EQ(Read(body), 0);
    const AidrcConfig& a = Aidrc();
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_STREQ(a.models[i].modelName, "model_aidrc_base") << names[i];
    }
    EXPECT_STREQ(a.models[6].modelName, "Model-v2.1_vivid");
    EXPECT_STREQ(a.models[7].modelName, "model_aidrc_base");
    // Versions are no paths: stored as written; one without text leaves the field as it was.
    EXPECT_STREQ(a.models[0].modelVersion, "any text/../ok");
    // An empty version element does not bring the default text, unlike an empty name element.
    EXPECT_EQ(a.models[7].modelVersion[0], '\0');
    // Seven lines are expected: six for the bad names and one for modelName8, which has no text.
    // modelName7 is accepted and logs none.
    EXPECT_EQ(CountLog("is not a model file name"), names.size() + 1);
}

TEST(ModelPathCheckTest, NamesAndDirectories)
{
    struct Case {
        const char* text;
        bool name;
        bool directory;
    };
    // A name may hold single dots but neither a slash nor two dots in a row. A directory must
    // begin and end with a slash and have no part that is exactly two dots, so "..x" passes as a
    // directory part while "x..y" fails as a name.
    const Case cases[] = {
        {"model_aidrc_base", true, false},
        {"a.b-c_D9", true, false},
        {"", false, false},
        {"..", false, false},
        {"x..y", false, false},
        {"a/b", false, false},
        {"/odm/etc/camera/cnnmodel/KOVRA_V2/", false, true},
        {"/", false, true},
        {"/odm/etc", false, false},
        {"odm/etc/", false, false},
        {"/odm/../etc/", false, false},
        {"/odm/..x/", false, true},
        {"/../", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSafeModelName(c.text), c.name) << '"' << c.text << '"';
        EXPECT_EQ(IsSafeModelDirectory(c.text), c.directory) << '"' << c.text << '"';
    }
    // A null pointer is answered with false by both checks, so callers may pass one on.
    EXPECT_FALSE(IsSafeModelName(nullptr));
    EXPECT_FALSE(IsSafeModelDirectory(nullptr));
}

}  // namespace
