// State messages (bytes, versions, rejection of malformed input, text form) and the
// quorum computed from a set of them.

#include "vexa_state_msg.hpp"

#include <gtest/gtest.h>

#include "test_seed.hpp"

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_log.h"

namespace {

// The messages must go back through the interface's own destroy function. With this deleter a test
// that returns early on a failed ASSERT still releases them.
struct MsgFree {
    void operator()(vexa_state_msg* m) const { vexa_state_msg_destroy(m); }
};
using Msg = std::unique_ptr<vexa_state_msg, MsgFree>;

// Every byte takes the value b, so a UUID is easy to spot in written bytes and in logs: uuid_of(7)
// prints as 07070707-0707-0707-0707-070707070707. Zero gives the nil UUID.
ov_uuid_t uuid_of(uint8_t b)
{
    ov_uuid_t u{};
    if (b != 0) std::memset(u.data, b, sizeof(u.data));
    return u;
}

// A message with the fields that matter to the quorum, the rest plain.
struct MsgDesc {
    // Identifies the history. Members with complete state that differ here cannot form a quorum.
    uint8_t           group = 1;
    // The value of the member chosen to represent the quorum comes out as act_id, just as its
    // prim_seqno comes out as conf_id.
    vexa_seqno_t      received = 10;
    vexa_seqno_t      prim_seqno = 3;
    // SYNCED counts as complete state, so a default message takes part in comparing histories.
    // Rows about re-merging and bootstrapping set PRIM instead.
    vexa_node_state_t current = VEXA_NODE_STATE_SYNCED;
    vexa_node_state_t prim = VEXA_NODE_STATE_SYNCED;
    uint8_t           prim_uuid = 7;
    // The size a re-merge is measured against: the 3 in "2 of 3".
    int               prim_joined = 3;
    uint8_t           flags = 0;
    int               vexa_ver = 2, repl_ver = 10, appl_ver = 4;
    // At zero these cannot raise the quorum's protocol versions, so the lowest reported version
    // decides unless a test sets them.
    int               prim_vexa = 0, prim_repl = 0, prim_appl = 0;
    const char*       name = "n";
};

// The state UUID, the cached seqno of 5, the address "addr" and the desync count of 0 are fixed
// here, and other tests rely on them for offsets and expected values. Create takes the primary
// state before the current one, the reverse of their order in MsgDesc; both have the same type, so
// a swap would still compile.
Msg make(const MsgDesc& s)
{
    ov_uuid_t const state = uuid_of(9), group = uuid_of(s.group), prim = uuid_of(s.prim_uuid);
    return Msg(vexa_state_msg_create(&state, &group, &prim, s.prim_seqno, s.received, 5,
                                     s.prim_joined, s.prim, s.current, s.name, "addr",
                                     s.vexa_ver, s.repl_ver, s.appl_ver, s.prim_vexa,
                                     s.prim_repl, s.prim_appl, 0, s.flags));
}

// Sizes the buffer with the length function and holds the writer to it, so each test that
// serialises a message also checks that the two agree.
std::vector<uint8_t> bytes(const vexa_state_msg* m)
{
    std::vector<uint8_t> b(vexa_state_msg_len(m));
    EXPECT_EQ(b.size(), vexa_state_msg_write(b.data(), m));
    return b;
}

TEST(StateMsg, WrittenLayoutAndRoundTrip)
{
    ov_uuid_t const s = uuid_of(0x11), g = uuid_of(0x22), p = uuid_of(0x33);
    Msg const       m(vexa_state_msg_create(&s, &g, &p, 44, 55, 66, 3, VEXA_NODE_STATE_DONOR,
                                            VEXA_NODE_STATE_JOINED, "ab", "", 1, 2, 3, 4, 5, 6,
                                            7, 0x06));
    ASSERT_TRUE(m);
    std::vector<uint8_t> const b = bytes(m.get());
    // 72 bytes up to the name, 3 for "ab" with its NUL, 1 for the empty address and 41 behind the
    // strings make 117.
    ASSERT_EQ(117u, b.size());
    EXPECT_EQ(6, b[0]);
    EXPECT_EQ(0x06, b[1]);
    EXPECT_EQ(VEXA_NODE_STATE_DONOR, b[4]);
    EXPECT_EQ(VEXA_NODE_STATE_JOINED, b[5]);
    EXPECT_EQ(0x22, b[24]);
    EXPECT_EQ('a', b[72]);
    EXPECT_EQ(0, b[74]);  // name NUL at 74, empty address's NUL at 75
    size_t const p0 = 76; // 74 + n + m
    // The application protocol version comes first behind the strings. Eight bytes of cached seqno
    // and four of desync count follow, which is why the reserved bytes start at p0 + 13.
    EXPECT_EQ(3, b[p0]);
    for (size_t i = p0 + 13; i < p0 + 38; ++i) EXPECT_EQ(0, b[i]) << "reserved byte " << i;
    // Offsets 38 to 40 hold the vexa, repl and appl versions of the last primary configuration,
    // here 4, 5 and 6. The third one, at 116, is the last byte of the message.
    EXPECT_EQ(4, b[p0 + 38]);
    EXPECT_EQ(6, b[p0 + 40]);

    Msg const r(vexa_state_msg_read(b.data(), b.size()));
    ASSERT_TRUE(r);
    // Writing the decoded message again must give the same bytes, which also covers the fields
    // that have no check of their own below.
    EXPECT_EQ(bytes(r.get()), b);
    EXPECT_EQ(6, r->version);
    EXPECT_STREQ("ab", vexa_state_msg_name(r.get()));
    EXPECT_STREQ("", vexa_state_msg_inc_addr(r.get()));
    EXPECT_EQ(66, vexa_state_msg_cached(r.get()));
    EXPECT_EQ(7, vexa_state_msg_get_desync_count(r.get()));
    EXPECT_EQ(3, r->prim_joined);
    int v, rv, av;
    vexa_state_msg_get_proto_ver(r.get(), &v, &rv, &av);
    EXPECT_EQ(1, v);
    EXPECT_EQ(2, rv);
    EXPECT_EQ(3, av);
}

// Imitates older senders by cutting a version 6 message behind the fields they know and patching
// its version byte. This works because newer versions append their fields and leave the earlier
// offsets alone.
TEST(StateMsg, OlderVersionsGetDefaults)
{
    MsgDesc s;
    s.prim_vexa = s.prim_repl = s.prim_appl = 9;
    Msg const            m = make(s);
    std::vector<uint8_t> b = bytes(m.get());
    struct Case {
        int          version;
        size_t       cut; // bytes kept behind the strings
        int          appl;
        vexa_seqno_t cached;
        int          desync;
    };
    // Version 0 ends at the strings, version 1 adds one byte of appl version, version 3 adds eight
    // of cached seqno (1 + 8 = 9) and version 5 four of desync count (9 + 4 = 13). A missing
    // cached seqno reads as -1, a missing appl version as 0.
    Case const cases[] = {{0, 0, 0, -1, 0}, {1, 1, 4, -1, 0}, {3, 9, 4, 5, 0}, {5, 13, 4, 5, 0}};
    // The strings are "n" and "addr", so they end at 74 + 1 + 4 = 79 with both NULs counted.
    size_t const p = 74 + 1 + 4;
    for (const Case& c : cases) {
        std::vector<uint8_t> old(b.begin(), b.begin() + static_cast<long>(p + c.cut));
        old[0] = static_cast<uint8_t>(c.version);
        Msg const r(vexa_state_msg_read(old.data(), old.size()));
        ASSERT_TRUE(r) << "version " << c.version;
        EXPECT_EQ(c.version, r->version);
        EXPECT_EQ(c.appl, r->appl_proto_ver) << "version " << c.version;
        EXPECT_EQ(c.cached, r->cached) << "version " << c.version;
        EXPECT_EQ(c.desync, r->desync_count) << "version " << c.version;
        // The 9s were written from p + 38 on, beyond the longest cut of 13, so the reader has to
        // supply the zeros itself.
        EXPECT_EQ(0, r->prim_vexa_ver + r->prim_repl_ver + r->prim_appl_ver);
    }
}

TEST(StateMsg, MalformedInputIsRejected)
{
    Msg const                  m = make(MsgDesc{});
    std::vector<uint8_t> const b = bytes(m.get());
    // Runs from empty input to one byte short of the full message. The version byte still says 6,
    // so even a cut that would suit an older version must be refused.
    for (size_t len = 0; len < b.size(); ++len)
        EXPECT_EQ(nullptr, vexa_state_msg_read(b.data(), len)) << "cut at " << len;

    struct Case {
        const char* what;
        size_t      offset;
        uint8_t     value;
    };
    Case const cases[] = {
        {"vexa_proto_ver 128", 2, 128},
        {"repl_proto_ver 200", 3, 200},
        {"name unterminated", 72, 'x'},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = b;
        bad[c.offset]            = c.value;
        // Changing offset 72 alone would merely rename the member from "n" to "x". Filling the
        // rest of the buffer removes every NUL that could end the name.
        if (c.offset == 72) std::memset(bad.data() + 72, 'x', bad.size() - 72);
        EXPECT_EQ(nullptr, vexa_state_msg_read(bad.data(), bad.size())) << c.what;
    }
}

// A version byte of 128 to 255 reads as negative: the message is one of version 0.  A
// state outside the known ones is printed as UNKNOWN and read as NON-PRIMARY, a state
// that claims nothing.
TEST(StateMsg, BytesOutsideTheKnownValuesAreReadNotRefused)
{
    orv_testing::LogCapture    log;
    Msg const                  m = make(MsgDesc{});
    std::vector<uint8_t> const b = bytes(m.get());
    struct Case {
        const char*       what;
        size_t            offset;
        uint8_t           value;
        int               version;
        vexa_node_state_t prim, current;
    } const cases[] = {
        {"version byte 128", 0, 128, 0, VEXA_NODE_STATE_SYNCED, VEXA_NODE_STATE_SYNCED},
        {"version byte 255", 0, 255, 0, VEXA_NODE_STATE_SYNCED, VEXA_NODE_STATE_SYNCED},
        {"prim_state 6", 4, 6, 6, VEXA_NODE_STATE_NON_PRIM, VEXA_NODE_STATE_SYNCED},
        {"current_state -1", 5, 0xff, 6, VEXA_NODE_STATE_SYNCED, VEXA_NODE_STATE_NON_PRIM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = b;
        bad[c.offset]            = c.value;
        // The last two rows expect the same text, so a line left over from one would hide its
        // absence in the next.
        log.clear();
        // The buffer keeps its full version 6 length even when the version byte is read as 0:
        // surplus bytes behind the known fields are no reason to refuse a message.
        Msg const r(vexa_state_msg_read(bad.data(), bad.size()));
        ASSERT_TRUE(r);
        EXPECT_EQ(c.version, r->version);
        EXPECT_EQ(c.prim, r->prim_state);
        EXPECT_EQ(c.current, r->current_state);
        if (c.version == 0) {
            EXPECT_EQ(-1, r->cached); // the fields of version 0 only
            EXPECT_EQ(0, r->appl_proto_ver);
        } else {
            EXPECT_TRUE(log.contains("(UNKNOWN): read as NON-PRIMARY."));
        }
    }
}

TEST(StateMsg, CreateChecksProtocolVersions)
{
    orv_testing::LogCapture log;
    ov_uuid_t const         u = uuid_of(0);
    const char* const names[] = {"vexa_proto_ver", "repl_proto_ver", "appl_proto_ver",
                                 "prim_vexa_ver",  "prim_repl_ver",  "prim_appl_ver"};
    // One value at a time is out of range, alternating between just below and just above: -1 for
    // vexa_proto_ver, 256 for repl_proto_ver and so on. The names stand in the order of create's
    // arguments, so index i means the same field in both arrays.
    for (int i = 0; i < 6; ++i) {
        int v[6] = {0, 0, 0, 0, 0, 0};
        v[i]     = i % 2 ? 256 : -1;
        EXPECT_EQ(nullptr, vexa_state_msg_create(&u, &u, &u, 0, 0, 0, 0, VEXA_NODE_STATE_PRIM,
                                                 VEXA_NODE_STATE_PRIM, "n", "a", v[0], v[1],
                                                 v[2], v[3], v[4], v[5], 0, 0));
        EXPECT_TRUE(log.contains(std::string(names[i]) + " value " + std::to_string(v[i]) +
                                 " is out of range [0, 255]"));
    }
}

TEST(StateMsg, TextForm)
{
    Msg const m = make(MsgDesc{});
    char      buf[VEXA_STATE_MSG_TEXT_SIZE];
    ssize_t const n = vexa_state_msg_snprintf(buf, sizeof(buf), m.get());
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
    std::string const t(buf);
    // Position 0 means that the text begins with these lines, including the leading newline.
    EXPECT_EQ(0u, t.find("\n\tVersion      : 6\n\tFlags        : 00\n"));
    EXPECT_NE(std::string::npos, t.find("\n\tState        : SYNCED"));
    EXPECT_NE(std::string::npos,
              t.find("\n\tGroup UUID   : 01010101-0101-0101-0101-010101010101"));
    EXPECT_EQ('\n', t.back());

    char small[10];
    // As with snprintf, the result is the full length even when the text is cut. Ten bytes hold
    // nine characters and the NUL.
    EXPECT_EQ(n, vexa_state_msg_snprintf(small, sizeof(small), m.get()));
    EXPECT_EQ(9u, std::strlen(small));
}

// One row of the quorum table: the members' messages in index order and the expected result. The
// two ids and appl_ver are compared for a primary result alone, so non-primary rows fill them with
// zeros.
struct QuorumCase {
    const char*       what;
    std::vector<MsgDesc> members;
    bool              primary;
    vexa_seqno_t      act_id;
    vexa_seqno_t      conf_id;
    int               appl_ver; // application protocol version of the quorum
    const char*       log;      // a line the computation must log, or null
};

// Returns the default message after f has edited it, so a row spells out just the fields it is
// about.
MsgDesc with(std::function<void(MsgDesc&)> f)
{
    MsgDesc s;
    f(s);
    return s;
}

class Quorum : public ::testing::TestWithParam<QuorumCase> {};

// Builds the messages of a row, computes the quorum and compares it. A missing quorum is not an
// error: the call returns 0 either way, and the outcome is in q.primary and the log.
TEST_P(Quorum, Table)
{
    const QuorumCase&            c = GetParam();
    orv_testing::LogCapture      log;
    std::vector<Msg>             owned;
    // Plain pointers for the call, owned by the vector above. Growth of that vector moves the
    // unique_ptrs but not the messages, so pointers taken earlier stay valid.
    std::vector<const vexa_state_msg*> msgs;
    for (size_t i = 0; i < c.members.size(); ++i) {
        owned.push_back(make(c.members[i]));
        ASSERT_TRUE(owned.back());
        msgs.push_back(owned.back().get());
    }
    vexa_state_quorum q;
    EXPECT_EQ(0, vexa_state_msg_get_quorum(msgs.data(), msgs.size(), &q));
    EXPECT_EQ(c.primary, q.primary);
    if (c.primary) {
        EXPECT_EQ(c.act_id, q.act_id);
        EXPECT_EQ(c.conf_id, q.conf_id);
        EXPECT_EQ(c.appl_ver, q.appl_proto_ver);
    } else {
        EXPECT_TRUE(log.contains("Failed to establish quorum."));
    }
    if (c.log != nullptr) {
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
}

// A member without complete state and without memory of a primary configuration. Its current state
// is PRIM, not JOINER, so it is consistent and can still be a bootstrap candidate when flagged.
auto const joiner = [](MsgDesc& s) {
    s.current = VEXA_NODE_STATE_PRIM;
    s.prim    = VEXA_NODE_STATE_NON_PRIM;
};

// The rows follow the order of the decision. Members with complete state are compared first, by
// received and then prim_seqno. Without such members, those that remember a primary configuration
// may re-merge, and failing that a bootstrap flag decides. Re-merging puts the configuration
// first: prim_seqno 5 with received 8 beats 3 with 10, giving act_id 8. In the bootstrap row the
// flagged member's received of 4 is used although the other has 10. In the tie row the reported 8
// exceeds both earlier versions, 6 and 7, and so stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, Quorum,
    ::testing::Values(
        QuorumCase{"highest received wins",
                   {with([](MsgDesc& s) { s.received = 10; }), with([](MsgDesc& s) { s.received = 12; })},
                   true, 12, 3, 4, nullptr},
        QuorumCase{"then the highest prim_seqno",
                   {with([](MsgDesc& s) { s.prim_seqno = 3; }),
                    with([](MsgDesc& s) { s.prim_seqno = 4; })},
                   true, 10, 4, 4, nullptr},
        QuorumCase{"a full tie keeps the lower index",
                   {with([](MsgDesc& s) { s.appl_ver = 8; s.prim_appl = 6; s.flags = 1; }),
                    with([](MsgDesc& s) { s.appl_ver = 8; s.prim_appl = 7; })},
                   true, 10, 3, 8, nullptr},
        QuorumCase{"joiners do not take part in the history",
                   {with([](MsgDesc& s) { joiner(s); s.received = 99; }), MsgDesc{}}, true, 10, 3, 4,
                   nullptr},
        QuorumCase{"conflicting histories",
                   {MsgDesc{}, with([](MsgDesc& s) { s.group = 2; })}, false, 0, 0, 0,
                   "Quorum impossible: conflicting group UUIDs:\n\n\tVersion      : 6"},
        QuorumCase{"bootstrap rule",
                   {with(joiner), with([](MsgDesc& s) { joiner(s); s.flags = VEXA_STATE_FLAG_BOOTSTRAP; s.received = 4; })},
                   true, 4, 3, 4, "Bootstrapped primary 07070707-0707-0707-0707-070707070707 found: 1."},
        QuorumCase{"nothing to re-merge or bootstrap", {with(joiner), with(joiner)}, false, 0, 0, 0,
                   "No bootstrapped primary component found."},
        QuorumCase{"full re-merge",
                   {with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; }),
                    with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; }),
                    with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; })},
                   true, 10, 3, 4, "Full re-merge of primary 07070707-0707-0707-0707-070707070707 found: 3 of 3."},
        QuorumCase{"partial re-merge",
                   {with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; }),
                    with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; }), with(joiner)},
                   true, 10, 3, 4, "Partial re-merge of primary 07070707-0707-0707-0707-070707070707 found: 2 of 3."},
        QuorumCase{"re-merge candidates of two histories",
                   {with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; }),
                    with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; s.group = 2; s.received = 11; })},
                   false, 0, 0, 0, "Found more than one re-merged primary component candidate."},
        QuorumCase{"re-merge picks the later configuration",
                   {with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; }),
                    with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_PRIM; s.prim_seqno = 5; s.received = 8; })},
                   true, 8, 5, 4, nullptr},
        QuorumCase{"a joiner remembering a primary state is skipped",
                   {with([](MsgDesc& s) { s.current = VEXA_NODE_STATE_JOINER; })}, false, 0, 0, 0,
                   "Inconsistent state message from 0 (n): current state is JOINER, but the primary state was SYNCED."}));

TEST(QuorumConflict, FatalLineListsEveryMessageWithCompleteState)
{
    orv_testing::LogCapture log;
    MsgDesc a, b, c;
    a.name  = "first";
    b.name  = "second";
    b.group = 2;
    c.name    = "joiner";
    // With the primary state left at SYNCED this message is inconsistent and has no complete
    // state, so it must stay out of the listing.
    c.current = VEXA_NODE_STATE_JOINER;
    Msg ma = make(a), mb = make(b), mc = make(c);
    const vexa_state_msg* msgs[] = {ma.get(), mb.get(), mc.get()};
    vexa_state_quorum     q;
    EXPECT_EQ(0, vexa_state_msg_get_quorum(msgs, 3, &q));
    EXPECT_FALSE(q.primary);
    std::string fatal;
    // Keeps the last FATAL line. If there is none the string stays empty and the first check below
    // fails, so the negative check on 'joiner' cannot pass unnoticed.
    for (const auto& line : log.lines())
        if (line.first == OV_LOG_FATAL) fatal = line.second;
    EXPECT_NE(std::string::npos, fatal.find("Quorum impossible: conflicting group UUIDs:\n"));
    EXPECT_NE(std::string::npos, fatal.find("Name         : 'first'"));
    EXPECT_NE(std::string::npos, fatal.find("Name         : 'second'"));
    EXPECT_EQ(std::string::npos, fatal.find("'joiner'"));
}

// The protocol versions: the lowest reported, raised to the last primary configuration's
// only when every member speaks version 6.
TEST(QuorumVersions, RaisedOnlyAtVersionSix)
{
    MsgDesc a, b;
    a.appl_ver = 4, b.appl_ver = 6;
    // The lowest reported appl version is 4 and the last primary configuration ran 5, so with both
    // members at version 6 the quorum is raised to 5.
    a.prim_appl = b.prim_appl = 5;
    Msg ma = make(a), mb = make(b);
    const vexa_state_msg* msgs[] = {ma.get(), mb.get()};
    vexa_state_quorum     q;
    vexa_state_msg_get_quorum(msgs, 2, &q);
    EXPECT_EQ(6, q.version);
    EXPECT_EQ(5, q.appl_proto_ver);

    // The messages are edited in place, so the steps build on each other. One member at version 4
    // brings the quorum's version down to 4 and switches the raising off: appl goes back to the
    // lowest reported, 4.
    mb->version = 4;
    vexa_state_msg_get_quorum(msgs, 2, &q);
    EXPECT_EQ(4, q.version);
    EXPECT_EQ(4, q.appl_proto_ver);
    EXPECT_EQ(2, q.vexa_proto_ver);

    // At version 0 the expected appl version of 1 matches the lowered repl_proto_ver, not the
    // lowest reported appl_ver, which is still 4.
    ma->version = 0;
    ma->repl_proto_ver = 1;
    vexa_state_msg_get_quorum(msgs, 2, &q);
    EXPECT_EQ(0, q.version);
    EXPECT_EQ(1, q.appl_proto_ver);
}

// Every member reads the others' messages off the wire and must come to the same
// quorum, whatever the messages say.
TEST(QuorumProperty, SameMessagesSameQuorumOnEveryMember)
{
    orv_testing::TestSeed const seed;
    std::mt19937            rng(seed);
    orv_testing::LogCapture log; // keep the many quorum lines out of the output
    FILE* const             sink = std::fopen("/dev/null", "w");
    ASSERT_NE(nullptr, sink);
    // Sends the message dumps to the sink as well, since the log capture covers log lines and not
    // this stream.
    vexa_state_msg_set_dump_stream(sink);
    for (int round = 0; round < 200; ++round) {
        // One to six members. The narrow value ranges below make ties, conflicts and mixed
        // histories frequent, which is where members could come to disagree.
        size_t const      n = 1 + rng() % 6;
        std::vector<std::vector<uint8_t>> wire;
        for (size_t i = 0; i < n; ++i) {
            MsgDesc s;
            s.group      = static_cast<uint8_t>(1 + rng() % 2);
            s.received   = static_cast<vexa_seqno_t>(rng() % 4);
            s.prim_seqno = static_cast<vexa_seqno_t>(rng() % 3);
            // Takes in every state value from 0 to 5, including pairs of current and primary state
            // that contradict each other. The value 6 would already be an unknown state.
            s.current    = static_cast<vexa_node_state_t>(rng() % 6);
            s.prim       = static_cast<vexa_node_state_t>(rng() % 6);
            s.prim_uuid  = static_cast<uint8_t>(rng() % 3);
            s.flags      = static_cast<uint8_t>(rng() % 8);
            s.appl_ver   = static_cast<int>(rng() % 3);
            s.prim_appl  = static_cast<int>(rng() % 3);
            // The temporary message lives until the end of this statement, long enough to be
            // serialised. From here on just the bytes are kept, as they would be on the wire.
            wire.push_back(bytes(make(s).get()));
        }
        vexa_state_quorum first{};
        // Decodes a fresh set of messages for each member, in the same order, because a full tie
        // is settled by index. The first member's result is the reference for the rest.
        for (size_t member = 0; member < n; ++member) {
            std::vector<Msg>                   owned;
            std::vector<const vexa_state_msg*> msgs;
            for (const auto& w : wire) {
                owned.emplace_back(vexa_state_msg_read(w.data(), w.size()));
                ASSERT_TRUE(owned.back());
                msgs.push_back(owned.back().get());
            }
            vexa_state_quorum q;
            vexa_state_msg_get_quorum(msgs.data(), msgs.size(), &q);
            if (member == 0) {
                first = q;
                continue;
            }
            ASSERT_EQ(0, std::memcmp(&first.group_uuid, &q.group_uuid, sizeof(q.group_uuid)));
            ASSERT_EQ(first.primary, q.primary);
            ASSERT_EQ(first.act_id, q.act_id);
            ASSERT_EQ(first.conf_id, q.conf_id);
            ASSERT_EQ(first.version, q.version);
            ASSERT_EQ(first.appl_proto_ver, q.appl_proto_ver);
        }
    }
    // The stream has to be taken back before the file is closed, or a later dump would write to a
    // closed FILE.
    vexa_state_msg_set_dump_stream(nullptr);
    std::fclose(sink);
}

} // namespace
