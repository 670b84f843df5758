// Builders of tuning-file text and a fixture that loads one plain tuning text and keeps a zeroed
// record beside it, for the DRC and loader tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/xml_cfg_params.h"
#include "config/xml_config.h"
#include "config_test_util.h"

template <typename T>
std::string Join(const std::vector<T>& values)
{
    std::ostringstream text;
    for (size_t i = 0; i < values.size(); ++i) {
        text << (i ? " " : "") << values[i];
    }
    return text.str();
}

inline std::string Element(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

template <typename T>
std::string Element(const std::string& name, const std::vector<T>& values)
{
    return Element(name, Join(values));
}

inline std::string Indexed(const std::string& name, int index)
{
    return name + std::to_string(index);
}

// The DRC file: body inside "/Config/ORVANE".
inline std::string DrcXml(const std::string& body)
{
    return "<Config><ORVANE>" + body + "</ORVANE></Config>";
}

inline std::string Block(int block, const std::string& body)
{
    return Element(Indexed("params_sd", block), body);
}

inline std::string Tag(int sdResult)
{
    return Element("sd_result", std::to_string(sdResult));
}

// A LIME row of `count` values: the key, then `fill` for every parameter.
inline std::vector<int> LimeRow(int key, int count = 111, int fill = 1)
{
    std::vector<int> row(count, fill);
    row[0] = key;
    return row;
}

// `rows` elements "<prefix>0" .. with the same text.
inline std::string Rows(const std::string& prefix, int rows, const std::string& text)
{
    std::string out;
    for (int r = 0; r < rows; ++r) {
        out += Element(Indexed(prefix, r), text);
    }
    return out;
}

// One plain tuning text loaded into `config`, and a zeroed record of type R.
template <typename R>
class LoadedTuning : public testing::Test {
protected:
    void SetUp() override { ClearLog(); }

    void Load(const std::string& xml) { ASSERT_TRUE(LoadPlainXml(config, dir, xml)); }

    ScratchDir dir;
    CXmlConfig config;
    std::unique_ptr<R> record = std::make_unique<R>();
};

inline size_t CountLog(const std::string& needle)
{
    return LogLines(needle).size();
}
