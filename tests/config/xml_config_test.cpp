// Key lookups, getters and the load rules of CXmlConfig, on plain files.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config/xml_config.h"
#include "config_test_util.h"

namespace {

std::string LongName(size_t length)
{
    std::string name(length, 'k');
    name[0] = 'L';
    return name;
}

class XmlConfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        ClearLog();
        // 254-, 255- and 256-character keys: "/Config/" (8) + name.
        const std::string xml = "<Config>"
                                "<A><B>first</B><B>second</B><C><D>deep</D></C><E/></A>"
                                "<" + LongName(246) + ">len254</" + LongName(246) + ">"
                                "<" + LongName(247) + ">len255</" + LongName(247) + ">"
                                "<" + LongName(248) + ">len256</" + LongName(248) + ">"
                                "</Config>";
        ASSERT_TRUE(LoadPlainXml(config, dir, xml));
    }

    ScratchDir dir;
    CXmlConfig config;
};

TEST_F(XmlConfigTest, KeyPaths)
{
    struct Case {
        std::string key;
        const char* text;  // expected text, or null for no element
    };
    const std::vector<Case> cases = {
        {"/Config/A/B", "first"},          // first sibling of the name answers
        {"/Config/A/C/D", "deep"},         // descends level by level
        {"/Config", nullptr},              // the root itself (it has no text)
        {"/Other/A/B", nullptr},           // first component must match the root's name
        {"/config/A/B", nullptr},          // case-sensitive
        {"Config/A/B", nullptr},           // leading slash missing
        {"/Config/A/X", nullptr},          // missing child
        {"/Config/A/E/F", nullptr},        // element without children
        {"/Config/A/B/", nullptr},         // trailing slash: empty component
        {"/Config//A/B", nullptr},         // empty component in the middle
        {"/", nullptr},
        {"", nullptr},
        {"/Config/" + LongName(246), "len254"},  // 254 characters: usable
        {"/Config/" + LongName(247), nullptr},   // 255: does not fit the work buffer
        {"/Config/" + LongName(248), nullptr},   // 256
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 40) + " (" + std::to_string(c.key.size()) + ")");
        const tinyxml2::XMLElement* node = config.FindNode(c.key.c_str());
        if (c.key == "/Config") {
            ASSERT_NE(node, nullptr);
            EXPECT_STREQ(node->Name(), "Config");
            continue;
        }
        if (c.text == nullptr) {
            EXPECT_EQ(node, nullptr);
        } else {
            ASSERT_NE(node, nullptr);
            EXPECT_STREQ(node->GetText(), c.text);
        }
    }
    EXPECT_EQ(config.FindNode(nullptr), nullptr);
}

TEST(XmlConfigRootSiblings, FirstComponentAlsoMatchesRootSiblings)
{
    ScratchDir dir;
    CXmlConfig config;
    ASSERT_TRUE(LoadPlainXml(config, dir, "<Config><a>1</a></Config><Extra><b>2</b></Extra>"));
    EXPECT_EQ(config.GetInt("/Config/a", 0), 1);
    EXPECT_EQ(config.GetInt("/Extra/b", 0), 2);
}

TEST(XmlConfigGetters, Scalars)
{
    ScratchDir dir;
    CXmlConfig config;
    ASSERT_TRUE(LoadPlainXml(config, dir,
                             "<Config><blank>  42  </blank><tail>42abc</tail><word>abc</word><neg>-7</neg>"
                             "<frac>3.9</frac><exp>1.5e2</exp><empty></empty><closed/>"
                             "<parent><child>1</child></parent><spaced>  two words \n</spaced></Config>"));
    struct Case {
        const char* key;
        int intValue;
        float floatValue;
    };
    const Case cases[] = {
        {"/Config/blank", 42, 42.0f},      // blanks around the number
        {"/Config/tail", 42, 42.0f},       // number followed by letters
        {"/Config/word", -1, -1.0f},       // not a number: default
        {"/Config/neg", -7, -7.0f},
        {"/Config/frac", 3, 3.9f},         // "%d" stops at the point
        {"/Config/exp", 1, 150.0f},        // exponent accepted by "%f"
        {"/Config/empty", -1, -1.0f},      // no text: default
        {"/Config/closed", -1, -1.0f},
        {"/Config/parent", -1, -1.0f},     // first child is an element, not text
        {"/Config/missing", -1, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(config.GetInt(c.key, -1), c.intValue);
        EXPECT_FLOAT_EQ(config.GetFloat(c.key, -1.0f), c.floatValue);
    }

    const char* fallback = "fallback";
    EXPECT_STREQ(config.GetString("/Config/spaced", fallback), "  two words \n");  // whitespace kept
    EXPECT_EQ(config.GetString("/Config/empty", fallback), nullptr);   // element without text: null
    EXPECT_EQ(config.GetString("/Config/closed", fallback), nullptr);
    EXPECT_EQ(config.GetString("/Config/missing", fallback), fallback);
}

TEST(XmlConfigGetters, Arrays)
{
    ScratchDir dir;
    CXmlConfig config;
    ASSERT_TRUE(LoadPlainXml(config, dir,
                             "<Config><three>1 2 3</three><bad>1 a 3</bad><commas>1,2,3</commas>"
                             "<mixed>1\n\t2   3 </mixed><six>1 2 3 4 5 6</six><big>99999999999 5</big>"
                             "<small>-99999999999 5</small><glued>12abc 4</glued><empty></empty>"
                             "<floats>1.5 2e3 x 4</floats></Config>"));
    struct Case {
        const char* key;
        int count;
        bool found;
        std::vector<int> expected;  // the whole six-element array after the call (prefilled with 9)
    };
    const Case cases[] = {
        {"/Config/three", 5, true, {1, 2, 3, 9, 9, 9}},  // short list: trailing defaults kept
        {"/Config/bad", 5, true, {1, 0, 9, 9, 9, 9}},    // bad token gets 0, reading stops
        {"/Config/commas", 3, true, {1, 0, 9, 9, 9, 9}}, // commas are no separators
        {"/Config/mixed", 3, true, {1, 2, 3, 9, 9, 9}},  // any whitespace separates
        {"/Config/six", 3, true, {1, 2, 3, 9, 9, 9}},    // long list: only count values read
        {"/Config/big", 2, true, {INT_MAX, 9, 9, 9, 9, 9}},
        {"/Config/small", 2, true, {INT_MIN, 9, 9, 9, 9, 9}},
        {"/Config/glued", 2, true, {12, 0, 9, 9, 9, 9}},
        {"/Config/three", 0, true, {9, 9, 9, 9, 9, 9}},
        {"/Config/three", -2, true, {9, 9, 9, 9, 9, 9}},
        {"/Config/empty", 3, false, {9, 9, 9, 9, 9, 9}},
        {"/Config/missing", 3, false, {9, 9, 9, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " count " + std::to_string(c.count));
        std::vector<int> values(6, 9);
        EXPECT_EQ(config.GetIntArray(c.key, values.data(), c.count), c.found);
        EXPECT_EQ(values, c.expected);
    }

    float floats[5] = {9, 9, 9, 9, 9};
    EXPECT_TRUE(config.GetFloatArray("/Config/floats", floats, 5));
    EXPECT_FLOAT_EQ(floats[0], 1.5f);
    EXPECT_FLOAT_EQ(floats[1], 2000.0f);
    EXPECT_FLOAT_EQ(floats[2], 0.0f);
    EXPECT_FLOAT_EQ(floats[3], 9.0f);
    EXPECT_FALSE(config.GetIntArray("/Config/three", nullptr, 3));
}

TEST(XmlConfigLoad, SamePathTwiceDropsTheRoot)
{
    ScratchDir dir;
    CXmlConfig config;
    ASSERT_TRUE(LoadPlainXml(config, dir, "<Config><v>5</v></Config>"));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 5);
    ScopedProperty plain(kDoNotDecrypt, "1");
    EXPECT_FALSE(config.LoadConfig(dir.File("plain.xml").c_str()));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 0);
}

TEST(XmlConfigLoad, PathLengthLimit)
{
    ScratchDir dir;
    const std::string base = dir.File("");
    auto pathOfLength = [&](size_t length) { return base + std::string(length - base.size(), 'p'); };
    const std::string path255 = pathOfLength(255);
    const std::string path256 = pathOfLength(256);
    ASSERT_EQ(path255.size(), 255u);
    WriteText(path255, "<Config><v>255</v></Config>");
    WriteText(path256, "<Config><v>256</v></Config>");

    ScopedProperty plain(kDoNotDecrypt, "1");
    CXmlConfig config;
    ASSERT_TRUE(config.LoadConfig(path255.c_str()));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 255);
    // Refused before anything is touched: the first document still answers.
    EXPECT_FALSE(config.LoadConfig(path256.c_str()));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 255);
    EXPECT_FALSE(config.LoadConfig(nullptr));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 255);
}

TEST(XmlConfigLoad, PlainFailures)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        const char* text;  // null: no file
    };
    const Case cases[] = {
        {"missing.xml", nullptr},
        {"broken.xml", "<Config><v>1</Config>"},
        {"noelement.xml", "<?xml version=\"1.0\"?><!-- only a comment -->"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CXmlConfig config;
        ASSERT_TRUE(LoadPlainXml(config, dir, "<Config><v>1</v></Config>", "good.xml"));
        ScopedProperty plain(kDoNotDecrypt, "1");
        if (c.text) {
            WriteText(dir.File(c.name), c.text);
        }
        // A failed load after a good one leaves the object without a root.
        EXPECT_FALSE(config.LoadConfig(dir.File(c.name).c_str()));
        EXPECT_EQ(config.GetInt("/Config/v", 0), 0);
    }
}

TEST(XmlConfigLoad, DocumentWithoutElementClearsLoadedPath)
{
    ScratchDir dir;
    CXmlConfig config;
    ScopedProperty plain(kDoNotDecrypt, "1");
    const std::string path = dir.File("toggle.xml");
    WriteText(path, "<Config><v>1</v></Config>");
    ASSERT_TRUE(config.LoadConfig(path.c_str()));
    WriteText(dir.File("empty.xml"), "<!-- nothing -->");
    EXPECT_FALSE(config.LoadConfig(dir.File("empty.xml").c_str()));
    // The remembered path was cleared, so the first file loads again.
    WriteText(path, "<Config><v>2</v></Config>");
    EXPECT_TRUE(config.LoadConfig(path.c_str()));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 2);
}

TEST(XmlConfigLoad, LogsThePropertyValue)
{
    ScratchDir dir;
    CXmlConfig config;
    ClearLog();
    ASSERT_TRUE(LoadPlainXml(config, dir, "<Config/>"));
    EXPECT_TRUE(LogContains("doNotDecryptToORVANE=1"));
}

}  // namespace
