// Link messages: sizes and field order of every kind, the reader's checks, type names
// and writing into a datagram's header space.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "ov_serialize.hpp"
#include "plenk_message.hpp"
#include "tessel/datagram.hpp"

using tessel::UUID;
using tessel::plenk::Message;
using tessel::plenk::Node;
using orv_testing::expect_error;

namespace {

Message::NodeList nodes(int n)
{
    Message::NodeList nl;
    for (int i = 0; i < n; ++i) {
        // Each UUID(nullptr, 0) has to be a new one: insert_unique needs distinct keys, and the
        // size expected for nodes(3) counts three records.
        nl.insert_unique(std::make_pair(UUID(nullptr, 0),
                                        Node("tcp://10.0.0." + std::to_string(i) + ":4567", "")));
    }
    return nl;
}

// Serializes m and checks that the byte count returned equals serial_size(), so every test that
// goes through here also checks the size arithmetic.
std::vector<tessel::byte_t> wire(const Message& m)
{
    ov::Buffer buf;
    EXPECT_EQ(m.serial_size(), tessel::serialize(m, buf));
    return std::vector<tessel::byte_t>(buf.begin(), buf.end());
}

Message read(const std::vector<tessel::byte_t>& b)
{
    Message m;
    // A reader that leaves bytes over fails here. An exception from unserialize() leaves before
    // the comparison and reaches the caller's expect_error().
    EXPECT_EQ(b.size(), m.unserialize(b.data(), b.size(), 0));
    return m;
}

const UUID src(nullptr, 0);
// Separate from src, so that source and handshake UUID swapped on the wire would show in the field
// order test.
const UUID hsu(nullptr, 0);

} // namespace

TEST(PlenkMessage, SizesOfEveryKindAndRoundTrip)
{
    struct Case {
        const char* name;
        Message     msg;
        // The common header takes 20 bytes: four single bytes and a 16-byte source UUID. A
        // handshake UUID adds 16, an address or error text 64, a group name 32, and a node list 4
        // plus 148 per record. So the response has 20 + 16 + 64 + 32 = 132 bytes, and topology 3
        // has 20 + 32 + 4 + 3 * 148 = 500.
        size_t      size;
    } const cases[] = {
        {"handshake", Message(0, Message::PLENK_T_HANDSHAKE, hsu, src, 3), 36},
        {"response", Message(0, Message::PLENK_T_HANDSHAKE_RESPONSE, hsu, src, "tcp://1.2.3.4:5", "g", 2),
         132},
        {"ok", Message(0, Message::PLENK_T_OK, src, 1, ""), 20},
        {"keepalive", Message(0, Message::PLENK_T_KEEPALIVE, src, 1, ""), 20},
        {"fail", Message(0, Message::PLENK_T_FAIL, src, 1, "invalid group"), 84},
        {"topology 0", Message(0, Message::PLENK_T_TOPOLOGY_CHANGE, src, "g", nodes(0)), 56},
        {"topology 3", Message(0, Message::PLENK_T_TOPOLOGY_CHANGE, src, "g", nodes(3)), 500},
        {"user", Message(0, Message::PLENK_T_USER_BASE, src, 7), 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.size, c.msg.serial_size());
        const std::vector<tessel::byte_t> b = wire(c.msg);
        ASSERT_EQ(c.size, b.size());
        const Message m = read(b);
        EXPECT_EQ(c.msg.type(), m.type());
        EXPECT_EQ(c.msg.flags(), m.flags());
        EXPECT_EQ(c.msg.segment_id(), m.segment_id());
        EXPECT_EQ(c.msg.source_uuid(), m.source_uuid());
        EXPECT_EQ(c.msg.handshake_uuid(), m.handshake_uuid());
        EXPECT_EQ(c.msg.node_address(), m.node_address());
        EXPECT_EQ(c.msg.group_name(), m.group_name());
        EXPECT_TRUE(c.msg.node_list() == m.node_list());
        // Comparing the bytes covers what the accessors above leave out, such as the error text.
        EXPECT_EQ(b, wire(m));
    }
}

TEST(PlenkMessage, FieldOrderOfHandshakeResponse)
{
    const Message m(0, Message::PLENK_T_HANDSHAKE_RESPONSE, hsu, src, "tcp://a:1", "grp", 9);
    const std::vector<tessel::byte_t> b = wire(m);
    EXPECT_EQ(0, b[0]);
    EXPECT_EQ(2, b[1]);
    // The flags are 16 + 4 + 1, in a message with three optional fields. None of these is among
    // the bits 2, 32, 64 and 128, which the reader test below finds to add no bytes.
    EXPECT_EQ(21, b[2]);
    EXPECT_EQ(9, b[3]);
    // The source UUID comes first on the wire, although the constructor takes the handshake UUID
    // first.
    EXPECT_EQ(0, std::memcmp(b.data() + 4, src.uuid_ptr(), 16));
    EXPECT_EQ(0, std::memcmp(b.data() + 20, hsu.uuid_ptr(), 16));
    // Both texts are read up to a zero byte, so the check also needs the byte after a short text
    // to be zero.
    EXPECT_EQ("tcp://a:1", std::string(reinterpret_cast<const char*>(b.data() + 36)));
    EXPECT_EQ("grp", std::string(reinterpret_cast<const char*>(b.data() + 100)));
}

TEST(PlenkMessage, ReaderRefusesVersionAndTypes)
{
    std::vector<tessel::byte_t> b = wire(Message(0, Message::PLENK_T_OK, src, 0, ""));
    b[0]                          = 1;
    expect_error([&] { read(b); }, EPROTONOSUPPORT, "plenk protocol version: 1");
    // Restored so that the type is the one thing wrong with the buffers that follow.
    b[0] = 0;
    for (int t : {0, 7, 9, 200}) {
        b[1] = static_cast<tessel::byte_t>(t);
        expect_error([&] { read(b); }, EINVAL, "invalid message type " + std::to_string(t));
    }
    // Type 8 with flags that add no bytes: still a 20-byte header.
    b[1] = 8;
    b[2] = 2 | 32 | 64 | 128;
    EXPECT_EQ(20u, read(b).serial_size());
}

TEST(PlenkMessage, TextsAtTheirWidth)
{
    const std::string a64(64, 'a');
    const Message     m(0, Message::PLENK_T_FAIL, src, 0, a64);
    // Text of 64 characters fills the field and leaves no room for a terminating zero, so the
    // reader has to stop at the field's width.
    EXPECT_EQ(a64, read(wire(m)).error());
    expect_error([&] { Message(0, Message::PLENK_T_FAIL, src, 0, a64 + "b"); }, EMSGSIZE, "");

    std::vector<tessel::byte_t> b = wire(Message(0, Message::PLENK_T_FAIL, src, 0, "abcdef"));
    // The text starts right after the 20-byte header, so offset 22 holds the 'c'.
    b[22]                         = 0; // "ab", zero, "def"
    EXPECT_EQ("ab", read(b).error());
}

TEST(PlenkMessage, NodeListRecords)
{
    const Message m(0, Message::PLENK_T_TOPOLOGY_CHANGE, src, "g", nodes(2));
    std::vector<tessel::byte_t> b = wire(m);
    // The reserved word of the first record (after the count) is ignored.
    const size_t list = 20 + 32;
    b[list + 4 + 16]  = 0xff;
    EXPECT_TRUE(read(b).node_list() == m.node_list());
    // The same UUID twice in one list.
    std::memcpy(b.data() + list + 4 + 148, b.data() + list + 4, 16);
    // The first record starts at 52 + 4 = 56 and the second at 56 + 148 = 204; the copy gave the
    // second the UUID of the first.
    expect_error([&] { read(b); }, EPROTO, "Failed to unserialize map");
    // An empty list is its 4-byte count.
    EXPECT_EQ(56u, wire(Message(0, Message::PLENK_T_TOPOLOGY_CHANGE, src, "g", nodes(0))).size());
}

TEST(PlenkMessage, EveryTruncationIsALibraryError)
{
    const std::vector<tessel::byte_t> b =
        wire(Message(0, Message::PLENK_T_TOPOLOGY_CHANGE, src, "g", nodes(1)));
    // The whole message has 20 + 32 + 4 + 148 = 204 bytes, so the cuts fall in the header, the
    // group name, the count and the record.
    for (size_t len = 0; len < b.size(); ++len) {
        Message m;
        EXPECT_THROW(m.unserialize(b.data(), len, 0), ov::Exception) << len;
    }
}

TEST(PlenkMessage, TypeNames)
{
    EXPECT_STREQ("HANDSHAKE_OK", Message::type_to_string(3));
    EXPECT_STREQ("RESERVED_7", Message::type_to_string(7));
    EXPECT_STREQ("USER_BASE", Message::type_to_string(8));
    // Type 200 gives an empty string, not the fallback text that 255 and 300 give.
    EXPECT_STREQ("", Message::type_to_string(200));
    EXPECT_STREQ("UNDEFINED PACKET TYPE", Message::type_to_string(255));
    EXPECT_STREQ("UNDEFINED PACKET TYPE", Message::type_to_string(300));
}

TEST(PlenkMessage, ConstructorsCheckTheirType)
{
    expect_error([] { Message(0, Message::PLENK_T_HANDSHAKE, src, 0, ""); }, ENOTRECOVERABLE,
                 "Invalid message type HANDSHAKE in ok/fail/keepalive constructor");
    expect_error([] { Message(0, Message::PLENK_T_OK, hsu, src, "a", "g", 0); }, ENOTRECOVERABLE,
                 "in handshake response constructor");
    expect_error([] { Message(0, Message::PLENK_T_OK, src, "g", nodes(0)); }, ENOTRECOVERABLE,
                 "in topology change constructor");
}

TEST(PlenkMessage, PushHeaderIntoDatagram)
{
    tessel::Datagram dg;
    Message          user(0, Message::PLENK_T_USER_BASE, src, 0);
    user.set_flags(Message::F_RELAY);
    tessel::push_header(user, dg);
    // The header is written backwards from the end of a 128-byte space: 128 - 20 = 108. Setting
    // the relay flag adds no bytes.
    EXPECT_EQ(108u, dg.header_offset());
    Message back;
    EXPECT_EQ(20u, back.unserialize(dg.header() + dg.header_offset(), dg.header_len(), 0));
    EXPECT_EQ(Message::F_RELAY, back.flags());

    tessel::Datagram fresh;
    const Message    topo(0, Message::PLENK_T_TOPOLOGY_CHANGE, src, "g", nodes(1));
    // One node makes this message 204 bytes long, more than the 128 bytes of header space, so the
    // push is refused.
    expect_error([&] { tessel::push_header(topo, fresh); }, ENOTRECOVERABLE, "");
}
