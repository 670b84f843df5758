// The older loader (plain and through a pool buffer) and its element and attribute readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/older_xml.h"
#include "config_test_util.h"

namespace {

// A counting allocator in the three-callback form.
struct FakePool {
    // The callbacks are plain function pointers without an object, so the counters have to be
    // static. All tests share them, which is why SetUp calls Reset.
    static int allocations;
    static int frees;
    static int failAfter;  // allocations that succeed before the next fails; -1 never fails
    static std::vector<std::string> tags;

    static void* Malloc(int size, const char* tag, malloc_param_v1*)
    {
        // The tag is recorded before the request can be refused, so tags lists attempts, while
        // allocations counts the ones that succeeded.
        tags.push_back(tag ? tag : "");
        // Zero is not counted down further: once reached, each later request fails until Reset.
        // With failAfter at 2, two requests succeed and the third gets null.
        if (failAfter == 0) {
            return nullptr;
        }
        // The default of -1 skips both branches, so it never reaches 0.
        if (failAfter > 0) {
            --failAfter;
        }
        ++allocations;
        return malloc(static_cast<size_t>(size));
    }
    static void Free(void* address, const char* tag, malloc_param_v1*)
    {
        // The prefix lets one list show both kinds of call in the order they happened.
        tags.push_back(std::string("free:") + (tag ? tag : ""));
        ++frees;
        free(address);
    }
    static void Reset()
    {
        allocations = frees = 0;
        failAfter = -1;
        tags.clear();
    }
};
int FakePool::allocations = 0;
int FakePool::frees = 0;
int FakePool::failAfter = -1;
std::vector<std::string> FakePool::tags;

qra_algo_mem_allocator_t g_fakeAllocator = {FakePool::Malloc, FakePool::Free, nullptr};

class OlderXmlTest : public testing::Test {
protected:
    void SetUp() override
    {
        ClearLog();
        FakePool::Reset();
    }
    ScratchDir dir;
};

TEST_F(OlderXmlTest, ReadConfigWithoutPool)
{
    const std::string path = dir.File("old.xml");
    WriteText(path, "<Root><gain>1.5</gain></Root>");
    // A null allocator makes the loader read the file directly, without a temporary buffer from
    // the pool.
    XmlConfigLoader loader(path, nullptr);
    ASSERT_EQ(loader.ReadConfig(), QRA_STATUS_OK);
    ASSERT_NE(loader.rootElement, nullptr);
    // A second call keeps what it has, even when the file is gone.
    std::remove(path.c_str());
    EXPECT_EQ(loader.ReadConfig(), QRA_STATUS_OK);

    XmlConfigLoader missing(dir.File("missing.xml"), nullptr);
    EXPECT_EQ(missing.ReadConfig(), QRA_STATUS_FILE_ERROR);
    EXPECT_TRUE(LogContains("LoadFile failed! Error code"));

    // A file holding just a comment parses without error but has no element, so it gets its own
    // status, distinct from a file that cannot be loaded.
    WriteText(dir.File("comment.xml"), "<!-- no element -->");
    XmlConfigLoader noRoot(dir.File("comment.xml"), nullptr);
    EXPECT_EQ(noRoot.ReadConfig(), QRA_STATUS_NO_ROOT);
    EXPECT_TRUE(LogContains("xml find RootElement failed!"));
}

TEST_F(OlderXmlTest, ReadConfigThroughPool)
{
    const std::string path = dir.File("pool.xml");
    WriteText(path, "<Root><gain>1.5</gain></Root>");
    XmlConfigLoader loader(path, &g_fakeAllocator);
    ASSERT_EQ(loader.ReadConfig(), QRA_STATUS_OK);
    // The value is read after ReadConfig has already given its buffer back, so a document still
    // pointing into that buffer would fail here.
    XmlParam<float> gain{"gain", 0.0f};
    EXPECT_EQ(GetXMLFloatValue(loader.rootElement, gain), QRA_STATUS_OK);
    EXPECT_FLOAT_EQ(gain.value, 1.5f);  // the document kept its own copy of the text
    EXPECT_EQ(FakePool::allocations, 1);
    EXPECT_EQ(FakePool::frees, 1);
    EXPECT_EQ(FakePool::tags, (std::vector<std::string>{"ReadConfig", "free:ReadConfig"}));
}

TEST_F(OlderXmlTest, ReadConfigThroughPoolFailures)
{
    // The size is checked before a buffer is requested, so an empty file never reaches the
    // allocator.
    WriteText(dir.File("empty.xml"), "");
    XmlConfigLoader empty(dir.File("empty.xml"), &g_fakeAllocator);
    EXPECT_EQ(empty.ReadConfig(), QRA_STATUS_FAILED);
    EXPECT_TRUE(LogContains("fileSize 0"));
    EXPECT_EQ(FakePool::tags.size(), 0u);  // nothing allocated

    XmlConfigLoader missing(dir.File("missing.xml"), &g_fakeAllocator);
    EXPECT_EQ(missing.ReadConfig(), QRA_STATUS_FILE_ERROR);
    EXPECT_TRUE(LogContains("open failed"));

    WriteText(dir.File("good.xml"), "<Root/>");
    // The file itself is valid, so the refused buffer is the one possible cause of the failure.
    FakePool::failAfter = 0;
    XmlConfigLoader noBuffer(dir.File("good.xml"), &g_fakeAllocator);
    EXPECT_EQ(noBuffer.ReadConfig(), QRA_STATUS_FAILED);
    EXPECT_TRUE(LogContains("tempBuffer malloc"));

    // Ends the forced failure and zeroes the counters, so the comparisons of frees and allocations
    // below cover just the loads that follow.
    FakePool::Reset();
    WriteText(dir.File("broken.xml"), "<Root><a></Root>");
    XmlConfigLoader broken(dir.File("broken.xml"), &g_fakeAllocator);
    EXPECT_EQ(broken.ReadConfig(), QRA_STATUS_FILE_ERROR);
    EXPECT_TRUE(LogContains("open failed! Error code"));
    EXPECT_EQ(FakePool::frees, FakePool::allocations);  // released on the failure path too

    WriteText(dir.File("noroot.xml"), "<!-- none -->");
    XmlConfigLoader noRoot(dir.File("noroot.xml"), &g_fakeAllocator);
    EXPECT_EQ(noRoot.ReadConfig(), QRA_STATUS_NO_ROOT);
    EXPECT_EQ(FakePool::frees, FakePool::allocations);
}

TEST_F(OlderXmlTest, ValueReaders)
{
    const std::string path = dir.File("values.xml");
    WriteText(path, "<Root level=\"7\" word=\"abc\"><i>12</i><bad>x1</bad><f>2.25</f><s> keep </s><none/></Root>");
    XmlConfigLoader loader(path, nullptr);
    ASSERT_EQ(loader.ReadConfig(), QRA_STATUS_OK);
    const tinyxml2::XMLElement* root = loader.rootElement;

    // An XmlParam holds the element name and a starting value. A reader replaces the value when it
    // succeeds, so the starting value doubles as the default.
    XmlParam<int> i{"i", -1};
    EXPECT_EQ(GetXMLIntValue(root, i), QRA_STATUS_OK);
    EXPECT_EQ(i.value, 12);
    XmlParam<int> bad{"bad", 33};
    EXPECT_EQ(GetXMLIntValue(root, bad), QRA_STATUS_OK);  // not a number: default kept
    EXPECT_EQ(bad.value, 33);
    XmlParam<float> none{"none", 4.5f};
    EXPECT_EQ(GetXMLFloatValue(root, none), QRA_STATUS_OK);
    EXPECT_FLOAT_EQ(none.value, 4.5f);
    XmlParam<std::string> s{"s", "default"};
    EXPECT_EQ(GetXMLString(root, s), QRA_STATUS_OK);
    EXPECT_EQ(s.value, " keep ");
    // The same empty element that leaves a number at its default sets a string to empty: the
    // default text is not kept.
    XmlParam<std::string> empty{"none", "default"};
    EXPECT_EQ(GetXMLString(root, empty), QRA_STATUS_OK);
    EXPECT_EQ(empty.value, "");

    // A missing element is reported through the status, unlike one whose text is not a number,
    // which returns OK. Both keep the default.
    XmlParam<int> absent{"absent", 5};
    EXPECT_EQ(GetXMLIntValue(root, absent), QRA_STATUS_NULL_PARAM);
    EXPECT_EQ(absent.value, 5);
    XmlParam<float> noParent{"f", 1.0f};
    // Earlier reads may have logged similar lines; clearing makes the first match below belong to
    // the null parent.
    ClearLog();
    EXPECT_EQ(GetXMLFloatValue(nullptr, noParent), QRA_STATUS_NULL_PARAM);
    EXPECT_TRUE(LogContains("param = "));
    // Stops the test before the [0] below would index an empty list.
    ASSERT_FALSE(LogLines("param = ").empty());
    EXPECT_EQ(LogLines("param = ")[0].tag, "orvane001_ALGO");
}

TEST_F(OlderXmlTest, IntAttribute)
{
    const std::string path = dir.File("attr.xml");
    WriteText(path, "<Root level=\"7\" word=\"abc\"/>");
    XmlConfigLoader loader(path, nullptr);
    ASSERT_EQ(loader.ReadConfig(), QRA_STATUS_OK);

    XmlParam<int> level{"level", 0};
    EXPECT_EQ(GetXMLIntAttribute(loader.rootElement, level), QRA_STATUS_OK);
    EXPECT_EQ(level.value, 7);
    XmlParam<int> missing{"missing", 3};
    EXPECT_EQ(GetXMLIntAttribute(loader.rootElement, missing), QRA_STATUS_FAILED);
    // The logged number is the tinyxml2 error code; 1 is XML_NO_ATTRIBUTE.
    EXPECT_TRUE(LogContains("result = 1"));
    EXPECT_EQ(missing.value, 3);
    XmlParam<int> word{"word", 3};
    // Attributes are stricter than elements: text that is not a number gives a failure here, where
    // GetXMLIntValue returns OK. The default is kept either way.
    EXPECT_EQ(GetXMLIntAttribute(loader.rootElement, word), QRA_STATUS_FAILED);
    EXPECT_EQ(word.value, 3);
    EXPECT_EQ(GetXMLIntAttribute(nullptr, word), QRA_STATUS_NULL_PARAM);
}

TEST_F(OlderXmlTest, PoolOwnerRefusals)
{
    // A size of 0 and a null allocator each give a null owner without calling Malloc, which the
    // empty tag list confirms.
    EXPECT_EQ(MakeMemPoolUniquePtr<char>(0, &g_fakeAllocator, "ReadConfig", nullptr), nullptr);
    EXPECT_TRUE(LogContains("size = 0, param = "));
    EXPECT_EQ(MakeMemPoolUniquePtr<char>(16, nullptr, "ReadConfig", nullptr), nullptr);
    EXPECT_EQ(FakePool::tags.size(), 0u);
    {
        // The inner scope ends the owner's life before the tags are compared. Its release must
        // pass on the same tag that was used to allocate.
        PoolUniquePtr<char> block = MakeMemPoolUniquePtr<char>(16, &g_fakeAllocator, "tagged", nullptr);
        ASSERT_NE(block, nullptr);
        // Writes the last of the 16 bytes, so the whole requested size has to be usable.
        block[15] = 'x';
    }
    EXPECT_EQ(FakePool::tags, (std::vector<std::string>{"tagged", "free:tagged"}));
}

}  // namespace
