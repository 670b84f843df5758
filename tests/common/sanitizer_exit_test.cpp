// The tests' sanitizer options at process exit: the leak check survives a dlopen'd module's
// thread_local block placed where GCC 12's address sanitizer misreads it (the OpenCL runtime's
// compiler gets such blocks in every thread that compiles a kernel).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(SanitizerExitScan, LeakCheckSurvivesAModuleTlsBlockAtPageOffset16)
{
#ifndef ORVANE_EXIT_SCAN_HELPER
    GTEST_SKIP() << "sanitizer configuration only";
#else
    const std::string command = std::string(ORVANE_EXIT_SCAN_HELPER) + " " + ORVANE_EXIT_SCAN_MODULE + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    const int status = pclose(pipe);
    ASSERT_NE(output.find("thread_local block at page offset 16"), std::string::npos) << output;
    EXPECT_EQ(output.find("Tracer caught signal"), std::string::npos) << output;
    EXPECT_EQ(status, 0) << output;
#endif
}

}  // namespace
