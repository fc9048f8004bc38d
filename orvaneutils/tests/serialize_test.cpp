// Fixed-width fields, length-prefixed arrays and ULEB128: values, byte layout, and the
// exact failure (type, text, errno) on every short buffer, with nothing written then.
#include "ov_serialize.hpp"

#include <gtest/gtest.h>

#include "expect_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ov::byte_t;

// Runs f, which must throw ov::SerializationException with the given text; returns
// whether it did.
template <typename F> void expect_short(F&& f, const std::string& text)
{
    // A call that returns normally reaches ADD_FAILURE, which records the failure and lets the
    // test carry on, so the later cases in a loop still run. The text must match in full, and the
    // errno is part of the contract.
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const ov::SerializationException& e) {
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(e.get_errno(), EMSGSIZE);
    }
}

// The values are picked so that, little-endian and packed without padding, the byte at index i
// holds i + 1: 0x0302 at offset 1 gives 02 03, and 1 + 2 + 4 + 8 fields fill the 15 bytes. A
// swapped byte order, a gap or an overlap breaks the sequence at the index that is printed.
TEST(Serialize, FixedWidthLittleEndianLayout)
{
    byte_t buf[15];
    std::memset(buf, 0xAA, sizeof(buf));
    // Each call returns the offset just past its field, so feeding the result into the next call
    // chains the fields.
    size_t off = 0;
    off        = ov::serialize1(uint8_t(0x01), buf, sizeof(buf), off);
    off        = ov::serialize2(uint16_t(0x0302), buf, sizeof(buf), off);
    off        = ov::serialize4(uint32_t(0x07060504), buf, sizeof(buf), off);
    off        = ov::serialize8(uint64_t(0x0F0E0D0C0B0A0908ULL), buf, sizeof(buf), off);
    EXPECT_EQ(off, 15U);
    for (size_t i = 0; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], byte_t(i + 1)) << i;

    uint8_t  a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    off        = ov::unserialize1(buf, sizeof(buf), 0, a);
    off        = ov::unserialize2(buf, sizeof(buf), off, b);
    off        = ov::unserialize4(buf, sizeof(buf), off, c);
    off        = ov::unserialize8(buf, sizeof(buf), off, d);
    EXPECT_EQ(off, 15U);
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0302);
    EXPECT_EQ(c, 0x07060504U);
    EXPECT_EQ(d, 0x0F0E0D0C0B0A0908ULL);

    // The unchecked forms write and read the same bytes.
    byte_t raw[8];
    // These overloads take no buffer length, so the caller must guarantee the room. The 8-byte
    // field is compared at buf + 7 because 1 + 2 + 4 bytes precede it.
    EXPECT_EQ(ov::serialize8(uint64_t(0x0F0E0D0C0B0A0908ULL), raw, 0), 8U);
    EXPECT_EQ(0, std::memcmp(raw, buf + 7, 8));
    uint32_t e = 0;
    EXPECT_EQ(ov::unserialize4(buf, 3, e), 7U);
    EXPECT_EQ(e, 0x07060504U);
}

TEST(Serialize, SignedValuesTravelAsTheirBitPattern)
{
    byte_t buf[8];
    // In two's complement -2 is 0xFE in eight bits. Reading into a signed target of the same width
    // restores the sign.
    ov::serialize1(int8_t(-2), buf, sizeof(buf), 0);
    EXPECT_EQ(buf[0], 0xFE);
    int8_t s8 = 0;
    ov::unserialize1(buf, sizeof(buf), 0, s8);
    EXPECT_EQ(s8, -2);

    ov::serialize4(int32_t(-1), buf, sizeof(buf), 0);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[3], 0xFF);
    int32_t s32 = 0;
    ov::unserialize4(buf, sizeof(buf), 0, s32);
    EXPECT_EQ(s32, -1);

    ov::serialize8(int64_t(-3), buf, sizeof(buf), 0);
    int64_t s64 = 0;
    ov::unserialize8(buf, sizeof(buf), 0, s64);
    EXPECT_EQ(s64, -3);
    // The size follows from the argument's type, not its value: a zero uint16_t still takes 2
    // bytes.
    EXPECT_EQ(ov::serial_size(s64), 8U);
    EXPECT_EQ(ov::serial_size(uint16_t(0)), 2U);
}

// The expected text is the end the access needs against the buffer length: 4 bytes at offset 17
// end at 21, hence "21 > 20".
TEST(Serialize, ShortBufferThrowsAndWritesNothing)
{
    struct Case {
        size_t      width;
        size_t      buflen;
        size_t      offset;
        std::string text;
    };
    Case const cases[] = {
        {4, 20, 17, "21 > 20"}, {4, 20, 20, "24 > 20"}, {8, 7, 0, "8 > 7"},
        {2, 0, 0, "2 > 0"},     {1, 5, 5, "6 > 5"},     {8, 20, 13, "21 > 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " offset " + std::to_string(c.offset));
        // The 8 extra bytes are real storage, so a faulty write past buflen in these cases lands
        // inside the vector and shows up as a changed 0xAA. They also keep the vector non-empty
        // when buflen is 0.
        std::vector<byte_t> buf(c.buflen + 8, 0xAA); // guard bytes behind buflen
        byte_t* const       p = buf.data();
        expect_short(
            [&] {
                // There is no default branch: a table row with a new width would call nothing and
                // fail as "no exception" until a case is added here and in the read switch.
                switch (c.width) {
                case 1: ov::serialize1(uint8_t(0), p, c.buflen, c.offset); break;
                case 2: ov::serialize2(uint16_t(0), p, c.buflen, c.offset); break;
                case 4: ov::serialize4(uint32_t(0), p, c.buflen, c.offset); break;
                case 8: ov::serialize8(uint64_t(0), p, c.buflen, c.offset); break;
                }
            },
            c.text);
        for (byte_t b : buf) ASSERT_EQ(b, 0xAA);

        // The 8-byte reads target v, so its starting value must survive their failure.
        uint64_t v = 0x5555;
        expect_short(
            [&] {
                switch (c.width) {
                case 1: { uint8_t x; ov::unserialize1(p, c.buflen, c.offset, x); break; }
                case 2: { uint16_t x; ov::unserialize2(p, c.buflen, c.offset, x); break; }
                case 4: { uint32_t x; ov::unserialize4(p, c.buflen, c.offset, x); break; }
                case 8: ov::unserialize8(p, c.buflen, c.offset, v); break;
                }
            },
            c.text);
        EXPECT_EQ(v, 0x5555U);
    }

    // Exactly at the end fits.
    byte_t buf[20];
    // The end may equal the length: 16 + 4 = 20. In the wrapping check that follows, the expected
    // text is built with size_t arithmetic too, so SIZE_MAX - 1 + 4 prints as 2 and the message
    // reads "2 > 20", yet the call must still throw.
    EXPECT_EQ(ov::serialize4(uint32_t(1), buf, sizeof(buf), 16), 20U);

    // An offset near the top of size_t must not wrap into "fits".
    expect_short([&] { ov::serialize4(uint32_t(1), buf, sizeof(buf), SIZE_MAX - 1); },
                 std::to_string(SIZE_MAX - 1 + 4) + " > 20");
}

TEST(Serialize, LengthPrefixedArrays)
{
    ov::Buffer const src = {'a', 'b', 'c'};
    byte_t           buf[16];
    std::memset(buf, 0xAA, sizeof(buf));

    EXPECT_EQ(ov::serial_size4(src), 7U);
    EXPECT_EQ(ov::serial_size2(src), 5U);
    EXPECT_EQ(ov::serialize4(src, buf, sizeof(buf), 1), 8U);
    // Written at offset 1, so both neighbours can be checked: an untouched byte, the count 3 as
    // four little-endian bytes, the three elements, then another untouched byte. The end is 1 + 4
    // + 3 = 8.
    byte_t const expect4[] = {0xAA, 3, 0, 0, 0, 'a', 'b', 'c', 0xAA};
    EXPECT_EQ(0, std::memcmp(buf, expect4, sizeof(expect4)));

    // Starting with other content shows that reading replaces the target instead of appending to
    // it.
    ov::Buffer back = {'x'};
    EXPECT_EQ(ov::unserialize4(buf, sizeof(buf), 1, back), 8U);
    EXPECT_EQ(back, src);

    EXPECT_EQ(ov::serialize2(src, buf, sizeof(buf), 8), 13U);
    EXPECT_EQ(buf[8], 3);
    EXPECT_EQ(buf[9], 0);
    EXPECT_EQ(ov::unserialize2(buf, sizeof(buf), 8, back), 13U);
    EXPECT_EQ(back, src);

    // Empty: only the prefix, all zero; reads back empty.
    ov::Buffer const empty;
    std::memset(buf, 0xAA, sizeof(buf));
    EXPECT_EQ(ov::serialize4(empty, buf, sizeof(buf), 0), 4U);
    EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
    EXPECT_EQ(buf[4], 0xAA);
    // Refilled so that an empty result proves the read cleared it. The length of 4 leaves room for
    // the prefix and nothing more.
    back = src;
    EXPECT_EQ(ov::unserialize4(buf, 4, 0, back), 4U);
    EXPECT_TRUE(back.empty());
}

TEST(Serialize, LengthPrefixedArrayFailures)
{
    ov::Buffer const src(10, 'z');
    byte_t           buf[16];
    std::memset(buf, 0xAA, sizeof(buf));

    // Writing: room for the prefix but not the bytes; nothing written.
    expect_short([&] { ov::serialize4(src, buf, 13, 0); }, "14 > 13");
    // 1 + 2 + 10 = 13. The prefix alone would fit, so writing it before checking the whole size
    // would disturb the 0xAA bytes tested next.
    expect_short([&] { ov::serialize2(src, buf, 12, 1); }, "13 > 12");
    for (byte_t b : buf) ASSERT_EQ(b, 0xAA);

    // Reading: a short prefix, then a prefix that claims more than the buffer holds.
    ov::Buffer back = {'k'};
    expect_short([&] { ov::unserialize4(buf, 3, 0, back); }, "4 > 3");
    expect_short([&] { ov::unserialize2(buf, 5, 4, back); }, "6 > 5");
    // The plain integer overload plants a forged count. The claimed size has to be checked against
    // the buffer before the target is resized, or this read would ask for almost 4 GiB.
    ov::serialize4(uint32_t(0xFFFFFFF0U), buf, sizeof(buf), 0);
    expect_short([&] { ov::unserialize4(buf, sizeof(buf), 0, back); },
                 std::to_string(4ULL + 0xFFFFFFF0ULL) + " > 16");
    // One byte too many: 2 + 15 = 17 against 16.
    ov::serialize2(uint16_t(15), buf, sizeof(buf), 0);
    expect_short([&] { ov::unserialize2(buf, sizeof(buf), 0, back); }, "17 > 16");
    // The target keeps its content through the four failed reads.
    EXPECT_EQ(back, ov::Buffer{'k'});

    // 65536 bytes do not fit a 2-byte prefix; a 4-byte prefix takes them.
    ov::Buffer const big(65536, 1);
    // 4 + 65536 = 65540 bytes are needed. The 2 spare bytes make the returned offset differ from
    // the buffer size, and the 2-byte form has room as well, so its refusal is about the count
    // exceeding 65535 and not about space.
    std::vector<byte_t> out(65540 + 2);
    for (int form = 0; form < 2; ++form) {
        try {
            if (form == 0)
                (void)ov::serial_size2(big);
            else
                ov::serialize2(big, out.data(), out.size(), 0);
            ADD_FAILURE() << "no exception";
        } catch (const ov::RepresentationException& e) {
            EXPECT_STREQ(e.what(), "65536 unrepresentable in 2 bytes.");
            EXPECT_EQ(e.get_errno(), ERANGE);
        }
    }
    EXPECT_EQ(ov::serialize4(big, out.data(), out.size(), 0), 65540U);
    ov::Buffer round;
    EXPECT_EQ(ov::unserialize4(out.data(), out.size(), 0, round), 65540U);
    EXPECT_EQ(round, big);
}

// ---- ULEB128 --------------------------------------------------------------------------

TEST(Uleb128, EncodingTable)
{
    struct Case {
        uint64_t            value;
        std::vector<byte_t> bytes;
    };
    // Seven value bits go in each byte, lowest first, with the high bit set while more follow: 128
    // becomes 0x80, 0x01. The rows sit on the edges where the length grows. 32 bits need four full
    // bytes plus 4 bits (0x0F); 64 bits need nine plus 1 bit (0x01).
    Case const cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {0xFFFFFFFFULL, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {~0ULL, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ov::uleb128_size(c.value), c.bytes.size());
        // Room for one untouched byte in front, the longest encoding of 10 bytes, and one guard
        // byte behind.
        byte_t buf[12];
        std::memset(buf, 0xAA, sizeof(buf));
        EXPECT_EQ(ov::uleb128_encode(c.value, buf, sizeof(buf), 1), 1 + c.bytes.size());
        EXPECT_EQ(std::vector<byte_t>(buf + 1, buf + 1 + c.bytes.size()), c.bytes);
        EXPECT_EQ(buf[1 + c.bytes.size()], 0xAA);

        uint64_t v = 0;
        // The length ends at the last encoded byte, so the decoder must stop there by itself. The
        // signed decode below gets the whole buffer, where the 0xAA that follows has its high bit
        // set and would look like a continuation if read.
        EXPECT_EQ(ov::uleb128_decode(buf, 1 + c.bytes.size(), 1, v), 1 + c.bytes.size());
        EXPECT_EQ(v, c.value);
        // The signed types the system uses round-trip as well.
        int64_t s = 0;
        ov::uleb128_decode(buf, sizeof(buf), 1, s);
        EXPECT_EQ(uint64_t(s), c.value);
    }
}

TEST(Uleb128, NegativeValuesEncodeTheirBitPattern)
{
    // A negative signed value used to never reach zero while shifting.
    EXPECT_EQ(ov::uleb128_size(int64_t(-1)), 10U);
    // The pattern is taken at the type's own width: 32 one-bits need 5 bytes, while widening to 64
    // bits first would give 10.
    EXPECT_EQ(ov::uleb128_size(int32_t(-1)), 5U);
    byte_t buf[10];
    EXPECT_EQ(ov::uleb128_encode(int64_t(-5), buf, sizeof(buf), 0), 10U);
    int64_t back = 0;
    EXPECT_EQ(ov::uleb128_decode(buf, sizeof(buf), 0, back), 10U);
    EXPECT_EQ(back, -5);
}

TEST(Uleb128, EncodeWithoutRoomIsFatalAndWritesNothing)
{
    byte_t buf[4];
    std::memset(buf, 0xAA, sizeof(buf));
    // Offset 2 leaves two bytes, 4 leaves none, and 9 lies past the end, where an unsigned length
    // minus offset would wrap to a huge amount of room.
    for (size_t offset : {size_t(2), size_t(4), size_t(9)}) { // 3 bytes needed
        ov::Exception const e =
            orv_testing::thrown([&] { ov::uleb128_encode(uint64_t(16384), buf, sizeof(buf), offset); });
        EXPECT_EQ(e.get_errno(), ENOTRECOVERABLE);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind(" (FATAL)", 0), 0U) << e.what();
    }
    for (byte_t b : buf) EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(ov::uleb128_encode(uint64_t(16384), buf, sizeof(buf), 1), 4U);
}

TEST(Uleb128, DecodeFailures)
{
    struct Case {
        std::vector<byte_t> bytes;
        size_t              offset;
        bool                is32;
        int                 err;
        std::string         text; // start of the message
    };
    // In the overflow rows the mask marks the bits of the current byte that no longer fit. After
    // four bytes a 32-bit target has 32 - 28 = 4 bits left, so the mask is 0xf0 and 0x10 & 0xf0
    // leaves 0x10. The mask covers the continuation bit too, so 0xff in fifth place is reported as
    // overflow although more input follows.
    Case const cases[] = {
        // Starting at (or past) the end: fatal before reading anything.
        {{0x01}, 1, false, ENOTRECOVERABLE, " (FATAL)"},
        {{}, 0, false, ENOTRECOVERABLE, " (FATAL)"},
        // A continuation bit on the last byte of the input.
        {{0x80}, 0, false, EINVAL,
         "read value is not uleb128 representation, missing terminating byte before end of "
         "input: 22 (Invalid argument)"},
        {{0x01, 0xFF, 0xFF}, 1, true, EINVAL, "read value is not uleb128 representation"},
        // Wider than the type.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 0, true, EOVERFLOW,
         "read value not representable with avail bits: 4 mask: 0xf0 buf: 0x10 excess: "
         "0x10: 75 ("},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, true, EOVERFLOW,
         "read value not representable with avail bits: 4 mask: 0xf0 buf: 0xff excess: 0xf0"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 0, false, EOVERFLOW,
         "read value not representable with avail bits: 1 mask: 0xfe buf: 0x2 excess: 0x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ov::Exception const e = orv_testing::thrown([&] {
            // The target's type sets how many bits are available, so the flag picks the overload
            // under test.
            if (c.is32) {
                int32_t v;
                ov::uleb128_decode(c.bytes.data(), c.bytes.size(), c.offset, v);
            } else {
                int64_t v;
                ov::uleb128_decode(c.bytes.data(), c.bytes.size(), c.offset, v);
            }
        });
        EXPECT_EQ(e.get_errno(), c.err);
        // Comparing just the start lets a row stop before the system's wording of the error, as
        // "75 (" does.
        EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0U) << e.what();
    }

    // The widest 32-bit value is fine.
    byte_t const max32[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    // The fifth byte, 0x0F, fills the last 4 bits exactly. The signed target then holds -1, and
    // the cast recovers the pattern.
    int32_t      v       = 0;
    EXPECT_EQ(ov::uleb128_decode(max32, sizeof(max32), 0, v), 5U);
    EXPECT_EQ(uint32_t(v), 0xFFFFFFFFU);
}

} // namespace
