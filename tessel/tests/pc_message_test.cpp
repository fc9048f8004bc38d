// Primary-component message codecs: exact bytes, record flags, header errors, node map
// replacement and duplicates, truncation, datagram reading and printed forms.
#include "pc_message.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "ov_exception.hpp"
#include "ov_serialize.hpp"
#include "support/pc_vevs.hpp"

using tessel::UUID;
using tessel::ViewId;
using tessel::Datagram;
using tessel::byte_t;
using tessel::V_PRIM;
using namespace tessel::pc;

namespace {

UUID uuid_of(uint8_t b) { return tessel::test::pc_uuid(b); }

// The buffer is sized by serial_size() and serialize() must end exactly there, so each test that
// builds bytes through this helper also checks that the two agree.
std::vector<byte_t> bytes_of(const Message& m)
{
    std::vector<byte_t> buf(m.serial_size());
    EXPECT_EQ(buf.size(), m.serialize(buf.data(), buf.size(), 0));
    return buf;
}

// The reader's result is discarded, so a caller should know that off + 4 lies within the buffer.
// The weight test asserts the size of 64 before it asks for words at 8, 28 and 32.
uint32_t word_at(const std::vector<byte_t>& b, size_t off)
{
    uint32_t w = 0;
    (void)ov::unserialize4(b.data(), b.size(), off, w);
    return w;
}

} // namespace

TEST(PcMessage, UserMessageBytes)
{
    const UserMessage um(0, 5);
    EXPECT_EQ(8u, um.serial_size());
    // Byte 0 holds the version in its low four bits, byte 1 the type, bytes 2 and 3 the checksum,
    // bytes 4 to 7 the sequence number, low byte first. Hence 5 is written as 05 00 00 00.
    const std::vector<byte_t> want{0x00, 0x03, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(want, bytes_of(um));

    UserMessage c(1, 7);
    // The second argument also sets the checksum flag. With version 1 the first byte becomes 0x11,
    // flag 1 in the high half and version 1 in the low half, and 0xbeef is laid out as ef be.
    c.checksum(0xbeef, true);
    const std::vector<byte_t> want_c{0x11, 0x03, 0xef, 0xbe, 0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(want_c, bytes_of(c));
    Message back;
    EXPECT_EQ(8u, back.unserialize(want_c.data(), want_c.size(), 0));
    EXPECT_EQ(Message::PC_T_USER, back.type());
    EXPECT_EQ(1, back.version());
    EXPECT_EQ(Message::F_CRC16, back.flags());
    EXPECT_EQ(0xbeef, back.checksum());
    EXPECT_EQ(7u, back.seq());
}

TEST(PcMessage, RecordWordWithAndWithoutWeight)
{
    StateMessage sm(0);
    sm.node_map().insert_unique(std::make_pair(uuid_of(1), Node()));
    std::vector<byte_t> b = bytes_of(sm);
    // 64 is the 8 byte header, a 4 byte count and one record of 52 bytes. The record starts at 12
    // with a 16 byte UUID, so its flag word is at 28 and last_seq at 32.
    ASSERT_EQ(64u, b.size());
    EXPECT_EQ(1u, word_at(b, 8));                 // count
    EXPECT_EQ(0u, word_at(b, 12 + 16));           // no flags, weight bits zero
    EXPECT_EQ(0xffffffffu, word_at(b, 12 + 20));  // default last_seq

    InstallMessage im(0);
    im.node_map().insert_unique(
        std::make_pair(uuid_of(1), Node(true, true, false, 3, ViewId(V_PRIM, uuid_of(9), 4), 11, 7, 2)));
    b = bytes_of(im);
    ASSERT_EQ(64u, b.size());
    // Weight 7 takes the top byte and segment 2 the next one. Of the three low bits two are prim
    // and un. As evicted is false, the third says that a weight is present, which tells weight 0
    // from no weight.
    EXPECT_EQ((7u << 24) | (2u << 16) | 0x7u, word_at(b, 12 + 16));

    Message back;
    EXPECT_EQ(64u, back.unserialize(b.data(), b.size(), 0));
    EXPECT_EQ(im.node_map(), back.node_map());
    const Node& n = back.node(uuid_of(1));
    EXPECT_EQ(7, n.weight());
    EXPECT_EQ(2, n.segment());
    EXPECT_TRUE(n.prim() && n.un() && !n.evicted());
    EXPECT_EQ(ViewId(V_PRIM, uuid_of(9), 4), n.last_prim());
}

TEST(PcMessage, ReservedRecordBitsIgnoredAndEvictedKept)
{
    StateMessage sm(0);
    Node n;
    n.set_evicted(true);
    sm.node_map().insert_unique(std::make_pair(uuid_of(1), n));
    std::vector<byte_t> b = bytes_of(sm);
    EXPECT_EQ(uint32_t(Node::F_EVICTED), word_at(b, 28));
    // Words are stored low byte first, so byte 29 is bits 8 to 15 of the record's flag word.
    // Setting them must neither clear the evicted flag nor make a weight appear: the node still
    // reads back as -1.
    b[28 + 1] = 0xff; // bits 8-15
    Message back;
    back.unserialize(b.data(), b.size(), 0);
    EXPECT_TRUE(back.node(uuid_of(1)).evicted());
    EXPECT_EQ(-1, back.node(uuid_of(1)).weight());
}

TEST(PcMessage, HeaderErrors)
{
    struct Case {
        byte_t      word0, word1;
        int         err;
        const char* text;
    } cases[] = {
        {0x02, 0x03, EPROTONOSUPPORT, "Unsupported protocol varsion: 2"},
        {0x00, 0x00, EINVAL, "Bad type value: 0"},
        {0x00, 0x04, EINVAL, "Bad type value: 4"},
        {0x00, 0xff, EINVAL, "Bad type value: 255"},
    };
    // Each row has one bad field in a full 8 byte header, so the error can only come from the
    // value and not from a short buffer. The first row pairs version 2 with the valid type 3, the
    // others version 0 with a bad type.
    for (const Case& c : cases) {
        const std::vector<byte_t> b{c.word0, c.word1, 0, 0, 0, 0, 0, 0};
        Message m;
        try {
            m.unserialize(b.data(), b.size(), 0);
            ADD_FAILURE() << c.text;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(c.err, e.get_errno()) << c.text;
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
    }
}

TEST(PcMessage, ReadingReplacesRecordsAndRefusesDuplicates)
{
    StateMessage a(0);
    a.node_map().insert_unique(std::make_pair(uuid_of(1), Node()));
    StateMessage b(0);
    b.node_map().insert_unique(std::make_pair(uuid_of(2), Node()));
    b.node_map().insert_unique(std::make_pair(uuid_of(3), Node()));
    const std::vector<byte_t> ba = bytes_of(a);
    // The target starts with records 2 and 3, so a read that merged instead of replacing would
    // leave three records and fail the comparison.
    Message m(b);
    m.unserialize(ba.data(), ba.size(), 0);
    EXPECT_EQ(a.node_map(), m.node_map());

    // The second record carries the first one's UUID.
    std::vector<byte_t> dup = bytes_of(b);
    // Records are 52 bytes long from offset 12, so the second UUID is at 64. Bytes 12 to 27 are
    // copied over 64 to 79, and the count still says two.
    std::copy(dup.begin() + 12, dup.begin() + 28, dup.begin() + 12 + 52);
    try {
        m.unserialize(dup.data(), dup.size(), 0);
        ADD_FAILURE();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EPROTO, e.get_errno());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to unserialize map"));
    }

    StateMessage empty(1);
    const std::vector<byte_t> be = bytes_of(empty);
    ASSERT_EQ(12u, be.size());
    // The same object is read again after the refused input. A count of zero must also clear what
    // it held, not leave the earlier records standing.
    m.unserialize(be.data(), be.size(), 0);
    EXPECT_TRUE(m.node_map().empty());
}

TEST(PcMessage, EveryTruncationThrows)
{
    InstallMessage im(0);
    im.node_map().insert_unique(std::make_pair(uuid_of(1), Node(true, false, false, 1, ViewId(V_PRIM), 5, 1)));
    im.node_map().insert_unique(std::make_pair(uuid_of(2), Node()));
    const std::vector<byte_t> b = bytes_of(im);
    // Two records give 8 + 4 + 2 x 52 = 116 bytes, so the cuts fall inside the header, the count
    // and both records, and on the borders between them. A fresh Message for each length keeps one
    // failed read from affecting the next.
    for (size_t len = 0; len < b.size(); ++len) {
        Message m;
        EXPECT_ANY_THROW(m.unserialize(b.data(), len, 0)) << len;
        std::vector<byte_t> out(len);
        EXPECT_ANY_THROW(im.serialize(out.data(), out.size(), 0)) << len;
    }
}

TEST(PcMessage, ReadFromDatagramHeaderOrPayload)
{
    // A user message in the header area in front of the payload.
    Datagram dg(ov::Buffer{'a', 'b'});
    push_header(UserMessage(0, 9), dg);
    UserMessage um(0, 0);
    EXPECT_EQ(8u, read_message(dg, um));
    EXPECT_EQ(9u, um.seq());

    // A state message as the payload, read behind 8 header bytes of a lower layer.
    StateMessage sm(0);
    sm.node_map().insert_unique(std::make_pair(uuid_of(4), Node()));
    ov::Buffer pl(sm.serial_size());
    sm.serialize(pl.data(), pl.size(), 0);
    Datagram sd(pl);
    Message m;
    EXPECT_EQ(64u, read_message(sd, m));
    EXPECT_EQ(sm.node_map(), m.node_map());

    // The same bytes split between the header area and the payload.
    ov::Buffer tail(pl.begin() + 4, pl.end());
    Datagram split(tail);
    // The header area grows towards lower offsets, so taking 4 off opens four bytes directly in
    // front of the payload. The cut falls in the middle of the 8 byte message header, which the
    // reader must join with the other 60 bytes.
    split.set_header_offset(split.header_offset() - 4);
    std::copy(pl.begin(), pl.begin() + 4, split.header() + split.header_offset());
    Message m2;
    EXPECT_EQ(64u, read_message(split, m2));
    EXPECT_EQ(sm.node_map(), m2.node_map());
}

TEST(PcMessage, PrintedForms)
{
    const Node n(true, false, false, 3, ViewId(V_PRIM, uuid_of(1), 2), 10, 1, 0);
    // A find() result of 0 means the text begins with these words, while the next check accepts
    // its words at any position because the printed view id stands between them.
    EXPECT_EQ(0u, n.to_string().find("prim=1,un=0,last_seq=3,last_prim="));
    EXPECT_NE(std::string::npos, n.to_string().find(",to_seq=10,weight=1,segment=0"));
    InstallMessage im(0);
    im.flags(Message::F_BOOTSTRAP);
    im.node_map().insert_unique(std::make_pair(uuid_of(1), n));
    const std::string s = im.to_string();
    EXPECT_EQ(0u, s.find("pcmsg{ type=INSTALL, seq=0, flags= 2, node_map {\t01020304,prim=1"));
    EXPECT_EQ("}}", s.substr(s.size() - 2));
    EXPECT_STREQ("unknown", Message::to_string(static_cast<Message::Type>(9)));
}
