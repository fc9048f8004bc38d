// UUIDs: generated layout and ordering, the text form and its exact parser, binary
// (de)serialization bounds, and the stream operators.
#include "ov_uuid.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bytes not given stay zero, so a short list sets just the leading fields. Callers must pass no
// more than the 16 bytes a UUID holds, as the index is not checked.
ov_uuid_t from_bytes(std::initializer_list<int> bytes)
{
    ov_uuid_t u = OV_UUID_NIL;
    size_t    i = 0;
    for (int b : bytes) u.data[i++] = uint8_t(b);
    return u;
}

std::string to_text(const ov_uuid_t& u)
{
    // 36 characters and the terminator. EXPECT is used below because the ASSERT macros need a
    // function that returns void.
    char buf[37];
    EXPECT_EQ(ov_uuid_print(&u, buf, sizeof(buf)), 36);
    return std::string(buf);
}

TEST(UUID, GeneratedLayoutWithRandomNode)
{
    // The node is random, so a missing 0x02 bit would still look right about half the time. Twenty
    // rounds make such a miss very unlikely.
    for (int i = 0; i < 20; ++i) {
        ov_uuid_t u = OV_UUID_NIL;
        ov_uuid_generate(&u, nullptr, 0);
        // The high nibble of byte 6 is the version, 1 for time-based, and the top two bits of byte
        // 8 are the variant, binary 10.
        EXPECT_EQ(u.data[6] >> 4, 0x1) << to_text(u);
        EXPECT_EQ(u.data[8] >> 6, 0x2) << to_text(u);
        EXPECT_TRUE(u.data[10] & 0x02) << to_text(u);
    }
    // The timestamp is the current time: 100-ns units since 1582-10-15.
    ov_uuid_t u = OV_UUID_NIL;
    ov_uuid_generate(&u, nullptr, 0);
    // Puts the 60-bit timestamp together from its three big-endian fields: bytes 6 and 7 are the
    // high part, 4 and 5 the middle, 0 to 3 the low. The mask removes the version nibble, which
    // shares byte 6.
    uint64_t const ts = (uint64_t(u.data[6] & 0x0F) << 56 | uint64_t(u.data[7]) << 48 |
                         uint64_t(u.data[4]) << 40 | uint64_t(u.data[5]) << 32 |
                         uint64_t(u.data[0]) << 24 | uint64_t(u.data[1]) << 16 |
                         uint64_t(u.data[2]) << 8 | uint64_t(u.data[3]));
    // Moves the origin from 1582 to the Unix epoch. Dividing by 10,000,000 below then gives
    // seconds, and the tolerance of 5 covers rounding and a slow run.
    uint64_t const unix_100ns = ts - 0x01B21DD213814000ULL;
    int64_t const  now        = int64_t(time(nullptr));
    EXPECT_NEAR(double(unix_100ns / 10000000ULL), double(now), 5.0);
}

TEST(UUID, CallerNodeIsCopiedAsGiven)
{
    uint8_t const node[4] = {0xA0, 0xB1, 0xC2, 0xD3}; // bit 0x02 of the first byte clear
    ov_uuid_t     u;
    // A known fill shows which bytes the call leaves alone. The node starts at byte 10, so a
    // 4-byte node ends at byte 13 and bytes 14 and 15 must keep 0x5A.
    std::memset(&u, 0x5A, sizeof(u));
    ov_uuid_generate(&u, node, sizeof(node));
    EXPECT_EQ(0, std::memcmp(u.data + 10, node, 4));
    EXPECT_EQ(u.data[14], 0x5A);
    EXPECT_EQ(u.data[15], 0x5A);

    // More than 6 bytes: only the first 6 are used.
    uint8_t const long_node[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ov::UUID      v(long_node, sizeof(long_node));
    EXPECT_EQ(0, std::memcmp(v.uuid_ptr()->data + 10, long_node, 6));
}

// Timestamps must strictly increase even when two calls fall within one clock step. ov_uuid_older
// gives 1 when its first argument is the earlier one, -1 when it is the later one and 0 on a tie.
TEST(UUID, BackToBackIdentifiersAreOrderedByTime)
{
    ov::UUID prev(nullptr, 0);
    for (int i = 0; i < 200; ++i) {
        ov::UUID next(nullptr, 0);
        ASSERT_EQ(ov_uuid_older(prev.uuid_ptr(), next.uuid_ptr()), 1);
        ASSERT_EQ(ov_uuid_older(next.uuid_ptr(), prev.uuid_ptr()), -1);
        ASSERT_TRUE(prev.older(next));
        ASSERT_FALSE(next.older(prev));
        ASSERT_NE(prev, next);
        // Moves the chain on, so that each identifier is compared with its direct predecessor.
        prev = next;
    }
}

TEST(UUID, OlderLooksOnlyAtTheTimestampCompareAtBytes)
{
    ov_uuid_t a = from_bytes({1, 2, 3, 4, 5, 6, 0x17, 8, 0x80, 1, 0, 0, 0, 0, 0, 1});
    ov_uuid_t b = a;
    b.data[8]   = 0xBF; // clock sequence
    b.data[15]  = 0x00; // node
    b.data[6]   = 0x27; // version nibble: not part of the timestamp
    // Bytes 0x17 and 0x27 share the low nibble 7, so the timestamps are equal. The byte comparison
    // does see the version nibble and decides there, before it gets to bytes 8 and 15.
    EXPECT_EQ(ov_uuid_older(&a, &b), 0);
    EXPECT_LT(ov_uuid_compare(&a, &b), 0);
    EXPECT_GT(ov_uuid_compare(&b, &a), 0);
    EXPECT_EQ(ov_uuid_compare(&a, &a), 0);

    // The high field weighs most, then mid, then low.
    ov_uuid_t const low  = from_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0});
    ov_uuid_t const mid  = from_bytes({0, 0, 0, 0, 0, 1, 0x10, 0});
    ov_uuid_t const high = from_bytes({0, 0, 0, 0, 0, 0, 0x10, 1});
    EXPECT_EQ(ov_uuid_older(&low, &mid), 1);
    EXPECT_EQ(ov_uuid_older(&mid, &high), 1);
    EXPECT_EQ(ov_uuid_older(&high, &low), -1);

    // Ordered containers sort by bytes.
    std::map<ov::UUID, int> m{{ov::UUID(b), 2}, {ov::UUID(a), 1}};
    EXPECT_EQ(m.begin()->second, 1);
}

TEST(UUID, PrintForm)
{
    char buf[40];
    // With no zero bytes in the buffer, the string comparison below works only if the call writes
    // its own terminator.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(ov_uuid_print(&OV_UUID_NIL, buf, 37), 36);
    EXPECT_STREQ(buf, "00000000-0000-0000-0000-000000000000");

    ov_uuid_t const u = from_bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE,
                                    0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10});
    EXPECT_EQ(to_text(u), "01234567-89ab-cdef-fedc-ba9876543210");

    std::memset(buf, 'x', sizeof(buf));
    // 36 bytes hold the characters but not the terminator, so the call must refuse before it
    // writes anything.
    EXPECT_EQ(ov_uuid_print(&u, buf, 36), -1);
    for (char c : buf) ASSERT_EQ(c, 'x'); // nothing written

    std::ostringstream os;
    // Covers both stream operators, the one for the plain struct and the one for the class.
    os << u << ' ' << ov::UUID(u);
    EXPECT_EQ(os.str(), "01234567-89ab-cdef-fedc-ba9876543210 01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(UUID, ScanAcceptsExactlyTheTextForm)
{
    std::string const good = "01234567-89ab-cdef-fedc-ba9876543210";
    ov_uuid_t const   want = from_bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                       0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10});
    struct Case {
        std::string text;
        size_t      buflen; // 0: the text's length
        bool        ok;
    };
    // The last row needs an explicit length of 36, or the string would end at its embedded zero.
    // Its literal is split because "\00" would be read as one octal escape and the final '0' would
    // be lost.
    Case const cases[] = {
        {good, 0, true},
        {"01234567-89AB-CDEF-FEDC-BA9876543210", 0, true}, // uppercase
        {good + "trailing", 0, true},                      // after the 36th: not looked at
        {good, 35, false},
        {good.substr(0, 35), 0, false},
        {"0123456789ab-cdef-fedc-ba98-76543210", 0, false}, // dashes misplaced
        {"01234567-89ab-cdef-fedc-ba987654321g", 0, false}, // not hex
        {"+1234567-89ab-cdef-fedc-ba9876543210", 0, false}, // a sign
        {" 1234567-89ab-cdef-fedc-ba9876543210", 0, false}, // a blank
        {"1-2-3-4-5" + std::string(27, '0'), 0, false},      // short groups
        {"0x234567-89ab-cdef-fedc-ba9876543210", 0, false}, // a base prefix
        {std::string("01234567-89ab-cdef-fedc-ba98765432\0" "0", 36), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The marker in the first byte shows whether a failed scan has written to its output.
        ov_uuid_t    got    = from_bytes({0xEE});
        size_t const buflen = c.buflen ? c.buflen : c.text.size();
        ssize_t const rc    = ov_uuid_scan(c.text.data(), buflen, &got);
        if (c.ok) {
            // Success returns the number of bytes in the UUID, not the 36 characters read, even
            // when more text follows.
            EXPECT_EQ(rc, 16);
            EXPECT_EQ(ov_uuid_compare(&got, &want), 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(got.data[0], 0xEE); // untouched
        }
    }
}

TEST(UUID, ScanReadsNothingBeyondTheGivenText)
{
    // 36 characters with nothing after them, not even a terminator: a read past the end
    // shows up under the address sanitizer.
    std::string const  good = "01234567-89ab-cdef-fedc-ba9876543210";
    // A std::string keeps a terminator after its text, which would hide a read one past the end;
    // the vector has exactly 36 elements.
    std::vector<char> exact(good.begin(), good.end());
    ov_uuid_t         u;
    EXPECT_EQ(ov_uuid_scan(exact.data(), exact.size(), &u), 16);
    EXPECT_EQ(to_text(u), good);
    // And a short buffer is refused without being read.
    EXPECT_EQ(ov_uuid_scan(exact.data(), 35, &u), -1);
}

TEST(UUID, PrintThenScanRoundTrips)
{
    for (int i = 0; i < 50; ++i) {
        ov::UUID const     a(nullptr, 0);
        std::string const  text = to_text(*a.uuid_ptr());
        ov_uuid_t          b;
        ASSERT_EQ(ov_uuid_scan(text.c_str(), text.size(), &b), 16);
        ASSERT_EQ(ov_uuid_compare(a.uuid_ptr(), &b), 0);
        ov_uuid_t c;
        // The string overload must agree with the scan, so its result is compared with the same
        // original.
        ov_uuid_from_string(text, c);
        ASSERT_EQ(ov::UUID(c), a);
    }
}

TEST(UUID, FromStringAndStreamReadFailures)
{
    ov_uuid_t u;
    try {
        ov_uuid_from_string("not-a-uuid", u);
        // Reached only if nothing was thrown, which would otherwise let the test pass without
        // checking the exception.
        ADD_FAILURE();
    } catch (const ov::UUIDScanException& e) {
        EXPECT_STREQ(e.what(), "could not parse UUID from 'not-a-uuid'");
        EXPECT_EQ(e.get_errno(), EINVAL);
    }

    // Leading blanks are skipped and reading stops at the next blank, so the message must quote
    // "zz-top" without "next".
    std::istringstream is("  zz-top next");
    try {
        is >> u;
        ADD_FAILURE();
    } catch (const ov::UUIDScanException& e) {
        EXPECT_STREQ(e.what(), "could not parse UUID from 'zz-top'");
    }
}

TEST(UUID, StreamReadTakesAtMost36Characters)
{
    std::string const  good = "01234567-89ab-cdef-fedc-ba9876543210";
    std::istringstream is(good + "7 " + good);
    ov_uuid_t          u;
    is >> u;
    EXPECT_EQ(to_text(u), good);
    // get() also consumes the '7'. The next read then skips the blank and finds the second UUID
    // whole.
    EXPECT_EQ(is.get(), '7'); // the 37th character is left in the stream

    ov::UUID v;
    is >> v;
    EXPECT_EQ(to_text(*v.uuid_ptr()), good);
}

TEST(UUID, SerializeBounds)
{
    ov::UUID const a(nullptr, 0);
    EXPECT_EQ(a.serial_size(), 16U);
    EXPECT_EQ(ov_uuid_serial_size(*a.uuid_ptr()), 16U);

    std::vector<uint8_t> buf(20, 0xAA);
    // The return value is the offset just after the written bytes, 4 + 16 = 20, so calls can be
    // chained. Here the UUID fits exactly up to the end of the buffer.
    EXPECT_EQ(a.serialize(buf.data(), buf.size(), 4), 20U);
    EXPECT_EQ(0, std::memcmp(buf.data() + 4, a.uuid_ptr()->data, 16));
    ov::UUID b;
    EXPECT_EQ(b.unserialize(buf.data(), buf.size(), 4), 20U);
    EXPECT_EQ(a, b);

    struct Case {
        size_t      offset;
        const char* text;
    };
    // The message gives the needed size and the space left: 20 - 5 = 15 for the first case. Offset
    // 25 lies past the end and must report 0, not the huge value an unsigned 20 - 25 would give.
    for (Case c : {Case{5, "16 > 15"}, Case{20, "16 > 0"}, Case{25, "16 > 0"}}) {
        std::vector<uint8_t> const before = buf;
        try {
            a.serialize(buf.data(), buf.size(), c.offset);
            ADD_FAILURE();
        } catch (const ov::UUIDSerializeException& e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.get_errno(), EMSGSIZE);
        }
        // A refused serialize must not leave part of a UUID in the buffer; likewise d must still
        // equal a default-constructed UUID after the refused unserialize.
        EXPECT_EQ(buf, before);
        ov::UUID d;
        try {
            d.unserialize(buf.data(), buf.size(), c.offset);
            ADD_FAILURE();
        } catch (const ov::UUIDSerializeException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(d, ov::UUID());
    }
}

TEST(UUID, SeedMixesItsInputs)
{
    // Only the addresses of these two variables matter. Each check below changes a single argument
    // against s1, so an input that is ignored shows up on its own line.
    int        heap_a = 0, heap_b = 0;
    long const s1     = ov_rand_seed_long(1, &heap_a, 100);
    EXPECT_NE(s1, ov_rand_seed_long(2, &heap_a, 100));
    EXPECT_NE(s1, ov_rand_seed_long(1, &heap_b, 100));
    EXPECT_NE(s1, ov_rand_seed_long(1, &heap_a, 101));
}

} // namespace
