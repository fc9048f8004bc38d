/*
 * Drives DummyVexa, a group of one node that needs no network, through its life: connect, receive,
 * replicate, close and connect again. connect() queues a configuration change and a SYNC, recv()
 * hands them out in that order and then blocks, and close() queues one last non-primary change.
 * Ordered actions bypass that queue: repl() and replv() number them at once and return a copy in
 * the cache. Local seqnos are shared by queued actions, replicated actions and local_sequence(),
 * while global ones count ordered actions alone, and many of the expected numbers follow from
 * that. Buffers from recv() are freed with free(), those from repl() through the cache.
 */
#include "vexa_dummy.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_uuid.h"

#include "cache_harness.hpp"

using orvane::DummyVexa;

namespace {

// Upper limit for a receiver that should already have been released. A passing run does not wait
// this long, as wait_for() returns once the result is there.
const std::chrono::seconds kTimeout(10);

// A delivered action whose heap buffer is freed with it.
struct Delivered {
    // The null buffer keeps the destructor harmless when nothing was received, and the UNKNOWN
    // type shows whether recv() wrote to the action.
    vexa_action act{nullptr, 0, -1, -1, VEXA_ACT_UNKNOWN};
    ssize_t     ret = 0;
    ~Delivered() { std::free(const_cast<void*>(act.buf)); }
    // Valid only for a VEXA_ACT_CONF action that was really delivered; neither the type nor the
    // pointer is checked here.
    const vexa_act_conf& conf() const { return *static_cast<const vexa_act_conf*>(act.buf); }
    // Reads the eight-byte payload of a SYNC or commit cut. memcpy() makes no demand on the
    // alignment of the buffer.
    int64_t payload() const
    {
        int64_t v;
        std::memcpy(&v, act.buf, sizeof(v));
        return v;
    }
};

// Returns the action by pointer, because a copied Delivered would free the same buffer twice.
std::unique_ptr<Delivered> recv(DummyVexa& v)
{
    std::unique_ptr<Delivered> d(new Delivered);
    d->ret = v.recv(d->act);
    // Without a delivered action there is no buffer to own, so the destructor must not free
    // whatever the pointer holds.
    if (d->ret <= 0) d->act.buf = nullptr;
    return d;
}

class DummyVexaTest : public ::testing::Test {
protected:
    DummyVexaTest()
        : cache_(env_.open()),
          vexa_(new DummyVexa(env_.conf(), *cache_, 7, 3, "node-a", "10.0.0.1:3306"))
    {}

    // Delivers the primary configuration change and the SYNC.
    void connect_and_sync()
    {
        // These two actions use up local seqnos 1 and 2, so the first action a test replicates
        // afterwards gets 3.
        ASSERT_EQ(0, vexa_->connect("group", "dummy://", false));
        auto cc = recv(*vexa_);
        ASSERT_EQ(VEXA_ACT_CONF, cc->act.type);
        auto sync = recv(*vexa_);
        ASSERT_EQ(VEXA_ACT_SYNC, sync->act.type);
    }

    // Replicates `size` bytes from data_. The seqnos start at -1 so that a failed call can be seen
    // to leave them alone. On success act.buf is a cache copy that the test has to free.
    ssize_t repl(size_t size, vexa_action& act)
    {
        data_.assign(size, 'x');
        act = {data_.data(), ssize_t(size), -1, -1, VEXA_ACT_TORDERED};
        return vexa_->repl(act, false);
    }

    trovel_testing::CacheEnv        env_;
    // Declared before vexa_ and so destroyed after it, because vexa_ was given a reference to this
    // cache.
    std::unique_ptr<trovel::Trovel> cache_;
    std::unique_ptr<DummyVexa>      vexa_;
    std::vector<char>               data_;
};

TEST_F(DummyVexaTest, NothingWorksBeforeConnect)
{
    auto d = recv(*vexa_);
    // Not yet connected gives -ENOTCONN, whereas a closed connection gives 0 from recv() and
    // -EBADFD from repl().
    EXPECT_EQ(-ENOTCONN, d->ret);
    EXPECT_EQ(VEXA_ACT_UNKNOWN, d->act.type);

    vexa_action act;
    EXPECT_EQ(-ENOTCONN, repl(16, act));
    EXPECT_EQ(-1, act.seqno_g);
    EXPECT_EQ(-1, act.seqno_l);
}

TEST_F(DummyVexaTest, ConnectDeliversPrimaryConfigurationThenSyncThenBlocks)
{
    ASSERT_EQ(0, vexa_->connect("group", "dummy://", false));

    auto cc = recv(*vexa_);
    ASSERT_EQ(VEXA_ACT_CONF, cc->act.type);
    // One member record follows the fixed part: 36 characters of UUID, 6 of name, 13 of address,
    // three terminators and an eight-byte cached seqno, 66 bytes together.
    ASSERT_EQ(ssize_t(sizeof(vexa_act_conf) + 36 + 6 + 13 + 3 + 8), cc->ret);
    EXPECT_EQ(1, cc->act.seqno_l);
    EXPECT_EQ(-1, cc->act.seqno_g);
    const vexa_act_conf& c = cc->conf();
    EXPECT_EQ(0, c.seqno);
    EXPECT_EQ(1, c.conf_id);
    EXPECT_EQ(1, c.memb_num);
    EXPECT_EQ(0, c.my_idx);
    EXPECT_EQ(VEXA_NODE_STATE_JOINED, c.my_state);
    // 7 and 3 are the protocol versions that the fixture passed to the constructor.
    EXPECT_EQ(7, c.repl_proto_ver);
    EXPECT_EQ(3, c.appl_proto_ver);
    // No initial position was set, so the group made up a UUID of its own.
    EXPECT_NE(0, std::memcmp(c.uuid.data, OV_UUID_NIL.data, 16));
    // The member record: UUID text, name, incoming address.
    char uuid_text[OV_UUID_STR_LEN + 1];
    ov_uuid_print(&c.uuid, uuid_text, sizeof(uuid_text));
    // The texts have no length fields, so each one is found by stepping over the terminator of the
    // one before.
    const char* p = c.data;
    EXPECT_STREQ(uuid_text, p);
    p += std::strlen(p) + 1;
    EXPECT_STREQ("node-a", p);
    p += std::strlen(p) + 1;
    EXPECT_STREQ("10.0.0.1:3306", p);
    p += std::strlen(p) + 1;
    int64_t cached;
    std::memcpy(&cached, p, sizeof(cached));
    EXPECT_EQ(-1, cached);

    auto sync = recv(*vexa_);
    ASSERT_EQ(8, sync->ret);
    EXPECT_EQ(VEXA_ACT_SYNC, sync->act.type);
    EXPECT_EQ(2, sync->act.seqno_l);
    EXPECT_EQ(0, sync->payload());

    // Nothing more to deliver: the next receiver waits until close wakes it with the
    // non-primary change.
    auto waiting = std::async(std::launch::async, [this] { return recv(*vexa_); });
    // The timeout is the expected result here: the receiver has to be still blocked when close()
    // is called.
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(20)));
    vexa_->close();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(kTimeout));
    auto leave = waiting.get();
    ASSERT_EQ(VEXA_ACT_CONF, leave->act.type);
    // No members are listed after leaving, so the action is just the fixed structure.
    ASSERT_EQ(ssize_t(sizeof(vexa_act_conf)), leave->ret);
    EXPECT_EQ(3, leave->act.seqno_l);
    EXPECT_EQ(-1, leave->conf().conf_id);
    EXPECT_EQ(-1, leave->conf().my_idx);
    EXPECT_EQ(0, leave->conf().memb_num);
    EXPECT_EQ(-1, leave->conf().seqno);
    EXPECT_EQ(VEXA_NODE_STATE_NON_PRIM, leave->conf().my_state);

    // After the leave has been delivered, recv() returns 0 at once instead of blocking.
    EXPECT_EQ(0, recv(*vexa_)->ret);
    vexa_action act;
    EXPECT_EQ(-EBADFD, repl(16, act));
}

TEST_F(DummyVexaTest, InitialPositionIsCarriedAndContinued)
{
    ov_uuid_t u;
    ov_uuid_generate(&u, nullptr, 0);
    xelt_uuid_t xu;
    std::memcpy(xu.data, u.data, 16);

    // Ignored: the nil UUID, a negative seqno.
    EXPECT_EQ(0, vexa_->set_initial_position(XELT_UUID_UNDEFINED, 50));
    EXPECT_EQ(0, vexa_->set_initial_position(xu, -1));
    // Only this call takes effect: the UUID is real and the seqno is not negative.
    EXPECT_EQ(0, vexa_->set_initial_position(xu, 100));

    ASSERT_EQ(0, vexa_->connect("group", "dummy://", false));
    auto cc = recv(*vexa_);
    EXPECT_EQ(100, cc->conf().seqno);
    EXPECT_EQ(0, std::memcmp(cc->conf().uuid.data, u.data, 16));

    vexa_action act;
    ASSERT_EQ(16, repl(16, act));
    // Numbering continues from the initial position, 100 + 1. The SYNC is still waiting in the
    // queue and does not hold replication up.
    EXPECT_EQ(101, act.seqno_g);
    cache_->free(act.buf);
}

TEST_F(DummyVexaTest, IgnoredInitialPositionsKeepTheFreshGroup)
{
    xelt_uuid_t xu;
    // Any UUID that is not nil will do, so that the negative seqno is the only reason for the
    // second call to be ignored.
    std::memset(xu.data, 7, 16);
    EXPECT_EQ(0, vexa_->set_initial_position(XELT_UUID_UNDEFINED, 50));
    EXPECT_EQ(0, vexa_->set_initial_position(xu, -1));
    ASSERT_EQ(0, vexa_->connect("group", "dummy://", false));
    auto cc = recv(*vexa_);
    EXPECT_EQ(0, cc->conf().seqno);
    EXPECT_NE(0, std::memcmp(cc->conf().uuid.data, xu.data, 16));
}

TEST_F(DummyVexaTest, ReplicationNumbersAndCopiesIntoTheCache)
{
    connect_and_sync();

    // Size 0: numbered, buffer untouched.
    vexa_action act{data_.data(), 0, -1, -1, VEXA_ACT_TORDERED};
    const void* const before = act.buf;
    ASSERT_EQ(0, vexa_->repl(act, false));
    EXPECT_EQ(1, act.seqno_g);
    // Local seqnos 1 and 2 went to the configuration change and the SYNC.
    EXPECT_EQ(3, act.seqno_l);
    EXPECT_EQ(before, act.buf);

    // Three buffers gathered into one cache buffer, in order.
    std::vector<char> a(10, 'a'), b(20, 'b'), c(30, 'c');
    DummyVexa::WriteSetVector v;
    v.resize(3);
    v[0] = {a.data(), 10};
    v[1] = {b.data(), 20};
    v[2] = {c.data(), 30};
    // No buffer is needed on input, since the data comes from the vector; the size has to be its
    // total, 10 + 20 + 30.
    vexa_action act2{nullptr, 60, -1, -1, VEXA_ACT_TORDERED};
    ASSERT_EQ(60, vexa_->replv(v, act2, true));
    ASSERT_NE(nullptr, act2.buf);
    std::string const got(static_cast<const char*>(act2.buf), 60);
    EXPECT_EQ(std::string(10, 'a') + std::string(20, 'b') + std::string(30, 'c'), got);
    EXPECT_EQ(2, act2.seqno_g);

    // A local seqno taken in between: local seqnos differ by 2, global ones by 1.
    vexa_seqno_t const taken = vexa_->local_sequence();
    EXPECT_EQ(act2.seqno_l + 1, taken);
    vexa_action act3;
    ASSERT_EQ(8, repl(8, act3));
    EXPECT_EQ(act2.seqno_l + 2, act3.seqno_l);
    EXPECT_EQ(act2.seqno_g + 1, act3.seqno_g);
    EXPECT_NE(static_cast<const void*>(data_.data()), act3.buf);

    vexa_seqno_t caused = -1;
    ov::datetime::Date until;
    vexa_->caused(caused, until);
    // Equals the global seqno of act3. The local seqno taken in between left the global count
    // alone.
    EXPECT_EQ(3, caused);

    cache_->free(act2.buf);
    cache_->free(act3.buf);
}

TEST_F(DummyVexaTest, FailedCopyConsumesNoSeqno)
{
    connect_and_sync();

    // Larger than the ring buffer and no directory for a page file: the cache has no
    // store that can serve it.
    std::filesystem::remove_all(env_.dir());
    vexa_action act;
    // 1 << 20 asks for 1 MiB, and the copy is made before any number is given out.
    EXPECT_EQ(-ENOMEM, repl(1 << 20, act));
    EXPECT_EQ(-1, act.seqno_g);
    EXPECT_EQ(-1, act.seqno_l);

    vexa_action ok;
    ASSERT_EQ(100, repl(100, ok));
    // The successful action gets global 1 and local 3, exactly the numbers the failed one would
    // have taken.
    EXPECT_EQ(1, ok.seqno_g);
    EXPECT_EQ(3, ok.seqno_l);
    cache_->free(ok.buf);
}

TEST_F(DummyVexaTest, CommitCutCarriesTheLastGlobalSeqno)
{
    connect_and_sync();
    for (int i = 0; i < 9; ++i) {
        vexa_action act;
        ASSERT_EQ(4, repl(4, act));
        cache_->free(act.buf);
    }

    auto waiting = std::async(std::launch::async, [this] { return recv(*vexa_); });
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(20)));
    // The value reported here differs from the nine actions replicated, which shows where the cut
    // takes its seqno from: it carries 9, not 5.
    EXPECT_EQ(0, vexa_->set_last_applied(5));
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(kTimeout));
    auto cut = waiting.get();
    ASSERT_EQ(8, cut->ret);
    EXPECT_EQ(VEXA_ACT_COMMIT_CUT, cut->act.type);
    EXPECT_EQ(9, cut->payload());
}

TEST_F(DummyVexaTest, SecondCloseDoesNothing)
{
    connect_and_sync();
    vexa_->close();
    vexa_->close();
    // Two calls to close() queued a single leave. A second one would turn up in the recv() below,
    // which expects 0.
    auto leave = recv(*vexa_);
    ASSERT_EQ(VEXA_ACT_CONF, leave->act.type);
    EXPECT_EQ(-1, leave->conf().conf_id);
    // The receive path closes again when it sees the leave: still nothing more.
    vexa_->close();
    EXPECT_EQ(0, recv(*vexa_)->ret);

    // A new connect brings the node back.
    ASSERT_EQ(0, vexa_->connect("group", "dummy://", false));
    auto cc = recv(*vexa_);
    ASSERT_EQ(VEXA_ACT_CONF, cc->act.type);
    // The configuration id starts at 1 again after reconnecting.
    EXPECT_EQ(1, cc->conf().conf_id);
}

TEST_F(DummyVexaTest, OperationsThatNeedAGroupFail)
{
    orv_testing::LogCapture log;
    DummyVexa::WriteSetVector v;
    EXPECT_EQ(-ENOSYS, vexa_->sendv(v, 0, VEXA_ACT_TORDERED, false));
    EXPECT_EQ(-ENOSYS, vexa_->send("x", 1, VEXA_ACT_TORDERED, false));

    vexa_seqno_t seqno_l = 5;
    EXPECT_EQ(-ENOSYS, vexa_->request_state_transfer(2, "r", 1, "", OV_UUID_NIL, -1, &seqno_l));
    // Failing calls also overwrite the output seqno with -1, so a caller cannot mistake its old
    // value for a valid one.
    EXPECT_EQ(-1, seqno_l);
    seqno_l = 5;
    EXPECT_EQ(-ENOTCONN, vexa_->desync(&seqno_l));
    EXPECT_EQ(-1, seqno_l);
    try {
        vexa_->join(3);
        FAIL() << "join succeeded";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTCONN, e.get_errno());
    }

    // Reachable (schedule hands out a handle), so an error and no FATAL line.
    EXPECT_EQ(1, vexa_->schedule());
    EXPECT_EQ(-ESRCH, vexa_->interrupt(1));
    // The first element of a log line is its level, and 0 is FATAL.
    for (const auto& l : log.lines()) EXPECT_NE(0, l.first) << l.second;

    EXPECT_EQ(0, vexa_->resume_recv());
    EXPECT_EQ(size_t(2147483647), vexa_->max_action_size());
    EXPECT_EQ(nullptr, vexa_->param_get("any"));
    EXPECT_NO_THROW(vexa_->param_set("any.key", "1"));
    vexa_stats st;
    // Filling the structure with ones first proves that get_stats() writes the zeros itself.
    std::memset(&st, 0xff, sizeof(st));
    vexa_->get_stats(&st);
    EXPECT_EQ(0, st.recv_q_len);
    EXPECT_FALSE(st.fc_active);
}

TEST(DummyVexaDefault, WithoutCacheActionsAreNotCopied)
{
    DummyVexa v;
    ASSERT_EQ(0, v.connect("g", "dummy://", false));
    auto cc = recv(v);
    // Skips the UUID text and its terminator to reach the name, which here is a default, like the
    // address after it.
    const char* p = cc->conf().data + OV_UUID_STR_LEN + 1;
    EXPECT_STREQ("not specified", p);
    EXPECT_STREQ("not given", p + std::strlen(p) + 1);
    EXPECT_EQ(1, cc->conf().repl_proto_ver);

    char data[4] = {1, 2, 3, 4};
    vexa_action act{data, 4, -1, -1, VEXA_ACT_TORDERED};
    ASSERT_EQ(4, v.repl(act, false));
    // With no cache the action keeps pointing at the caller's array, so there is nothing to free.
    EXPECT_EQ(data, act.buf);
    EXPECT_EQ(1, act.seqno_g);
}

} // namespace
