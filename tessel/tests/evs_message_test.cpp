// EVS message codecs: first bytes, header errors, sizes, node entries, round trips,
// truncation and equality.
#include "evs_message2.hpp"

#include <gtest/gtest.h>

#include "test_seed.hpp"

#include <cerrno>
#include <memory>
#include <random>
#include <vector>

#include "log_capture.hpp"
#include "ov_serialize.hpp"
#include "ov_logger.hpp"
#include "ov_uuid.hpp"

using namespace tessel;
using namespace tessel::evs;

namespace {

// Fills the 16 bytes with consecutive values starting at b, wrapping after 255, so different
// starts give different UUIDs. PrintedForms relies on this: uuid_of(0) begins with 00 01 02 03.
UUID uuid_of(uint8_t b)
{
    ov_uuid_t u = OV_UUID_NIL;
    for (size_t i = 0; i < sizeof(u.data); ++i) u.data[i] = static_cast<uint8_t>(b + i);
    return UUID(u);
}

UUID random_uuid(std::mt19937_64& rng)
{
    ov_uuid_t u;
    for (auto& b : u.data) b = static_cast<uint8_t>(rng());
    return UUID(u);
}

// The remainder becomes an int before 1 is taken off, giving types from -1 to 3; on the unsigned
// value, 0 - 1 would wrap to a huge number. The sequence number stays within 0 to 999.
ViewId random_view_id(std::mt19937_64& rng)
{
    return ViewId(static_cast<ViewType>(static_cast<int>(rng() % 5) - 1), random_uuid(rng),
                  static_cast<uint32_t>(rng() % 1000));
}

// The buffer is exactly serial_size() bytes and serialize() must return that same number, so each
// use of this helper also checks that the announced and the written size agree.
template <typename M> std::vector<uint8_t> bytes_of(const M& m)
{
    std::vector<uint8_t> buf(m.serial_size());
    EXPECT_EQ(buf.size(), m.serialize(buf.data(), buf.size(), 0));
    return buf;
}

// Reads into a default-constructed message and expects the returned offset to be the end of the
// buffer. A reader that stops early fails here even when the caller looks at one field only.
template <typename M> M read_back(const std::vector<uint8_t>& buf)
{
    M m;
    EXPECT_EQ(buf.size(), m.unserialize(buf.data(), buf.size(), 0));
    return m;
}

// The error number and text of what reading the header of `bytes` throws.
std::pair<int, std::string> header_error(const std::vector<uint8_t>& bytes)
{
    // Reading through the base class parses the header alone, so rules about a kind's body cannot
    // affect the result.
    Message m;
    try {
        (void)m.unserialize(bytes.data(), bytes.size(), 0);
    } catch (const ov::Exception& e) {
        return std::make_pair(e.get_errno(), std::string(e.what()));
    }
    // Zero with an empty text means that nothing was thrown; the passing rows of HeaderErrors
    // expect exactly this pair.
    return std::make_pair(0, std::string());
}

// The entries differ on purpose. Node 0 is operational and evicted, node 1 is neither but has
// leave sequence 5, and node 2 is operational and suspected. Safe sequences run 7, 8, 9 and the
// ranges are [8,9], [8,10] and [8,11], so mixed-up entries or fields show up in a comparison.
MessageNodeList three_nodes()
{
    MessageNodeList nl;
    for (uint8_t i = 0; i < 3; ++i) {
        nl.insert_unique(std::make_pair(
            uuid_of(static_cast<uint8_t>(0x10 * (i + 1))),
            MessageNode(i != 1, i == 2, i, i == 0, i == 1 ? 5 : -1, ViewId(V_REG, uuid_of(1), 3),
                        7 + i, Range(8, 9 + i))));
    }
    return nl;
}

} // namespace

TEST(EvsMessage, FirstByteAndVersion)
{
    // The first byte holds the order in its top three bits, the kind in the next three and a
    // version bit at the bottom. Here order 4, kind 1 and version 1 give 0x80 | 0x04 | 0x01 =
    // 0x85.
    UserMessage um(1, uuid_of(1), ViewId(V_REG, uuid_of(1), 1), 3, 2, 0, O_SAFE, 4, 0x10,
                   Message::F_SOURCE);
    auto ub = bytes_of(um);
    EXPECT_EQ(0x85, ub[0]);
    EXPECT_EQ(1, read_back<UserMessage>(ub).version());

    // A join of version 1 leaves bit 0 clear: order 1 and kind 4 give 0x20 | 0x10 = 0x30. It still
    // reads back as version 1, so the reader cannot be taking the version from that bit alone.
    JoinMessage jm(1, uuid_of(1), ViewId(V_REG, uuid_of(1), 1), 3, 2, 4, three_nodes());
    auto jb = bytes_of(jm);
    EXPECT_EQ(0x30, jb[0]);
    EXPECT_EQ(1, read_back<JoinMessage>(jb).version());

    // Version 0 leaves bit 0 clear for every kind.
    UserMessage um0(0, uuid_of(1), ViewId(), 3, 2, 0, O_SAFE, 4, 0x10, 0);
    EXPECT_EQ(0x84, bytes_of(um0)[0]);
}

TEST(EvsMessage, HeaderErrors)
{
    // One well-formed gap message serves all rows. Just byte 0 and byte 2, the version, are
    // overwritten, so nothing else in the header can cause the error.
    std::vector<uint8_t> valid = bytes_of(GapMessage(0, uuid_of(1), ViewId(), 1, 1, 1));
    // Byte 0 decodes as order = byte >> 5 and kind = (byte >> 2) & 7. For 0xA4 that is order 5 and
    // kind 1, so the order is refused; 0xE3 is order 7 and kind 0, and the kind is reported. Gap
    // and leave refuse the newer versions given here, while join and install let them through the
    // header.
    struct Case {
        uint8_t     byte0;
        int         version;
        int         err;
        const char* text;
    } const cases[] = {
        {0xA4, 0, EINVAL, "invalid safety prefix 5"},
        {0x00, 0, EINVAL, "invalid type 0"},
        {0xE3, 0, EINVAL, "invalid type 0"},          // kind checked before order
        {0x0C, 2, EPROTONOSUPPORT, "protocol version 2 not supported"}, // gap v2
        {0x18, 0xff, EPROTONOSUPPORT, "protocol version 255 not supported"}, // leave
        {0x04 | 0x80, 1, 0, ""},                      // user v1: fine
        {0x10 | 0x20, 2, 0, ""},                      // join v2 passes the header
        {0x14 | 0x20, 7, 0, ""},                      // install v7 passes the header
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b(valid);
        b[0] = c.byte0;
        b[2] = static_cast<uint8_t>(c.version);
        auto const r = header_error(b);
        EXPECT_EQ(c.err, r.first) << std::hex << int(c.byte0);
        // For the rows that succeed, the empty text is found at position 0 of the empty message,
        // so this check holds for them as well.
        EXPECT_NE(std::string::npos, r.second.find(c.text)) << r.second;
    }
}

TEST(EvsMessage, JoinOfVersionTwoReadsWhole)
{
    JoinMessage jm(2, uuid_of(1), ViewId(V_REG, uuid_of(1), 1), 3, 2, 4, three_nodes());
    // Without this flag the source is left off the wire and reads back as nil, and the comparison
    // below would then be made against a different source.
    jm.set_flags(Message::F_SOURCE);
    auto b = bytes_of(jm);
    JoinMessage r = read_back<JoinMessage>(b);
    EXPECT_EQ(2, r.version());
    EXPECT_EQ(jm, r);
    EXPECT_EQ(3u, r.node_list().size());
}

TEST(EvsMessage, SerialSizes)
{
    MessageNodeList nl3 = three_nodes();
    DelayedListMessage dl(0, uuid_of(1), ViewId(), 1);
    dl.add(uuid_of(2), 1);
    dl.add(uuid_of(3), 2);
    // The cast gives both list items the same type, which the compiler needs to deduce the type of
    // the braced list.
    for (uint8_t flags : {uint8_t(0), Message::F_SOURCE}) {
        // The source UUID adds 16 bytes to the 32-byte header when the flag is set. The expected
        // sizes below are written relative to H, so both passes share one table.
        size_t const H = flags ? 48 : 32;
        GapMessage gm(0, uuid_of(1), ViewId(), 1, 1, 1, uuid_of(2), Range(1, 2), flags);
        LeaveMessage lm(0, uuid_of(1), ViewId(), 1, 1, 1, flags);
        UserMessage um(0, uuid_of(1), ViewId(), 1, 1, 0, O_SAFE, 1, 0, flags);
        DelegateMessage dm(0, uuid_of(1), ViewId(), 1);
        dm.set_flags(flags);
        JoinMessage j0(0, uuid_of(1), ViewId(), 1, 1, 1);
        j0.set_flags(flags);
        JoinMessage j3(0, uuid_of(1), ViewId(), 1, 1, 1, nl3);
        j3.set_flags(flags);
        InstallMessage i3(0, uuid_of(1), ViewId(), ViewId(), 1, 1, 1, nl3);
        i3.set_flags(flags);
        DelayedListMessage d0(0, uuid_of(1), ViewId(), 1);
        d0.set_flags(flags);
        // A copy is taken so that setting the flags leaves dl unchanged for the next pass.
        DelayedListMessage d2(dl);
        d2.set_flags(flags);
        // A node-list entry takes 70 bytes, a 16-byte UUID plus a 54-byte node, so three add 210:
        // the join becomes 20 + 210 = 230. A delayed-list entry takes 17 bytes, a UUID plus a
        // one-byte count, so two add 34.
        struct {
            size_t have;
            size_t want;
            size_t written;
        } const sizes[] = {
            {um.serial_size(), H + 20, bytes_of(um).size()},
            {dm.serial_size(), H, bytes_of(dm).size()},
            {gm.serial_size(), H + 48, bytes_of(gm).size()},
            {j0.serial_size(), H + 20, bytes_of(j0).size()},
            {j3.serial_size(), H + 230, bytes_of(j3).size()},
            {i3.serial_size(), H + 40 + 210, bytes_of(i3).size()},
            {lm.serial_size(), H + 16, bytes_of(lm).size()},
            {d0.serial_size(), H + 1, bytes_of(d0).size()},
            {d2.serial_size(), H + 1 + 34, bytes_of(d2).size()},
        };
        for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
            EXPECT_EQ(sizes[i].want, sizes[i].have) << "row " << i << " flags " << int(flags);
            EXPECT_EQ(sizes[i].want, sizes[i].written) << "row " << i;
        }
    }
    EXPECT_EQ(52u, UserMessage(0, UUID(), ViewId(), 0, 0, 0, O_SAFE, 0, 0, 0).serial_size());
    EXPECT_EQ(54u, MessageNode::serial_size());
    EXPECT_EQ(4u, AggregateMessage::serial_size());
}

TEST(EvsMessage, WithoutSourceReadsNilSource)
{
    // The message has a source, but flags 0 keep it off the wire. The source view id and the
    // sequence numbers do not depend on that flag and must survive.
    LeaveMessage lm(0, uuid_of(1), ViewId(V_REG, uuid_of(1), 2), 4, 3, 9, 0);
    LeaveMessage r = read_back<LeaveMessage>(bytes_of(lm));
    EXPECT_EQ(UUID::nil(), r.source());
    EXPECT_EQ(lm.source_view_id(), r.source_view_id());
    EXPECT_EQ(4, r.seq());
}

TEST(EvsMessage, NodeEntryFlags)
{
    MessageNode n(true, false, 3, true, -1, ViewId(), 1, Range(2, 3));
    std::vector<uint8_t> b(MessageNode::serial_size());
    ASSERT_EQ(b.size(), n.serialize(b.data(), b.size(), 0));
    // Operational and evicted together give 1 + 4 = 5; suspected is false and adds nothing. The
    // next byte is the segment.
    EXPECT_EQ(5, b[0]);
    EXPECT_EQ(3, b[1]);

    // 0x0D is the 5 from above plus the unassigned bit 8. The reader logs the whole byte in
    // decimal, 13, and goes on with the flags it knows.
    b[0] = 0x0D;
    orv_testing::LogCapture cap;
    MessageNode r;
    ASSERT_EQ(b.size(), r.unserialize(b.data(), b.size(), 0));
    EXPECT_TRUE(r.operational());
    EXPECT_FALSE(r.suspected());
    EXPECT_TRUE(r.evicted());
    EXPECT_EQ(1u, cap.count(ov::LOG_WARN, "unknown flags: 13"));
}

TEST(EvsMessage, UserPadIsWarnedAndReadOn)
{
    UserMessage um(0, uuid_of(1), ViewId(), 5, 4, 2, O_AGREED, 1, 7, 0);
    auto b = bytes_of(um);
    // The body starts right at header_size because flags 0 leave out the source; with F_SOURCE
    // this offset would be 16 bytes too low.
    b[Message::header_size + 2] = 1;
    orv_testing::LogCapture cap;
    UserMessage r = read_back<UserMessage>(b);
    EXPECT_EQ(1u, cap.count(ov::LOG_WARN, "invalid pad: 1"));
    EXPECT_EQ(5, r.seq());
    EXPECT_EQ(2, r.seq_range());
}

TEST(EvsMessage, WriterRefusals)
{
    // The sequence range travels in one byte, so 255 is the largest that fits. The constructor
    // accepts 256 and the refusal comes from serialize(); 100 bytes are more than the 52 needed,
    // so the buffer size is not the cause.
    UserMessage um(0, uuid_of(1), ViewId(), 1, 1, 256, O_SAFE, 1, 0, 0);
    std::vector<uint8_t> b(100);
    try {
        (void)um.serialize(b.data(), b.size(), 0);
        FAIL() << "seq range 256 written";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(0, std::string(e.what()).find("seq_range_ <= seqno_t(0xff)"));
    }

    DelayedListMessage dl(0, uuid_of(1), ViewId(), 1);
    ov_uuid_t u = OV_UUID_NIL;
    // Varying the first byte gives 256 distinct UUIDs, one more than a one-byte entry count can
    // express. add() takes them all, and the error is raised on writing.
    for (int i = 0; i < 256; ++i) {
        u.data[0] = static_cast<uint8_t>(i);
        dl.add(UUID(u), 1);
    }
    // The entries need 256 * 17 = 4352 bytes plus the header, so the throw cannot come from lack
    // of room.
    std::vector<uint8_t> big(10000);
    EXPECT_THROW((void)dl.serialize(big.data(), big.size(), 0), ov::SerializationException);

    // A buffer shorter than the message: nothing beyond it is touched.
    JoinMessage jm(0, uuid_of(1), ViewId(), 1, 1, 1, three_nodes());
    // The vector is one byte too small and ends where the stated length ends, which lets a memory
    // checker notice a write past it.
    std::vector<uint8_t> shortbuf(jm.serial_size() - 1);
    EXPECT_THROW((void)jm.serialize(shortbuf.data(), shortbuf.size(), 0), ov::Exception);
}

TEST(EvsMessage, ReaderListRules)
{
    // A duplicate node-list UUID is refused.
    JoinMessage jm(0, uuid_of(1), ViewId(), 1, 1, 1, three_nodes());
    auto b = bytes_of(jm);
    size_t const first = Message::header_size + JoinMessage::body_size;
    // Copies the first entry's key over the second's, 16 + 54 = 70 bytes further on. The entry
    // count and total length stay valid, so the repeated key is the one thing to object to.
    std::copy(b.begin() + first, b.begin() + first + 16, b.begin() + first + 70);
    JoinMessage r;
    try {
        (void)r.unserialize(b.data(), b.size(), 0);
        FAIL() << "duplicate accepted";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(0, std::string(e.what()).find("Failed to unserialize map"));
    }

    // A duplicate delayed-list UUID keeps the first count, in add() and on the wire.
    DelayedListMessage dl(0, uuid_of(1), ViewId(), 1);
    dl.add(uuid_of(2), 3);
    dl.add(uuid_of(2), 9);
    EXPECT_EQ(3, dl.delayed_list().at(uuid_of(2)));
    dl.add(uuid_of(4), 5);
    auto db = bytes_of(dl);
    size_t const e0 = Message::header_size + 1;
    // Entries are 17 bytes apart, so this turns the pairs (2, 3) and (4, 5) into (2, 3) and (2,
    // 5). The reader still consumes both, as read_back() requires, but keeps count 3.
    std::copy(db.begin() + e0, db.begin() + e0 + 16, db.begin() + e0 + 17);
    DelayedListMessage rd = read_back<DelayedListMessage>(db);
    ASSERT_EQ(1u, rd.delayed_list().size());
    EXPECT_EQ(3, rd.delayed_list().at(uuid_of(2)));
}

TEST(EvsMessage, EqualityIgnoresLocalAndSoftFields)
{
    MessageNodeList a = three_nodes();
    MessageNodeList b;
    for (const auto& e : a) {
        const MessageNode& n = e.second;
        // Segment and evicted are changed while the other fields are copied, so the equality below
        // shows that these two take no part in it.
        b.insert_unique(std::make_pair(
            e.first, MessageNode(n.operational(), n.suspected(), uint8_t(n.segment() + 1),
                                 !n.evicted(), n.leave_seq(), n.view_id(), n.safe_seq(),
                                 n.im_range())));
    }
    JoinMessage j1(0, uuid_of(1), ViewId(), 1, 1, 1, a);
    JoinMessage j2(0, uuid_of(1), ViewId(), 1, 1, 1, b);
    j2.set_tstamp(j1.tstamp() + ov::datetime::Period(1000));
    EXPECT_EQ(j1, j2);

    // Messages with different delayed lists still compare equal, so a test that cares about the
    // list must compare it separately, as the random round trip does.
    DelayedListMessage d1(0, uuid_of(1), ViewId(), 1);
    DelayedListMessage d2(d1);
    d2.add(uuid_of(3), 1);
    EXPECT_EQ(d1, d2);

    // One differing compared field makes them differ.
    JoinMessage j3(0, uuid_of(1), ViewId(), 1, 2, 1, a);
    EXPECT_NE(j1, j3);
    MessageNodeList c(a);
    c.erase(c.begin());
    EXPECT_NE(j1, JoinMessage(0, uuid_of(1), ViewId(), 1, 1, 1, c));
}

namespace {

// Every kind with random fields.
std::vector<std::unique_ptr<Message>> random_messages(std::mt19937_64& rng)
{
    // Yields -1 to 1998, so the negative value is exercised too.
    auto seq = [&]() { return static_cast<seqno_t>(rng() % 2000) - 1; };
    auto fl  = [&]() { return static_cast<uint8_t>((rng() & 0xfb) | (rng() % 2 ? 4 : 0)); };
    // Versions stay at 0 or 1 because one value is shared by every kind and the gap reader refuses
    // 2.
    uint8_t const ver = static_cast<uint8_t>(rng() % 2);
    UUID const src    = random_uuid(rng);
    ViewId const svid = random_view_id(rng);
    MessageNodeList nl;
    size_t const n = rng() % 10;
    for (size_t i = 0; i < n; ++i) {
        // The two ends of a range are drawn independently, so the lower can exceed the upper; the
        // codecs must carry such ranges unchanged. The order in which arguments are evaluated is
        // up to the compiler, so one seed may give other messages in another build.
        nl.insert(std::make_pair(
            random_uuid(rng),
            MessageNode(rng() % 2, rng() % 2, static_cast<uint8_t>(rng()), rng() % 2, seq(),
                        random_view_id(rng), seq(), Range(seq(), seq()))));
    }
    std::vector<std::unique_ptr<Message>> v;
    // The limits match what the codecs accept: a sequence range of at most 255 and an order from 0
    // to 4.
    v.emplace_back(new UserMessage(ver, src, svid, seq(), seq(), rng() % 256,
                                   static_cast<Order>(rng() % 5), seq(),
                                   static_cast<uint8_t>(rng()), fl()));
    v.emplace_back(new DelegateMessage(ver, src, svid, seq()));
    v.back()->set_flags(fl());
    v.emplace_back(new GapMessage(ver, src, svid, seq(), seq(), seq(), random_uuid(rng),
                                  Range(seq(), seq()), fl()));
    v.emplace_back(new JoinMessage(ver, src, svid, seq(), seq(), seq(), nl));
    v.back()->set_flags(fl());
    v.emplace_back(new InstallMessage(ver, src, svid, random_view_id(rng), seq(), seq(),
                                      seq(), nl));
    v.back()->set_flags(fl());
    v.emplace_back(new LeaveMessage(ver, src, svid, seq(), seq(), seq(), fl()));
    // The typed pointer is kept because add() is called on the concrete class; v takes ownership
    // once the list is filled.
    auto* dl = new DelayedListMessage(ver, src, svid, seq());
    dl->set_flags(fl());
    for (size_t i = 0; i < n; ++i) dl->add(random_uuid(rng), static_cast<uint8_t>(rng()));
    v.emplace_back(dl);
    return v;
}

// Casts to the concrete class named by type() before sizing and writing, so the tag must match the
// object's real class.
size_t write_any(const Message& m, std::vector<uint8_t>& buf)
{
    switch (m.type()) {
#define K(T, C)                                                                           \
    case Message::T: {                                                                    \
        const C& c = static_cast<const C&>(m);                                            \
        buf.resize(c.serial_size());                                                      \
        return c.serialize(buf.data(), buf.size(), 0);                                    \
    }
        K(EVS_T_USER, UserMessage)
        K(EVS_T_DELEGATE, DelegateMessage)
        K(EVS_T_GAP, GapMessage)
        K(EVS_T_JOIN, JoinMessage)
        K(EVS_T_INSTALL, InstallMessage)
        K(EVS_T_LEAVE, LeaveMessage)
        K(EVS_T_DELAYED_LIST, DelayedListMessage)
#undef K
    default: ADD_FAILURE(); return 0;
    }
}

// Reads a message of kind `t` from exactly `len` bytes of heap memory.
std::unique_ptr<Message> read_any(Message::Type t, const uint8_t* data, size_t len, size_t& end)
{
    // Copying to a block of its own matters for truncated input: in the caller's buffer the bytes
    // after the cut are still readable, and an overrun would go unnoticed.
    std::unique_ptr<uint8_t[]> own(new uint8_t[len > 0 ? len : 1]);
    std::copy(data, data + len, own.get());
    switch (t) {
// The local pointer owns the message while unserialize() may throw, and is released to the caller
// only on success. After a throw, end keeps its previous value.
#define K(T, C)                                                                           \
    case Message::T: {                                                                    \
        std::unique_ptr<C> c(new C);                                                      \
        end = c->unserialize(own.get(), len, 0);                                          \
        return std::unique_ptr<Message>(c.release());                                    \
    }
        K(EVS_T_USER, UserMessage)
        K(EVS_T_DELEGATE, DelegateMessage)
        K(EVS_T_GAP, GapMessage)
        K(EVS_T_JOIN, JoinMessage)
        K(EVS_T_INSTALL, InstallMessage)
        K(EVS_T_LEAVE, LeaveMessage)
        K(EVS_T_DELAYED_LIST, DelayedListMessage)
#undef K
    default: return nullptr;
    }
}

} // namespace

TEST(EvsMessage, RandomRoundTripsAndTruncations)
{
    orv_testing::TestSeed const seed;
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 50; ++round) {
        for (const auto& m : random_messages(rng)) {
            std::vector<uint8_t> buf;
            size_t const n = write_any(*m, buf);
            ASSERT_EQ(buf.size(), n);
            size_t end = 0;
            auto r = read_any(m->type(), buf.data(), buf.size(), end);
            ASSERT_EQ(n, end) << *m;
            // A source that was not sent reads as nil, so it is put back before the two messages
            // are compared.
            if (!(m->flags() & Message::F_SOURCE)) {
                EXPECT_EQ(UUID::nil(), r->source());
                r->set_source(m->source());
            }
            EXPECT_EQ(*m, *r) << *m << "\n" << *r;
            EXPECT_EQ(m->delayed_list(), r->delayed_list());
            // Tries every proper prefix, from empty to one byte short. Either of the two exception
            // types counts as a refusal; another type would escape and fail the test.
            for (size_t cut = 0; cut < n; ++cut) {
                try {
                    (void)read_any(m->type(), buf.data(), cut, end);
                    ADD_FAILURE() << "prefix of " << cut << " of " << n << " read: " << *m;
                } catch (const ov::SerializationException&) {
                } catch (const ov::UUIDSerializeException&) {
                }
            }
        }
    }
}

TEST(EvsMessage, SkipHeaderReadsBodyOnly)
{
    GapMessage gm(1, uuid_of(1), ViewId(V_TRANS, uuid_of(2), 4), 6, 5, 3, uuid_of(7),
                  Range(1, 9), Message::F_SOURCE | Message::F_COMMIT);
    auto b = bytes_of(gm);
    Message hdr;
    // The returned offset counts from the start of the buffer: 32 header bytes plus 16 for the
    // source.
    size_t const off = hdr.unserialize(b.data(), b.size(), 0);
    EXPECT_EQ(48u, off);
    GapMessage body;
    // Assigns just the base part. This has to come before the body is read, because with the last
    // argument true the reader skips the header and would leave the version, source and flags at
    // their defaults.
    static_cast<Message&>(body) = hdr;
    EXPECT_EQ(b.size(), body.unserialize(b.data(), b.size(), off, true));
    EXPECT_EQ(gm, body);
    // A delegate message has no body, so the offset comes back unchanged.
    DelegateMessage dm;
    EXPECT_EQ(off, dm.unserialize(b.data(), b.size(), off, true));
}

TEST(EvsMessage, AggregateRoundTrip)
{
    // The length 0x1234 occupies bytes 2 and 3 with the low byte first.
    AggregateMessage am(Message::F_MSG_MORE, 0x1234, 0x42);
    uint8_t b[4];
    ASSERT_EQ(4u, am.serialize(b, 4, 0));
    EXPECT_EQ(0x34, b[2]);
    EXPECT_EQ(0x12, b[3]);
    AggregateMessage r;
    ASSERT_EQ(4u, r.unserialize(b, 4, 0));
    EXPECT_EQ(am, r);
    EXPECT_THROW((void)r.unserialize(b, 3, 0), ov::SerializationException);
}

TEST(EvsMessage, PrintedForms)
{
    std::ostringstream os;
    // The text begins with a space and does not show the segment.
    os << MessageNode(true, false, 0, true, -1, ViewId(), 4, Range(5, 6));
    EXPECT_EQ(0u, os.str().find(" {o=1,s=0,e=1,ls=-1,vid="));
    EXPECT_NE(std::string::npos, os.str().find(",ss=4,ir=[5,6],}"));
    std::ostringstream ms;
    // Sequence numbers 2 and 3 appear as as= and fs=, while ut=255 and sr=-1 are printed although
    // the constructor call passes no such values. There is no separator between fs=3 and nl=, and
    // code that parses this text would depend on that.
    ms << LeaveMessage(0, uuid_of(0), ViewId(), 1, 2, 3, 0);
    EXPECT_EQ(0u, ms.str().find("{v=0,t=6,ut=255,o=1,s=1,sr=-1,as=2,f=0,src=00010203,"));
    EXPECT_NE(std::string::npos, ms.str().find("fs=3nl=(\n)\n}"));
}
