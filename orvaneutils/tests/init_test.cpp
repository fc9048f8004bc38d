// Library start-up: installs the callbacks, selects CRC-32C, and refuses a null
// instrumentation callback instead of leaving it to crash the first instrumented lock.
#include "ov_init.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ov_crc32c.hpp"
#include "ov_pfs.hpp"

namespace {

void dummy_instr(xelt_pfs_instr_type_t, xelt_pfs_instr_ops_t, xelt_pfs_instr_tag_t, void**,
                 void**, const void*)
{}

std::mutex                               seen_mtx;
std::vector<std::pair<int, std::string>> seen;

void server_log(int severity, const char* msg)
{
    std::lock_guard<std::mutex> lock(seen_mtx);
    seen.emplace_back(severity, msg);
}

bool seen_contains(const std::string& text, int severity = -1)
{
    std::lock_guard<std::mutex> lock(seen_mtx);
    for (const auto& s : seen)
        if (s.second.find(text) != std::string::npos && (severity < 0 || s.first == severity))
            return true;
    return false;
}

// Leaves the process-wide settings as the other tests expect them.
struct RestoreGlobals {
    ~RestoreGlobals()
    {
        ov_conf_set_log_callback(nullptr);
        ov_conf_set_log_file(stderr);
        ov_conf_set_pfs_instr_callback(nullptr);
    }
};

TEST(Init, InstallsCallbacksAndSelectsCrc)
{
    RestoreGlobals restore;
    ASSERT_EQ(ov_init(server_log, dummy_instr), 0);
    EXPECT_EQ(pfs_instr_callback.load(), dummy_instr);

    ov_crc32c_func_t const selected = ov_crc32c_func.load();
    EXPECT_TRUE(selected == ov_crc32c_x86_64 || selected == ov_crc32c_slicing_by_8);
    if (selected == ov_crc32c_x86_64)
        EXPECT_TRUE(seen_contains("CRC-32C: using 64-bit x86 acceleration."));
    else
        EXPECT_TRUE(seen_contains("CRC-32C: using \"slicing-by-8\" algorithm."));

    // The next line reaches the server's callback, without a level prefix.
    ov_info("after init %d", 7);
    EXPECT_TRUE(seen_contains("after init 7"));
    EXPECT_FALSE(seen_contains(" INFO: after init"));
}

TEST(Init, NullLogCallbackKeepsTheDefaultSink)
{
    RestoreGlobals restore;
    FILE* const    sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    ov_conf_set_log_file(sink);
    ASSERT_EQ(ov_init(nullptr, dummy_instr), 0);
    ov_info("default sink line");
    ov_conf_set_log_file(stderr);

    std::string text;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(char(c));
    std::fclose(sink);
    EXPECT_NE(text.find(" INFO: default sink line"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO: CRC-32C: using "), std::string::npos) << text;
}

TEST(Init, NullInstrumentationCallbackIsRefused)
{
    RestoreGlobals restore;
    ov_conf_set_pfs_instr_callback(dummy_instr);

    // The refusal goes to the server's own logger, which is installed first.
    EXPECT_EQ(ov_init(server_log, nullptr), -EINVAL);
    EXPECT_TRUE(seen_contains("Null instrumentation callback", OV_LOG_ERROR));
    // The earlier callback stays; nothing null was installed.
    EXPECT_EQ(pfs_instr_callback.load(), dummy_instr);
}

} // namespace
