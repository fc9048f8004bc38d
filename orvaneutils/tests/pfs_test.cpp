// The process-wide instrumentation callback: storing it, and refusing to build
// instrumented objects while none is installed.
#include "ov_pfs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "ov_cond.hpp"
#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_monitor.hpp"
#include "ov_mutex.hpp"
#include "ov_thread.hpp"
#include "pfs_test_callback.hpp"

namespace {

// Puts the test callback back whatever a test did.
struct RestoreCallback {
    ~RestoreCallback() { orv_testing::install_pfs_test_callback(); }
};

int calls_seen = 0;
void counting_cb(xelt_pfs_instr_type_t, xelt_pfs_instr_ops_t, xelt_pfs_instr_tag_t, void**,
                 void**, const void*)
{
    ++calls_seen;
}

TEST(PfsCallback, StoredAsGiven)
{
    RestoreCallback restore;
    EXPECT_EQ(ov_conf_set_pfs_instr_callback(counting_cb), 0);
    EXPECT_EQ(pfs_instr_callback.load(), &counting_cb);
    EXPECT_EQ(ov_conf_set_pfs_instr_callback(nullptr), 0);
    EXPECT_EQ(pfs_instr_callback.load(), nullptr);
}

TEST(PfsCallback, NullCallbackRefusesInstrumentedObjects)
{
    RestoreCallback restore;
    ov_conf_set_pfs_instr_callback(nullptr);

    struct Case {
        const char*           name;
        std::function<void()> build;
    };
    const Case cases[] = {
        {"mutex", [] { ov::MutexWithPFS m(XELT_PFS_INSTR_TAG_CERT_MUTEX); }},
        {"condition", [] { ov::CondWithPFS c(XELT_PFS_INSTR_TAG_SST_CONDVAR); }},
        {"monitor",
         [] {
             ov::Monitor m(XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_MUTEX,
                           XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_CONDVAR);
         }},
        {"thread", [] { ov::PfsThreadScope t(XELT_PFS_INSTR_TAG_SERVICE_THD_THREAD); }},
    };
    for (const auto& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << c.name << ": built without a callback";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(e.get_errno(), EINVAL) << c.name;
            EXPECT_NE(std::string(e.what()).find("instrumentation callback is not installed"),
                      std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// An object keeps the callback that created its handle: replacing or clearing the
// process-wide pointer later neither strands the handle nor calls through null.
TEST(PfsCallback, ObjectsKeepTheirCallback)
{
    RestoreCallback restore;
    calls_seen = 0;
    {
        ov::MutexWithPFS m(XELT_PFS_INSTR_TAG_PROFILE_MUTEX);
        ov::CondWithPFS  c(XELT_PFS_INSTR_TAG_PRODCONS_CONDVAR);
        ov_conf_set_pfs_instr_callback(counting_cb);
        ov::Lock l(m);
        c.signal();
        ov_conf_set_pfs_instr_callback(nullptr);
    }
    EXPECT_EQ(calls_seen, 0);
}

} // namespace
