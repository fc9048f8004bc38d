#include "xelt_provider.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "log_capture.hpp"
#include "ov_exception.hpp"

namespace {

typedef int (*loader_t)(xelt_t*);

constexpr size_t kFields = sizeof(xelt_t) / sizeof(void*);
static_assert(kFields == 47, "the table has 47 fields");

// The fields of a table as words; the layout (47 pointer-sized fields) is pinned in
// xelt.h.
void words(const xelt_t& t, uintptr_t (&w)[kFields]) { std::memcpy(w, &t, sizeof(t)); }

// What every loaded copy must hold.  A library loaded on its own logs to its own sink,
// which this process cannot capture.
void expect_loaded_table(loader_t loader, bool same_logger)
{
    EXPECT_EQ(EINVAL, loader(nullptr));

    xelt_t t;
    std::memset(&t, 0xAB, sizeof(t)); // so that every field must have been written
    ASSERT_EQ(0, loader(&t));
    EXPECT_STREQ("31", t.version);
    EXPECT_STREQ("Orvane", t.provider_name);
    ASSERT_NE(nullptr, t.provider_version);
    EXPECT_NE('\0', t.provider_version[0]);
    ASSERT_NE(nullptr, t.provider_vendor);
    EXPECT_NE('\0', t.provider_vendor[0]);
    EXPECT_EQ(nullptr, t.dlh);
    EXPECT_EQ(nullptr, t.ctx);

    uintptr_t w[kFields];
    words(t, w);
    // Every field up to free (the 45th) is set: texts and entries.
    for (size_t i = 0; i < kFields - 2; ++i) EXPECT_NE(0u, w[i]) << "field " << i + 1;

    // The loaded table answers as an uninitialised provider.
    orv_testing::LogCapture log;
    EXPECT_EQ(XELT_NODE_FAIL, t.connect(&t, "g", "dummy://", nullptr, false));
    if (same_logger) {
        EXPECT_EQ(1u, log.count(ov::LOG_ERROR, "connect: provider is not initialised"));
    }
    EXPECT_EQ(XELT_NOT_IMPLEMENTED, t.snapshot(&t, nullptr, 0, nullptr));
    EXPECT_EQ(XELT_NOT_IMPLEMENTED, t.lock(&t, "l", false, 1, 0));
    EXPECT_EQ(XELT_OK, t.unlock(&t, "l", 1));
    EXPECT_FALSE(t.is_locked(&t, "l", nullptr, nullptr));
    EXPECT_EQ(XELT_OK, t.free_connection(&t, 3));
    EXPECT_EQ(XELT_NODE_FAIL, t.init(&t, nullptr));
    EXPECT_EQ(nullptr, t.ctx);
    t.free(&t);
    EXPECT_EQ(nullptr, t.ctx);
}

TEST(ProviderLoader, CopiesTheWholeTable) { expect_loaded_table(&xelt_loader, true); }

// The plug-in as the server loads it: one exported symbol, the loader.
TEST(ProviderLoader, LibraryExportsOnlyTheLoader)
{
    std::string const cmd = std::string(ORV_NM) + " -D --defined-only " ORV_PROVIDER_LIBRARY;
    FILE* const       p   = ::popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p) << cmd;
    std::set<std::string> names;
    char                  line[4096];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        std::string       l(line);
        size_t const      end  = l.find_last_not_of("\r\n");
        l                      = l.substr(0, end + 1);
        size_t const      last = l.find_last_of(' ');
        std::string const name = last == std::string::npos ? l : l.substr(last + 1);
        // Version nodes of the anonymous version script carry no code.
        if (!name.empty()) names.insert(name);
    }
    ASSERT_EQ(0, ::pclose(p)) << cmd;
    EXPECT_EQ(std::set<std::string>{"xelt_loader"}, names);

    void* const lib = ::dlopen(ORV_PROVIDER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << ::dlerror();
    EXPECT_EQ(nullptr, ::dlsym(lib, "orvane_init"));
    EXPECT_EQ(nullptr, ::dlsym(lib, "ov_init"));
    auto const loader = reinterpret_cast<loader_t>(::dlsym(lib, "xelt_loader"));
    ASSERT_NE(nullptr, loader);
    expect_loaded_table(loader, false);
    ::dlclose(lib);
}

// Entries never let an exception through: each kind becomes one line and a status.
TEST(ProviderEntries, ExceptionsBecomeStatuses)
{
    struct Case {
        const char*   what;
        void (*thrower)();
        xelt_status_t status;
        int           level;
        const char*   line;
    };
    const Case cases[] = {
        {"ov::Exception", [] { throw ov::Exception("bad thing", EIO); }, XELT_NODE_FAIL,
         ov::LOG_ERROR, "bad thing"},
        {"std::exception", [] { throw std::runtime_error("worse thing"); }, XELT_NODE_FAIL,
         ov::LOG_ERROR, "worse thing"},
        {"other type", [] { throw 42; }, XELT_FATAL, ov::LOG_FATAL, "non-standard exception"},
        {"lookup marker", [] { throw ov::NotFound(); }, XELT_FATAL, ov::LOG_FATAL,
         "non-standard exception"},
        {"nothing", [] {}, XELT_OK, ov::LOG_ERROR, ""},
    };
    // Any non-null context stands in for the replicator: the bodies never touch it.
    int    dummy = 0;
    xelt_t t;
    ASSERT_EQ(0, xelt_loader(&t));
    t.ctx = &dummy;
    for (const Case& c : cases) {
        orv_testing::LogCapture log;
        bool                    ran = false;
        xelt_status_t const     st  = orvane::entry::run_status(
            &t, "test", XELT_NODE_FAIL, [&](orvane::Replicator&) -> xelt_status_t {
                ran = true;
                c.thrower();
                return XELT_OK;
            });
        EXPECT_TRUE(ran) << c.what;
        EXPECT_EQ(c.status, st) << c.what;
        if (c.line[0] != '\0') EXPECT_EQ(1u, log.count(c.level, c.line)) << c.what;
        else EXPECT_TRUE(log.lines().empty()) << c.what;
    }

    // Without a context the body does not run at all.
    orv_testing::LogCapture log;
    t.ctx    = nullptr;
    bool ran = false;
    EXPECT_EQ(XELT_CONN_FAIL, orvane::entry::run_status(&t, "test", XELT_CONN_FAIL,
                                                        [&](orvane::Replicator&) {
                                                            ran = true;
                                                            return XELT_OK;
                                                        }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(XELT_NODE_FAIL, orvane::entry::run_status(nullptr, "test", XELT_NODE_FAIL,
                                                        [&](orvane::Replicator&) {
                                                            ran = true;
                                                            return XELT_OK;
                                                        }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(2u, log.count(ov::LOG_ERROR, "test: provider is not initialised"));
}

} // namespace

namespace {

// The classes an entry sorts failures into, with the status and log line of each.
TEST(ProviderEntries, FailureClasses)
{
    using orvane::entry::Classes;
    struct Case {
        const char*   what;
        void (*thrower)();
        Classes       classes;
        xelt_status_t status;
        int           level;
        const char*   line;
    } const cases[] = {
        {"ov::Exception", [] { throw ov::Exception("bad thing", EIO); },
         Classes{ov::LOG_WARN, XELT_CONN_FAIL}, XELT_CONN_FAIL, ov::LOG_WARN, "bad thing"},
        {"too big", [] { throw ov::Exception("too big", EMSGSIZE); },
         Classes{ov::LOG_ERROR, XELT_NODE_FAIL, XELT_SIZE_EXCEEDED}, XELT_SIZE_EXCEEDED,
         ov::LOG_ERROR, "too big"},
        // Another text: the same one again within the interval would be held back.
        {"too big, no size class", [] { throw ov::Exception("much too big", EMSGSIZE); },
         Classes{ov::LOG_ERROR, XELT_NODE_FAIL}, XELT_NODE_FAIL, ov::LOG_ERROR, "much too big"},
        {"prefixed", [] { throw ov::Exception("no route", EHOSTUNREACH); },
         Classes{ov::LOG_ERROR, XELT_NODE_FAIL, XELT_OK, "Failed: "}, XELT_NODE_FAIL,
         ov::LOG_ERROR, "Failed: no route"},
        {"std::exception", [] { throw std::runtime_error("worse thing"); },
         Classes{ov::LOG_ERROR, XELT_TRX_FAIL}, XELT_TRX_FAIL, ov::LOG_ERROR, "worse thing"},
        {"other type", [] { throw 42; }, Classes{ov::LOG_ERROR, XELT_TRX_FAIL}, XELT_FATAL,
         ov::LOG_FATAL, "non-standard exception"},
        {"lookup marker", [] { throw ov::NotFound(); }, Classes{ov::LOG_WARN, XELT_CONN_FAIL},
         XELT_FATAL, ov::LOG_FATAL, "non-standard exception"},
    };
    // Each line is counted: one written by an earlier run within the interval would be
    // held back.
    orvane::entry::failure_rate().forget();
    for (const Case& c : cases) {
        orv_testing::LogCapture log;
        xelt_status_t const     st = ov::c_boundary(
            [&]() -> xelt_status_t {
                c.thrower();
                return XELT_OK;
            },
            c.classes);
        EXPECT_EQ(c.status, st) << c.what;
        EXPECT_EQ(1u, log.count(c.level, c.line)) << c.what;
        EXPECT_EQ(1u, log.lines().size()) << c.what;
    }
}

} // namespace
