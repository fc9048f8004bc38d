// The entries over a real replicator on the loop-back backend: status variables, the
// entries that must catch what the replicator throws, and the answers of the entries
// that need no transaction.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log_capture.hpp"
#include "stats_vars.hpp"
#include "support/replicator_node.hpp"
#include "xelt_provider.hpp"

using namespace orvane_testing;
namespace st = orvane::stats;

namespace {

class ProviderEntries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, xelt_loader(&t_));
        r_     = n_.make();
        t_.ctx = r_.get();
    }
    void TearDown() override
    {
        if (connected_) {
            EXPECT_EQ(XELT_OK, orvane_disconnect(&t_));
            loops_->join();
            connected_ = false;
        }
        loops_.reset();
        t_.ctx = nullptr;
        r_.reset();
    }
    void connect_and_sync()
    {
        ASSERT_EQ(XELT_OK, orvane_connect(&t_, "group", "dummy://", nullptr, false));
        loops_.reset(new Loops(*r_));
        loops_->start(1);
        connected_ = true;
        ASSERT_TRUE(n_.server_.wait_synced(1));
    }

    Node                           n_;
    std::unique_ptr<ReplicatorSMM> r_;
    std::unique_ptr<Loops>         loops_;
    xelt_t                         t_;
    bool                           connected_ = false;
};

TEST_F(ProviderEntries, StatusVariablesOfASyncedNode)
{
    connect_and_sync();
    xelt_stats_var* const v = orvane_stats_get(&t_);
    ASSERT_NE(nullptr, v);
    size_t n = 0;
    while (v[n].name != nullptr) ++n;
    EXPECT_EQ(55u, n) << "the loop-back backend reports no status pairs";
    for (size_t i = 0; i < n; ++i) EXPECT_STREQ(st::table()[i].name, v[i].name);

    EXPECT_EQ(36u, std::strlen(v[st::LOCAL_STATE_UUID].value._string));
    EXPECT_NE("00000000-0000-0000-0000-000000000000",
              std::string(v[st::LOCAL_STATE_UUID].value._string));
    EXPECT_EQ(4, v[st::LOCAL_STATE].value._int64);
    EXPECT_STREQ("Synced", v[st::LOCAL_STATE_COMMENT].value._string);
    EXPECT_GE(v[st::LAST_COMMITTED].value._int64, 0);
    EXPECT_EQ(0, v[st::LOCAL_CACHED_DOWNTO].value._int64);
    EXPECT_DOUBLE_EQ(0.0, v[st::CERT_DEPS_DISTANCE].value._double);
    EXPECT_DOUBLE_EQ(0.0, v[st::CERT_INTERVAL].value._double);
    EXPECT_STREQ("", v[st::IST_RECEIVE_STATUS].value._string);
    EXPECT_EQ(0, v[st::IST_RECEIVE_SEQNO_END].value._int64);
    EXPECT_STREQ("[ 0, 0 ]", v[st::FC_INTERVAL].value._string);
    EXPECT_STREQ("OFF", v[st::FC_STATUS].value._string);
    EXPECT_NE(nullptr, std::strstr(v[st::INCOMING_ADDRESSES].value._string, "127.0.0.1:3306"));
    std::string const uuid = v[st::LOCAL_STATE_UUID].value._string;

    orvane_stats_reset(&t_);
    xelt_stats_var* const after = orvane_stats_get(&t_);
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(v[st::LAST_COMMITTED].value._int64, after[st::LAST_COMMITTED].value._int64);
    EXPECT_DOUBLE_EQ(0.0, after[st::APPLY_OOOE].value._double);
    orvane_stats_free(&t_, after);

    // The block outlives the replicator that filled it: all it shows is its own.
    TearDown();
    EXPECT_EQ(uuid, v[st::LOCAL_STATE_UUID].value._string);
    EXPECT_STREQ("Synced", v[st::LOCAL_STATE_COMMENT].value._string);
    orvane_stats_free(&t_, v);
}

TEST_F(ProviderEntries, StatusBlockThatCannotBeAllocated)
{
    orv_testing::LogCapture log;
    EXPECT_EQ(nullptr, r_->stats_get_with([](size_t) -> void* { return nullptr; }));
    EXPECT_EQ(1u, log.count(ov::LOG_WARN, "Failed to allocate stats vars buffer to "));
    EXPECT_EQ(1u, log.count(ov::LOG_WARN, " bytes. System is running out of memory."));
}

TEST_F(ProviderEntries, ReplicatorFailuresBecomeStatuses)
{
    orv_testing::LogCapture log;
    // Not connected: the group refuses, the entry answers with its class's status.
    EXPECT_EQ(XELT_TRX_FAIL, orvane_desync(&t_));
    EXPECT_EQ(1u, log.count(ov::LOG_ERROR, "Node desync failed."));
    // A replay of a transaction nobody reported: no dereference, one WARN line.
    EXPECT_EQ(XELT_TRX_MISSING, orvane_replay_trx(&t_, nullptr, nullptr));
    EXPECT_EQ(1u, log.count(ov::LOG_WARN, "replay_trx: trx (no handle) not found"));
    // Null arguments where the server must pass something are refused, not followed.
    EXPECT_EQ(XELT_NODE_FAIL, orvane_sst_sent(&t_, nullptr, 0));
    EXPECT_EQ(XELT_NODE_FAIL, orvane_sst_received(&t_, nullptr, nullptr, 0, 0));
    for (auto e : {&orvane_applier_pre_commit, &orvane_applier_interim_commit,
                   &orvane_applier_post_commit})
        EXPECT_EQ(XELT_TRX_MISSING, e(&t_, nullptr));
    orvane_fetch_pfs_info(&t_, nullptr, 3);
}

TEST_F(ProviderEntries, PauseAndResumeOfASyncedNode)
{
    connect_and_sync();
    xelt_seqno_t const paused = orvane_pause(&t_);
    EXPECT_GE(paused, 0);
    EXPECT_EQ(XELT_OK, orvane_resume(&t_));
    orv_testing::LogCapture log;
    EXPECT_EQ(XELT_OK, orvane_resume(&t_)); // not paused: a warning only
    EXPECT_EQ(1u, log.count(ov::LOG_WARN, "tried to resume unpaused provider"));
}

TEST_F(ProviderEntries, EntriesWithoutTheReplicator)
{
    struct Case {
        const char*   what;
        xelt_status_t got, want;
    };
    xelt_t bare;
    ASSERT_EQ(0, xelt_loader(&bare));
    orv_testing::LogCapture log;
    xelt_gtid_t const       gtid{};
    Case const              cases[] = {
        {"snapshot", orvane_snapshot(&bare, nullptr, 0, nullptr), XELT_NOT_IMPLEMENTED},
        {"lock", orvane_lock(&bare, "x", false, 1, 0), XELT_NOT_IMPLEMENTED},
        {"unlock", orvane_unlock(&bare, "x", 1), XELT_OK},
        {"free_connection", orvane_free_connection(&bare, 3), XELT_OK},
        {"resume", orvane_resume(&bare), XELT_NODE_FAIL},
        {"sst_sent", orvane_sst_sent(&bare, &gtid, 0), XELT_NODE_FAIL},
        {"post_commit", orvane_post_commit(&bare, nullptr), XELT_NODE_FAIL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
    EXPECT_FALSE(orvane_is_locked(&bare, "x", nullptr, nullptr));
    EXPECT_EQ(nullptr, orvane_stats_get(&bare));
    EXPECT_EQ(-EBADFD, orvane_pause(&bare));
    orvane_stats_reset(&bare);
    EXPECT_EQ(1u, log.count(ov::LOG_ERROR, "stats_reset: provider is not initialised"));
    orvane_stats_free(&bare, nullptr);
}

} // namespace
