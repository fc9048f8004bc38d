// The "tessel" backend through its table, over the fake stack facade: creation, open,
// receiving views and data, sending, parameters, status, close, the error path and a
// failed open.

#include "vexa_tessel.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "ov_log.h"
#include "ov_asio_ssl.hpp"
#include "ov_config.hpp"
#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "pfs_test_callback.hpp"
#include "support/fake_facade.hpp"
#include "tessel/conf.hpp"
#include "vexa_backend.hpp"
#include "vexa_comp_msg.hpp"
#include "wait_until.hpp"

// Scheduling changes are seen, and answered, here: the test runs without the privilege
// to change them for real.
namespace {
struct SchedCalls {
    std::mutex       m;
    bool             fake = false; // answer instead of the system
    int              restore_err = 0;
    std::vector<int> policies; // of every call while faking
};
SchedCalls sched_calls;
} // namespace

extern "C" int pthread_setschedparam(pthread_t thread, int policy, const sched_param* param)
{
    {
        std::lock_guard<std::mutex> l(sched_calls.m);
        if (sched_calls.fake) {
            sched_calls.policies.push_back(policy);
            return policy == SCHED_OTHER ? sched_calls.restore_err : 0;
        }
    }
    typedef int (*real_t)(pthread_t, int, const sched_param*);
    static real_t const real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "pthread_setschedparam"));
    return real(thread, policy, param);
}

namespace {

using orv_testing::LogCapture;
using orv_testing::wait_until;
using vexa_test::FakeGroup;

const long long SOON = 5000000000LL; // receive deadline for what must come

long long deadline_in(long long ns) { return ov::datetime::Date::calendar().get_utc() + ns; }

class Tessel : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_ = ov_config_create();
        ASSERT_EQ(0, vexa_tessel_register(cfg_));
        ov::ssl_register_params(conf()); // the replicator's registration does this
    }
    void TearDown() override
    {
        if (b_.conn != nullptr) {
            (void)b_.close(&b_);
            EXPECT_EQ(0, b_.destroy(&b_));
        }
        EXPECT_EQ(0, FakeGroup::instances());
        ov_config_destroy(cfg_);
    }
    ov::Config& conf() { return *reinterpret_cast<ov::Config*>(cfg_); }

    void create(const std::string& addr = "a")
    {
        ASSERT_EQ(0, vexa_tessel_create(&b_, addr.c_str(), cfg_));
    }
    // Opens member "a" and takes its first component message.
    void open_a(bool bootstrap = false)
    {
        create();
        ASSERT_EQ(0, b_.open(&b_, "chan", bootstrap));
        vexa_recv_msg m = msg();
        ASSERT_GT(b_.recv(&b_, &m, deadline_in(SOON)), 0);
        ASSERT_EQ(VEXA_MSG_COMPONENT, m.type);
        EXPECT_EQ(0, comp()->my_idx);
    }
    vexa_recv_msg msg(int len = sizeof(buf_)) { return vexa_recv_msg{buf_, len, 0, 0, VEXA_MSG_ERROR}; }
    const vexa_comp_msg* comp() const { return reinterpret_cast<const vexa_comp_msg*>(buf_); }
    // Receives the next item into the whole buffer.
    ssize_t next(vexa_recv_msg& m, long long wait = SOON)
    {
        m = msg();
        return b_.recv(&b_, &m, deadline_in(wait));
    }
    void inject(const std::string& from, uint8_t type, const std::string& bytes)
    {
        ov::Buffer b(bytes.begin(), bytes.end());
        group_.inject("a", FakeGroup::uuid(from), type, tessel::Datagram(b));
    }

    FakeGroup     group_;
    ov_config_t*  cfg_ = nullptr;
    vexa_backend  b_{};
    alignas(8) char buf_[4096];
};

TEST_F(Tessel, RegistrationAndCreation)
{
    EXPECT_TRUE(conf().has("tessel.thread_prio"));
    EXPECT_EQ("", conf().get("tessel.thread_prio"));
    conf().set("tessel.thread_prio", "other:0");
    EXPECT_EQ(0, vexa_tessel_register(cfg_)); // an existing value stays
    EXPECT_EQ("other:0", conf().get("tessel.thread_prio"));

    LogCapture log;
    EXPECT_EQ(-EINVAL, vexa_tessel_create(&b_, "a", nullptr));
    EXPECT_TRUE(log.contains("Null config object passed to constructor."));
    EXPECT_EQ(nullptr, b_.conn);

    conf().set(tessel::Conf::SocketRecvBufSize, "-5");
    EXPECT_LT(vexa_tessel_create(&b_, "a", cfg_), 0);
    EXPECT_TRUE(log.contains("failed to create tessel backend connection: "));
    EXPECT_EQ(nullptr, b_.conn);
    conf().set(tessel::Conf::SocketRecvBufSize, "auto");

    // A registry without the backend's key: a clear error, not an escaped exception.
    ov_config_t* const bare = ov_config_create();
    EXPECT_EQ(-EINVAL, vexa_tessel_create(&b_, "a", bare));
    ov_config_destroy(bare);

    create();
    EXPECT_STREQ("tessel", b_.name);
    EXPECT_EQ(nullptr, b_.param_get(&b_, "pc.weight"));
    EXPECT_THROW(
        {
            try {
                vexa_backend none{};
                ov::Status   st;
                b_.status_get(&none, st);
            } catch (const ov::Exception& e) {
                EXPECT_EQ(EBADFD, e.get_errno());
                throw;
            }
        },
        ov::Exception);
    vexa_backend none{};
    EXPECT_EQ(-EBADFD, b_.open(&none, "chan", false));
    EXPECT_EQ(-1, b_.msg_size(&none, 100));
    EXPECT_EQ(-EBADFD, b_.destroy(&none));
    EXPECT_LT(b_.msg_size(&b_, 100), 0); // not open
}

TEST_F(Tessel, OpenLogsJoinsAndRefusesASecondOpen)
{
    struct Case {
        bool        bootstrap;
        std::string addr;
        std::string line;
    };
    const std::vector<Case> cases = {
        {true, "a", "tessel: bootstrapping new group 'chan'"},
        {false, "a:4567,b:4568?plenk.group=old", "tessel: connecting to group 'chan', peer 'a:4567,b:4568'"},
        {false, "a", "tessel: connecting to group 'chan', peer 'a:'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        orv_testing::PfsRecorder rec;
        LogCapture               log;
        create(c.addr);
        ASSERT_EQ(0, b_.open(&b_, "chan", c.bootstrap));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_TRUE(log.contains("tessel: connected"));
        EXPECT_NE(std::string::npos, group_.last_uri().find("plenk.group=chan"));
        EXPECT_EQ(std::string::npos, group_.last_uri().find("old"));
        EXPECT_EQ(65536, b_.msg_size(&b_, 0));
        EXPECT_EQ(-ENOTRECOVERABLE, b_.open(&b_, "chan", false));
        EXPECT_TRUE(log.contains("backend connection already open"));
        ASSERT_EQ(0, b_.close(&b_));
        ASSERT_EQ(0, b_.destroy(&b_));
        int init = 0, destroy = 0;
        for (const auto& call : rec.calls()) {
            if (call.type != XELT_PFS_INSTR_TYPE_THREAD || call.tag != XELT_PFS_INSTR_TAG_TESSELCONN_THREAD) continue;
            if (call.op == XELT_PFS_INSTR_OPS_INIT) {
                EXPECT_EQ(0, destroy);
                ++init;
            }
            if (call.op == XELT_PFS_INSTR_OPS_DESTROY) ++destroy;
        }
        EXPECT_EQ(1, init);
        EXPECT_EQ(1, destroy);
    }
}

TEST_F(Tessel, ConnectRunsTheLoopInTheOpenersThreadOnly)
{
    // The opener runs the stack's passes while the backend thread waits at its start;
    // the first view comes up in those passes.
    create();
    std::thread::id opener;
    std::thread     t([&] {
        opener = std::this_thread::get_id();
        EXPECT_EQ(0, b_.open(&b_, "chan", true));
    });
    t.join();
    EXPECT_EQ(opener, group_.connect_thread("a"));
    EXPECT_EQ(std::set<std::thread::id>{opener}, group_.loop_threads_in_connect("a"));
    vexa_recv_msg m;
    ASSERT_GT(next(m, 0), 0); // queued during connect: no wait
    EXPECT_EQ(VEXA_MSG_COMPONENT, m.type);
    EXPECT_TRUE(vexa_comp_msg_primary(comp()));
    EXPECT_EQ(0, vexa_comp_msg_self(comp()));
}

TEST_F(Tessel, ViewsBecomeComponentMessages)
{
    open_a();
    group_.set_auto_view(false);
    group_.set_segment("b", 2);
    group_.set_segment("c", 7);

    // Members in UUID order whatever the listing order; own index by this node's UUID.
    group_.view({"c", "a", "b"}, false, true);
    vexa_recv_msg m;
    ASSERT_EQ(56 + 3 * 38, next(m));
    EXPECT_EQ(VEXA_MSG_COMPONENT, m.type);
    EXPECT_EQ(-1, m.sender_idx);
    EXPECT_EQ(0, vexa_comp_msg_self(comp()));
    EXPECT_FALSE(vexa_comp_msg_primary(comp()));
    EXPECT_TRUE(vexa_comp_msg_bootstrap(comp()));
    const char* const names[] = {"a", "b", "c"};
    const int         segs[]  = {0, 2, 7};
    for (int i = 0; i < 3; ++i) {
        const vexa_comp_memb* const mb = vexa_comp_msg_member(comp(), i);
        EXPECT_EQ(FakeGroup::uuid(names[i]).full_str(), mb->id);
        EXPECT_EQ(36u, strlen(mb->id));
        EXPECT_EQ(segs[i], mb->segment);
    }

    // Own index by UUID: "a" sorts after "0".
    group_.view({"a", "0"});
    ASSERT_GT(next(m), 0);
    EXPECT_EQ(1, vexa_comp_msg_self(comp()));
    EXPECT_TRUE(vexa_comp_msg_primary(comp()));
    EXPECT_FALSE(vexa_comp_msg_bootstrap(comp()));

    // A non-empty view that does not list this node: an error and a leave, never index 0.
    {
        LogCapture log;
        group_.view({"b", "c"}, true, false, {"a"});
        ASSERT_EQ(56, next(m));
        EXPECT_EQ(VEXA_MSG_COMPONENT, m.type);
        EXPECT_EQ(-1, vexa_comp_msg_self(comp()));
        EXPECT_EQ(ECONNABORTED, vexa_comp_msg_error(comp()));
        EXPECT_EQ(1u, log.count(OV_LOG_ERROR, "does not list this node"));
    }
}

TEST_F(Tessel, UserDataIsCheckedAndKeepsItsSender)
{
    open_a();
    group_.set_auto_view(false);
    group_.view({"a", "b"});
    vexa_recv_msg m;
    ASSERT_GT(next(m), 0);

    LogCapture log;
    struct Case {
        std::string from;
        uint8_t     type;
        bool        delivered;
        bool        warned;
    };
    const std::vector<Case> cases = {
        {"z", VEXA_MSG_ACTION, false, false},    // not a member: dropped silently
        {"b", VEXA_MSG_ERROR, false, true},      // forged error
        {"b", VEXA_MSG_COMPONENT, false, true},  // forged component message
        {"b", VEXA_MSG_MAX, false, true},
        {"b", 0xff, false, true},
        {"b", VEXA_MSG_CAUSAL, false, true},     // a barrier of another node
        {"a", VEXA_MSG_CAUSAL, true, false},
        {"b", VEXA_MSG_ACTION, true, false},
        {"b", VEXA_MSG_FLOW, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " " + std::to_string(c.type));
        log.clear();
        inject(c.from, c.type, "payload");
        inject("a", VEXA_MSG_LAST, "marker!!");
        if (c.delivered) {
            ASSERT_EQ(7, next(m));
            EXPECT_EQ(c.type, m.type);
            EXPECT_EQ(c.from == "a" ? 0 : 1, m.sender_idx);
            EXPECT_EQ(0, memcmp(buf_, "payload", 7));
        }
        ASSERT_EQ(8, next(m));
        EXPECT_EQ(VEXA_MSG_LAST, m.type);
        EXPECT_EQ(c.warned ? 1u : 0u, log.count(OV_LOG_WARN, "dropped"));
    }
}

// A payload that the receiver has taken is let go of by the delivering (backend)
// thread, with a later delivery, never by the receiver: the two do not share the
// allocator's locks per message.  Each item still comes exactly once.
TEST_F(Tessel, ReceivedPayloadsAreLetGoOfInTheDeliveringThread)
{
    open_a();
    std::mutex      mtx;
    bool            gone = false;
    std::thread::id where;
    {
        const ov::SharedBuffer p(new ov::Buffer{'d', 'a', 't', 'a'}, [&](ov::Buffer* b) {
            {
                std::lock_guard<std::mutex> lock(mtx);
                gone  = true;
                where = std::this_thread::get_id();
            }
            delete b;
        });
        group_.inject("a", FakeGroup::uuid("a"), VEXA_MSG_ACTION, tessel::Datagram(p));
    }
    vexa_recv_msg m = msg();
    ASSERT_EQ(4, next(m));
    EXPECT_EQ(0, memcmp(buf_, "data", 4));
    // Later deliveries take the served items back; every one comes once, in order.
    auto is_gone = [&] {
        std::lock_guard<std::mutex> lock(mtx);
        return gone;
    };
    for (int i = 0; i < 4 && !is_gone(); ++i) {
        const std::string marker = "marker-" + std::to_string(i);
        inject("a", VEXA_MSG_LAST, marker);
        ASSERT_EQ(static_cast<ssize_t>(marker.size()), next(m));
        EXPECT_EQ(0, memcmp(buf_, marker.data(), marker.size()));
        (void)wait_until(is_gone, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(is_gone());
    std::lock_guard<std::mutex> lock(mtx);
    EXPECT_NE(std::this_thread::get_id(), where);
}

TEST_F(Tessel, ShortBuffersKeepTheItemAndDeadlines)
{
    open_a();
    group_.set_auto_view(false);

    // User data, a view and (further below) the error item: one byte short keeps it.
    inject("a", VEXA_MSG_ACTION, std::string(100, 'x'));
    group_.view({"a", "b"});
    const std::vector<std::pair<int, vexa_msg_type_t>> items = {{100, VEXA_MSG_ACTION},
                                                                {56 + 2 * 38, VEXA_MSG_COMPONENT}};
    for (const auto& it : items) {
        vexa_recv_msg m = msg(it.first - 1);
        ASSERT_EQ(it.first, b_.recv(&b_, &m, deadline_in(SOON)));
        EXPECT_EQ(VEXA_MSG_ERROR, m.type);
        m = msg(it.first);
        ASSERT_EQ(it.first, b_.recv(&b_, &m, deadline_in(SOON)));
        EXPECT_EQ(it.second, m.type);
        EXPECT_EQ(it.second == VEXA_MSG_ACTION ? 0 : -1, m.sender_idx);
    }

    // A past deadline on an empty queue: -ETIMEDOUT at once, no error line.
    {
        LogCapture    log;
        vexa_recv_msg m = msg();
        EXPECT_EQ(-ETIMEDOUT, b_.recv(&b_, &m, deadline_in(-1000)));
        EXPECT_EQ(0u, log.count(OV_LOG_ERROR, ""));
    }
    // Eternity waits until something comes.
    std::atomic<ssize_t> got{0};
    std::thread          t([&] {
        vexa_recv_msg m = msg();
        got             = b_.recv(&b_, &m, VEXA_TIME_ETERNITY);
    });
    inject("a", VEXA_MSG_ACTION, "late");
    t.join();
    EXPECT_EQ(4, got.load());

    // The error item too reports its size into a short buffer.
    group_.throw_from_timer("a", 0);
    vexa_recv_msg m = msg(10);
    ASSERT_EQ(56, b_.recv(&b_, &m, deadline_in(SOON)));
    EXPECT_EQ(VEXA_MSG_ERROR, m.type);
    ASSERT_EQ(56, next(m));
    EXPECT_EQ(VEXA_MSG_COMPONENT, m.type);
    EXPECT_EQ(ECONNABORTED, vexa_comp_msg_error(comp()));
}

TEST_F(Tessel, UserBytesRunFromTheOffsetToTheDatagramEnd)
{
    open_a();
    group_.set_auto_view(false);
    struct Case {
        size_t      hdr;    // header bytes in use
        size_t      offset; // read position
        std::string want;
    };
    const std::vector<Case> cases = {
        {4, 0, "HHHHpayload"}, {4, 2, "HHpayload"}, {4, 4, "payload"}, {0, 3, "load"}, {4, 10, "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        const std::string   p = "payload";
        tessel::Datagram    dg(ov::Buffer(p.begin(), p.end()), c.offset);
        dg.set_header_offset(tessel::Datagram::header_size() - c.hdr);
        memset(dg.header() + dg.header_offset(), 'H', c.hdr);
        group_.inject("a", FakeGroup::uuid("a"), VEXA_MSG_ACTION, dg);
        vexa_recv_msg m;
        ASSERT_EQ(static_cast<ssize_t>(c.want.size()), next(m));
        EXPECT_EQ(c.want, std::string(buf_, c.want.size()));
    }
}

TEST_F(Tessel, SendsGoDownWithOrderAndErrors)
{
    open_a();
    struct Case {
        vexa_msg_type_t type;
        int             order;
    };
    for (const Case& c : {Case{VEXA_MSG_CAUSAL, tessel::O_LOCAL_CAUSAL}, Case{VEXA_MSG_ACTION, tessel::O_SAFE},
                          Case{VEXA_MSG_JOIN, tessel::O_SAFE}}) {
        ASSERT_EQ(8, b_.send(&b_, "12345678", 8, c.type));
        EXPECT_EQ(c.order, group_.last_order("a"));
        vexa_recv_msg m;
        ASSERT_EQ(8, next(m));
        EXPECT_EQ(c.type, m.type);
        EXPECT_EQ(0, m.sender_idx);
    }
    for (int err : {ENOTCONN, EAGAIN, EMSGSIZE}) {
        group_.down_result("a", err, 1);
        EXPECT_EQ(-err, b_.send(&b_, "x", 1, VEXA_MSG_ACTION));
    }
    // The stack refuses an empty datagram with an exception: a clear error, not a crash.
    EXPECT_EQ(-EMSGSIZE, b_.send(&b_, "", 0, VEXA_MSG_ACTION));
}

// A send reuses the buffer of an earlier one only once the stack has let go of it: what
// the stack still holds (queued, or delivered and not yet received) keeps its bytes while
// later sends of every size, refused ones among them, go down.
TEST_F(Tessel, SentBytesStayIntactWhileTheStackHoldsThem)
{
    open_a();
    std::vector<std::string> sent;
    for (size_t len : {1, 100, 4096, 4097, 9000, 3, 64}) {
        group_.down_result("a", EAGAIN, 1); // refused: the stack keeps nothing
        ASSERT_EQ(-EAGAIN, b_.send(&b_, "refused", 7, VEXA_MSG_ACTION));
        std::string bytes(len, '\0');
        for (size_t i = 0; i < len; ++i) bytes[i] = char('a' + (sent.size() * 7 + i) % 26);
        ASSERT_EQ(ssize_t(len), b_.send(&b_, bytes.data(), len, VEXA_MSG_ACTION));
        sent.push_back(bytes);
    }
    std::vector<char> out(10000);
    for (const std::string& want : sent) {
        vexa_recv_msg m{out.data(), int(out.size()), 0, 0, VEXA_MSG_ERROR};
        ASSERT_EQ(ssize_t(want.size()), b_.recv(&b_, &m, deadline_in(SOON)));
        EXPECT_EQ(want, std::string(out.data(), want.size()));
    }
}

// The receive buffer hands items out in arrival order across a burst larger than the
// room it keeps and across items that arrive while an earlier batch is being served.
TEST_F(Tessel, ItemsComeOutInOrderAcrossBurstsAndRefills)
{
    open_a();
    group_.set_auto_view(false);
    group_.view({"a", "b"});
    vexa_recv_msg m;
    ASSERT_GT(next(m), 0);
    int sent = 0, received = 0;
    const auto send_n = [&](int n) {
        for (int i = 0; i < n; ++i, ++sent) inject("b", VEXA_MSG_ACTION, std::to_string(sent));
    };
    const auto receive_n = [&](int n) {
        for (int i = 0; i < n; ++i, ++received) {
            const std::string want = std::to_string(received);
            ASSERT_EQ(ssize_t(want.size()), next(m)) << "item " << received;
            ASSERT_EQ(want, std::string(buf_, want.size()));
        }
    };
    send_n(3000);
    receive_n(1500);
    send_n(10);
    receive_n(1510);
    send_n(5);
    receive_n(5);
}

TEST_F(Tessel, ThreadPriorityAppliesAroundEachSend)
{
    {
        std::lock_guard<std::mutex> l(sched_calls.m);
        sched_calls.fake = true;
        sched_calls.policies.clear();
    }
    conf().set("tessel.thread_prio", "fifo:1");
    open_a();
    auto policies = [] {
        std::lock_guard<std::mutex> l(sched_calls.m);
        std::vector<int> p = sched_calls.policies;
        sched_calls.policies.clear();
        return p;
    };
    EXPECT_EQ(std::vector<int>{SCHED_FIFO}, policies()); // the backend thread's
    ASSERT_EQ(3, b_.send(&b_, "abc", 3, VEXA_MSG_ACTION));
    EXPECT_EQ((std::vector<int>{SCHED_FIFO, SCHED_OTHER}), policies()); // switched and restored
    {
        std::lock_guard<std::mutex> l(sched_calls.m);
        sched_calls.restore_err = EPERM;
    }
    EXPECT_EQ(-EPERM, b_.send(&b_, "abc", 3, VEXA_MSG_ACTION)); // a failed restore is the result
    {
        std::lock_guard<std::mutex> l(sched_calls.m);
        sched_calls.fake        = false;
        sched_calls.restore_err = 0;
    }
    conf().set("tessel.thread_prio", "");
}

TEST_F(Tessel, ParametersAndStatus)
{
    open_a();
    // The sync step runs once the network mutex is free: another thread can take it.
    group_.on_sync([this] {
        std::atomic<bool> done{false};
        std::thread       t([&] {
            ov::Status st;
            b_.status_get(&b_, st);
            done = true;
        });
        EXPECT_TRUE(wait_until([&] { return done.load(); }));
        t.join();
    });
    struct Case {
        const char* key;
        long        result;
    };
    const std::vector<Case> cases = {{"pc.weight", 0},         {"pc.bootstrap", 0},
                                     {"nobody.key", 1},        {"pc.bad", -ERANGE},
                                     {"pc.notfound", -EINVAL}, {"pc.notset", -EINVAL},
                                     {"pc.weird", -ENOTRECOVERABLE}};
    LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, b_.param_set(&b_, c.key, "1")) << c.key;
    }
    EXPECT_EQ(2, group_.syncs());
    EXPECT_TRUE(log.contains("error setting param pc.bad to value 1: "));
    EXPECT_TRUE(log.contains("tessel param set: caught unknown exception"));

    ov::Status st;
    b_.status_get(&b_, st);
    EXPECT_EQ(3u, st.size());
    bool uuid_seen = false;
    for (const auto& kv : st) {
        if (kv.first == "tessel_uuid") uuid_seen = kv.second == FakeGroup::uuid("a").full_str();
    }
    EXPECT_TRUE(uuid_seen);
}

TEST_F(Tessel, CloseLeavesAndTheLeaveIsReceivedAfterwards)
{
    open_a();
    LogCapture log;
    ASSERT_EQ(0, b_.close(&b_));
    for (const char* line : {"tessel: terminating thread", "tessel: joining thread", "tessel: closing backend",
                             "tessel: closed"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_EQ(1, group_.leaves());
    EXPECT_EQ(0, FakeGroup::instances());
    vexa_recv_msg m;
    ASSERT_EQ(56, next(m));
    EXPECT_EQ(-1, vexa_comp_msg_self(comp()));
    EXPECT_EQ(0, vexa_comp_msg_error(comp()));
    EXPECT_FALSE(vexa_comp_msg_primary(comp()));
    ASSERT_EQ(0, b_.close(&b_));
    EXPECT_EQ(1u, log.count(OV_LOG_WARN, "tessel: backend already closed"));
    EXPECT_EQ(-ENOTCONN, b_.send(&b_, "x", 1, VEXA_MSG_ACTION)); // no stack below any more
}

TEST_F(Tessel, CloseWithoutOpenOnlyWarns)
{
    create();
    LogCapture log;
    EXPECT_EQ(0, b_.close(&b_));
    EXPECT_EQ(1u, log.count(OV_LOG_WARN, "tessel: backend already closed"));
}

TEST_F(Tessel, ExceptionOfAnyTypeFromTheLoopEndsTheConnection)
{
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        LogCapture log;
        open_a();
        group_.throw_from_timer("a", kind);
        vexa_recv_msg m;
        ASSERT_EQ(56, next(m));
        EXPECT_EQ(-1, vexa_comp_msg_self(comp()));
        EXPECT_EQ(ECONNABORTED, vexa_comp_msg_error(comp()));
        EXPECT_TRUE(log.contains("exception from tessel, backend must be restarted: "));
        EXPECT_EQ(-ECONNABORTED, b_.send(&b_, "x", 1, VEXA_MSG_ACTION));
        EXPECT_EQ(-ECONNABORTED, b_.param_set(&b_, "pc.weight", "1"));
        EXPECT_EQ(-ETIMEDOUT, next(m, 0)); // exactly one leave
        EXPECT_EQ(0, FakeGroup::instances());
        EXPECT_EQ(kind + 1, group_.forced_closes());
        ASSERT_EQ(0, b_.close(&b_)); // joins the ended thread
        EXPECT_EQ(1u, log.count(OV_LOG_WARN, "tessel: backend already closed"));
        ASSERT_EQ(0, b_.destroy(&b_));
    }
}

TEST_F(Tessel, FailedOpenLeavesNothingBehind)
{
    struct Case {
        const char* name;
        const char* prio;
        long        result;
    };
    // A scheduling request the system refuses fails the open as well (not run as root).
    const std::vector<Case> cases = {{"stack", "", -ETIMEDOUT}, {"prio", "fifo:200", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conf().set("tessel.thread_prio", c.prio);
        create();
        group_.fail_connect("a");
        LogCapture log;
        const long r = b_.open(&b_, "chan", false);
        if (c.result != 0) {
            EXPECT_EQ(c.result, r);
        }
        EXPECT_LT(r, 0);
        EXPECT_TRUE(log.contains("failed to open tessel backend connection: "));
        EXPECT_EQ(0, FakeGroup::instances());
        EXPECT_EQ(0, b_.destroy(&b_));
    }
    conf().set("tessel.thread_prio", "");
}

TEST(TesselReal, PcSchemeOpensTheStackFacade)
{
    ov_config_t* const cfg = ov_config_create();
    ASSERT_EQ(0, vexa_tessel_register(cfg));
    ov::ssl_register_params(*reinterpret_cast<ov::Config*>(cfg));
    vexa_backend b{};
    ASSERT_EQ(0, vexa_tessel_create(&b, "127.0.0.1:0?plenk.listen_addr=tcp://127.0.0.1:0&pc.recovery=false", cfg));
    EXPECT_EQ(0, b.open(&b, "chan", true));
    EXPECT_EQ(0, b.close(&b));
    EXPECT_EQ(0, b.destroy(&b));
    ov_config_destroy(cfg);
}

TEST_F(Tessel, ReceivingNeverWaitsForTheNetworkMutex)
{
    open_a();
    // A sender stuck inside the stack holds the network mutex; the receiver still gets
    // what is already queued.
    group_.set_inline_echo("a", true);
    ASSERT_EQ(6, b_.send(&b_, "queued", 6, VEXA_MSG_ACTION));
    std::atomic<bool> in_stack{false}, received{false};
    group_.on_down([&] {
        in_stack = true;
        EXPECT_TRUE(wait_until([&] { return received.load(); }));
    });
    std::thread sender([&] { EXPECT_EQ(1, b_.send(&b_, "x", 1, VEXA_MSG_ACTION)); });
    ASSERT_TRUE(wait_until([&] { return in_stack.load(); }));
    vexa_recv_msg m;
    EXPECT_EQ(6, next(m));
    received = true;
    sender.join();
    group_.on_down(nullptr);
}

} // namespace
