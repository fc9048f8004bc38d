// The replicator on a node alone over the loop-back backend: construction and its
// failures, the state machine, the entries that create and destroy it, run-time
// parameters and the option-string entries.
#include "support/replicator_node.hpp"

using namespace orvane_testing;

namespace {

// Construction alone connects to nothing: the node is CLOSED, its three protocol versions are -1
// and, with no saved state, so is its apply position.
TEST(ReplicatorInit, FreshNodeStartsClosedAtTheSavedPosition)
{
    Node n;
    auto r = n.make();
    EXPECT_EQ(Replicator::S_CLOSED, r->state());
    EXPECT_TRUE(r->state_history().empty());
    EXPECT_EQ(-1, r->repl_proto_ver());
    EXPECT_EQ(-1, r->trx_proto_ver());
    EXPECT_EQ(-1, r->str_proto_ver());
    EXPECT_EQ(ReplicatorSMM::SST_NONE, r->sst_state());
    EXPECT_EQ(-1, Inspector(*r).apply_last_left());
    // Nothing new to record: the file stays as it was found (created empty).
    EXPECT_TRUE(n.exists("orvstate.dat"));
    EXPECT_EQ("", n.read_state());
    EXPECT_EQ("64K", r->param_get("trovel.size"));
}

// A refused start must not leave a state file or a cache file, or the next start in the same
// directory would find the remains of a node that never ran. Every case gets a new Node, so one
// cannot hide what another left.
TEST(ReplicatorInit, FailuresLeaveNothingBehind)
{
    struct Case {
        const char* options;
        const char* address;
        const char* text;
    };
    const Case cases[] = {
        {"repl.commit_order=4", nullptr, "invalid value 4 for commit order mode"},
        {"repl.commit_order=-1", nullptr, "invalid value -1 for commit order mode"},
        {"trovel.size=64K; =x=y", nullptr, ""},
        {"", "0.0.0.0:4567", "Bad value for 'node_address': '0.0.0.0'"},
        // Refused at start, not when the first transaction, view or transfer reads them.
        {"repl.max_ws_size=-5", nullptr, "Bad value '-5' for 'repl.max_ws_size'"},
        {"repl.proto_max=0", nullptr, "Bad value '0' for 'repl.proto_max'"},
        {"repl.key_format=empty", nullptr, "Bad value 'empty' for 'repl.key_format'"},
        {"ist.recv_addr=tcp://h:99999", nullptr,
         "Bad value 'tcp://h:99999' for 'ist.recv_addr': Can't parse port number from '99999'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Node n;
        n.options_ = c.options;
        if (c.address) n.address_ = c.address;
        try {
            n.make();
            ADD_FAILURE() << "constructed";
        } catch (const ov::Exception& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
        EXPECT_FALSE(n.exists("orvstate.dat"));
        EXPECT_FALSE(n.exists("orvane.cache"));
    }
}

TEST(ReplicatorInit, CommitOrderErrorCarriesEinval)
{
    Node n;
    n.options_ = "repl.commit_order=4";
    try {
        n.make();
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
    }
}

// Walks every allowed transition once.
TEST(ReplicatorStateMachine, EveryAllowedTransition)
{
    using R = Replicator;
    Node n;
    auto r = n.make();
    // Each entry is entered from the one before it, the first from CLOSED, so an entry put in or
    // taken out must leave both neighbours a legal pair. The node passes CLOSING and CLOSED
    // several times to come back to CONNECTED by the allowed way, and DESTROYED stands last
    // because nothing leads out of it here.
    const R::State walk[] = {
        R::S_CONNECTED, R::S_CONNECTED, R::S_JOINING, R::S_CONNECTED, R::S_JOINED,
        R::S_CONNECTED, R::S_DONOR,     R::S_CONNECTED, R::S_SYNCED,  R::S_CONNECTED,
        R::S_JOINING,   R::S_JOINED,    R::S_SYNCED,  R::S_DONOR,     R::S_JOINED,
        R::S_DONOR,     R::S_CLOSING,   R::S_CLOSED,  R::S_CONNECTED, R::S_CLOSING,
        R::S_CLOSED,    R::S_CONNECTED, R::S_JOINING, R::S_CLOSING,   R::S_CLOSED,
        R::S_CONNECTED, R::S_JOINED,    R::S_CLOSING, R::S_CLOSED,    R::S_CONNECTED,
        R::S_SYNCED,    R::S_CLOSING,   R::S_CLOSED,  R::S_DESTROYED,
    };
    for (R::State s : walk) {
        r->shift_to(s);
        EXPECT_EQ(s, r->state());
    }
    // Every shift adds one entry, also the one from CONNECTED to itself, and the entry is the
    // state left, not the one reached. So 34 shifts give 34 entries and the first is CLOSED, the
    // state after construction.
    ASSERT_EQ(sizeof(walk) / sizeof(walk[0]), r->state_history().size());
    EXPECT_EQ(R::S_CLOSED, r->state_history().front());
}

TEST(ReplicatorStateMachineDeathTest, IllegalTransitionAborts)
{
    // The threadsafe style runs the test program anew for the child instead of only forking, which
    // matters once threads are running. The node is built inside the statement, so it exists only
    // in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Node n;
            auto r = n.make();
            r->shift_to(Replicator::S_CONNECTED);
            r->shift_to(Replicator::S_SYNCED);
            r->shift_to(Replicator::S_CLOSED);
        },
        "FSM: no such a transition SYNCED -> CLOSED");
    EXPECT_DEATH(
        {
            Node n;
            auto r = n.make();
            r->shift_to(Replicator::S_SYNCED);
        },
        "FSM: no such a transition CLOSED -> SYNCED");
}

TEST(ReplicatorState, Names)
{
    // The order has to follow the numeric values of State, since the loop turns the index into a
    // state.
    const char* const names[] = {"DESTROYED", "CLOSED", "CLOSING", "CONNECTED",
                                 "JOINING",   "JOINED", "SYNCED",  "DONOR"};
    for (int i = 0; i < Replicator::N_STATES; ++i) {
        std::ostringstream os;
        os << Replicator::State(i);
        EXPECT_EQ(names[i], os.str());
    }
    std::ostringstream os;
    try {
        os << Replicator::State(8);
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("invalid state 8"));
    }
}

TEST(ReplicatorInit, ServerPositionCompletesAnUndefinedSavedSeqno)
{
    ov_uuid_t u;
    ov_uuid_generate(&u, nullptr, 0);
    char text[37];
    ov_uuid_print(&u, text, sizeof(text));
    std::string const saved = std::string("# ORVANE saved state\nversion: 2.1\nuuid:    ") +
                              text + "\nseqno:   -1\nsafe_to_bootstrap: 1\n";

    struct Case {
        bool         same_uuid;
        xelt_seqno_t expected;
    };
    // The server's 42 counts only within its own history. With the same UUID it fills in the
    // missing seqno; with another it says nothing about this one and the position stays -1.
    for (const Case& c : {Case{true, 42}, Case{false, -1}}) {
        Node n;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before make() reads it.
        std::ofstream(n.state_file()) << saved;
        n.state_id_set_ = true;
        std::memcpy(n.state_id_.uuid.data, u.data, 16);
        if (!c.same_uuid) n.state_id_.uuid.data[0] ^= 1;
        n.state_id_.seqno = 42;
        auto r = n.make();
        EXPECT_EQ(c.expected, Inspector(*r).apply_last_left());
        EXPECT_EQ(c.expected, Inspector(*r).cert_position());
        // The completed position is written back during construction, so the file no longer says
        // -1.
        if (c.same_uuid) {
            EXPECT_NE(std::string::npos, n.read_state().find("seqno:   42\n"));
        }
    }
}

// The server's position beside a saved one: a server behind it wins, so that what it
// lost comes back by transfer; one ahead of it, or of another history, is refused; one
// that holds nothing leaves the node no position.
TEST(ReplicatorInit, ServerPositionBehindTheSavedOneWinsAndOneAheadIsRefused)
{
    ov_uuid_t u;
    ov_uuid_generate(&u, nullptr, 0);
    char text[37];
    ov_uuid_print(&u, text, sizeof(text));
    auto saved = [&](xelt_seqno_t const s) {
        return std::string("# ORVANE saved state\nversion: 2.1\nuuid:    ") + text +
               "\nseqno:   " + std::to_string(s) + "\nsafe_to_bootstrap: 1\n";
    };
    enum Uuid { SAME, OTHER, NIL };
    struct Case {
        const char*  name;
        xelt_seqno_t saved;
        Uuid         server_uuid;
        xelt_seqno_t server;
        xelt_seqno_t expected; // -2: refused
        const char*  text;     // of the refusal
    };
    // With 100 saved, a server at 60 pulls the node back to 60, one at 100 changes nothing and 101
    // is refused. A foreign UUID is an error only when a saved seqno contradicts it: with -1 saved
    // the node starts, but the server's 60 is not taken over either.
    const Case cases[] = {
        {"behind wins", 100, SAME, 60, 60, nullptr},
        {"server knows nothing", 100, SAME, -1, -1, nullptr},
        {"equal", 100, SAME, 100, 100, nullptr},
        {"ahead refused", 100, SAME, 101, -2, "is ahead of the saved state"},
        {"another history refused", 100, OTHER, 60, -2, "is of another history"},
        {"another history, no saved position", -1, OTHER, 60, -1, nullptr},
        {"server holds nothing", 100, NIL, -1, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        std::ofstream(n.state_file()) << saved(c.saved);
        n.state_id_set_ = true;
        if (c.server_uuid != NIL) std::memcpy(n.state_id_.uuid.data, u.data, 16);
        // The flip has to follow the copy, which would otherwise undo it. NIL leaves the UUID as
        // Node sets it up.
        if (c.server_uuid == OTHER) n.state_id_.uuid.data[0] ^= 1;
        n.state_id_.seqno = c.server;
        if (c.expected == -2) {
            try {
                (void)n.make();
                ADD_FAILURE() << "started";
            } catch (const ov::Exception& e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
                EXPECT_EQ(EINVAL, e.get_errno());
            }
            continue;
        }
        auto r = n.make();
        EXPECT_EQ(c.expected, Inspector(*r).apply_last_left());
        EXPECT_EQ(c.expected, Inspector(*r).cert_position());
        if (c.server_uuid == NIL) {
            EXPECT_NE(std::string::npos,
                      n.read_state().find("uuid:    00000000-0000-0000-0000-000000000000"));
        }
    }
}

// The option-string entries over a live replicator.
class ReplicatorOptions : public ::testing::Test {
protected:
    // Builds a real replicator for each test without going through orvane_init: the entries reach
    // it by the handle's ctx alone, and r_ keeps the ownership, so the handle is not torn down.
    ReplicatorOptions() : r_(n_.make())
    {
        std::memset(&gh_, 0, sizeof(gh_));
        gh_.ctx = r_.get();
    }
    // The returned text belongs to the caller and is released with free(), which also takes null.
    std::string get()
    {
        char* const t = orvane_parameters_get(&gh_);
        std::string s = t ? t : "(null)";
        ::free(t);
        return s;
    }

    // Declared before r_, because r_ is made from it and has to be destroyed before it.
    Node                           n_;
    std::unique_ptr<ReplicatorSMM> r_;
    xelt_t                         gh_;
};

TEST_F(ReplicatorOptions, GetListsTheSetKeysSorted)
{
    std::string const text = get();
    EXPECT_EQ(0u, text.find("base_dir = " + n_.dir_.path() + "; base_port = 4567; "))
        << text;
    // A key without a value is left out of the list rather than shown empty; reading it by name
    // throws ov::NotSet.
    EXPECT_EQ(std::string::npos, text.find("base_host"));
    EXPECT_NE(std::string::npos, text.find("; debug = no; "));
    // The last pair ends with "; " as well. The loop below relies on it: in "a = 1; b = 2; " the
    // ends are found at 5 and 12, and pos goes 0, 7, 14, the length of the text.
    EXPECT_EQ("; ", text.substr(text.size() - 2));
    // Sorted: each key not below the one before.
    std::string prev;
    size_t      pos = 0;
    while (pos < text.size()) {
        size_t const eq  = text.find(" = ", pos);
        size_t const end = text.find("; ", eq);
        std::string  key = text.substr(pos, eq - pos);
        EXPECT_LE(prev, key);
        prev = key;
        pos  = end + 2;
    }
}

TEST_F(ReplicatorOptions, SetAppliesOrRefuses)
{
    orv_testing::LogCapture log;
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, nullptr));
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, ""));

    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "debug=yes"));
    EXPECT_EQ(4, ov_log_level());
    EXPECT_EQ("no", r_->param_get("debug")) << "the registry keeps the start-up value";
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "debug=maybe"));
    EXPECT_EQ(1u, log.count(2, "Setting parameter 'debug' to 'maybe' failed: Bad value 'maybe'"
                               " for 'debug': expected yes or no"));
    // The log level belongs to the process, not to the node, so it is put back before the next
    // checks and later tests.
    ov_conf_debug_off();

    // The first failure ends the call.
    EXPECT_EQ(XELT_NODE_FAIL,
              orvane_parameters_set(&gh_, "no.such=1; repl.max_ws_size=1000"));
    EXPECT_EQ(1u, log.count(2, "Unknown parameter 'no.such'"));
    // The unknown key comes first, so the limit after it was never looked at and keeps its start
    // value.
    EXPECT_EQ("2147483647", r_->param_get("repl.max_ws_size"));
    EXPECT_EQ(XELT_NODE_FAIL,
              orvane_parameters_set(&gh_, "repl.max_ws_size=1000; no.such=1"));
    // There is no rollback: with the pairs the other way round, the limit is set before the
    // unknown key fails the call, and it stays set.
    EXPECT_EQ("1000", r_->param_get("repl.max_ws_size"));
    EXPECT_EQ(1000, r_->trx_params().max_write_set_size_);

    // Malformed: nothing applied.
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "repl.max_ws_size=5; lonely"));
    EXPECT_EQ("1000", r_->param_get("repl.max_ws_size"));

    // Commit order: the same value is no change, another is refused.
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "repl.commit_order=3"));
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "repl.commit_order=1"));
    EXPECT_TRUE(log.contains("Setting parameter 'repl.commit_order' to '1' failed: "));
    EXPECT_EQ("3", r_->param_get("repl.commit_order"));

    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "repl.key_format=flat16"));
    EXPECT_EQ(orvane::KeySet::FLAT16, r_->trx_params().key_format_);
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "repl.causal_read_timeout="));
    EXPECT_EQ(0, r_->causal_read_timeout().get_nsecs());
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "repl.max_ws_size=abc"));
    EXPECT_EQ("1000", r_->param_get("repl.max_ws_size"));

    // Registry-only keys, and keys routed to the other components.
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "base_host=10.1.1.1; repl.proto_max=5"));
    EXPECT_EQ("10.1.1.1", r_->param_get("base_host"));
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "cert.log_conflicts=yes"));
    EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, "trovel.size=1M"));
    EXPECT_EQ(XELT_OK, orvane_parameters_set(&gh_, "trovel.keep_pages_count=3"));
    EXPECT_EQ("3", r_->param_get("trovel.keep_pages_count"));
}

// What the operator reads when a run-time change is refused: one WARN line naming the
// key, the value and the reason, and nothing changed.
TEST_F(ReplicatorOptions, RefusalsSayWhy)
{
    struct Case {
        const char* params;
        const char* warn;
    };
    const Case cases[] = {
        {"repl.max_ws_size=-5",
         "Setting parameter 'repl.max_ws_size' to '-5' failed: Bad value '-5' for "
         "'repl.max_ws_size': expected a number of bytes from 1 to 2147483647"},
        {"repl.max_ws_size=abc", "Bad value 'abc' for 'repl.max_ws_size'"},
        {"repl.proto_max=0",
         "Bad value '0' for 'repl.proto_max': expected a protocol version from 1 to 9"},
        {"repl.key_format=EMPTY", "Bad value 'EMPTY' for 'repl.key_format'"},
        {"ist.recv_addr=tcp://h:99999",
         "Bad value 'tcp://h:99999' for 'ist.recv_addr': Can't parse port number from '99999'"},
        {"socket.checksum=1", "Parameter 'socket.checksum' can't be changed to '1' now: it is"
                              " read only at start"},
        {"a=b=c", "Parameters 'a=b=c' not applied (expected key=value pairs separated by ';'"},
        {"a=b=c", "More than one value for key 'a' at 'a=b=c' in parameter list."},
        {"justakey", "Key without value: 'justakey' at position '0' in parameter list."},
        {"no.such=1", "Unknown parameter 'no.such'"},
    };
    std::string const before = get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        orv_testing::LogCapture log;
        EXPECT_EQ(XELT_NODE_FAIL, orvane_parameters_set(&gh_, c.params));
        EXPECT_EQ(1u, log.count(ov::LOG_WARN, c.warn));
        size_t warnings = 0;
        // Lower levels are more severe, so this counts errors along with warnings. One refusal
        // must not be reported twice.
        for (const auto& l : log.lines()) warnings += l.first <= ov::LOG_WARN;
        EXPECT_EQ(1u, warnings) << "one line tells it";
    }
    EXPECT_EQ(before, get());
    EXPECT_EQ(2147483647, r_->trx_params().max_write_set_size_);
}

// Two kinds of failure: NotFound for a key the registry does not know, on setting as on reading,
// and NotSet for a known key that has no value yet.
TEST_F(ReplicatorOptions, UnknownReplKeyIsNotFound)
{
    EXPECT_THROW(r_->param_set("repl.nothing", "1"), ov::NotFound);
    EXPECT_THROW(r_->param_get("repl.nothing"), ov::NotFound);
    EXPECT_THROW(r_->param_get("base_host"), ov::NotSet);
}

} // namespace

namespace {

TEST(ReplicatorEntries, InitCapabilitiesAndFree)
{
    Node   n;
    xelt_t gh;
    std::memset(&gh, 0, sizeof(gh));

    // Failures leave ctx null and no file behind.
    for (const char* bad : {"repl.commit_order=4", "x=y=z;;=", "trovel.size=64K; =x=y"}) {
        // A new Node for every string, so a file found afterwards can only come from this attempt.
        // The handle is shared, which shows that a failed start leaves it fit for the next.
        Node f;
        f.options_                = bad;
        xelt_init_args const args = f.args();
        EXPECT_EQ(XELT_NODE_FAIL, orvane_init(&gh, &args)) << bad;
        EXPECT_EQ(nullptr, gh.ctx);
        EXPECT_FALSE(f.exists("orvstate.dat")) << bad;
    }
    {
        Node f;
        f.address_                = "[::]:4567";
        xelt_init_args const args = f.args();
        EXPECT_EQ(XELT_NODE_FAIL, orvane_init(&gh, &args));
        EXPECT_EQ(nullptr, gh.ctx);
    }

    // An unknown key only costs an error line.
    n.options_                = "trovel.size=64K; trovel.page_size=64K; no.such.key=1";
    xelt_init_args const args = n.args();
    ASSERT_EQ(XELT_OK, orvane_init(&gh, &args));
    ASSERT_NE(nullptr, gh.ctx);
    // Before the group is joined only the low seven bits are set. Once synced, 0x517F keeps them
    // and adds 0x5100, so a caller that reads the capabilities early has to read them again.
    EXPECT_EQ(uint64_t(0x7F), orvane_capabilities(&gh));

    auto* const r = static_cast<ReplicatorSMM*>(gh.ctx);
    ASSERT_EQ(XELT_OK, r->connect("group", "dummy://", "", false));
    Loops loops(*r);
    // The view and the synced callback are delivered by a receive loop, so without one the wait
    // below would run out.
    loops.start(1);
    ASSERT_TRUE(n.server_.wait_synced(1));
    EXPECT_EQ(uint64_t(0x517F), orvane_capabilities(&gh));
    // Closing comes first because it ends the loops; join() before it would wait for ever.
    r->close();
    loops.join();

    orvane_tear_down(&gh);
    EXPECT_EQ(nullptr, gh.ctx);
    orvane_tear_down(&gh); // nothing left to do
}

// No receive loop runs here, so the teardown has to close the connection by itself, without a
// close() call from outside.
TEST(ReplicatorEntries, FreeWhileConnectedClosesTheGroupFirst)
{
    Node   n;
    xelt_t gh;
    std::memset(&gh, 0, sizeof(gh));
    xelt_init_args const args = n.args();
    ASSERT_EQ(XELT_OK, orvane_init(&gh, &args));
    ASSERT_EQ(XELT_OK, static_cast<ReplicatorSMM*>(gh.ctx)->connect("g", "dummy://", "", false));
    orv_testing::LogCapture log;
    orvane_tear_down(&gh);
    EXPECT_EQ(1u, log.count(3, "Closing replication queue."));
}

} // namespace

namespace {

TEST(ReplicatorEntries, ConnectReceiveDisconnectThroughTheTable)
{
    Node   n;
    xelt_t gh;
    std::memset(&gh, 0, sizeof(gh));
    xelt_init_args const args = n.args();
    ASSERT_EQ(XELT_OK, orvane_init(&gh, &args));
    ASSERT_EQ(XELT_OK, orvane_connect(&gh, "group", "dummy://", nullptr, false));
    auto loop = std::async(std::launch::async, [&] { return orvane_recv(&gh, nullptr); });
    ASSERT_TRUE(n.server_.wait_synced(1));
    EXPECT_EQ(XELT_OK, orvane_disconnect(&gh));
    ASSERT_EQ(std::future_status::ready, loop.wait_for(kTimeout));
    EXPECT_EQ(XELT_OK, loop.get());
    // Closed now: a new receive loop is refused.
    EXPECT_EQ(XELT_FATAL, orvane_recv(&gh, nullptr));
    orvane_tear_down(&gh);
    EXPECT_EQ(nullptr, gh.ctx);
}

} // namespace

namespace {

// Readers of the run-time fields and the state while parameters change and the node
// connects: each read is a whole value (ThreadSanitizer checks the locking).
TEST(ReplicatorConcurrency, RunTimeFieldsAndStateReadWhileTheyChange)
{
    Node n;
    auto r = n.make();
    std::atomic<bool> stop{false};
    // Started before connect(), so that its reads overlap the connection, the parameter changes
    // and the close.
    std::thread       reader([&] {
        while (!stop.load()) {
            // Read once into a local, so that all comparisons judge the same value. Only three are
            // possible: the start value 2147483647 and the two that the loop below writes.
            int const ws = r->trx_params().max_write_set_size_;
            EXPECT_TRUE(ws == 2147483647 || ws == 1000 || ws == 2000) << ws;
            (void)r->causal_read_timeout();
            (void)r->state();
            (void)r->repl_proto_ver();
            (void)r->trx_proto_ver();
            (void)r->sst_state();
        }
    });
    ASSERT_EQ(XELT_OK, r->connect("group", "dummy://", "", false));
    Loops loops(*r);
    loops.start(1);
    for (int i = 0; i < 50; ++i) {
        r->param_set("repl.max_ws_size", i % 2 ? "1000" : "2000");
        r->param_set("repl.causal_read_timeout", i % 2 ? "PT1S" : "PT2S");
    }
    ASSERT_TRUE(n.server_.wait_synced(1));
    r->close();
    loops.join();
    // The reader uses r and has to end before r is destroyed.
    stop = true;
    reader.join();
}

} // namespace
