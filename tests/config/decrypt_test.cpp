// Tuning files through the decryption stand-in loaded from the device root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/device_root.h"
#include "config/xml_config.h"
#include "config_test_util.h"

namespace {

// Checks how CXmlConfig loads sealed tuning files. Most tests seal this small document, write it
// to a scratch folder, load it and look at the values and the log. The device root decides which
// library and which key file are used, so tests swap it to provoke failures, and the fixture puts
// it back. A refused file still counts as loaded and yields defaults, whereas text that is read
// but does not parse makes the load fail. The last part, built only when both tool paths are
// defined, runs the key and seal programs.
const std::string kXml = "<Config><Global><HDRBypass>1</HDRBypass></Global><v>  77 </v></Config>";

// Holds the scratch folder and the installed key for one test. The key is read while the default
// device root is in force, before a test switches to a root of its own.
class DecryptTest : public testing::Test {
protected:
    void SetUp() override
    {
        ClearLog();
        ASSERT_TRUE(QuilletInit());
        key = SampleKey();
    }
    // The device root outlives a single test, so a root left set here would send the next test to
    // a deleted folder.
    void TearDown() override { SetDeviceRootForTest(nullptr); }

    // An empty device root of our own, with the stand-in copied in when asked.
    std::string MakeRoot(const std::string& name, const std::string& library = "")
    {
        // The root lies inside the scratch folder and is removed with it.
        const std::string root = dir.File(name);
        std::filesystem::create_directories(root + "/vendor/lib64");
        std::filesystem::create_directories(root + "/vendor/etc/camera");
        if (!library.empty()) {
            // copy_file throws when the target exists, so a test must not ask for the same root
            // name with a library twice.
            std::filesystem::copy_file(library, root + "/vendor/lib64/libQuillet.so");
        }
        return root;
    }

    // Loads `path`; expects the decryption-failure path: load done, defaults, both error lines.
    void ExpectDefaultsAfterRefusal(const std::string& path)
    {
        CXmlConfig config;
        // The load reports success although nothing was decrypted. Callers therefore can't tell a
        // refusal from the return value, only from the missing values and the log.
        EXPECT_TRUE(config.LoadConfig(path.c_str()));
        // The fallbacks differ from the values in the document, -5 against 77 and 0 against 1, so
        // text that slipped through would show.
        EXPECT_EQ(config.GetInt("/Config/v", -5), -5);
        EXPECT_EQ(config.GetInt("/Config/Global/HDRBypass", 0), 0);
        EXPECT_EQ(config.FindNode("/Config"), nullptr);
        EXPECT_TRUE(LogContains("DecryptFile " + path + " Failed!"));
    }

    ScratchDir dir;
    QuilletKey key{};
};

TEST_F(DecryptTest, SealedFileRoundTrips)
{
    const std::string path = dir.File("kovra_mc.xml");
    WriteBytes(path, Seal(kXml, key));
    CXmlConfig config;
    ASSERT_TRUE(config.LoadConfig(path.c_str()));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 77);
    // The text keeps its blanks, while the number read from the same node ignores them.
    EXPECT_STREQ(config.GetString("/Config/v", nullptr), "  77 ");
    EXPECT_EQ(config.GetInt("/Config/Global/HDRBypass", 0), 1);
    EXPECT_TRUE(LogContains("doNotDecryptToORVANE=0"));
    EXPECT_FALSE(LogContains("Failed"));
}

TEST_F(DecryptTest, DoDecryptFileHandsOverThePlainText)
{
    const std::string path = dir.File("sealed.xml");
    WriteBytes(path, Seal(kXml, key));
    CXmlConfig config;
    std::shared_ptr<unsigned char[]> buffer;
    unsigned int size = 0;
    ASSERT_TRUE(config.DoDecryptFile(path.c_str(), buffer, size));
    ASSERT_NE(buffer, nullptr);
    // The string is built from pointer and length, so the reported size has to match the plain
    // text exactly and no terminating zero is relied on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.get()), size), kXml);

    // A refusal replaces what the owner held with null.
    WriteText(path, kXml);
    // The same path now holds unsealed text, and the buffer still owns the result of the first
    // call.
    EXPECT_FALSE(config.DoDecryptFile(path.c_str(), buffer, size));
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(DecryptTest, DamagedOrForeignFilesAreRefused)
{
    const std::vector<unsigned char> sealed = Seal(kXml, key);
    QuilletKey otherKey;
    QuilletNewKey(&otherKey);
    // Works on a copy and changes one bit, so each case differs from a valid file in a single
    // place.
    auto flipped = [&](size_t at) {
        std::vector<unsigned char> bytes = sealed;
        bytes[at] ^= 0x01;
        return bytes;
    };
    // The size must not exceed that of the sealed file, as the end iterator is computed from it
    // without a check.
    auto truncated = [&](size_t size) { return std::vector<unsigned char>(sealed.begin(), sealed.begin() + size); };
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // The offsets walk through the sealed layout from header to text to closing tag. The last
    // three cases are undamaged files that must fail for another reason: a different key, a
    // different module name under the right key, and no sealing at all.
    const std::vector<Case> cases = {
        {"magic flipped", flipped(0)},
        {"version flipped", flipped(4)},
        {"nonce flipped", flipped(10)},
        {"text flipped", flipped(kQuilletHeaderBytes + 3)},
        {"tag flipped", flipped(sealed.size() - 1)},
        {"last byte cut", truncated(sealed.size() - 1)},
        {"header only", truncated(kQuilletHeaderBytes)},
        {"empty file", {}},
        {"wrong key", Seal(kXml, otherKey)},
        {"other module", Seal(kXml, key, "OTHER")},
        {"plain xml", std::vector<unsigned char>(kXml.begin(), kXml.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses the same path, so a line left by the case before would satisfy the log
        // checks of this one.
        ClearLog();
        const std::string path = dir.File("case.xml");
        WriteBytes(path, c.bytes);
        ExpectDefaultsAfterRefusal(path);
        EXPECT_TRUE(LogContains("DecryptFile " + path + " Failed!,"));  // the call's own line
    }
    ClearLog();
    ExpectDefaultsAfterRefusal(dir.File("no_such_file.xml"));
}

TEST_F(DecryptTest, MissingLibrary)
{
    const std::string path = dir.File("kovra_mc.xml");
    // The file itself is properly sealed, so the refusal can only come from the library that the
    // new root lacks.
    WriteBytes(path, Seal(kXml, key));
    const std::string root = MakeRoot("emptyroot");
    SetDeviceRootForTest(root.c_str());
    ExpectDefaultsAfterRefusal(path);
    EXPECT_TRUE(LogContains("Fatal Error: load " + root + "/vendor/lib64/libQuillet.so Failed, "));
}

TEST_F(DecryptTest, LibraryThatIsNoLibrary)
{
    const std::string path = dir.File("kovra_mc.xml");
    WriteBytes(path, Seal(kXml, key));
    const std::string root = MakeRoot("junkroot");
    // The file exists this time, so the failure comes from loading it and not from finding it.
    WriteText(root + "/vendor/lib64/libQuillet.so", "not an ELF file");
    SetDeviceRootForTest(root.c_str());
    ExpectDefaultsAfterRefusal(path);
    EXPECT_TRUE(LogContains("Fatal Error: load "));
}

TEST_F(DecryptTest, MissingSymbol)
{
    const std::string path = dir.File("kovra_mc.xml");
    WriteBytes(path, Seal(kXml, key));
    // This library does load but lacks the DecryptFile function, which takes the failure one step
    // further than the two tests before.
    SetDeviceRootForTest(MakeRoot("nosymroot", ORVANE_NOSYM_LIB).c_str());
    ExpectDefaultsAfterRefusal(path);
    EXPECT_TRUE(LogContains("DoDecryptFile(), failed to load sym DecryptFile : "));
}

TEST_F(DecryptTest, KeyComesFromTheLibrarysDeviceRoot)
{
    // The library path is resolved before the root is switched, because afterwards the same call
    // would point into the new root.
    const std::string library = DevicePath("/vendor/lib64/libQuillet.so");
    const std::string root = MakeRoot("otherroot", library);
    QuilletKey rootKey;
    QuilletNewKey(&rootKey);
    WriteText(root + "/vendor/etc/camera/orvane_tuning.key", QuilletFormatKey(rootKey) + "\n");

    const std::string ours = dir.File("ours.xml");
    const std::string sample = dir.File("sample.xml");
    // Both files carry the same text and differ only in their key, so the key alone decides which
    // one opens.
    WriteBytes(ours, Seal(kXml, rootKey));
    WriteBytes(sample, Seal(kXml, key));

    SetDeviceRootForTest(root.c_str());
    {
        CXmlConfig config;
        ASSERT_TRUE(config.LoadConfig(ours.c_str()));
        EXPECT_EQ(config.GetInt("/Config/v", 0), 77);
    }
    // Under the new root the file sealed with the installed key is refused. After the reset below
    // the roles are reversed.
    ExpectDefaultsAfterRefusal(sample);

    SetDeviceRootForTest(nullptr);
    ClearLog();
    ExpectDefaultsAfterRefusal(ours);
}

TEST_F(DecryptTest, MissingOrBadKeyFile)
{
    const std::string path = dir.File("kovra_mc.xml");
    WriteBytes(path, Seal(kXml, key));
    // The library is in place but the key file is not, so the call gets as far as the library and
    // is refused there.
    const std::string root = MakeRoot("nokeyroot", DevicePath("/vendor/lib64/libQuillet.so"));
    SetDeviceRootForTest(root.c_str());
    ExpectDefaultsAfterRefusal(path);

    ClearLog();
    WriteText(root + "/vendor/etc/camera/orvane_tuning.key", "0123456789abcdef\n");  // too short
    ExpectDefaultsAfterRefusal(path);
}

TEST_F(DecryptTest, DoNotDecryptReadsThePlainFile)
{
    const std::string plainPath = dir.File("plain.xml");
    const std::string sealedPath = dir.File("sealed.xml");
    WriteText(plainPath, kXml);
    WriteBytes(sealedPath, Seal(kXml, key));
    // With no library under this root, an attempt to decrypt would log a fatal error and leave the
    // defaults, which the checks below would notice.
    SetDeviceRootForTest(MakeRoot("emptyroot").c_str());  // no library needed

    ScopedProperty plain(kDoNotDecrypt, "1");
    CXmlConfig config;
    ASSERT_TRUE(config.LoadConfig(plainPath.c_str()));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 77);
    EXPECT_FALSE(LogContains("Fatal Error"));
    // A sealed file read as plain XML does not parse.
    CXmlConfig sealedAsPlain;
    // The load returns false here. A refused decryption returns true, so the two failures look
    // different to the caller.
    EXPECT_FALSE(sealedAsPlain.LoadConfig(sealedPath.c_str()));
}

TEST_F(DecryptTest, OtherPropertyValuesStillDecrypt)
{
    const std::string path = dir.File("kovra_mc.xml");
    WriteBytes(path, Seal(kXml, key));
    // Only the exact value "1" turns decryption off. "10" is there to catch a comparison of the
    // first character alone.
    for (const char* value : {"0", "2", "10"}) {
        SCOPED_TRACE(value);
        ScopedProperty property(kDoNotDecrypt, value);
        CXmlConfig config;
        ASSERT_TRUE(config.LoadConfig(path.c_str()));
        EXPECT_EQ(config.GetInt("/Config/v", 0), 77);
    }
}

TEST_F(DecryptTest, DecryptedTextThatDoesNotParse)
{
    const std::string path = dir.File("kovra_mc.xml");
    // The closing tag of v is missing. Decryption succeeds, and the parser then makes the load
    // fail.
    WriteBytes(path, Seal("<Config><v>1</Config>", key));
    CXmlConfig config;
    EXPECT_FALSE(config.LoadConfig(path.c_str()));
    // Empty text can be sealed and opened again, but it is no XML document.
    WriteBytes(path, Seal("", key));
    CXmlConfig empty;
    EXPECT_FALSE(empty.LoadConfig(path.c_str()));
}

}  // namespace

#if defined(ORVANE_SEAL_TOOL) && defined(ORVANE_KEYGEN_TOOL)
namespace {
// std::system returns a status that is not simply the exit code, so tests compare it with 0 only.
// Error output is dropped because some runs are meant to fail.
int RunTool(const std::string& command)
{
    return std::system((command + " 2>/dev/null").c_str());
}

// A file that can't be opened gives an empty string and no error.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(DecryptTest, ToolsMakeKeysAndSealFiles)
{
    const std::string root = MakeRoot("toolroot", DevicePath("/vendor/lib64/libQuillet.so"));
    const std::string keyFile = root + "/vendor/etc/camera/orvane_tuning.key";
    ASSERT_EQ(RunTool(std::string(ORVANE_KEYGEN_TOOL) + " " + keyFile), 0);
    EXPECT_NE(RunTool(std::string(ORVANE_KEYGEN_TOOL) + " " + keyFile), 0);  // never overwrites silently
    EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    // A replaced key is private whatever the old file's mode was.
    const std::string oldKey = FileText(keyFile);
    // The key is opened to everyone on purpose. A tool that wrote into the existing file would
    // keep these rights, and the exact comparison below would fail.
    std::filesystem::permissions(keyFile, std::filesystem::perms::all);
    ASSERT_EQ(RunTool(std::string(ORVANE_KEYGEN_TOOL) + " --force " + keyFile), 0);
    EXPECT_EQ(std::filesystem::status(keyFile).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(FileText(keyFile), oldKey);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(keyFile).parent_path())) {
        // Matches by prefix, so a leftover whose name only adds an ending to the key's name is
        // counted too. Each match adds 1.
        entries += entry.path().filename().string().rfind("orvane_tuning.key", 0) == 0;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file left beside it

    const std::string plain = dir.File("plain.xml");
    const std::string sealed = dir.File("kovra_mc.xml");
    WriteText(plain, kXml);
    ASSERT_EQ(RunTool(std::string(ORVANE_SEAL_TOOL) + " " + keyFile + " " + plain + " " + sealed), 0);
    // This run names the same output file, and that file is loaded below, so a refused run must
    // leave the earlier result intact.
    EXPECT_NE(RunTool(std::string(ORVANE_SEAL_TOOL) + " " + plain + " " + plain + " " + sealed), 0);  // not a key

    SetDeviceRootForTest(root.c_str());
    CXmlConfig config;
    ASSERT_TRUE(config.LoadConfig(sealed.c_str()));
    EXPECT_EQ(config.GetInt("/Config/v", 0), 77);
}
}  // namespace
#endif
