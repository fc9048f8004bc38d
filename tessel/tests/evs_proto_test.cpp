// EVS protocol machine: construction from the settings, run-time changes, eviction,
// the state table, connect and close.
#include "evs_proto.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "support/evs_support.hpp"

using tessel::UUID;
using tessel::View;
using tessel::ViewId;
using namespace tessel::evs;
using namespace tessel::evs::test;
using ov::datetime::Date;
using ov::datetime::Period;


namespace {

// Builds a machine from `options` (URI query text) on a fresh registry.
std::pair<int, std::string> construct(const std::string& options)
{
    // The registry is local to the call because construction writes its settings back into it: a
    // shared one would carry the values of one case into the next. The machine is built inside the
    // lambda so that error_of catches what the constructor throws and turns it into the error
    // number and text; 0 stands for no exception.
    ov::Config conf;
    tessel::Conf::register_params(conf);
    return error_of([&] {
        Proto p(conf, node_uuid(0), 0, ov::URI("evs://localhost?" + options));
    });
}

// Returns what set_param returns: true for a key the machine knows, false for an unknown one. A
// refused value comes as an exception instead, so callers that expect a refusal wrap this in
// error_of or EXPECT_THROW. The callback object is a local that is dropped on return, and no test
// looks at it.
bool set(Proto& p, const std::string& key, const std::string& value)
{
    tessel::sync_param_cb_t cb;
    return p.set_param(key, value, cb);
}

// Puts the machine into state `s` with what entering INSTALL or OPERATIONAL needs.
void prepare_entry(Proto& p, Proto::State to)
{
    // The other states need no preparation, and StateTable calls this for every pair, so they
    // return untouched. The state itself is not changed here: the caller writes it through
    // ProtoAccess::state or moves with shift_to.
    if (to != Proto::S_INSTALL && to != Proto::S_OPERATIONAL) return;
    // The same one-entry node list, the same sequence numbers (-1, -1) and the same source view go
    // into the join and the install message. Entering OPERATIONAL compares the two, and
    // InstallMustMatchOwnJoin shows the refusal when they differ.
    MessageNodeList nl;
    nl.insert_unique(std::make_pair(
        p.uuid(), MessageNode(true, false, 0, false, -1, p.current_view().id(), -1, Range(0, -1))));
    JoinMessage const jm(0, p.uuid(), p.current_view().id(), -1, -1, 3, nl);
    ProtoAccess::self(p).set_join_message(&jm);
    // The install message proposes the regular view numbered 1. It becomes the current view once
    // the machine enters OPERATIONAL, which EntryActions checks.
    ProtoAccess::install_message(p).reset(new InstallMessage(
        0, p.uuid(), p.current_view().id(), ViewId(tessel::V_REG, p.uuid(), 1), -1, -1, 3, nl));
    ProtoAccess::self(p).set_committed(true);
    ProtoAccess::self(p).set_installed(true);
}

} // namespace

// Checks the registry text after construction, then the state of a machine that has not been
// connected. The values are the effective ones: PT7.5S for the install timeout, for example, is
// half of the PT15S inactive timeout.
TEST(EvsProto, ConstructionWritesSettingsBack)
{
    Stack s;
    ov::Config& c = s.conf();
    struct {
        const std::string& key;
        const char*        value;
    } const want[] = {
        {tessel::Conf::EvsVersion, "0"},
        {tessel::Conf::EvsDebugLogMask, "0x1"},
        {tessel::Conf::EvsInfoLogMask, "0"},
        {tessel::Conf::EvsSuspectTimeout, "PT5S"},
        {tessel::Conf::EvsInactiveTimeout, "PT15S"},
        {tessel::Conf::EvsKeepalivePeriod, "PT1S"},
        {tessel::Conf::EvsInactiveCheckPeriod, "PT0.5S"},
        {tessel::Conf::EvsInstallTimeout, "PT7.5S"},
        {tessel::Conf::EvsCausalKeepalivePeriod, "PT1S"},
        {tessel::Conf::EvsStatsReportPeriod, "PT1M"},
        {tessel::Conf::EvsViewForgetTimeout, "P1D"},
        {tessel::Conf::EvsUseAggregate, "true"},
        {tessel::Conf::EvsSendWindow, "4"},
        {tessel::Conf::EvsUserSendWindow, "2"},
        {tessel::Conf::EvsMaxInstallTimeouts, "3"},
        {tessel::Conf::EvsAutoEvict, "0"},
    };
    for (const auto& w : want) EXPECT_EQ(w.value, c.get(w.key)) << w.key;
    // Evict acts as a command, not as a stored setting, so construction leaves it unset.
    // EvictAndUnevict finds it unset after use as well.
    EXPECT_FALSE(c.is_set(tessel::Conf::EvsEvict));

    Proto& p = s.proto();
    // A new machine is closed, has itself as the sole member of a transitional view numbered 0,
    // knows one node (itself, at index 0 of the input map) and has no timer armed.
    EXPECT_EQ(Proto::S_CLOSED, p.state());
    EXPECT_EQ(ViewId(tessel::V_TRANS, p.uuid(), 0), p.current_view().id());
    EXPECT_EQ(1u, p.current_view().members().size());
    EXPECT_EQ(1u, p.known_size());
    EXPECT_EQ(0u, ProtoAccess::self(p).index());
    EXPECT_EQ(1u, ProtoAccess::input_map(p).node_count());
    EXPECT_EQ(tessel::V_NONE, p.previous_view().id().type());
    EXPECT_TRUE(p.timers().empty());
}

TEST(EvsProto, UriOptionWinsOverRegistry)
{
    // The preset fills the registry before the machine is built. The suspect timeout then has two
    // sources, and PT6S from the URI beats PT9S and replaces it in the registry. The debug mask
    // and the send window are set in the registry alone and are taken from there, while the info
    // mask comes from the URI.
    auto preset = [](ov::Config& c) {
        c.set(tessel::Conf::EvsSuspectTimeout, "PT9S");
        c.set(tessel::Conf::EvsDebugLogMask, "0x10");
        c.set(tessel::Conf::EvsSendWindow, "8");
    };
    Stack s("evs://localhost?evs.suspect_timeout=PT6S&evs.info_log_mask=0x2", nullptr, preset);
    EXPECT_EQ(Period("PT6S"), s.proto().suspect_timeout());
    EXPECT_EQ("PT6S", s.conf().get(tessel::Conf::EvsSuspectTimeout));
    EXPECT_EQ(0x10, s.proto().debug_mask());
    EXPECT_EQ(0x2, s.proto().info_mask());
    EXPECT_EQ(8, ProtoAccess::send_window(s.proto()));
}

TEST(EvsProto, ConstructionRanges)
{
    // Most bounds come as a pair: the last value accepted and the first one refused, one
    // nanosecond further on. A third of the 5 s suspect timeout is 1.666666666 s in whole
    // nanoseconds, so a keepalive of 1.666666666 s passes and 1.666666667 s does not. The
    // inactivity check may take up to half the suspect timeout, 2.5 s. The install timeout must
    // lie between the keepalive period and the inactive timeout, both ends included.
    struct Case {
        const char* options;
        int         err;
        const char* key; // in the ERANGE text
    } const cases[] = {
        {"evs.suspect_timeout=PT5S&evs.keepalive_period=PT1.666666666S", 0, ""},
        {"evs.suspect_timeout=PT5S&evs.keepalive_period=PT1.666666667S", ERANGE, "evs.keepalive_period"},
        {"evs.keepalive_period=PT1S&evs.install_timeout=PT1S", 0, ""},
        {"evs.keepalive_period=PT1S&evs.install_timeout=PT0.999999999S", ERANGE, "evs.install_timeout"},
        {"evs.inactive_timeout=PT15S&evs.install_timeout=PT15S", 0, ""},
        {"evs.inactive_timeout=PT15S&evs.install_timeout=PT15.000000001S", ERANGE, "evs.install_timeout"},
        {"evs.suspect_timeout=PT5S&evs.inactive_check_period=PT2.5S", 0, ""},
        {"evs.suspect_timeout=PT5S&evs.inactive_check_period=PT2.500000001S", ERANGE, "evs.inactive_check_period"},
        {"evs.version=1", 0, ""},
        {"evs.version=2", ERANGE, "evs.version"},
        {"evs.suspect_timeout=PT0.05S", ERANGE, "evs.suspect_timeout"},
        {"evs.send_window=4&evs.user_send_window=4", 0, ""},
        {"evs.send_window=4&evs.user_send_window=5", ERANGE, "evs.user_send_window"},
        {"evs.send_window=0", ERANGE, "evs.send_window"},
        {"evs.max_install_timeouts=-1", ERANGE, "evs.max_install_timeouts"},
        {"evs.suspect_timeout=5", EINVAL, ""},
        {"evs.use_aggregate=maybe", EINVAL, ""},
    };
    for (const Case& c : cases) {
        auto const r = construct(c.options);
        EXPECT_EQ(c.err, r.first) << c.options << ": " << r.second;
        // An out-of-range value is reported with its key and the range, so the text is checked
        // too. Text that does not parse, such as "5" for a period or "maybe" for a boolean, gives
        // EINVAL, and there only the number is compared.
        if (c.err == ERANGE) {
            EXPECT_TRUE(starts_with(r.second, std::string("parameter '") + c.key + "' value "))
                << r.second;
            EXPECT_NE(std::string::npos, r.second.find(" is out of range [")) << r.second;
        }
    }
    // The default install timeout is half the inactive timeout.
    Stack s("evs://localhost?evs.inactive_timeout=PT4S&evs.suspect_timeout=PT3S");
    EXPECT_EQ(Period("PT2S"), ProtoAccess::install_timeout(s.proto()));
}

// The cases run in order on one machine and build on each other, so moving a row can change its
// outcome. Lowering the send window to 2, for instance, is what makes a user window of 3 too large
// in the following row.
TEST(EvsProto, RunTimeChanges)
{
    Stack s;
    Proto& p = s.proto();
    ov::Config& c = s.conf();
    // The last column is the registry text after the attempt. A refused change leaves the earlier
    // text: with a 1 s keepalive the install timeout must be at least 2 s, so PT1S fails and
    // PT7.5S stays, then PT2S is accepted exactly on the bound. An accepted value is stored in
    // normal form, so "no" becomes "false" and "PT0S" becomes "P".
    struct Case {
        const std::string& key;
        const char*        value;
        int                err;       // 0: accepted
        const char*        written;   // registry text afterwards
    } const cases[] = {
        {tessel::Conf::EvsInstallTimeout, "PT1S", ERANGE, "PT7.5S"}, // below 2 x keepalive
        {tessel::Conf::EvsInstallTimeout, "PT2S", 0, "PT2S"},
        {tessel::Conf::EvsInstallTimeout, "PT15.000000001S", ERANGE, "PT2S"},
        {tessel::Conf::EvsSendWindow, "1", ERANGE, "4"},             // below the user window 2
        {tessel::Conf::EvsSendWindow, "2", 0, "2"},
        {tessel::Conf::EvsUserSendWindow, "3", ERANGE, "2"},         // above the send window
        {tessel::Conf::EvsUserSendWindow, "1", 0, "1"},
        {tessel::Conf::EvsKeepalivePeriod, "PT0.001S", ERANGE, "PT1S"},
        {tessel::Conf::EvsKeepalivePeriod, "PT4S", 0, "PT4S"}, // no third-of-suspect bound now
        {tessel::Conf::EvsDebugLogMask, "0x3", 0, "0x3"},
        {tessel::Conf::EvsInfoLogMask, "0", 0, "0"},
        {tessel::Conf::EvsUseAggregate, "no", 0, "false"},
        {tessel::Conf::EvsUseAggregate, "yes", 0, "true"},
        {tessel::Conf::EvsCausalKeepalivePeriod, "PT0S", 0, "P"},
        {tessel::Conf::EvsMaxInstallTimeouts, "7", 0, "7"},
        {tessel::Conf::EvsAutoEvict, "3", 0, "3"},
        {tessel::Conf::EvsStatsReportPeriod, "PT0.5S", ERANGE, "PT1M"},
        {tessel::Conf::EvsViewForgetTimeout, "PT1H", EPERM, "P1D"},
        {tessel::Conf::EvsInactiveCheckPeriod, "PT1S", EPERM, "PT0.5S"},
    };
    for (const Case& cs : cases) {
        // When set throws, the inner expectation is not reached, so the true result is checked for
        // accepted values, and the refused ones are judged by their error number.
        auto const r = error_of([&] { EXPECT_TRUE(set(p, cs.key, cs.value)); });
        EXPECT_EQ(cs.err, r.first) << cs.key << "=" << cs.value << ": " << r.second;
        EXPECT_EQ(cs.written, c.get(cs.key)) << cs.key;
        // These settings are fixed once the machine is built. The refusal depends on the key, not
        // on the value, and the text names the key.
        if (cs.err == EPERM) {
            EXPECT_TRUE(starts_with(r.second, "can't change value for '" + cs.key + "' during runtime"));
        }
    }
    // The accepted values must have reached the machine and not just the registry; the keepalive
    // period is read back here as the retransmission period.
    EXPECT_EQ(Period("PT4S"), ProtoAccess::retrans_period(p));
    EXPECT_EQ(1, ProtoAccess::user_send_window(p));
    EXPECT_EQ(0x3, p.debug_mask());

    // The trailing blank makes the boolean unreadable. That gives a NotFound exception and keeps
    // the "true" stored by the last accepted change, while an unknown key gives a plain false.
    EXPECT_THROW(set(p, tessel::Conf::EvsUseAggregate, "yes "), ov::NotFound);
    EXPECT_EQ("true", c.get(tessel::Conf::EvsUseAggregate));
    EXPECT_FALSE(set(p, "evs.no_such_key", "1"));
    EXPECT_FALSE(set(p, "plenk.version", "1"));
}

TEST(EvsProto, VersionChange)
{
    // CLOSED and LEAVING only store the value; the other states gather anew.
    struct Case {
        Proto::State from;
        Proto::State after;
    } const cases[] = {
        {Proto::S_CLOSED, Proto::S_CLOSED},   {Proto::S_LEAVING, Proto::S_LEAVING},
        {Proto::S_JOINING, Proto::S_GATHER},  {Proto::S_GATHER, Proto::S_GATHER},
        {Proto::S_INSTALL, Proto::S_GATHER},  {Proto::S_OPERATIONAL, Proto::S_GATHER},
    };
    for (const Case& cs : cases) {
        Stack s;
        Proto& p = s.proto();
        // Writing the state directly skips the entry actions and the transition table, so a later
        // move to GATHER can come only from the version change.
        ProtoAccess::state(p) = cs.from;
        EXPECT_TRUE(set(p, tessel::Conf::EvsVersion, "1")) << Proto::to_string(cs.from);
        EXPECT_EQ(1, p.version());
        EXPECT_EQ("1", s.conf().get(tessel::Conf::EvsVersion));
        EXPECT_EQ(cs.after, p.state()) << Proto::to_string(cs.from);
        // Version 2 is out of range here just as at construction, and the refusal must leave the
        // stored version at 1.
        EXPECT_EQ(ERANGE, error_of([&] { set(p, tessel::Conf::EvsVersion, "2"); }).first);
        EXPECT_EQ("1", s.conf().get(tessel::Conf::EvsVersion));
    }
}

TEST(EvsProto, TimerChangesInEveryState)
{
    // A period change re-arms its timer where the state has one; none is fatal.
    for (int st = Proto::S_CLOSED; st < Proto::S_MAX; ++st) {
        Stack s;
        Proto& p = s.proto();
        ProtoAccess::state(p) = static_cast<Proto::State>(st);
        std::pair<const std::string*, const char*> const changes[] = {
            {&tessel::Conf::EvsKeepalivePeriod, "PT1S"},   {&tessel::Conf::EvsJoinRetransPeriod, "PT2S"},
            {&tessel::Conf::EvsInactiveTimeout, "PT20S"},  {&tessel::Conf::EvsSuspectTimeout, "PT6S"},
            {&tessel::Conf::EvsStatsReportPeriod, "PT2M"}, {&tessel::Conf::EvsInstallTimeout, "PT3S"},
        };
        // The changes follow one another on the same machine, and their values are within range at
        // that point: an install timeout of 3 s, for example, lies between twice the 1 s keepalive
        // and the 20 s inactive timeout. An error therefore points at the timer handling and not
        // at a range check.
        for (const auto& ch : changes) {
            auto const r = error_of([&] { EXPECT_TRUE(set(p, *ch.first, ch.second)); });
            EXPECT_EQ(0, r.first) << *ch.first << " in " << Proto::to_string(p.state()) << r.second;
        }
        // Changing a period must not arm a timer on a closed machine.
        if (st == Proto::S_CLOSED) { EXPECT_TRUE(p.timers().empty()); }
    }
}

TEST(EvsProto, EvictAndUnevict)
{
    Stack s;
    Proto& p = s.proto();
    UUID const peer = node_uuid(1);
    std::string const text = peer.full_str();

    // Not a UUID: nothing evicted.
    EXPECT_THROW(set(p, tessel::Conf::EvsEvict, "not-a-uuid"), ov::UUIDScanException);
    // The text is parsed before anything is passed down, so a bad one leaves the lower layer
    // without an evict call.
    EXPECT_TRUE(s.bottom().evicted.empty());

    // A current member while OPERATIONAL: logged, evicted in every layer below, gathers.
    ProtoAccess::state(p) = Proto::S_OPERATIONAL;
    // The peer has to be in the current view for its eviction to force a new GATHER out of
    // OPERATIONAL. Adding it to the view directly avoids running a join between two machines.
    ProtoAccess::current_view(p).add_member(peer, 0);
    orv_testing::LogCapture cap;
    EXPECT_TRUE(set(p, tessel::Conf::EvsEvict, text));
    EXPECT_EQ(1u, cap.count(ov::LOG_INFO, "Evicting node " + peer.short_str() + " permanently from cluster"));
    ASSERT_EQ(1u, s.bottom().evicted.size());
    EXPECT_TRUE(p.is_evicted(peer));
    EXPECT_EQ(1u, p.evict_list().size());
    EXPECT_EQ(1u, s.bottom().evict_list().size());
    EXPECT_EQ(Proto::S_GATHER, p.state());
    EXPECT_FALSE(s.conf().is_set(tessel::Conf::EvsEvict));

    // This node is not in the current view, and the machine is already in GATHER, so the eviction
    // just adds to the list. Two entries are then there for the empty value to clear.
    EXPECT_TRUE(set(p, tessel::Conf::EvsEvict, node_uuid(2).full_str()));
    EXPECT_EQ(Proto::S_GATHER, p.state());

    // Empty: every evicted node comes back, in every layer below.
    EXPECT_TRUE(set(p, tessel::Conf::EvsEvict, ""));
    EXPECT_EQ(1u, cap.count(ov::LOG_INFO, "unevicting " + peer.short_str()));
    EXPECT_EQ(1u, cap.count(ov::LOG_INFO, "unevicting " + node_uuid(2).short_str()));
    EXPECT_TRUE(p.evict_list().empty());
    EXPECT_TRUE(s.bottom().evict_list().empty());
    EXPECT_FALSE(p.is_evicted(peer));
}

// A machine built from a saved view continues its numbering: primary view 7 gives a transitional
// view 8 under the machine's own UUID, and the saved view becomes the previous one. Without a
// saved view the number is 0 and the previous view has type V_NONE.
TEST(EvsProto, RestoredView)
{
    View rst(0, ViewId(tessel::V_PRIM, node_uuid(3), 7));
    rst.add_member(node_uuid(3), 0);
    Stack s(default_uri_text(), &rst);
    EXPECT_EQ(ViewId(tessel::V_TRANS, s.proto().uuid(), 8), s.proto().current_view().id());
    EXPECT_EQ(rst.id(), s.proto().previous_view().id());
    EXPECT_EQ(1u, s.proto().previous_view().members().size());
}

TEST(EvsProto, StateTable)
{
    // The row is the state left, the column the state entered, in enum order: CLOSED, JOINING,
    // LEAVING, GATHER, INSTALL, OPERATIONAL. Row 4, for example, lets INSTALL go to GATHER or
    // OPERATIONAL and nowhere else. A new state needs a row and a column here, as the loops run up
    // to S_MAX.
    bool const allowed[6][6] = {
        {0, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0}, {1, 0, 0, 0, 0, 0},
        {0, 0, 1, 1, 1, 0}, {0, 0, 0, 1, 0, 1}, {0, 0, 1, 1, 0, 0},
    };
    for (int from = 0; from < Proto::S_MAX; ++from) {
        for (int to = 0; to < Proto::S_MAX; ++to) {
            Stack s;
            Proto& p = s.proto();
            ProtoAccess::state(p) = static_cast<Proto::State>(from);
            // Forbidden pairs are prepared too, so that the refusal comes from the table and not
            // from a missing install message.
            prepare_entry(p, static_cast<Proto::State>(to));
            auto const r = error_of([&] { p.shift_to(static_cast<Proto::State>(to), true); });
            std::string const pair = Proto::to_string(static_cast<Proto::State>(from)) + " -> " +
                                     Proto::to_string(static_cast<Proto::State>(to));
            if (allowed[from][to]) {
                EXPECT_EQ(0, r.first) << pair << ": " << r.second;
                EXPECT_EQ(to, p.state()) << pair;
            } else {
                EXPECT_TRUE(starts_with(r.second, "Forbidden state transition: " + pair)) << r.second;
                EXPECT_EQ(from, p.state()) << pair;
            }
        }
    }
}

TEST(EvsProto, EntryActions)
{
    Stack s;
    Proto& p = s.proto();
    p.connect(false); // sends the join without handling it: stays joining
    EXPECT_EQ(Proto::S_JOINING, p.state());
    ASSERT_EQ(1u, p.timers().size());
    EXPECT_EQ(Proto::T_STATS, p.timers().begin()->second);

    p.shift_to(Proto::S_GATHER, true);
    EXPECT_EQ(4u, p.timers().size()); // inactivity, retrans, install, stats
    // The failed shift has to leave the machine in GATHER: the successful one below starts from
    // there, and INSTALL to INSTALL is not an allowed step.
    EXPECT_THROW(p.shift_to(Proto::S_INSTALL), ov::Exception); // no install message

    prepare_entry(p, Proto::S_OPERATIONAL);
    p.shift_to(Proto::S_INSTALL);
    p.shift_to(Proto::S_OPERATIONAL);
    EXPECT_EQ(ViewId(tessel::V_REG, p.uuid(), 1), p.current_view().id());
    EXPECT_EQ(ViewId(tessel::V_TRANS, p.uuid(), 0), p.previous_view().id());
    // Entering OPERATIONAL uses up the install message and the own join message and ends the
    // install timer. Date::max() stands for no expiry.
    EXPECT_EQ(nullptr, ProtoAccess::install_message(p).get());
    EXPECT_EQ(nullptr, ProtoAccess::self(p).join_message());
    EXPECT_EQ(Date::max(), p.next_expiration(Proto::T_INSTALL));
    for (const auto& t : p.timers()) EXPECT_NE(Proto::T_INSTALL, t.second);

    // Alone in the view: the own leave closes at once.
    p.close();
    EXPECT_EQ(Proto::S_CLOSED, p.state());
    EXPECT_TRUE(p.timers().empty());
    EXPECT_EQ(Date::max(), p.handle_timers());
}

TEST(EvsProto, InstallMustMatchOwnJoin)
{
    Stack s;
    Proto& q = s.proto();
    ProtoAccess::state(q) = Proto::S_INSTALL;
    prepare_entry(q, Proto::S_OPERATIONAL);
    JoinMessage const other(0, q.uuid(), q.current_view().id(), 5, 5, 3, MessageNodeList());
    // Just the own join is replaced. Its sequence numbers are 5 instead of -1 and its node list is
    // empty, so it contradicts the install message from prepare_entry. The check has to fail
    // before the state changes, which is why the machine is still in INSTALL afterwards.
    ProtoAccess::self(q).set_join_message(&other);
    auto const r = error_of([&] { q.shift_to(Proto::S_OPERATIONAL); });
    EXPECT_NE(std::string::npos, r.second.find("install message not consistent with own join"));
    EXPECT_EQ(Proto::S_INSTALL, q.state());
}

TEST(EvsProto, CloseDefersInGatherAndInstall)
{
    // In these states close() only notes the wish to leave and does not move. The table has no
    // step from INSTALL to LEAVING at all; GATHER has one, yet close() waits there as well.
    for (Proto::State st : {Proto::S_GATHER, Proto::S_INSTALL}) {
        Stack s;
        ProtoAccess::state(s.proto()) = st;
        s.proto().close();
        EXPECT_EQ(st, s.proto().state());
        EXPECT_TRUE(ProtoAccess::pending_leave(s.proto()));
    }
    Stack s;
    ProtoAccess::state(s.proto()) = Proto::S_OPERATIONAL;
    s.proto().close();
    // The only member of its view closes on its own leave.
    EXPECT_EQ(Proto::S_CLOSED, s.proto().state());
    EXPECT_FALSE(ProtoAccess::pending_leave(s.proto()));
}

TEST(EvsProto, ReentryIsFatal)
{
    Stack s;
    // A count of 1 looks as if a shift_to were already running. CLOSED to JOINING is an allowed
    // step, so the error can come only from the nested call, and the state must stay as it was.
    ProtoAccess::shift_to_rfcnt(s.proto()) = 1;
    auto const r = error_of([&] { s.proto().shift_to(Proto::S_JOINING); });
    EXPECT_EQ(ENOTRECOVERABLE, r.first);
    EXPECT_TRUE(starts_with(r.second, "evs::proto(evs::proto(")) << r.second;
    EXPECT_EQ(Proto::S_CLOSED, s.proto().state());
}

TEST(EvsProto, StateNamesAndSelf)
{
    Stack s;
    EXPECT_EQ("OPERATIONAL", Proto::to_string(Proto::S_OPERATIONAL));
    // S_MAX is the end marker of the enum and has no name, so asking for one throws.
    EXPECT_THROW(Proto::to_string(Proto::S_MAX), ov::Exception);
    EXPECT_EQ("evs::proto(" + s.proto().uuid().short_str() + ", CLOSED, view_id(TRANS," +
                  s.proto().uuid().short_str() + ",0))",
              s.proto().self_string());
}
