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

#if defined(__SANITIZE_THREAD__)
// Certification runs with a handle's mutex held, and its purge takes the mutexes of the
// committed handles it drops while it holds its own; the two never meet on one live
// handle, but the checker sees reused handle memory as one mutex.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:orvane::Certification::purge_and_discard\n";
}
#endif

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
    // The fixed table, then the group's own status pairs.
    ASSERT_GT(n, 55u) << "the group service adds its status pairs";
    for (size_t i = 0; i < 55; ++i) EXPECT_STREQ(st::table()[i].name, v[i].name);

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
    EXPECT_STREQ("[ 100, 100 ]", v[st::FC_INTERVAL].value._string) << "one member, fc_limit 100";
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

TEST_F(ProviderEntries, MemberRecordsOfASyncedNode)
{
    connect_and_sync();
    xelt_node_info_t nodes[2];
    std::memset(nodes, 'x', sizeof(nodes));
    nodes[0].host_name[64] = nodes[0].uuid[36] = nodes[0].status[64] = '\0';
    orvane_fetch_pfs_info(&t_, nodes, 2);
    EXPECT_STREQ("n1", nodes[0].host_name);
    EXPECT_EQ(36u, std::strlen(nodes[0].uuid));
    EXPECT_STRNE("", nodes[0].status);
    EXPECT_EQ(0u, nodes[0].local_index);
    EXPECT_EQ('x', nodes[1].host_name[0]) << "one member: the second record is left alone";

    xelt_node_info_t small[1];
    std::memset(small, 'y', sizeof(small));
    orvane_fetch_pfs_info(&t_, small, 0);
    EXPECT_EQ('y', small[0].host_name[0]) << "too few records: none is filled";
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
    // Each line is counted: one written by an earlier run within the interval would be
    // held back.
    orvane::entry::failure_rate().forget();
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

namespace {

struct Trx {
    explicit Trx(xelt_trx_id_t id) : h{id, nullptr} {}
    xelt_ws_handle_t h;
    std::string      key = "k1", row = "row data";
    xelt_buf_t       parts[2]{{"t", 1}, {nullptr, 0}};
    xelt_key_t       k{parts, 2};
    xelt_buf_t       data{nullptr, 0};

    xelt_status_t fill(xelt_t& t)
    {
        parts[1] = {key.data(), key.size()};
        data     = {row.data(), row.size()};
        xelt_status_t const st = orvane_append_key(&t, &h, &k, 1, XELT_KEY_EXCLUSIVE, true);
        return st != XELT_OK ? st : orvane_append_data(&t, &h, &data, 1, XELT_DATA_ORDERED, true);
    }
};

int64_t stat(xelt_t& t, st::Index i)
{
    xelt_stats_var* const v = orvane_stats_get(&t);
    int64_t const         x = v ? v[i].value._int64 : -100;
    orvane_stats_free(&t, v);
    return x;
}

} // namespace

TEST_F(ProviderEntries, TransactionCommittedThroughTheEntries)
{
    connect_and_sync();
    Trx t(11);
    ASSERT_EQ(XELT_OK, t.fill(t_));
    ASSERT_NE(nullptr, t.h.opaque);
    xelt_trx_meta_t meta{};
    ASSERT_EQ(XELT_OK, orvane_replicate_pre_commit(&t_, 1, &t.h, XELT_FLAG_COMMIT, &meta));
    EXPECT_GT(meta.gtid.seqno, 0);
    EXPECT_EQ(XELT_OK, orvane_interim_commit(&t_, &t.h));
    EXPECT_NE(nullptr, t.h.opaque) << "interim commit keeps the cached handle";
    EXPECT_EQ(XELT_OK, orvane_post_commit(&t_, &t.h));
    EXPECT_EQ(nullptr, t.h.opaque);
    // Once more: the registry no longer has it either.
    EXPECT_EQ(XELT_OK, orvane_post_commit(&t_, &t.h));
    EXPECT_EQ(meta.gtid.seqno, stat(t_, st::LAST_COMMITTED));
    EXPECT_EQ(1, stat(t_, st::LOCAL_COMMITS));
    EXPECT_EQ(1, stat(t_, st::REPLICATED));
    EXPECT_EQ(0, stat(t_, st::OPEN_TRANSACTIONS));
}

TEST_F(ProviderEntries, TransactionEntriesWithoutAHandle)
{
    connect_and_sync();
    orv_testing::LogCapture log;

    // Nothing appended: no handle, success, and meta says "not replicated".
    Trx             none(21);
    xelt_trx_meta_t meta;
    std::memset(&meta, 0x5a, sizeof(meta));
    EXPECT_EQ(XELT_OK, orvane_replicate(&t_, 1, &none.h, XELT_FLAG_COMMIT, &meta));
    xelt_trx_meta_t reset{};
    reset.gtid.seqno = -1;
    reset.depends_on = -1;
    EXPECT_EQ(0, std::memcmp(&reset, &meta, sizeof(meta)));
    EXPECT_EQ(nullptr, none.h.opaque);

    // Null data creates nothing; unordered data creates the handle only.
    Trx u(22);
    EXPECT_EQ(XELT_OK, orvane_append_data(&t_, &u.h, nullptr, 1, XELT_DATA_ORDERED, true));
    EXPECT_EQ(nullptr, u.h.opaque);
    xelt_buf_t const b{"x", 1};
    EXPECT_EQ(XELT_OK, orvane_append_data(&t_, &u.h, &b, 1, XELT_DATA_UNORDERED, true));
    EXPECT_NE(nullptr, u.h.opaque);
    EXPECT_EQ(1, stat(t_, st::OPEN_TRANSACTIONS));
    EXPECT_EQ(XELT_OK, orvane_post_rollback(&t_, &u.h));
    EXPECT_EQ(nullptr, u.h.opaque);
    EXPECT_EQ(0, stat(t_, st::OPEN_TRANSACTIONS));

    // A replay of a transaction nobody has: refused with one line, nothing followed.
    Trx ghost(555);
    EXPECT_EQ(XELT_TRX_MISSING, orvane_replay_trx(&t_, &ghost.h, nullptr));
    EXPECT_EQ(1u, log.count(ov::LOG_WARN, "replay_trx: trx 555 not found"));
    EXPECT_EQ(XELT_OK, orvane_abort_pre_commit(&t_, 0, 556));

    // Isolation: end without start, then a start and end that leave nothing behind.
    EXPECT_EQ(XELT_WARNING, orvane_to_execute_end(&t_, 9));
    EXPECT_EQ(1u, log.count(ov::LOG_WARN, "Could not find local connection object for 9"));
    std::string const key = "ddl";
    xelt_buf_t const  part{key.data(), key.size()};
    xelt_key_t const  k{&part, 1};
    xelt_trx_meta_t   toi{};
    ASSERT_EQ(XELT_OK, orvane_to_execute_start(&t_, 10, &k, 1, &b, 1, &toi));
    EXPECT_GT(toi.gtid.seqno, 0);
    EXPECT_EQ(1, stat(t_, st::OPEN_CONNECTIONS));
    EXPECT_EQ(XELT_OK, orvane_to_execute_end(&t_, 10));
    EXPECT_EQ(0, stat(t_, st::OPEN_CONNECTIONS));
    EXPECT_EQ(toi.gtid.seqno, stat(t_, st::LAST_COMMITTED));
}

TEST_F(ProviderEntries, WriteSetOverTheLimitIsSizeExceeded)
{
    ASSERT_EQ(XELT_OK, orvane_parameters_set(&t_, "repl.max_ws_size=2048"));
    connect_and_sync();
    Trx t(31);
    t.row.assign(5000, 'r');
    ASSERT_EQ(XELT_OK, t.fill(t_));
    xelt_trx_meta_t meta{};
    EXPECT_EQ(XELT_SIZE_EXCEEDED,
              orvane_replicate_pre_commit(&t_, 1, &t.h, XELT_FLAG_COMMIT, &meta));
    EXPECT_EQ(XELT_OK, orvane_post_rollback(&t_, &t.h));
    EXPECT_EQ(0, stat(t_, st::OPEN_TRANSACTIONS));

    // A client that keeps trying gets its answer every time, and the log one line of it
    // per interval rather than one per attempt.
    orv_testing::LogCapture log;
    for (xelt_trx_id_t id = 100; id < 300; ++id) {
        Trx big(id);
        big.row.assign(size_t(3000 + id), 'r');
        ASSERT_EQ(XELT_OK, big.fill(t_));
        EXPECT_EQ(XELT_SIZE_EXCEEDED,
                  orvane_replicate_pre_commit(&t_, 1, &big.h, XELT_FLAG_COMMIT, &meta));
        EXPECT_EQ(XELT_OK, orvane_post_rollback(&t_, &big.h));
    }
    // The first attempt above may have used this interval's line already.
    EXPECT_GE(1u, log.count(ov::LOG_ERROR, "Maximum writeset size exceeded by "))
        << "200 attempts within far less than two intervals";
}
