// Shared value types: UUID printed forms, fixed-width strings, view-id order and wire
// form, maps (wire form, checked lookup, unique insertion, refusal of repeated keys).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "ov_serialize.hpp"
#include "tessel/map.hpp"
#include "tessel/types.hpp"
#include "tessel/view.hpp"

namespace tessel {
namespace {

// Fills the leading bytes and leaves the rest zero, so {0x0a, 0x0b} gives those two and fourteen
// zeros. The index is not checked, so the list may hold at most 16 values.
UUID uuid_of(std::initializer_list<int> bytes)
{
    ov_uuid_t u = OV_UUID_NIL;
    int       i = 0;
    for (int b : bytes) u.data[i++] = static_cast<uint8_t>(b);
    return UUID(u);
}

// A time-based UUID with the given 60-bit time and a node byte.
UUID timed_uuid(uint64_t time, uint8_t node)
{
    // For example, time 1000 is 0x3e8, so byte 2 becomes 0x03, byte 3 becomes 0xe8 and the other
    // time bytes stay zero apart from the version nibble.
    ov_uuid_t u = OV_UUID_NIL;
    // time_low (bytes 0-3), time_mid (4-5), time_hi_and_version (6-7), big-endian.
    u.data[0]  = static_cast<uint8_t>(time >> 24);
    u.data[1]  = static_cast<uint8_t>(time >> 16);
    u.data[2]  = static_cast<uint8_t>(time >> 8);
    u.data[3]  = static_cast<uint8_t>(time);
    u.data[4]  = static_cast<uint8_t>(time >> 40);
    u.data[5]  = static_cast<uint8_t>(time >> 32);
    // The upper four bits hold version 1 (time-based), which leaves four bits for the top of the
    // time. That is why the time is limited to 60 bits.
    u.data[6]  = static_cast<uint8_t>(0x10 | ((time >> 56) & 0x0f));
    u.data[7]  = static_cast<uint8_t>(time >> 48);
    // The top bits 10 mark the standard UUID variant.
    u.data[8]  = 0x80;
    // The last byte alone lets two UUIDs share a time and still differ, which the ordering tests
    // need.
    u.data[15] = node;
    return UUID(u);
}

std::string short_form(const UUID& u)
{
    std::ostringstream os;
    os << std::dec << u;
    return os.str();
}

TEST(Uuid, PrintedForms)
{
    // The fifth byte, 0xff, must not appear: the short form covers four bytes, two digits each
    // with leading zeros kept.
    EXPECT_EQ("00010203", short_form(uuid_of({0x00, 0x01, 0x02, 0x03, 0xff})));
    EXPECT_EQ("0a0b0c0d", short_form(uuid_of({0x0a, 0x0b, 0x0c, 0x0d})));
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", UUID::nil().full_str());

    // The stream's flags survive the short form.
    std::ostringstream os;
    // If printing the UUID left the stream in hexadecimal, the 255 would come out as ff.
    os << std::dec << uuid_of({0xab, 0xcd, 0xef, 0x01}) << " " << 255;
    EXPECT_EQ("abcdef01 255", os.str());

    const UUID fresh(nullptr, 0);
    // A UUID built from no node data is generated, so it must differ from nil. Its full form has
    // 32 hex digits and 4 dashes, and the short form is the first 8 of those digits.
    EXPECT_NE(UUID::nil(), fresh);
    EXPECT_EQ(36u, fresh.full_str().size());
    EXPECT_EQ(fresh.full_str().substr(0, 8), fresh.short_str());
}

// The inline serializer writes exactly the 16 bytes, and where they do not fit it raises
// the library's UUID exception with the same text and leaves the buffer alone.
TEST(Uuid, SerializeWritesSixteenBytesOrRefuses)
{
    const UUID u = uuid_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    struct Case {
        size_t      buflen;
        size_t      offset;
        const char* error; // null: fits
    };
    // The last case starts past the end: 20 - 25 in unsigned arithmetic would wrap to a huge room
    // and let the write through, so the room must be reported as 0. The case with offset 20 leaves
    // exactly nothing.
    for (const Case c : {Case{16, 0, nullptr}, Case{20, 4, nullptr}, Case{32, 3, nullptr},
                         Case{15, 0, "16 > 15"}, Case{20, 5, "16 > 15"}, Case{20, 20, "16 > 0"},
                         Case{20, 25, "16 > 0"}}) {
        SCOPED_TRACE(testing::Message() << c.buflen << " " << c.offset);
        // The eight bytes beyond buflen are real memory that the serializer is not told about, so
        // a write past the stated length shows up as a changed 0xee instead of corrupting the
        // heap.
        std::vector<byte_t> buf(c.buflen + 8, 0xee);
        if (c.error == nullptr) {
            EXPECT_EQ(c.offset + 16, u.serialize(buf.data(), c.buflen, c.offset));
            EXPECT_EQ(0, std::memcmp(buf.data() + c.offset, u.uuid_ptr()->data, 16));
            UUID back;
            EXPECT_EQ(c.offset + 16, back.unserialize(buf.data(), c.buflen, c.offset));
            EXPECT_EQ(u, back);
            // The 16 written bytes are cut out, so one check after the branches serves both
            // outcomes: what is left must still be 0xee. After a refusal nothing is cut, and the
            // whole buffer must be untouched.
            buf.erase(buf.begin() + ptrdiff_t(c.offset), buf.begin() + ptrdiff_t(c.offset) + 16);
        } else {
            try {
                (void)u.serialize(buf.data(), c.buflen, c.offset);
                ADD_FAILURE() << "no exception";
            } catch (const ov::UUIDSerializeException& e) {
                // A find() result of 0 means the text starts with the expected part; what follows
                // it is left open.
                EXPECT_EQ(0, std::string(e.what()).find(c.error)) << e.what();
                EXPECT_EQ(EMSGSIZE, e.get_errno());
            }
        }
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](byte_t b) { return b == 0xee; }));
    }
}

TEST(String, Widths)
{
    ov::Buffer buf(40, 0xee);
    {
        const String<32> s(std::string(32, 'x')); // exactly the width: no terminating zero
        EXPECT_EQ(32u, s.serialize(buf.data(), buf.size(), 0));
        // The byte after the field must keep its fill value, which shows that no terminator is
        // written behind a string of full width.
        EXPECT_EQ(0xee, buf[32]);
        String<32> back;
        EXPECT_EQ(32u, back.unserialize(buf.data(), buf.size(), 0));
        EXPECT_EQ(s, back);
    }
    {
        const String<32> s("abc");
        // Offset 8 plus the width of 32 ends exactly at the buffer's 40 bytes, so this also covers
        // a field that just fits.
        EXPECT_EQ(40u, s.serialize(buf.data(), buf.size(), 8));
        // Byte 11 still held an x from the block above and byte 39 held 0xee, so the zeros show
        // that the unused tail is overwritten and no old bytes go out with the string.
        EXPECT_EQ(0, buf[8 + 3]);
        EXPECT_EQ(0, buf[8 + 31]);
        String<32> back("zzz");
        back.unserialize(buf.data(), buf.size(), 8);
        EXPECT_EQ("abc", back.to_string());
    }
    try {
        // A string longer than the width is refused when it is built, not cut to 32 bytes.
        String<32> s(std::string(33, 'x'));
        FAIL() << "33 bytes accepted";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EMSGSIZE, e.get_errno());
    }
    // Too little room: "N > left", nothing read.
    const String<64> s64("hello");
    // With 40 bytes in the buffer these offsets leave 40, 10 and 0, so the texts begin "64 > 40:",
    // "64 > 10:" and "64 > 0:". Offset 100 lies past the end and must count as no room.
    for (size_t offset : {size_t(0), size_t(30), size_t(100)}) {
        try {
            String<64> back;
            back.unserialize(buf.data(), buf.size(), offset);
            FAIL() << offset;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EMSGSIZE, e.get_errno());
            const std::string left = std::to_string(offset < 40 ? 40 - offset : 0);
            EXPECT_EQ(0u, std::string(e.what()).find("64 > " + left + ":")) << e.what();
        }
        EXPECT_THROW(s64.serialize(buf.data(), buf.size(), offset), ov::Exception);
    }
}

TEST(ViewId, OrderAmongEqualSequences)
{
    const UUID older = timed_uuid(1000, 1);
    const UUID newer = timed_uuid(2000, 1);
    // The later representative sorts first.
    EXPECT_TRUE(ViewId(V_REG, newer, 5) < ViewId(V_REG, older, 5));
    EXPECT_FALSE(ViewId(V_REG, older, 5) < ViewId(V_REG, newer, 5));
    // The sequence number comes first.
    EXPECT_TRUE(ViewId(V_PRIM, newer, 4) < ViewId(V_REG, older, 5));
    // One UUID and sequence: by type.
    const ViewType order[] = {V_NONE, V_REG, V_TRANS, V_NON_PRIM, V_PRIM};
    // Neighbours are compared in both directions, because a comparison that held both ways would
    // pass the first check alone.
    for (size_t i = 0; i + 1 < sizeof(order) / sizeof(order[0]); ++i) {
        EXPECT_TRUE(ViewId(order[i], older, 5) < ViewId(order[i + 1], older, 5)) << i;
        EXPECT_FALSE(ViewId(order[i + 1], older, 5) < ViewId(order[i], older, 5)) << i;
    }
}

// Ids whose UUIDs carry the same time but differ in bytes used to be "neither less nor
// greater" while ids with one UUID ordered by type, so a < c, a ~ b, b ~ c.
TEST(ViewId, StrictWeakOrderWithEqualTimes)
{
    // The two UUIDs differ only in the node byte, so the time cannot decide between them.
    const UUID u1 = timed_uuid(1000, 1);
    const UUID u2 = timed_uuid(1000, 2);
    const ViewId a(V_REG, u1, 7), b(V_PRIM, u2, 7), c(V_PRIM, u1, 7);
    ASSERT_TRUE(a < c);
    // Not equivalent any more: exactly one direction holds, consistently with a < c.
    EXPECT_NE(a < b, b < a);
    EXPECT_NE(b < c, c < b);
    // The list adds a third type for u2 and a lower sequence number, so the loops below meet pairs
    // decided by sequence, by UUID and by type.
    const std::vector<ViewId> ids = {a, b, c, ViewId(V_TRANS, u2, 7), ViewId(V_REG, u2, 6)};
    for (const ViewId& x : ids) {
        EXPECT_FALSE(x < x);
        for (const ViewId& y : ids) {
            // Equal ids are skipped because neither may be less than the other; for all other
            // pairs exactly one direction must hold.
            if (x == y) continue;
            EXPECT_NE(x < y, y < x) << x << " " << y;
            for (const ViewId& z : ids) {
                // Ordered containers rely on this transitivity: without it, a key that was
                // inserted might not be found again.
                if (x < y && y < z) {
                    EXPECT_TRUE(x < z) << x << " " << y << " " << z;
                }
            }
        }
    }
}

TEST(ViewId, RoundTripOfEveryType)
{
    const UUID   u(nullptr, 0);
    const ViewType types[] = {V_NONE, V_REG, V_TRANS, V_NON_PRIM, V_PRIM};
    const uint32_t seqs[]  = {0, 1, 12345, ViewId::SEQ_MAX};
    // An id takes 20 bytes, 16 for the UUID and 4 for the packed word. From offset 2 it ends at
    // 22, which leaves two spare bytes.
    ov::Buffer     buf(24, 0);
    for (ViewType t : types) {
        for (uint32_t s : seqs) {
            const ViewId vi(t, u, s);
            ASSERT_EQ(22u, vi.serialize(buf.data(), buf.size(), 2));
            ViewId back;
            ASSERT_EQ(22u, back.unserialize(buf.data(), buf.size(), 2));
            EXPECT_EQ(vi, back) << vi;
        }
    }
    // The packed word: type + 1 in the top three bits, the sequence below.
    ViewId(V_PRIM, u, 9).serialize(buf.data(), buf.size(), 0);
    EXPECT_EQ(0, std::memcmp(buf.data(), u.uuid_ptr()->data, 16));
    // V_PRIM is stored as 4, so the word is 0x80000009, least significant byte first.
    EXPECT_EQ((4u << 29) | 9u, ov::load_le<uint32_t>(buf.data() + 16));

    // A sequence the word cannot hold is refused and nothing is written.
    std::fill(buf.begin(), buf.end(), 0xaa);
    try {
        // One above the largest sequence would carry into the type bits and change the type on the
        // wire.
        ViewId(V_REG, u, ViewId::SEQ_MAX + 1).serialize(buf.data(), buf.size(), 0);
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(ERANGE, e.get_errno());
    }
    // The UUID comes first on the wire, so an untouched byte 0 shows that the sequence is checked
    // before anything is written.
    EXPECT_EQ(0xaa, buf[0]);
}

TEST(ViewId, RefusesShortBuffersAndUnknownTypes)
{
    ov::Buffer   buf(20, 0);
    const ViewId orig(V_TRANS, UUID(nullptr, 0), 3);
    ViewId       vi(orig);
    // Nineteen bytes hold the UUID but not the whole word. In the next line, offset 1 in 20 bytes
    // leaves the same 19.
    EXPECT_THROW(vi.unserialize(buf.data(), 19, 0), ov::SerializationException);
    EXPECT_THROW(vi.unserialize(buf.data(), 20, 1), ov::SerializationException);
    EXPECT_THROW(orig.serialize(buf.data(), 19, 0), ov::SerializationException);
    // Three bits can hold 0 to 7, but the five types use only 0 to 4, so 5, 6 and 7 are what a
    // reader must refuse.
    for (uint32_t bad_type : {5u, 6u, 7u}) {
        ov::store_le<uint32_t>(buf.data() + 16, bad_type << 29);
        try {
            vi.unserialize(buf.data(), buf.size(), 0);
            FAIL() << bad_type;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EPROTO, e.get_errno());
        }
        // A refused read must leave the target as it was, not with a new UUID and an old type.
        EXPECT_EQ(orig, vi);
    }
    // Type field 0 is V_NONE.
    ov::store_le<uint32_t>(buf.data() + 16, 0);
    // The UUID bytes in the buffer are still zero, so the result equals a default id with the nil
    // UUID and sequence 0.
    vi.unserialize(buf.data(), buf.size(), 0);
    EXPECT_EQ(ViewId(), vi);
}

TEST(View, MembersAndEmptiness)
{
    const UUID a = timed_uuid(10, 1), b = timed_uuid(20, 2);
    View       v(1, ViewId(V_REG, a, 3), true);
    EXPECT_TRUE(View().is_empty()); // no members, nil UUID
    EXPECT_TRUE(View(0, ViewId(V_REG)).is_empty());
    v.add_member(a, 1);
    v.add_member(a, 2); // once per list: the first segment stays
    v.add_member(b, 0);
    // The lists are independent: b is recorded as left and still counts among the two members.
    v.add_left(b, 0);
    EXPECT_EQ(2u, v.members().size());
    EXPECT_EQ(1, v.members().find(a)->second.segment());
    EXPECT_EQ(V_REG, v.type());
    EXPECT_EQ(1, v.version());
    EXPECT_FALSE(v.is_empty());
    View copy(v);
    EXPECT_EQ(v, copy);
    // Only the joined list changes here, so equality must compare the lists and not just the view
    // id.
    copy.add_joined(a, 0);
    EXPECT_NE(v, copy);
    std::ostringstream os;
    os << v;
    EXPECT_NE(std::string::npos, os.str().find("view_id(REG,")) << os.str();
}

typedef Map<UUID, Node> NodeMap;

TEST(Map, WireForm)
{
    const UUID a = timed_uuid(1, 1), b = timed_uuid(2, 2);
    NodeMap    m;
    m.insert(std::make_pair(b, Node(7)));
    m.insert(std::make_pair(a, Node(3)));
    // Each entry takes 17 bytes, 16 for the UUID and 1 for the node's segment, so two entries and
    // the count make 38.
    ASSERT_EQ(4u + 2 * 17, m.serial_size());
    ov::Buffer buf(m.serial_size() + 2);
    EXPECT_EQ(buf.size(), m.serialize(buf.data(), buf.size(), 2));
    EXPECT_EQ(2u, ov::load_le<uint32_t>(buf.data() + 2));
    // Key order on the wire.
    const UUID& first = a < b ? a : b;
    // The first key starts at byte 6, after the offset of 2 and the 4-byte count.
    EXPECT_EQ(0, std::memcmp(buf.data() + 6, first.uuid_ptr()->data, 16));

    NodeMap back;
    back.insert(std::make_pair(UUID(nullptr, 0), Node(1))); // emptied by unserialize
    EXPECT_EQ(buf.size(), back.unserialize(buf.data(), buf.size(), 2));
    EXPECT_EQ(m, back);

    // Count 0 empties the map and returns offset + 4.
    const byte_t zero[6] = {9, 9, 0, 0, 0, 0};
    // The two leading 9s lie before the offset; a reader that ignored it would see a nonzero
    // count.
    EXPECT_EQ(6u, back.unserialize(zero, sizeof(zero), 2));
    EXPECT_TRUE(back.empty());

    // Short buffers: the count, then an entry.
    EXPECT_THROW(back.unserialize(zero, 5, 2), ov::SerializationException);
    // One byte less cuts off the segment of the second entry, after its key was read in full.
    EXPECT_THROW(back.unserialize(buf.data(), buf.size() - 1, 2), ov::Exception);
    EXPECT_THROW(m.serialize(buf.data(), buf.size() - 1, 2), ov::Exception);
}

TEST(Map, RepeatedKeyInReceivedMapIsAProtocolError)
{
    const UUID a = timed_uuid(1, 1), b = timed_uuid(2, 2);
    // The message is written by hand because a NodeMap cannot hold the key a twice and so could
    // not produce it.
    ov::Buffer buf(4 + 3 * 17);
    size_t     off = ov::serialize4(uint32_t(3), buf.data(), buf.size(), 0);
    for (const auto& e : {std::make_pair(a, Node(1)), std::make_pair(b, Node(2)), std::make_pair(a, Node(3))}) {
        off = e.first.serialize(buf.data(), buf.size(), off);
        off = e.second.serialize(buf.data(), buf.size(), off);
    }
    NodeMap m;
    try {
        m.unserialize(buf.data(), buf.size(), 0);
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EPROTO, e.get_errno());
        EXPECT_EQ(0u, std::string(e.what()).find("Failed to unserialize map")) << e.what();
    }
    // The entries read before the repeat stay.
    EXPECT_EQ(2u, m.size());
    // The segment is 1, from the first entry; the repeated one with segment 3 must not replace it.
    EXPECT_EQ(1, m.find(a)->second.segment());

    // A multimap keeps both.
    MultiMap<UUID, Node> mm;
    EXPECT_EQ(buf.size(), mm.unserialize(buf.data(), buf.size(), 0));
    EXPECT_EQ(3u, mm.size());
    EXPECT_EQ(2, std::distance(mm.equal_range(a).first, mm.equal_range(a).second));
}

// A count that promises more entries than the message holds is told as such; the
// field's own "16 > 0" stays at the front with its error number.
TEST(Map, CountBeyondTheMessageSaysSo)
{
    const UUID a = timed_uuid(1, 1);
    struct Case {
        size_t      len; // bytes of the message given to the reader
        const char* what;
    };
    // The count says 3, but there is room for a single entry of 17 bytes.
    ov::Buffer buf(4 + 17);
    size_t     off = ov::serialize4(uint32_t(3), buf.data(), buf.size(), 0);
    off            = a.serialize(buf.data(), buf.size(), off);
    off            = Node(1).serialize(buf.data(), buf.size(), off);
    ASSERT_EQ(buf.size(), off);
    // With 21 bytes, entry 1 is read and entry 2 finds nothing left. With 12, only 8 bytes follow
    // the count, too few for a key. With 20, the key fits but its segment would end at byte 21, so
    // that text compares end positions instead of room.
    for (const Case& c : {Case{buf.size(), "16 > 0: entry 2 of the 3 that the count announces does not fit "
                                           "in the 21-byte message"},
                          Case{12, "16 > 8: entry 1 of the 3 that the count announces does not fit in the "
                                   "12-byte message"},
                          Case{20, "21 > 20: entry 1 of the 3"}}) {
        SCOPED_TRACE(c.len);
        NodeMap m;
        try {
            m.unserialize(buf.data(), c.len, 0);
            ADD_FAILURE() << "read";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EMSGSIZE, e.get_errno());
            EXPECT_EQ(0u, std::string(e.what()).find(c.what)) << e.what();
        }
    }
}

TEST(Map, CheckedLookupAndUniqueInsertTexts)
{
    const UUID a = uuid_of({0x00, 0x01, 0x02, 0x03}), b = uuid_of({0xaa, 0xbb, 0xcc, 0xdd});
    NodeMap    m;
    m.insert_unique(std::make_pair(a, Node(1)));
    EXPECT_EQ(1, NodeMap::value(m.find_checked(a)).segment());
    try {
        m.find_checked(b);
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("element aabbccdd not found (FATAL)")) << e.what();
    }
    try {
        // The text must name the key, the refused value and the whole map, so the conflict can be
        // understood from the log alone.
        m.insert_unique(std::make_pair(a, Node(2)));
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(0u, std::string(e.what())
                          .find("duplicate entry key=00010203 value=segment=2 map=\t00010203,segment=1\n"))
            << e.what();
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
    }
    // The refused insertion must not have added or replaced anything.
    EXPECT_EQ(1u, m.size());
    std::ostringstream os;
    m.insert(std::make_pair(b, Node(4)));
    os << m;
    // Entries print in key order, each on a line of its own with a leading tab.
    EXPECT_EQ("\t00010203,segment=1\n\taabbccdd,segment=4\n", os.str());

    // Pointer keys print as pointers.
    int                 x = 0;
    Map<int*, Node, std::map<int*, Node> > pm;
    try {
        pm.find_checked(&x);
        FAIL();
    } catch (const ov::Exception& e) {
        std::ostringstream p;
        // The address changes from run to run, so the expected text is built from the pointer
        // itself.
        p << "element " << static_cast<void*>(&x) << " not found";
        EXPECT_EQ(0u, std::string(e.what()).find(p.str())) << e.what();
    }
}

} // namespace
} // namespace tessel
