// Helpers of the configuration tests: a scratch folder, XML files written into it, and sealing
// with the key installed in the build's device root.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/device_root.h"
#include "config/xml_config.h"
#include "quillet_format.h"
#include "support/test_support.h"

constexpr const char* kDoNotDecrypt = "vendor.orvane.debug.donotdecrypt";

// A fresh folder per test, removed afterwards.
class ScratchDir {
public:
    ScratchDir()
    {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("orvane_cfg_") + std::to_string(getpid()) + "_" +
                           (info ? std::string(info->name()) : std::string("x"));
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text)
{
    WriteBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

inline std::vector<unsigned char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The key installed in the build's device root.
inline QuilletKey SampleKey()
{
    QuilletKey key{};
    EXPECT_TRUE(QuilletReadKeyFile(DevicePath("/vendor/etc/camera/orvane_tuning.key"), &key));
    return key;
}

inline std::vector<unsigned char> Seal(const std::string& text, const QuilletKey& key, const char* module = "ORVANE")
{
    EXPECT_TRUE(QuilletInit());
    std::vector<unsigned char> sealed;
    EXPECT_TRUE(QuilletSeal(key, module, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &sealed));
    return sealed;
}

// Loads XML text as a plain file (decryption switched off); true when LoadConfig succeeded.
inline bool LoadPlainXml(CXmlConfig& config, const ScratchDir& dir, const std::string& text,
                         const std::string& name = "plain.xml")
{
    ScopedProperty plain(kDoNotDecrypt, "1");
    const std::string path = dir.File(name);
    WriteText(path, text);
    return config.LoadConfig(path.c_str());
}
