// Free-function interface of the configuration registry.

#include "ov_config.h"

#include "log_capture.hpp"
#include "ov_config.hpp"
#include "ov_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Releases the handle through the C interface. std::unique_ptr skips its deleter for a null
// pointer, so a failed create does not end in ov_config_destroy(nullptr), which logs an ERROR
// line.
struct ConfigDeleter {
    void operator()(ov_config_t* c) const { ov_config_destroy(c); }
};
using ConfigPtr = std::unique_ptr<ov_config_t, ConfigDeleter>;

class ConfigC : public ::testing::Test {
protected:
    ConfigC() : cnf_(ov_config_create()) {}
    // The null check sits here because ASSERT_* cannot be used in a constructor; a fatal failure
    // in SetUp also keeps the test body from running.
    void SetUp() override { ASSERT_NE(cnf_.get(), nullptr); }
    // Lends the handle to the C calls; cnf_ keeps ownership, so no test may destroy what this
    // returns.
    ov_config_t* c() { return cnf_.get(); }

    // Count of captured lines at severity sev that contain text.
    static int count(const orv_testing::LogCapture& log, int sev, const std::string& text)
    {
        // Counts lines, not occurrences: a line that holds the text twice adds one. The severity
        // must match exactly, while the text may stand anywhere in the line.
        int n = 0;
        for (const auto& l : log.lines()) {
            if (l.first == sev && l.second.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    ConfigPtr cnf_;
};

TEST_F(ConfigC, TypedReads)
{
    // Unit suffixes are binary: "1M" reads as 1 * 1024 * 1024 = 1048576.
    ASSERT_EQ(ov_config_add(c(), "i", "1M"), 0);
    ASSERT_EQ(ov_config_add(c(), "f", "1.5"), 0);
    ASSERT_EQ(ov_config_add(c(), "b", "no"), 0);
    ASSERT_EQ(ov_config_add(c(), "p", "0x10"), 0);

    int64_t i = 0;
    EXPECT_EQ(ov_config_get_int64(c(), "i", &i), 0);
    EXPECT_EQ(i, 1048576);

    double d = 0;
    EXPECT_EQ(ov_config_get_double(c(), "f", &d), 0);
    EXPECT_DOUBLE_EQ(d, 1.5);

    // Starts as the opposite of the expected result, so a call that returns 0 without storing
    // anything is noticed.
    bool b = true;
    EXPECT_EQ(ov_config_get_bool(c(), "b", &b), 0);
    EXPECT_FALSE(b);

    void* p = nullptr;
    EXPECT_EQ(ov_config_get_ptr(c(), "p", &p), 0);
    EXPECT_EQ(p, reinterpret_cast<void*>(0x10));

    // unconvertible: -EINVAL after one ERROR line, value untouched
    {
        orv_testing::LogCapture log;
        i = 77;
        EXPECT_EQ(ov_config_get_int64(c(), "f", &i), -EINVAL);
        EXPECT_EQ(i, 77);
        EXPECT_EQ(count(log, OV_LOG_ERROR,
                        "Failed to parse parameter 'f': Invalid value '1.5' for integer type."),
                  1);
        // Each remaining text is valid for another type: "1M" is an integer but no boolean, and
        // "no" is a boolean but neither a double nor a pointer.
        EXPECT_EQ(ov_config_get_bool(c(), "i", &b), -EINVAL);
        EXPECT_EQ(ov_config_get_double(c(), "b", &d), -EINVAL);
        EXPECT_EQ(ov_config_get_ptr(c(), "b", &p), -EINVAL);
    }

    // absent: 1, value untouched
    i = 5;
    // Absence is a positive 1 and errors are negative, so a caller that tests only for a negative
    // result would go on with its old value.
    EXPECT_EQ(ov_config_get_int64(c(), "nope", &i), 1);
    EXPECT_EQ(i, 5);
    const char* s = "keep";
    EXPECT_EQ(ov_config_get_string(c(), "nope", &s), 1);
    EXPECT_STREQ(s, "keep");
}

TEST_F(ConfigC, WritesAndTheirTexts)
{
    // The setters do not register keys, so "k" has to be added before the writes below.
    ASSERT_EQ(ov_config_add(c(), "k", nullptr), 0);
    const char* s = nullptr;

    // 4096 is 4 * 1024, and the stored text uses the unit: "4K".
    ov_config_set_int64(c(), "k", 4096);
    // Fetched again after each write, because the pointer leads to the registry's own text and an
    // earlier one may not outlive a change of the value.
    ASSERT_EQ(ov_config_get_string(c(), "k", &s), 0);
    EXPECT_STREQ(s, "4K");

    ov_config_set_bool(c(), "k", true);
    ASSERT_EQ(ov_config_get_string(c(), "k", &s), 0);
    EXPECT_STREQ(s, "YES");
    bool b = false;
    EXPECT_EQ(ov_config_get_bool(c(), "k", &b), 0);
    EXPECT_TRUE(b);

    ov_config_set_double(c(), "k", 0.1);
    ASSERT_EQ(ov_config_get_string(c(), "k", &s), 0);
    EXPECT_STREQ(s, "0.1");

    int x = 0;
    ov_config_set_ptr(c(), "k", &x);
    void* p = nullptr;
    EXPECT_EQ(ov_config_get_ptr(c(), "k", &p), 0);
    EXPECT_EQ(p, &x);

    ov_config_set_string(c(), "k", "text");
    ASSERT_EQ(ov_config_get_string(c(), "k", &s), 0);
    EXPECT_STREQ(s, "text");

    // Unlike the getters, which return 1 for an absent key, the setters report it with a C++
    // exception that passes through the C interface.
    EXPECT_THROW(ov_config_set_string(c(), "unknown", "v"), ov::NotFound);
    EXPECT_THROW(ov_config_set_int64(c(), "unknown", 1), ov::NotFound);
    EXPECT_THROW(ov_config_set_bool(c(), "unknown", true), ov::NotFound);
    EXPECT_THROW(ov_config_set_string(c(), "k", nullptr), std::logic_error);
    // A failed set must leave no trace: the key stays unregistered, and below "k" still holds the
    // text from before the refused null.
    EXPECT_FALSE(ov_config_has(c(), "unknown"));
    ASSERT_EQ(ov_config_get_string(c(), "k", &s), 0);
    EXPECT_STREQ(s, "text");
}

TEST_F(ConfigC, AddWithoutValueAndExistingKeys)
{
    ASSERT_EQ(ov_config_add(c(), "u", nullptr), 0);
    EXPECT_TRUE(ov_config_has(c(), "u"));
    EXPECT_FALSE(ov_config_is_set(c(), "u"));
    // Both variables start with values that the calls must leave alone. A registered key without a
    // value gives 1, just as an absent key does; ov_config_has tells the two apart.
    bool        b = true;
    const char* s = "keep";
    EXPECT_EQ(ov_config_get_bool(c(), "u", &b), 1);
    EXPECT_TRUE(b);
    EXPECT_EQ(ov_config_get_string(c(), "u", &s), 1);
    EXPECT_STREQ(s, "keep");

    ASSERT_EQ(ov_config_add(c(), "k", "v"), 0);
    // Adding an existing key succeeds but keeps the first value, so a result of 0 does not prove
    // that the given value was stored.
    EXPECT_EQ(ov_config_add(c(), "k", "w"), 0);
    EXPECT_EQ(ov_config_add(c(), "k", nullptr), 0);
    EXPECT_TRUE(ov_config_is_set(c(), "k"));
    ASSERT_EQ(ov_config_get_string(c(), "k", &s), 0);
    EXPECT_STREQ(s, "v");

    // Asking for the state of an unregistered key throws instead of answering false; callers that
    // are unsure must ask ov_config_has first.
    EXPECT_THROW(ov_config_is_set(c(), "absent"), ov::NotFound);
}

TEST_F(ConfigC, ArgumentChecks)
{
    orv_testing::LogCapture log;
    double                  d = 0;

    // "k" is not registered in this test, yet the result is -EINVAL and not 1: arguments are
    // checked before the key is looked up.
    EXPECT_EQ(ov_config_get_double(c(), "k", nullptr), -EINVAL);
    EXPECT_EQ(count(log, OV_LOG_ERROR, "Null value pointer in ov_config_get_double"), 1);

    log.clear();
    // A bool result has no room for an error code, so a bad argument looks like "not there" and
    // only the FATAL line shows the difference.
    EXPECT_FALSE(ov_config_has(c(), ""));
    EXPECT_EQ(count(log, OV_LOG_FATAL, "Empty key in ov_config_has"), 1);

    log.clear();
    // The checks do not stop at the first bad argument: two faults in one call give two lines.
    EXPECT_FALSE(ov_config_has(nullptr, ""));
    EXPECT_EQ(count(log, OV_LOG_FATAL, "Null configuration object in ov_config_has"), 1);
    EXPECT_EQ(count(log, OV_LOG_FATAL, "Empty key in ov_config_has"), 1);

    log.clear();
    EXPECT_FALSE(ov_config_is_set(c(), nullptr));
    EXPECT_EQ(count(log, OV_LOG_FATAL, "Null key in ov_config_is_set"), 1);
    EXPECT_EQ(ov_config_add(c(), "", "v"), -EINVAL);
    EXPECT_EQ(count(log, OV_LOG_FATAL, "Empty key in ov_config_add"), 1);

    log.clear();
    const char* s = nullptr;
    EXPECT_EQ(ov_config_get_string(nullptr, "k", &s), -EINVAL);
    EXPECT_EQ(ov_config_get_int64(c(), nullptr, nullptr), -EINVAL);
    EXPECT_EQ(count(log, OV_LOG_ERROR, "Null configuration object in ov_config_get_string"), 1);
    EXPECT_EQ(count(log, OV_LOG_ERROR, "Null key in ov_config_get_int64"), 1);
    EXPECT_EQ(count(log, OV_LOG_ERROR, "Null value pointer in ov_config_get_int64"), 1);
    EXPECT_EQ(ov_config_get_double(c(), "", &d), -EINVAL);

    log.clear();
    // Destroying null returns normally and leaves exactly one ERROR line. The size is asserted
    // first because the next checks index into the list.
    ov_config_destroy(nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, OV_LOG_ERROR);
    EXPECT_NE(log.lines()[0].second.find("Null configuration object in ov_config_destroy"),
              std::string::npos);
}

TEST_F(ConfigC, SettersStopOnBadArguments)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // These setters end the process on a bad argument, so each call runs in a child process, and
    // the text is matched against what the child writes to stderr.
    EXPECT_DEATH(ov_config_set_bool(nullptr, "k", true),
                 "Null configuration object in ov_config_set_bool");
    EXPECT_DEATH(ov_config_set_int64(c(), "", 1), "Empty key in ov_config_set_int64");
    EXPECT_DEATH(ov_config_set_string(c(), nullptr, "v"), "Null key in ov_config_set_string");
}

TEST_F(ConfigC, Print)
{
    ASSERT_EQ(ov_config_add(c(), "a", "1"), 0);
    ASSERT_EQ(ov_config_add(c(), "b", nullptr), 0);
    ASSERT_EQ(ov_config_add(c(), "c", "xyz"), 0);
    // "b" has no value and is left out. The text is 7 + 9 = 16 characters long, including the
    // space after the last semicolon.
    std::string const full = "a = 1; c = xyz; ";

    char big[64];
    EXPECT_EQ(ov_config_print(c(), big, sizeof(big)), static_cast<ssize_t>(full.size()));
    EXPECT_EQ(std::string(big), full);

    // One byte more than the length passed below; the extra byte shows whether the call writes too
    // far.
    char small[8 + 1];
    std::memset(small, 'Z', sizeof(small));
    // The result is the full length, 16, even when the text is cut, so a caller detects truncation
    // by comparing it with the buffer size. Of the 8 bytes, 7 hold text and the last holds the
    // terminator.
    EXPECT_EQ(ov_config_print(c(), small, 8), static_cast<ssize_t>(full.size()));
    EXPECT_EQ(std::string(small), full.substr(0, 7));
    EXPECT_EQ(small[8], 'Z'); // nothing past the given length

    // a zero-length buffer gets nothing written, not even the terminator
    char none = 'Z';
    EXPECT_EQ(ov_config_print(c(), &none, 0), static_cast<ssize_t>(full.size()));
    EXPECT_EQ(none, 'Z');

    orv_testing::LogCapture log;
    EXPECT_EQ(ov_config_print(nullptr, big, sizeof(big)), -EINVAL);
    EXPECT_TRUE(log.contains("Null configuration object in ov_config_print"));
}

TEST(ConfigCHandle, SameObjectAsRegistry)
{
    ov::Config   reg;
    // The C handle is the address of the C++ object itself. Here reg lives on the stack, so h must
    // not go to ov_config_destroy.
    ov_config_t* h = reinterpret_cast<ov_config_t*>(&reg);

    reg.add("seen.by.c", "1K");
    int64_t v = 0;
    EXPECT_EQ(ov_config_get_int64(h, "seen.by.c", &v), 0);
    EXPECT_EQ(v, 1024);

    EXPECT_EQ(ov_config_add(h, "seen.by.cpp", "x"), 0);
    EXPECT_EQ(reg.get("seen.by.cpp"), "x");

    // the returned text is the registry's own value
    const char* s = nullptr;
    ASSERT_EQ(ov_config_get_string(h, "seen.by.cpp", &s), 0);
    EXPECT_EQ(s, reg.get("seen.by.cpp").c_str());
}

} // namespace
