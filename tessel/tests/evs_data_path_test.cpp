// EVS data path with scripted peers: hand-built user, gap and delegate messages go into
// one machine held in a fixed view; the tests look at what reached the bottom (sent
// messages) and the top (deliveries).
#include "evs_proto.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "log_capture.hpp"
#include "ov_log.h"
#include "support/evs_support.hpp"

using tessel::Datagram;
using tessel::Order;
using tessel::ProtoDownMeta;
using tessel::UUID;
using tessel::ViewId;
using tessel::test::readable_bytes;
using namespace tessel::evs;
using namespace tessel::evs::test;
using ov::datetime::Date;
using ov::datetime::Period;

namespace {

UUID const A = node_uuid(0); // this node, member index 0
UUID const B = node_uuid(1); // index 1
UUID const C = node_uuid(2); // index 2
UUID const D = node_uuid(3); // known, no slot

// 2^62 still fits a signed 64-bit number with room to spare, so a test can use it as the end of a
// range without the test's own arithmetic overflowing.
seqno_t const huge = seqno_t(1) << 62;

ov::Buffer bytes(size_t n, uint8_t fill = 0x5a) { return ov::Buffer(n, fill); }

// Aggregate payload of members (user type, bytes).
ov::Buffer aggregate(const std::vector<std::pair<uint8_t, ov::Buffer>>& members)
{
    // The result has no member count and no closing mark: members follow each other as sub-header
    // plus bytes, and only the end of the buffer ends the list. That is why a length that is off
    // by one spoils the framing of the whole payload.
    ov::Buffer out;
    for (const auto& m : members) {
        AggregateMessage const am(0, m.second.size(), m.first);
        size_t const at = out.size();
        // The buffer has to grow first, because serialize writes into existing bytes at the
        // offset. The position is kept as an index, not a pointer, since growing may move the
        // storage.
        out.resize(at + am.serial_size());
        (void)am.serialize(out.data(), out.size(), at);
        out.insert(out.end(), m.second.begin(), m.second.end());
    }
    return out;
}

// One machine in a fixed view, and the scripted peers around it.
struct Peers {
    // Builds the stack for A and puts its machine straight into the given view, with no join or
    // install exchange. Whatever that produced is then cleared at both ends, so the counts in a
    // test cover only what the test itself caused.
    explicit Peers(std::vector<UUID> members = {A, B, C}, size_t mtu = 32000)
        : s(default_uri_text(), nullptr, nullptr, A, mtu), p(s.proto())
    {
        ProtoAccess::install_view(p, members);
        s.top().ups.clear();
        s.bottom().downs.clear();
    }

    // Read from the machine at each call, so scripted messages carry the view the machine is in at
    // that moment.
    ViewId vid() const { return p.current_view().id(); }

    // Plays a user message from a peer through the stack. With the default aru of -1 the sender
    // reports having received nothing, so such messages alone never make anything safe.
    void user(const UUID& src, seqno_t seq, Order order = tessel::O_SAFE, uint8_t flags = 0,
              seqno_t aru = -1, seqno_t seq_range = 0, const ov::Buffer& payload = bytes(10),
              uint8_t user_type = 1)
    {
        // The map creates a missing counter as 0, so a source's first message carries 1. The
        // counter also rises for copies that repeat a seq, because every message on the wire is a
        // new one in its sender's stream.
        UserMessage const m(0, src, vid(), seq, aru, seq_range, order, ++fifo[src], user_type,
                            flags);
        s.receive(wire(m, payload), src);
    }
    // Plays a gap message. With the defaults it only reports the sender's aru; with a range and
    // F_RETRANS it asks for messages of range_uuid. It shares the per-source counter with user().
    void gap(const UUID& src, seqno_t aru, const UUID& range_uuid = UUID::nil(),
             const Range& range = Range(), uint8_t flags = 0)
    {
        GapMessage const g(0, src, vid(), -1, aru, ++fifo[src], range_uuid, range, flags);
        s.receive(wire(g), src);
    }
    // Goes through handle_down as a message of the layer above would and returns its code: 0 for
    // sent or queued, otherwise an errno value.
    int send(size_t len, Order order = tessel::O_SAFE)
    {
        Datagram dg(bytes(len));
        return p.handle_down(dg, ProtoDownMeta(1, order));
    }

    static int kind(const tessel::test::DownRecord& d)
    {
        // The kind sits in bits 2 to 4 of the first byte: 0x0d shifted right by two is 3. Reading
        // it here avoids parsing, which needs the right message type beforehand.
        return (readable_bytes(d.wire)[0] >> 2) & 0x7;
    }
    // The messages of a kind sent down so far.
    std::vector<const tessel::test::DownRecord*> sent(int k)
    {
        // The pointers refer to records inside the bottom's own list. They die with downs.clear(),
        // so take a new list after clearing or after sending more.
        std::vector<const tessel::test::DownRecord*> out;
        for (const auto& d : s.bottom().downs) {
            if (kind(d) == k) out.push_back(&d);
        }
        return out;
    }
    // Reads a sent message back as a peer would. The offset stored in end is where the header
    // stops, which is the start of the payload or, for a delegate message, of the message carried
    // inside.
    template <typename M> static M parse(const Datagram& dg, size_t* end = nullptr)
    {
        M m;
        size_t const off = Proto::unserialize_message(A, dg, &m);
        // The reader marks a header without a source as read from A; keep the wire flags.
        m.set_flags(readable_bytes(dg)[Message::flags_offset]);
        if (end != nullptr) *end = off;
        return m;
    }
    // For an aggregate this includes the sub-headers of its members, not just their bytes.
    static size_t payload_len(const tessel::test::DownRecord& d)
    {
        size_t end = 0;
        (void)parse<UserMessage>(d.wire, &end);
        return d.wire.len() - end;
    }
    // View changes go up through the same path, so records with has_view are left out.
    size_t user_ups()
    {
        size_t n = 0;
        for (const auto& u : s.top().ups) n += u.has_view ? 0 : 1;
        return n;
    }

    // Must stay declared before p: members are initialised in declaration order, and p is bound to
    // the machine that lives inside s.
    Stack                    s;
    Proto&                   p;
    // Last number used per source. Tests that build a message by hand take the next one from here
    // too, so that it continues the same stream.
    std::map<UUID, int64_t>  fifo;
};

bool set(Proto& p, const std::string& key, const std::string& value)
{
    // set_param demands a callback argument; these tests have no use for it, so an empty one is
    // passed.
    tessel::sync_param_cb_t cb;
    return p.set_param(key, value, cb);
}

} // namespace

// ---- sending ---------------------------------------------------------------------------------

TEST(EvsSend, HandleDownAnswersByState)
{
    struct {
        Proto::State state;
        int          want;
    } const cases[] = {
        {Proto::S_GATHER, EAGAIN},  {Proto::S_INSTALL, EAGAIN},   {Proto::S_CLOSED, ENOTCONN},
        {Proto::S_JOINING, ENOTCONN}, {Proto::S_LEAVING, ENOTCONN}, {Proto::S_OPERATIONAL, 0},
    };
    for (const auto& c : cases) {
        Peers w;
        ProtoAccess::state(w.p) = c.state;
        EXPECT_EQ(c.want, w.send(10)) << Proto::to_string(c.state);
        EXPECT_EQ(c.want == 0 ? 1u : 0u, w.sent(Message::EVS_T_USER).size());
        // Puts the state back before w is destroyed, so tear-down runs in the same state as in the
        // other tests.
        ProtoAccess::state(w.p) = Proto::S_OPERATIONAL;
    }
}

// A queued message counts as accepted, so all sends return 0 and only the bottom and the output
// queue show the difference. Order is what matters: once something waits, a new message may not
// overtake it, even if the window would now let it through.
TEST(EvsSend, FullWindowQueuesAndLaterMessagesStayBehind)
{
    Peers w;
    // User window 2 over safe -1: numbers 0 and 1 go, 2 waits.
    EXPECT_EQ(0, w.send(10));
    EXPECT_EQ(0, w.send(10));
    EXPECT_EQ(0, w.send(10));
    EXPECT_EQ(2u, w.sent(Message::EVS_T_USER).size());
    EXPECT_EQ(1u, ProtoAccess::output(w.p).size());
    // With the window open, a new message still queues behind the waiting one.
    ASSERT_TRUE(set(w.p, tessel::Conf::EvsUserSendWindow, "4"));
    EXPECT_EQ(0, w.send(10));
    EXPECT_EQ(2u, w.sent(Message::EVS_T_USER).size());
    EXPECT_EQ(2u, ProtoAccess::output(w.p).size());
    ProtoAccess::output(w.p).clear();
}

// The single entry is pushed directly into the queue and fills its byte limit by itself. The
// refused send must leave the sample counter alone; after the queue is emptied, the same send
// passes and adds exactly one sample.
TEST(EvsSend, OneMebibyteQueuedRefusesWithoutSample)
{
    Peers w;
    ProtoAccess::output(w.p).push_back(
        std::make_pair(Datagram(bytes(Proto::out_queue::max_outbound_bytes)), ProtoDownMeta()));
    int64_t const samples = ProtoAccess::n_send_queue_samples(w.p);
    EXPECT_EQ(EAGAIN, w.send(10));
    EXPECT_EQ(samples, ProtoAccess::n_send_queue_samples(w.p));
    ProtoAccess::output(w.p).clear();
    EXPECT_EQ(0, w.send(10));
    EXPECT_EQ(samples + 1, ProtoAccess::n_send_queue_samples(w.p));
}

TEST(EvsSend, AggregatesMessagesOfOneOrderUpToMtu)
{
    Peers w({A, B}, 1000);
    auto& out = ProtoAccess::output(w.p);
    // Each member costs a 4-byte sub-header plus its 100 bytes, so three make 3 * 104 = 312 bytes,
    // well below the MTU of 1000.
    for (int i = 0; i < 3; ++i) {
        out.push_back(std::make_pair(Datagram(bytes(100)), ProtoDownMeta(7, tessel::O_SAFE)));
    }
    ASSERT_EQ(0, w.p.send_user(4));
    auto users = w.sent(Message::EVS_T_USER);
    ASSERT_EQ(1u, users.size());
    UserMessage const m = Peers::parse<UserMessage>(users[0]->wire);
    // The flags are compared as a whole: the queue was emptied, so F_MSG_MORE must not be set
    // either. The type 0xff marks the outer message, while each member keeps its own type 7 in its
    // sub-header.
    EXPECT_EQ(Message::F_AGGREGATE, m.flags());
    EXPECT_EQ(0xff, m.user_type());
    EXPECT_EQ(312u, Peers::payload_len(*users[0]));
    EXPECT_TRUE(out.empty());

    // Different orders go separately.
    out.push_back(std::make_pair(Datagram(bytes(100)), ProtoDownMeta(7, tessel::O_SAFE)));
    out.push_back(std::make_pair(Datagram(bytes(100)), ProtoDownMeta(7, tessel::O_AGREED)));
    // One call sends one message made from the head of the queue. The second entry has another
    // order and cannot join it, so it stays queued.
    ASSERT_EQ(0, w.p.send_user(4));
    users = w.sent(Message::EVS_T_USER);
    ASSERT_EQ(2u, users.size());
    UserMessage const single = Peers::parse<UserMessage>(users[1]->wire);
    // Only the aggregate bit is tested, because the entry still waiting may set F_MSG_MORE on this
    // message.
    EXPECT_EQ(0, single.flags() & Message::F_AGGREGATE);
    EXPECT_EQ(7, single.user_type());
    EXPECT_EQ(100u, Peers::payload_len(*users[1]));
    EXPECT_EQ(1u, out.size());
    out.clear();
}

// A message that empties the queue also claims the unused numbers up to the highest one seen,
// which spares a separate filler. If more messages wait, those numbers are left for them and
// F_MSG_MORE tells the peers so.
TEST(EvsSend, DrainClaimsNumbersUpToHighestSeenUnlessMoreFollow)
{
    struct {
        size_t  queued;
        seqno_t want_range;
        uint8_t want_flags;
    } const cases[] = {{1, 30, 0}, {2, 0, Message::F_MSG_MORE}};
    for (const auto& c : cases) {
        Peers w({A, B});
        ASSERT_TRUE(set(w.p, tessel::Conf::EvsSendWindow, "1000"));
        // With aggregation on, the two small entries could go out as one message, and the case
        // with something left in the queue would not arise.
        ASSERT_TRUE(set(w.p, tessel::Conf::EvsUseAggregate, "false"));
        // This filler covers 0 to 40, so 40 becomes the highest number seen. F_MSG_MORE keeps this
        // node from answering with a filler of its own, which would use up the numbers the test
        // needs.
        w.user(B, 0, tessel::O_DROP, Message::F_MSG_MORE, -1, 40, ov::Buffer());
        // Claims 0 to 9, so the next message has number 10. With one entry queued its range is 40
        // - 10 = 30; with two queued it is 0.
        w.p.complete_user(9);
        ASSERT_EQ(9, ProtoAccess::last_sent(w.p));
        w.s.bottom().downs.clear();
        for (size_t i = 0; i < c.queued; ++i) {
            ProtoAccess::output(w.p).push_back(
                std::make_pair(Datagram(bytes(10)), ProtoDownMeta(1, tessel::O_SAFE)));
        }
        ASSERT_EQ(0, w.p.send_user(1000));
        auto const users = w.sent(Message::EVS_T_USER);
        ASSERT_EQ(1u, users.size());
        UserMessage const m = Peers::parse<UserMessage>(users[0]->wire);
        EXPECT_EQ(10, m.seq()) << c.queued;
        EXPECT_EQ(c.want_range, m.seq_range()) << c.queued;
        EXPECT_EQ(c.want_flags, m.flags()) << c.queued;
        ProtoAccess::output(w.p).clear();
    }
}

// After 0 to 9 are taken, reaching 600 would need 591 numbers. One call claims at most 256, so the
// second filler has seq 10 and range 255 and ends at 265. A caller must not assume that the
// requested number was reached.
TEST(EvsSend, CompleteUserClaimsAtMost256Numbers)
{
    Peers w({A, B});
    w.p.complete_user(9);
    w.p.complete_user(600);
    auto const users = w.sent(Message::EVS_T_USER);
    ASSERT_EQ(2u, users.size());
    UserMessage const m = Peers::parse<UserMessage>(users[1]->wire);
    EXPECT_EQ(10, m.seq());
    EXPECT_EQ(255, m.seq_range());
    EXPECT_EQ(tessel::O_DROP, m.order());
    EXPECT_EQ(265, ProtoAccess::last_sent(w.p));
}

// Until isolation_end passes, a send still succeeds and its message enters this node's own input
// map as number 0, but nothing goes down to the network.
TEST(EvsSend, IsolatedNodeSendsNothingButRecordsOwnMessages)
{
    Peers w({A, B});
    ProtoAccess::isolation_end(w.p) = Date::monotonic() + Period("PT10S");
    EXPECT_EQ(0, w.send(10));
    EXPECT_TRUE(w.s.bottom().downs.empty());
    EXPECT_EQ(0, w.p.input_map().range(0).hs());
}

// A local causal message never goes on the wire. It is tied to the last number this node has sent
// and goes up once that number is safe, so its to_seq shows which number it waited for.
TEST(EvsSend, LocalCausalAtOnceOrAfterKeepalive)
{
    Peers w({A, B});
    Datagram dg(bytes(5));
    // No traffic, keep-alive period running: delivered at once with last_sent.
    ASSERT_EQ(0, w.p.handle_down(dg, ProtoDownMeta(3, tessel::O_LOCAL_CAUSAL)));
    ASSERT_EQ(1u, w.user_ups());
    EXPECT_EQ(tessel::O_LOCAL_CAUSAL, w.s.top().ups[0].order);
    EXPECT_EQ(-1, w.s.top().ups[0].to_seq);
    EXPECT_EQ(A, w.s.top().ups[0].source);
    EXPECT_TRUE(w.s.bottom().downs.empty());

    // Period over: a keep-alive goes first and the message waits for it to be safe.
    w.s.advance(Period("PT2S"));
    ASSERT_EQ(0, w.p.handle_down(dg, ProtoDownMeta(3, tessel::O_LOCAL_CAUSAL)));
    ASSERT_EQ(1u, w.sent(Message::EVS_T_USER).size());
    EXPECT_EQ(tessel::O_DROP, Peers::parse<UserMessage>(w.sent(Message::EVS_T_USER)[0]->wire).order());
    EXPECT_EQ(1u, w.user_ups());
    // B reports aru 0, so both members are known to have this node's keep-alive 0. The safe number
    // moves from -1 to 0, and that releases the waiting message.
    w.user(B, 0, tessel::O_DROP, Message::F_MSG_MORE, 0, 0, ov::Buffer());
    ASSERT_EQ(2u, w.user_ups());
    EXPECT_EQ(0, w.s.top().ups[1].to_seq);
    EXPECT_EQ(3, w.s.top().ups[1].user_type);
}

// The queued message is tied to number 12. While last_sent is 11, neither kind of delivery may
// release it. At 12, normal delivery still waits for 12 to be safe, whereas transitional delivery
// needs only last_sent, since in a view that is ending 12 may never become safe.
TEST(EvsSend, LocalCausalWaitsForSafeOrTransitionalLastSent)
{
    Peers w({A, B});
    ProtoAccess::causal_queue(w.p).push_back(Proto::CausalMessage(1, 12, Datagram(bytes(3))));
    ProtoAccess::last_sent(w.p) = 11;
    w.p.deliver_local(false);
    w.p.deliver_local(true);
    EXPECT_EQ(0u, w.user_ups());
    ProtoAccess::last_sent(w.p) = 12;
    w.p.deliver_local(false); // safe is still -1
    EXPECT_EQ(0u, w.user_ups());
    w.p.deliver_local(true);
    ASSERT_EQ(1u, w.user_ups());
    EXPECT_EQ(12, w.s.top().ups[0].to_seq);
}

// ---- receipt and delivery ----------------------------------------------------------------------

TEST(EvsDeliver, SafeMessageHoldsBackLaterOnesUntilAllReported)
{
    Peers w;
    ASSERT_EQ(0, w.send(10, tessel::O_SAFE));
    // This FIFO message could go up on its own terms, but A's safe message comes before it in the
    // total order and blocks it.
    w.user(B, 0, tessel::O_FIFO);
    w.user(C, 0, tessel::O_SAFE);
    EXPECT_EQ(0, w.p.input_map().aru_seq());
    EXPECT_EQ(0u, w.user_ups());
    // B's report alone changes nothing, because C has still reported only -1 and the safe number
    // is the lowest of all reports. C's report then frees all three, which leave in member order
    // since they share number 0.
    w.gap(B, 0);
    EXPECT_EQ(0u, w.user_ups());
    w.gap(C, 0);
    ASSERT_EQ(3u, w.user_ups());
    EXPECT_EQ(A, w.s.top().ups[0].source);
    EXPECT_EQ(B, w.s.top().ups[1].source);
    EXPECT_EQ(C, w.s.top().ups[2].source);
    EXPECT_EQ(tessel::O_FIFO, w.s.top().ups[1].order);
}

// C has sent nothing, so the aru over all members is still -1. FIFO delivery does not care: it
// needs only the sender's own earlier numbers. Number 1 waits for 0, then both go up in order.
TEST(EvsDeliver, FifoGoesOnceEarlierNumbersOfItsSenderAreHere)
{
    Peers w;
    w.user(B, 1, tessel::O_FIFO, Message::F_MSG_MORE);
    EXPECT_EQ(0u, w.user_ups());
    w.user(B, 0, tessel::O_FIFO, Message::F_MSG_MORE);
    ASSERT_EQ(2u, w.user_ups());
    EXPECT_EQ(0, w.s.top().ups[0].to_seq);
    EXPECT_EQ(1, w.s.top().ups[1].to_seq);
}

// Members of an aggregate go up one by one with their own types and bytes but share the number and
// order of the message that carried them. A filler only occupies numbers.
TEST(EvsDeliver, AggregateGoesUpAsItsMembersAndFillersNever)
{
    Peers w({A, B});
    ov::Buffer const payload =
        aggregate({{1, bytes(3, 1)}, {2, bytes(4, 2)}, {3, bytes(5, 3)}});
    w.user(B, 0, tessel::O_AGREED, Message::F_AGGREGATE, -1, 0, payload, 0xff);
    // This node answered with a filler (its numbers caught up), so the aru reached 0.
    ASSERT_EQ(3u, w.user_ups());
    for (size_t i = 0; i < 3; ++i) {
        const auto& u = w.s.top().ups[i];
        EXPECT_EQ(0, u.to_seq);
        EXPECT_EQ(tessel::O_AGREED, u.order);
        EXPECT_EQ(i + 1, u.user_type);
        EXPECT_EQ(ov::Buffer(3 + i, static_cast<uint8_t>(i + 1)), u.payload);
    }
    // The counters work per delivered member, so one aggregate of three adds 3. The filler is
    // counted under O_DROP although the layer above never sees it, and both messages leave the
    // index.
    EXPECT_EQ(3, ProtoAccess::delivered(w.p)[tessel::O_AGREED]);
    EXPECT_EQ(1, ProtoAccess::delivered(w.p)[tessel::O_DROP]);
    EXPECT_EQ(0u, w.p.input_map().msg_index_size());
}

// The framing is checked before the message enters the input map. A refused message therefore
// leaves B's highest number at -1, as if it had not arrived, and none of its members goes up, not
// even the intact first one.
TEST(EvsDeliver, BrokenAggregateFramingIsDropped)
{
    ov::Buffer over = aggregate({{1, bytes(8)}});
    over[2] = 9; // claims 9 bytes, 8 follow
    ov::Buffer trailing = aggregate({{1, bytes(8)}});
    trailing.push_back(0); // part of a sub-header left over
    // Two members take 2 * 12 = 24 bytes. At 23 bytes the last one claims 8 bytes but has only 7.
    ov::Buffer short_total = aggregate({{1, bytes(8)}, {2, bytes(8)}});
    short_total.resize(short_total.size() - 1);
    struct {
        const char* name;
        ov::Buffer  payload;
        size_t      want_ups;
    } const cases[] = {
        {"member longer than the rest", over, 0},
        {"trailing bytes", trailing, 0},
        {"last member cut", short_total, 0},
        {"whole", aggregate({{1, bytes(8)}, {2, bytes(8)}}), 2},
    };
    for (const auto& c : cases) {
        orv_testing::LogCapture log;
        Peers w({A, B});
        w.user(B, 0, tessel::O_FIFO, Message::F_AGGREGATE, -1, 0, c.payload);
        EXPECT_EQ(c.want_ups, w.user_ups()) << c.name;
        EXPECT_EQ(c.want_ups == 0 ? -1 : 0, w.p.input_map().range(1).hs()) << c.name;
        EXPECT_EQ(c.want_ups == 0, log.contains("broken framing")) << c.name;
    }
}

// Messages 0 and 3 leave the gap 1 to 2, and B is asked for it at once. Message 1 then fills half
// of it. If it is flagged as a retransmitted copy, the missing 2 causes no new request; if it is a
// first sending, it does.
TEST(EvsDeliver, RetransmittedCopyFillingPartOfGapAsksNothing)
{
    struct {
        uint8_t flags;
        size_t  want_requests;
    } const cases[] = {{Message::F_RETRANS, 0}, {0, 1}};
    for (const auto& c : cases) {
        Peers w({A, B});
        w.user(B, 0, tessel::O_SAFE, Message::F_MSG_MORE);
        w.user(B, 3, tessel::O_SAFE, Message::F_MSG_MORE);
        auto gaps = w.sent(Message::EVS_T_GAP);
        ASSERT_EQ(1u, gaps.size());
        GapMessage const g = Peers::parse<GapMessage>(gaps[0]->wire);
        EXPECT_EQ(Range(1, 2), g.range());
        EXPECT_EQ(B, gaps[0]->target);
        EXPECT_EQ(Message::F_RETRANS, g.flags());
        // Moves past the 100 ms limit on repeated requests, so that silence in the first case
        // comes from the F_RETRANS flag and not from the limit.
        w.s.advance(Period("PT0.2S"));
        w.s.bottom().downs.clear();
        w.user(B, 1, tessel::O_SAFE, c.flags | Message::F_MSG_MORE);
        EXPECT_EQ(c.want_requests, w.sent(Message::EVS_T_GAP).size()) << int(c.flags);
    }
}

// After 0 went up, the lowest number unseen from B is 1. Later copies of 0, and even a negative
// number, must neither go up a second time nor raise an error.
TEST(EvsDeliver, CopyBelowLowestUnseenIsDroppedQuietly)
{
    Peers w({A, B});
    w.user(B, 0, tessel::O_FIFO);
    ASSERT_EQ(1u, w.user_ups());
    for (int i = 0; i < 2; ++i) w.user(B, 0, tessel::O_FIFO, Message::F_RETRANS);
    w.user(B, -7, tessel::O_FIFO, Message::F_RETRANS);
    EXPECT_EQ(1u, w.user_ups());
}

// The exception passes through the delivery loop to the caller. The delivering flag has to drop on
// that way out too, and message 1 then shows that a new run can start. Message 0 appears once, not
// twice.
TEST(EvsDeliver, ThrowFromAboveLeavesDeliveryUsable)
{
    Peers w({A, B});
    bool thrown = false;
    w.s.top().on_up = [&](const tessel::test::UpRecord&) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("refused");
        }
    };
    EXPECT_THROW(w.user(B, 0, tessel::O_FIFO, Message::F_MSG_MORE), std::runtime_error);
    EXPECT_FALSE(ProtoAccess::delivering(w.p));
    w.user(B, 1, tessel::O_FIFO, Message::F_MSG_MORE);
    ASSERT_EQ(2u, w.user_ups());
    EXPECT_EQ(0, w.s.top().ups[0].to_seq);
    EXPECT_EQ(1, w.s.top().ups[1].to_seq);
}

// B has 0 and 1 here, C has 0 to 3, but the install message shows C's range ending at 1. So 2 + 2
// messages go up, and C's 2 and 3 are filtered because other members may lack them. Filtering is
// legal only for a member that is leaving; if C is listed as operational, the same situation is
// fatal.
TEST(EvsDeliver, TransitionalDeliveryFiltersWhatNotAllMayHave)
{
    struct {
        bool        c_operational;
        size_t      want_ups;
        const char* fatal;
    } const cases[] = {{false, 4, ""}, {true, 0, "mn.operational() == false"}};
    for (const auto& c : cases) {
        Peers w;
        for (seqno_t s = 0; s < 2; ++s) w.user(B, s, tessel::O_SAFE, Message::F_MSG_MORE);
        for (seqno_t s = 0; s < 4; ++s) w.user(C, s, tessel::O_SAFE, Message::F_MSG_MORE);
        w.s.top().ups.clear();
        MessageNodeList nl;
        for (const UUID& u : {A, B}) {
            nl.insert_unique(std::make_pair(
                u, MessageNode(true, false, 0, false, -1, w.vid(), -1, Range(0, 1))));
        }
        nl.insert_unique(std::make_pair(
            C, MessageNode(c.c_operational, false, 0, false, -1, w.vid(), -1, Range(0, 1))));
        ProtoAccess::install_message(w.p).reset(new InstallMessage(
            0, A, w.vid(), ViewId(tessel::V_REG, A, 9), -1, -1, 1, nl));
        ProtoAccess::state(w.p) = Proto::S_INSTALL;
        orv_testing::LogCapture log;
        std::string const text = fatal_text([&] { w.p.deliver_trans(); });
        EXPECT_TRUE(starts_with(text, c.fatal)) << text;
        if (*c.fatal == '\0') {
            EXPECT_EQ(c.want_ups, w.user_ups());
            EXPECT_EQ(2u, log.count(OV_LOG_INFO, "filtering out trans message higher than"));
            // Filtered messages are removed from the index as well as the delivered ones, so
            // nothing of the old view remains.
            EXPECT_EQ(0u, w.p.input_map().msg_index_size());
        }
        // The install message and the state were set by hand, without the steps that normally lead
        // there, so both are undone before w is destroyed.
        ProtoAccess::install_message(w.p).reset();
        ProtoAccess::state(w.p) = Proto::S_OPERATIONAL;
    }
}

// ---- retransmission and recovery ----------------------------------------------------------------

TEST(EvsRetrans, RequestsExactGapsAtMostEvery100ms)
{
    Peers w({A, B});
    for (seqno_t s : {0, 1, 2, 3, 4, 6, 8}) {
        // Sent as retransmitted copies so that the holes at 5 and 7 do not trigger requests on
        // arrival.
        w.user(B, s, tessel::O_SAFE, Message::F_RETRANS | Message::F_MSG_MORE);
    }
    // Puts any earlier request far outside the rate limit, so the first call below is certain to
    // go out.
    w.s.advance(Period("PT1S"));
    w.s.bottom().downs.clear();
    // Of 5 to 8, numbers 6 and 8 are here, so two requests go out, for 5 alone and 7 alone, rather
    // than one for the whole range.
    w.p.request_retrans(B, B, Range(5, 8));
    auto gaps = w.sent(Message::EVS_T_GAP);
    ASSERT_EQ(2u, gaps.size());
    EXPECT_EQ(Range(5, 5), Peers::parse<GapMessage>(gaps[0]->wire).range());
    EXPECT_EQ(Range(7, 7), Peers::parse<GapMessage>(gaps[1]->wire).range());
    EXPECT_EQ(B, Peers::parse<GapMessage>(gaps[0]->wire).range_uuid());
    w.s.advance(Period("PT0.099S"));
    w.p.request_retrans(B, B, Range(5, 8));
    EXPECT_EQ(2u, w.sent(Message::EVS_T_GAP).size());
    // 100 ms after the first call the requests go out again, bringing the total to 4. The call
    // held back at 99 ms must not restart the period, or this one would be too early.
    w.s.advance(Period("PT0.001S"));
    w.p.request_retrans(B, B, Range(5, 8));
    EXPECT_EQ(4u, w.sent(Message::EVS_T_GAP).size());
}

// One stored message can cover several numbers, so the walk steps by each message's range. The
// filler at 3 covers 3 to 5, and the next one is 6. That gives five messages for seven numbers,
// and the counter counts messages.
TEST(EvsRetrans, ResendWalksOwnMessagesByTheirRanges)
{
    Peers w({A, B});
    w.p.complete_user(2); // 0..2
    w.p.complete_user(5); // 3..5
    for (int i = 0; i < 4; ++i) {
        Datagram dg(bytes(10));
        ASSERT_EQ(0, w.p.send_user(dg, 1, tessel::O_SAFE, -1, -1, 1)); // 6..9
    }
    w.s.bottom().downs.clear();
    w.p.resend(B, Range(3, 9));
    auto const users = w.sent(Message::EVS_T_USER);
    std::vector<seqno_t> seqs;
    for (const auto* d : users) {
        UserMessage const m = Peers::parse<UserMessage>(d->wire);
        EXPECT_TRUE(m.flags() & Message::F_RETRANS);
        EXPECT_EQ(B, d->target);
        seqs.push_back(m.seq());
    }
    EXPECT_EQ((std::vector<seqno_t>{3, 6, 7, 8, 9}), seqs);
    EXPECT_EQ(5, ProtoAccess::retrans_msgs(w.p));

    // Everything up to 9 is safe: nothing is resent.
    w.user(B, 0, tessel::O_DROP, Message::F_MSG_MORE, 9, 9, ov::Buffer());
    ASSERT_EQ(9, w.p.input_map().safe_seq());
    w.s.bottom().downs.clear();
    w.p.resend(B, Range(3, 9));
    EXPECT_TRUE(w.s.bottom().downs.empty());
}

// B asks for C's 0 to 10, but only 0 to 2 are here, so three messages go out. Each is C's original
// wrapped in a delegate message from A. The inner one carries F_SOURCE, because its source differs
// from the node that sends it.
TEST(EvsRetrans, RecoveryStopsAtWhatThisNodeHas)
{
    Peers w;
    for (seqno_t s = 0; s < 3; ++s) w.user(C, s, tessel::O_SAFE, Message::F_MSG_MORE);
    w.s.bottom().downs.clear();
    w.p.recover(B, C, Range(0, 10));
    auto const dels = w.sent(Message::EVS_T_DELEGATE);
    ASSERT_EQ(3u, dels.size());
    for (size_t i = 0; i < dels.size(); ++i) {
        size_t                end = 0;
        DelegateMessage const dm  = Peers::parse<DelegateMessage>(dels[i]->wire, &end);
        EXPECT_EQ(A, dm.source());
        EXPECT_EQ(B, dels[i]->target);
        UserMessage const inner = Peers::parse<UserMessage>(Datagram(dels[i]->wire, end));
        EXPECT_EQ(C, inner.source());
        EXPECT_EQ(static_cast<seqno_t>(i), inner.seq());
        EXPECT_EQ(Message::F_RETRANS | Message::F_SOURCE, inner.flags());
    }
    EXPECT_EQ(3, ProtoAccess::recovered_msgs(w.p));
}

// The ranges come from the network, so a bad one has to end in a warning and no answer, never in
// an exception. With an end of 2^62, the loop must be bounded by what is held here; stepping
// through every number would not finish.
TEST(EvsRetrans, RequestsFromPeersAreCheckedBeforeAnswering)
{
    struct {
        const char* name;
        UUID        range_uuid;
        Range       range;
        const char* warn;
        size_t      want_sent;
    } const cases[] = {
        {"empty range", C, Range(5, 2), "empty range", 0},
        {"unknown origin", node_uuid(7), Range(0, 1), "unknown origin", 0},
        {"origin without slot", D, Range(0, 1), "without an input map slot", 0},
        {"huge recovery range", C, Range(0, huge), "", 2},
        {"huge resend range", A, Range(0, huge), "", 1},
    };
    for (const auto& c : cases) {
        Peers w;
        // D gets a node record but is not part of the view, so finding it among the known nodes
        // does not mean it has an input map slot.
        ProtoAccess::known(w.p).insert_unique(std::make_pair(D, Node(w.p)));
        for (seqno_t s = 0; s < 2; ++s) w.user(C, s, tessel::O_SAFE, Message::F_MSG_MORE);
        w.s.bottom().downs.clear();
        orv_testing::LogCapture log;
        EXPECT_NO_THROW(w.gap(B, -1, c.range_uuid, c.range, Message::F_RETRANS)) << c.name;
        size_t sent = w.sent(Message::EVS_T_DELEGATE).size();
        for (const auto* d : w.sent(Message::EVS_T_USER)) {
            // Own messages count only if flagged as resent, so that fillers sent on receipt are
            // not taken for answers.
            if (Peers::parse<UserMessage>(d->wire).flags() & Message::F_RETRANS) ++sent;
        }
        if (*c.warn != '\0') {
            EXPECT_TRUE(log.contains(c.warn)) << c.name;
            EXPECT_EQ(0u, sent) << c.name;
        } else {
            EXPECT_LE(c.want_sent, sent) << c.name;
        }
    }
}

// A far number opens a gap of 60000 messages, and it must cost one request with one range, not one
// request per message.
TEST(EvsRetrans, FarNumberFromPeerAsksOneRange)
{
    Peers w({A, B});
    w.user(B, 60000, tessel::O_SAFE, Message::F_MSG_MORE);
    auto const gaps = w.sent(Message::EVS_T_GAP);
    ASSERT_EQ(1u, gaps.size());
    EXPECT_EQ(Range(0, 59999), Peers::parse<GapMessage>(gaps[0]->wire).range());
    // A number that cannot carry its range is not taken.
    w.user(B, std::numeric_limits<seqno_t>::max() - 3, tessel::O_SAFE, Message::F_RETRANS, -1, 9);
    EXPECT_EQ(60000, w.p.input_map().range(1).hs());
}

// A member's number that no member can have reached (far past the aru) is its protocol
// violation: dropped, asking nothing, and it does not make this node claim numbers
// towards it with a filler at every later message.
TEST(EvsRetrans, NumberBeyondReachIsDroppedWithoutFillers)
{
    // 65793 is the nearest of the three and is already out of reach with the aru at -1, while
    // 60000 in the test above is still accepted.
    for (seqno_t far : {seqno_t(1) << 40, huge, seqno_t(65536 + 256 + 1)}) {
        SCOPED_TRACE(far);
        Peers                   w({A, B});
        orv_testing::LogCapture log;
        w.user(B, far, tessel::O_SAFE, Message::F_MSG_MORE);
        EXPECT_TRUE(log.contains("beyond what any member can have reached"));
        EXPECT_TRUE(w.sent(Message::EVS_T_GAP).empty());
        EXPECT_EQ(-1, w.p.input_map().range(1).hs());
        // Without F_MSG_MORE, each of these makes this node catch up with a filler. The agreed
        // messages need that, since the aru moves only when both members have used a number; all
        // 100 going up shows it did.
        for (seqno_t s = 0; s < 100; ++s) w.user(B, s, tessel::O_AGREED);
        // This node, sending nothing of its own, claims only the numbers B used.
        EXPECT_EQ(99, w.p.input_map().max_hs());
        EXPECT_LE(w.p.input_map().range(0).hs(), 99);
        EXPECT_EQ(100u, w.user_ups());
    }
}

// The join's entry for this node has lowest unseen 0, so B lacks all three fillers and they are
// resent. A join of the same view without that entry gives no starting point, so nothing is sent
// and a warning is logged.
TEST(EvsRetrans, JoinMessagesShowWhatToResend)
{
    struct {
        const char* name;
        bool        lists_self;
        size_t      want_resent;
    } const cases[] = {{"lists this node", true, 3}, {"omits this node", false, 0}};
    for (const auto& c : cases) {
        Peers w({A, B});
        w.p.complete_user(0);
        w.p.complete_user(1);
        w.p.complete_user(2);
        MessageNodeList nl;
        if (c.lists_self) {
            nl.insert_unique(std::make_pair(
                A, MessageNode(true, false, 0, false, -1, w.vid(), -1, Range(0, -1))));
        }
        JoinMessage const jm(0, B, w.vid(), -1, -1, 1, nl);
        NodeMap::value(ProtoAccess::known(w.p).find(B)).set_join_message(&jm);
        w.s.bottom().downs.clear();
        orv_testing::LogCapture log;
        w.p.retrans_missing();
        EXPECT_EQ(c.want_resent, w.sent(Message::EVS_T_USER).size()) << c.name;
        EXPECT_EQ(!c.lists_self,
                  log.contains("Node join message claims to be from the same view but does not "
                               "list this node"))
            << c.name;
    }
}

// A leave seen here but missing from a joiner's node list is sent again on behalf of the departed
// node. An entry with leave seq 4 proves that the joiner knows it. An inactive node's leave is not
// repeated, even if the joiner is unaware.
TEST(EvsRetrans, LeaveOfDepartedNodeRebroadcastToUnawareJoiner)
{
    struct {
        const char* name;
        bool        listed_with_leave;
        bool        inactive;
        size_t      want;
    } const cases[] = {
        {"joiner unaware", false, false, 1},
        {"joiner knows the leave", true, false, 0},
        {"departed node inactive", false, true, 0},
    };
    for (const auto& c : cases) {
        Peers w;
        LeaveMessage const lm(0, C, w.vid(), 4, 3, 11);
        Node& rec = NodeMap::value(ProtoAccess::known(w.p).find(C));
        rec.set_leave_message(&lm);
        rec.set_inactive(c.inactive);
        MessageNodeList nl;
        if (c.listed_with_leave) {
            nl.insert_unique(std::make_pair(
                C, MessageNode(false, false, 0, false, 4, w.vid(), -1, Range(0, -1))));
        }
        w.p.retrans_leaves(nl);
        auto const dels = w.sent(Message::EVS_T_DELEGATE);
        ASSERT_EQ(c.want, dels.size()) << c.name;
        if (c.want == 1) {
            size_t end = 0;
            (void)Peers::parse<DelegateMessage>(dels[0]->wire, &end);
            LeaveMessage const inner = Peers::parse<LeaveMessage>(Datagram(dels[0]->wire, end));
            // The inner leave keeps C as source and its original seq 4. The nil target means that
            // it goes to everyone, not only to the joiner.
            EXPECT_EQ(C, inner.source());
            EXPECT_EQ(4, inner.seq());
            EXPECT_EQ(Message::F_RETRANS | Message::F_SOURCE, inner.flags());
            EXPECT_EQ(UUID::nil(), dels[0]->target);
        }
    }
}

// A delegate message speaks for another node, so its content must name that node by flag and by a
// source that is not nil, and must be of a kind that may be passed on. Everything else is dropped
// without an exception.
TEST(EvsRetrans, DelegatedContentMustNameItsSourceAndKind)
{
    auto user_of = [](const ViewId& v, const UUID& src, uint8_t flags) {
        return wire(UserMessage(0, src, v, 0, -1, 0, tessel::O_FIFO, 1, 1, flags), bytes(4));
    };
    struct {
        const char* name;
        int         which;
        bool        taken;
    } const cases[] = {
        {"user without source", 0, false},   {"user with nil source", 1, false},
        {"gap", 2, false},                   {"delegate in delegate", 3, false},
        {"recovered user of a member", 4, true},
    };
    for (const auto& c : cases) {
        Peers w;
        Datagram inner;
        switch (c.which) {
        case 0: inner = user_of(w.vid(), C, Message::F_RETRANS); break;
        case 1: inner = user_of(w.vid(), UUID::nil(), Message::F_RETRANS | Message::F_SOURCE); break;
        case 2:
            inner = wire(GapMessage(0, C, w.vid(), -1, -1, 1, UUID::nil(), Range(),
                                    Message::F_SOURCE));
            break;
        case 3: {
            DelegateMessage d(0, C, w.vid(), 1);
            d.set_flags(Message::F_SOURCE);
            inner = wire(d, readable_bytes(user_of(w.vid(), C, Message::F_RETRANS | Message::F_SOURCE)));
            break;
        }
        default: inner = user_of(w.vid(), C, Message::F_RETRANS | Message::F_SOURCE);
        }
        DelegateMessage const outer(0, B, w.vid(), ++w.fifo[B]);
        orv_testing::LogCapture log;
        EXPECT_NO_THROW(w.s.receive(wire(outer, readable_bytes(inner)), B)) << c.name;
        // Slot 2 belongs to C, the claimed origin. Its highest number reaches 0 only if the inner
        // message was really taken.
        EXPECT_EQ(c.taken ? 0 : -1, w.p.input_map().range(2).hs()) << c.name;
    }
}

// If message 0 is lost and nothing follows, a peer cannot know that it existed. The timer's
// keep-alive uses number 1, which shows the peer a gap at 0 that it can then ask for.
TEST(EvsRetrans, KeepaliveOnRetransTimerRevealsLostTail)
{
    Peers w({A, B});
    ASSERT_EQ(0, w.send(10));
    w.s.bottom().downs.clear();
    w.s.advance(Period("PT1.1S"));
    (void)w.p.handle_timers();
    auto const users = w.sent(Message::EVS_T_USER);
    ASSERT_EQ(1u, users.size());
    UserMessage const m = Peers::parse<UserMessage>(users[0]->wire);
    EXPECT_EQ(tessel::O_DROP, m.order());
    EXPECT_EQ(1, m.seq());
}

// A send from inside a delivery is accepted, but its message does not go up within the running
// delivery. The next delivery takes it along: B's 0, the answer, then B's 1, three in all. The
// sent_inside check keeps the handler from answering more than once.
TEST(EvsDeliver, LayerAboveMaySendFromInsideDelivery)
{
    Peers w({A, B});
    int sent_inside = 0;
    w.s.top().on_up = [&](const tessel::test::UpRecord& u) {
        if (!u.has_view && u.source == B && sent_inside == 0) {
            ++sent_inside;
            EXPECT_EQ(0, w.s.top().send("answer", ProtoDownMeta(1, tessel::O_FIFO)));
        }
    };
    w.user(B, 0, tessel::O_FIFO, Message::F_MSG_MORE);
    EXPECT_EQ(1, sent_inside);
    EXPECT_FALSE(ProtoAccess::delivering(w.p));
    // The answer is in the input map and goes up once a later delivery runs.
    EXPECT_EQ(0, w.p.input_map().range(0).hs());
    w.user(B, 1, tessel::O_FIFO, Message::F_MSG_MORE);
    EXPECT_EQ(3u, w.user_ups());
}

namespace {

// C is no longer operational; B's join (of this view) shows C's messages 0 to 3 there
// (lu 4), of which this node has none.
void c_gone_and_b_holding_its_first_four(Peers& w)
{
    // C can no longer be asked itself, so its messages have to come from another member. The range
    // (4, 3) means lowest unseen 4 and highest seen 3, that is, everything up to 3 without a hole.
    NodeMap::value(ProtoAccess::known(w.p).find(C)).set_operational(false);
    MessageNodeList nl;
    nl.insert_unique(std::make_pair(
        C, MessageNode(false, false, 0, false, -1, w.vid(), -1, Range(4, 3))));
    JoinMessage const jm(0, B, w.vid(), -1, -1, 1, nl);
    NodeMap::value(ProtoAccess::known(w.p).find(B)).set_join_message(&jm);
}

} // namespace

TEST(EvsRetrans, MissingMessagesOfDepartedNodeAskedFromBestMember)
{
    Peers w;
    // B is level with this node; C is behind.
    for (seqno_t s = 0; s < 4; ++s) w.user(B, s, tessel::O_SAFE, Message::F_MSG_MORE);
    // Gives this node numbers 0 to 3 as well, so that C's messages are the only ones missing here.
    w.p.complete_user(3);
    c_gone_and_b_holding_its_first_four(w);
    w.s.bottom().downs.clear();
    w.p.request_missing();
    bool asked_b_for_c = false;
    for (const auto* d : w.sent(Message::EVS_T_GAP)) {
        GapMessage const g = Peers::parse<GapMessage>(d->wire);
        // Other gap messages are tolerated; what counts is that B is asked for C's range, and that
        // it ends at 3, the highest number B showed.
        if (d->target == B && g.range_uuid() == C) {
            asked_b_for_c = true;
            EXPECT_EQ(Range(0, 3), g.range());
        }
    }
    EXPECT_TRUE(asked_b_for_c);
}

// B is to fill holes of two origins here: its own message 1 (this node is at 2), and
// C's 0 to 3.  One pass asks B for both; the rate limit holds the next pass back until
// 100 ms have passed, and then both go out again.
TEST(EvsRetrans, OnePassAsksAMemberForTheMessagesOfEveryOrigin)
{
    Peers w;
    for (seqno_t s : {0, 2}) w.user(B, s, tessel::O_SAFE, Message::F_MSG_MORE);
    w.p.complete_user(2);
    c_gone_and_b_holding_its_first_four(w);
    // Collects what one pass asked for as pairs of origin and first number, then clears the
    // bottom, so each call sees only the requests since the call before.
    auto const asked = [&w] {
        std::set<std::pair<UUID, seqno_t>> got;
        for (const auto* d : w.sent(Message::EVS_T_GAP)) {
            GapMessage const g = Peers::parse<GapMessage>(d->wire);
            EXPECT_EQ(B, d->target);
            got.insert(std::make_pair(g.range_uuid(), g.range().lu()));
            EXPECT_EQ(g.range_uuid() == B ? Range(1, 1) : Range(0, 3), g.range());
        }
        w.s.bottom().downs.clear();
        return got;
    };
    std::set<std::pair<UUID, seqno_t>> const both = {{B, 1}, {C, 0}};
    w.s.advance(Period("PT1S"));
    w.s.bottom().downs.clear();
    // Both requests go to B within the same instant. The rate limit must not let the first one
    // block the second, or C's messages would wait for a later pass.
    w.p.request_missing();
    EXPECT_EQ(both, asked());
    w.s.advance(Period("PT0.05S"));
    w.p.request_missing();
    EXPECT_TRUE(asked().empty());
    // Together with the previous step this makes 100 ms since the first pass. The pass held back
    // at 50 ms must not have restarted the period.
    w.s.advance(Period("PT0.05S"));
    w.p.request_missing();
    EXPECT_EQ(both, asked());
}
