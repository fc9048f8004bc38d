// Datagrams (offsets, copies, normalize, begin/available, payload windows and tails), the
// frame header codec, the checksums over split datagrams, and that pushing, popping and
// copying allocate nothing.

#include <gtest/gtest.h>

#include "test_seed.hpp"

#include <boost/crc.hpp>

#include <cstring>
#include <random>
#include <string>

#include "heap_counter.hpp"
#include "ov_crc32c.hpp"
#include "support/recording_layers.hpp"
#include "tessel/datagram.hpp"

namespace tessel {
namespace {

// A header message of n bytes, each `fill`.
struct Hdr {
    // Hdr has just what push_header and pop_header ask of a header: its size, and a way to write
    // itself at an offset.
    size_t n;
    byte_t fill;
    size_t serial_size() const { return n; }
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const
    {
        // Checked before anything is written, so a short buffer stays untouched. The exception
        // carries the size needed and the size given.
        if (offset + n > buflen) throw ov::SerializationException(offset + n, buflen);
        std::memset(buf + offset, fill, n);
        // The position after the last byte written, so that calls can be chained.
        return offset + n;
    }
};

ov::Buffer bytes(const std::string& s) { return ov::Buffer(s.begin(), s.end()); }

// "0123456789" as the payload behind a 4-byte header of 'h'.
Datagram digits_behind_header()
{
    // The header takes 124..127 of the header area. Read positions run over both parts: 0..3 are
    // the 'h' bytes, 4..13 the digits, and 14 is the end.
    Datagram dg(bytes("0123456789"));
    push_header(Hdr{4, 'h'}, dg);
    return dg;
}

TEST(Datagram, FreshAndPushed)
{
    Datagram dg;
    EXPECT_EQ(0u, dg.len());
    EXPECT_EQ(0u, dg.header_len());
    EXPECT_EQ(0u, dg.offset());
    // Headers fill the area from its end towards its start, so 128 means that no header is there.
    EXPECT_EQ(128u, dg.header_offset());

    Datagram p(ov::Buffer(100, 'p'));
    push_header(Hdr{20, 'h'}, p);
    // 128 - 20 = 108, and the length is 20 header bytes plus 100 of payload.
    EXPECT_EQ(108u, p.header_offset());
    EXPECT_EQ(120u, p.len());
    EXPECT_EQ('h', p.header()[108]);
    pop_header(Hdr{20, 'h'}, p);
    // Popping only moves the offset back to 128.
    EXPECT_EQ(128u, p.header_offset());
    EXPECT_EQ('h', p.header()[108]); // the bytes stay

    // The area holds exactly 128 bytes.
    push_header(Hdr{128, 'x'}, p);
    // A full area has offset 0, so even one more byte has to be refused.
    EXPECT_EQ(0u, p.header_offset());
    EXPECT_THROW(push_header(Hdr{1, 'y'}, p), ov::Exception);
    pop_header(Hdr{128, 'x'}, p);
    // With the offset at 128 again there is no header left to take off.
    EXPECT_THROW(pop_header(Hdr{1, 'y'}, p), ov::Exception);
    try {
        // 129 lies one past the largest valid offset; 128 itself is valid and means empty.
        p.set_header_offset(129);
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("out of hdrspace (FATAL)"));
    }
}

TEST(Datagram, SerializeIntoABuffer)
{
    ov::Buffer buf;
    // The empty buffer is given the room for the message, and the return value is the offset
    // behind it.
    EXPECT_EQ(5u, serialize(Hdr{5, 'm'}, buf));
    EXPECT_EQ(ov::Buffer(5, 'm'), buf);
    const Datagram dg(buf);
    EXPECT_EQ(5u, dg.len());
}

TEST(Datagram, CopiesShareThePayload)
{
    Datagram a(bytes("payload"));
    push_header(Hdr{4, 'h'}, a);
    // The second argument is the read position, 4 header bytes plus 2 of the payload. The header
    // comes along whole, whatever the position.
    const Datagram b(a, 6);
    EXPECT_EQ(6u, b.offset());
    EXPECT_EQ(a.header_offset(), b.header_offset());
    EXPECT_EQ(0, std::memcmp(a.header() + 124, b.header() + 124, 4));
    // Seen through b as well, because both datagrams refer to one payload buffer. Code that needs
    // its own bytes calls normalize first.
    a.mutable_payload()[0] = 'P';
    EXPECT_EQ('P', b.payload()[0]);
    const Datagram c(a); // keeps a's read position
    EXPECT_EQ(a.offset(), c.offset());

    // From a shared buffer: that buffer itself.
    ov::SharedBuffer sb = std::make_shared<ov::Buffer>(bytes("xyz"));
    Datagram         d(sb, 1);
    (*sb)[2] = 'Z';
    EXPECT_EQ('Z', d.payload()[2]);
    EXPECT_EQ(1u, d.offset());
    // From a plain buffer: a copy.
    ov::Buffer plain(bytes("xyz"));
    // The later change to plain must not show, so this constructor has to take its own copy,
    // unlike the one for a shared buffer.
    Datagram   e(plain);
    plain[0] = 'X';
    EXPECT_EQ('x', e.payload()[0]);
}

TEST(Datagram, BeginAndAvailable)
{
    const Datagram dg = digits_behind_header();
    struct Case {
        // available counts up to the end of the part the position is in and not to the end of the
        // datagram: at 0 it is 4, not 14, so a reader goes on from 4 in a second step. The huge
        // offset size_t(-2) must not wrap round into the valid range.
        size_t offset;
        size_t available;
        int    first; // -1: null
    } const cases[] = {
        {0, 4, 'h'}, {3, 1, 'h'}, {4, 10, '0'}, {13, 1, '9'},
        {14, 0, -1}, {15, 0, -1}, {1000, 0, -1}, {size_t(-2), 0, -1}, // past the end
    };
    for (const Case& c : cases) {
        const Datagram r(dg, c.offset);
        EXPECT_EQ(c.available, available(r)) << c.offset;
        if (c.first < 0) {
            EXPECT_EQ(nullptr, begin(r)) << c.offset;
        } else {
            // ASSERT, because the next line reads through the pointer.
            ASSERT_NE(nullptr, begin(r)) << c.offset;
            EXPECT_EQ(c.first, *begin(r)) << c.offset;
        }
    }
    // Empty payload, empty header.
    EXPECT_EQ(nullptr, begin(Datagram()));
    EXPECT_EQ(0u, available(Datagram()));
}

TEST(Datagram, Normalize)
{
    const Datagram orig = digits_behind_header();
    struct Case {
        size_t      offset;
        std::string bytes;
    } const cases[] = {{0, "hhhh0123456789"}, {2, "hh0123456789"}, {4, "0123456789"},
                       {7, "3456789"},        {14, ""},            {20, ""}};
    for (const Case& c : cases) {
        Datagram dg(orig, c.offset);
        // What is left of the header moves in front of the payload, and what was already read is
        // dropped: from 2, "hh" and the ten digits remain. A position at or past the end leaves
        // nothing.
        dg.normalize();
        EXPECT_EQ(0u, dg.offset());
        EXPECT_EQ(0u, dg.header_len());
        EXPECT_EQ(c.bytes, std::string(dg.payload().begin(), dg.payload().end())) << c.offset;
        dg.mutable_payload().push_back('!');
        // Growing the normalized payload would show here if it were still the shared one.
        EXPECT_EQ(10u, orig.payload().size()); // the others keep the old payload
    }
}

// A window shows only its bytes of the shared buffer: to the readers, to the checksums,
// to what a socket writes, to copies, to normalize and to windows of it.
TEST(Datagram, PayloadWindowsShareTheBufferAndShowOnlyTheirBytes)
{
    const Datagram whole(bytes("0123456789"));
    const Datagram w = whole.payload_window(2, 5); // "23456"
    // The same address inside the same buffer, so the window was made without copying.
    EXPECT_EQ(whole.payload().data() + 2, w.payload().data());
    EXPECT_EQ("23456", std::string(w.payload().begin(), w.payload().end()));
    EXPECT_EQ(5u, w.len());
    EXPECT_EQ(0u, w.offset());
    EXPECT_EQ(0u, w.header_len());
    EXPECT_EQ('2', *begin(w));
    EXPECT_EQ(5u, available(w));
    // Position 5 is the end of the window, even though the shared buffer goes on with '7'.
    EXPECT_EQ(nullptr, begin(Datagram(w, 5)));
    // The same five bytes in a buffer of their own give the checksums that the window must
    // reproduce.
    const Datagram flat(bytes("23456"));
    for (NetHeader::checksum_t cs : {NetHeader::CS_CRC32, NetHeader::CS_CRC32C}) {
        EXPECT_EQ(crc32(cs, flat, 0), crc32(cs, w, 0));
        EXPECT_EQ(crc32(cs, flat, 1), crc32(cs, w, 1));
    }
    EXPECT_EQ(crc16(flat, 1), crc16(w, 1));

    // A header pushed in front goes out with the window's bytes and nothing else.
    Datagram sent(w);
    push_header(Hdr{3, 'h'}, sent);
    // 3 header bytes and 5 of the window; the other five digits do not count.
    EXPECT_EQ(8u, sent.len());
    const Datagram wire = test::wire_copy(sent);
    EXPECT_EQ("hhh23456", std::string(wire.payload().begin(), wire.payload().end()));

    // normalize leaves a private copy of the window's bytes from the read position on.
    Datagram n(w, 1);
    n.normalize();
    EXPECT_EQ("3456", std::string(n.payload().begin(), n.payload().end()));
    n.mutable_payload()[0] = 'X';
    // The write to n did not reach the shared buffer, where '3' is the window's second byte.
    EXPECT_EQ('3', w.payload()[1]);

    // Positions of a window of a window count from its own first byte.
    const Datagram ww = w.payload_window(1, 3);
    EXPECT_EQ("345", std::string(ww.payload().begin(), ww.payload().end()));
    // Starting exactly at the end is allowed as long as the size is 0.
    EXPECT_EQ(0u, w.payload_window(5, 0).len());

    struct Bad {
        // {6, 0} starts past the end although it is empty, and {4, 2} ends at 6 in a window of 5.
        // In the last two pairs pos + size wraps round to 1, so a check of the plain sum would let
        // them through.
        size_t pos, size;
    } const bad[] = {{6, 0}, {0, 6}, {4, 2}, {size_t(-1), 2}, {2, size_t(-1)}};
    for (const Bad& b : bad) {
        try {
            (void)w.payload_window(b.pos, b.size);
            ADD_FAILURE() << b.pos << " " << b.size;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(0u, std::string(e.what()).find("payload window out of range")) << e.what();
        }
    }
    // Its buffer is shared with other datagrams: not to be written through it.
    Datagram wc(w);
    try {
        (void)wc.mutable_payload();
        ADD_FAILURE();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("payload is a window")) << e.what();
    }
}

// tail() gives the bytes normalize() gives, sharing the payload when the read position
// lies in it.
TEST(Datagram, TailIsTheNormalizedBytesWithoutACopyOfThePayload)
{
    const Datagram orig = digits_behind_header();
    struct Case {
        size_t offset;
        // Only positions below 4 need a copy: there the tail begins in the header area, which is
        // not next to the payload in memory.
        bool   shared;
    } const cases[] = {{0, false}, {3, false}, {4, true}, {7, true}, {14, true}, {20, true}};
    for (const Case& c : cases) {
        const Datagram at(orig, c.offset);
        // normalize works on a copy and gives the bytes to expect, so at itself is unchanged when
        // tail is called.
        Datagram       norm(at);
        norm.normalize();
        const Datagram t = at.tail();
        EXPECT_EQ(0u, t.offset()) << c.offset;
        EXPECT_EQ(0u, t.header_len()) << c.offset;
        EXPECT_EQ(std::string(norm.payload().begin(), norm.payload().end()),
                  std::string(t.payload().begin(), t.payload().end()))
            << c.offset;
        const byte_t* const end = orig.payload().data() + orig.payload().size();
        // Sharing shows in the addresses: the tail starts no earlier than the original payload and
        // ends at the same byte. This holds for the empty tails at 14 and 20 too.
        EXPECT_EQ(c.shared, t.payload().data() >= orig.payload().data() && t.payload().end() == end)
            << c.offset;
    }
    // A tail of a window stays inside the window.
    const Datagram w = Datagram(bytes("abcdef")).payload_window(1, 3);
    // w is "bcd", and its tail from 1 is "cd" and not "cdef".
    const Datagram t = Datagram(w, 1).tail();
    EXPECT_EQ("cd", std::string(t.payload().begin(), t.payload().end()));
}

TEST(NetHeader, Codec)
{
    // The length has 24 bits: 0xffffff is the largest, and 0x1000000, which is 16777216, is one
    // too many.
    EXPECT_NO_THROW(NetHeader(0xffffff, 0));
    try {
        NetHeader(0x1000000, 0);
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
        EXPECT_EQ(0u, std::string(e.what()).find("msg too long 16777216")) << e.what();
    }

    NetHeader h(1234, 0);
    h.set_crc32(0xdeadbeef, NetHeader::CS_CRC32);
    byte_t buf[10];
    // The header is 8 bytes long, so written at offset 1 it ends at 9. The odd start shows that
    // the offset is respected.
    EXPECT_EQ(9u, serialize(h, buf, sizeof(buf), 1));
    NetHeader back;
    EXPECT_EQ(9u, unserialize(buf, sizeof(buf), 1, back));
    EXPECT_EQ(1234u, back.len());
    EXPECT_TRUE(back.has_crc32());
    EXPECT_FALSE(back.has_crc32c());
    EXPECT_EQ(0xdeadbeefU, back.crc32());
    EXPECT_EQ(0, back.version());

    struct Case {
        // The word holds the length in its low 24 bits, the flags in the next four and the version
        // in the top four: 0x10000000 is version 1, and 0x04000000 is flags 4.
        uint32_t    word;
        size_t      buflen;
        std::string error; // "" when accepted
    } const cases[] = {
        {0x00000010U, 8, ""},
        {0x03000010U, 8, ""}, // both flags
        {0x10000000U, 8, "invalid protocol version 1"},
        {0xf0000000U, 8, "invalid protocol version 15"},
        {0x04000000U, 8, "invalid flags 4"},
        {0x0c000000U, 8, "invalid flags 12"},
        {0x00000010U, 7, "8 > 7"},
        {0x00000010U, 3, "4 > 3"},
    };
    for (const Case& c : cases) {
        byte_t b[8] = {};
        // Sets the first four bytes in wire order; the checksum word stays zero.
        ov::store_le<uint32_t>(b, c.word);
        NetHeader   out;
        std::string err;
        try {
            EXPECT_EQ(8u, unserialize(b, c.buflen, 0, out));
        } catch (const ov::Exception& e) {
            err = e.what();
            // A buffer that is too short gives EMSGSIZE, bad content EPROTO. "8 > 7" means that
            // the first word fitted and the second did not; with 3 bytes even the first does not
            // fit.
            EXPECT_EQ(c.buflen < 8 ? EMSGSIZE : EPROTO, e.get_errno());
        }
        EXPECT_EQ(0u, err.find(c.error)) << std::hex << c.word << ": " << err;
        if (c.error.empty()) {
            // Needed because searching for an empty text gives 0 in any message, so the check
            // above cannot fail for an accepted case.
            EXPECT_EQ("", err);
        }
    }
    EXPECT_THROW(serialize(h, buf, 7, 0), ov::SerializationException);
    EXPECT_THROW(serialize(h, buf, 3, 0), ov::SerializationException);
}

// What a socket writes: the frame header, then the datagram's bytes.
std::string frame(const Datagram& dg, NetHeader::checksum_t cs)
{
    // Length and checksum are taken from dg before the frame header goes in front, so neither
    // covers the header itself.
    NetHeader hdr(static_cast<uint32_t>(dg.len()), 0);
    if (cs != NetHeader::CS_NONE) hdr.set_crc32(crc32(cs, dg, 0), cs);
    Datagram copy(dg);
    // Makes room for the 8 header bytes directly before the bytes already there; dg needs that
    // much header space free. Working on a copy leaves dg unchanged.
    copy.set_header_offset(copy.header_offset() - NetHeader::serial_size());
    serialize(hdr, copy.header(), Datagram::header_size(), copy.header_offset());
    const Datagram   wire = test::wire_copy(copy);
    const ov::Buffer all(wire.payload().begin(), wire.payload().end());
    return std::string(all.begin(), all.end());
}

std::string hex(const std::string& s, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string       out;
    for (size_t i = 0; i < n && i < s.size(); ++i) {
        if (i) out += ' ';
        // The cast matters where char is signed: a byte such as 0xe3 would otherwise be negative
        // and index outside digits.
        out += digits[static_cast<byte_t>(s[i]) >> 4];
        out += digits[static_cast<byte_t>(s[i]) & 0xf];
    }
    return out;
}

TEST(Frame, KnownAnswers)
{
    const Datagram dg(bytes("123456789"));
    // Little-endian fields: length 9, then the flag 2 for CRC-32C in the top byte, then the
    // checksum 0xe3069283, the well-known check value for "123456789". Plain CRC-32 has flag 1 and
    // 0xcbf43926.
    EXPECT_EQ("09 00 00 02 83 92 06 e3", hex(frame(dg, NetHeader::CS_CRC32C), 8));
    EXPECT_EQ("09 00 00 01 26 39 f4 cb", hex(frame(dg, NetHeader::CS_CRC32), 8));
    // Without a checksum both the flags and the second word stay zero.
    EXPECT_EQ("09 00 00 00 00 00 00 00", hex(frame(dg, NetHeader::CS_NONE), 8));
    EXPECT_EQ("123456789", frame(dg, NetHeader::CS_CRC32).substr(8));
    EXPECT_EQ(0xBB3D, crc16(dg, 0));
}

TEST(Frame, ChecksumsOverRandomSplits)
{
    orv_testing::TestSeed const seed;
    // All sizes, contents and positions come from this one generator, so the same seed repeats the
    // same rounds.
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
        const size_t total = rng() % 2000;
        ov::Buffer   all(total);
        for (auto& b : all) b = static_cast<byte_t>(rng());
        // At most 128, the size of the header area, and no more than there is data. The start
        // position below may equal total, which checksums an empty range.
        const size_t hl   = std::min<size_t>(total, rng() % 129);
        const size_t from = total ? rng() % (total + 1) : 0;

        Datagram split(ov::Buffer(all.begin() + hl, all.end()));
        if (hl > 0) std::memcpy(split.header() + 128 - hl, all.data(), hl); // empty: data() is null
        // The header bytes end at 128, so header and payload read as one run equal to all.
        split.set_header_offset(128 - hl);
        ASSERT_EQ(total, split.len());

        boost::crc_32_type  b32;
        boost::crc_16_type  b16;
        // The Castagnoli polynomial with all-ones start value and final xor, reflected in and out,
        // which makes CRC-32C. The Boost sums run over the flat bytes and serve as an independent
        // reference.
        boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> b32c;
        b32.process_bytes(all.data() + from, total - from);
        b16.process_bytes(all.data() + from, total - from);
        b32c.process_bytes(all.data() + from, total - from);
        ASSERT_EQ(b32.checksum(), crc32(NetHeader::CS_CRC32, split, from)) << total << " " << hl << " " << from;
        ASSERT_EQ(b32c.checksum(), crc32(NetHeader::CS_CRC32C, split, from)) << total << " " << hl << " " << from;
        ASSERT_EQ(b16.checksum(), crc16(split, from)) << total << " " << hl << " " << from;
    }
}

TEST(Frame, SplitAndFlatAgree)
{
    ov::Buffer all(120);
    // 7 is odd, so the 120 bytes all differ, and bytes swapped or skipped at the split would
    // change the input to the sum.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<byte_t>(i * 7);
    Datagram split(ov::Buffer(all.begin() + 20, all.end()));
    std::memcpy(split.header() + 108, all.data(), 20);
    split.set_header_offset(108);
    const Datagram flat(all);
    for (auto cs : {NetHeader::CS_CRC32, NetHeader::CS_CRC32C}) {
        EXPECT_EQ(crc32(cs, flat, 0), crc32(cs, split, 0));
    }
    // crc16 from 4 ignores the first four bytes.
    Datagram changed(split);
    // Flips the first four bytes, 108..111 of the header area; the other 16 header bytes stay.
    for (int i = 0; i < 4; ++i) changed.header()[108 + i] ^= 0xff;
    EXPECT_EQ(crc16(split, 4), crc16(changed, 4));
    // The counter-check: from 0 the same change does alter the sum.
    EXPECT_NE(crc16(split, 0), crc16(changed, 0));
}

TEST(Datagram, PushPopAndCopyAllocateNothing)
{
    // The payload is allocated before counting starts, so only the calls in the loop are measured.
    Datagram dg(ov::Buffer(1000, 'p'));
    const Hdr h{20, 'h'};
    orv_testing::allocations = 0;
    orv_testing::counting    = true;
    for (int i = 0; i < 100; ++i) {
        push_header(h, dg);
        Datagram copy(dg);
        Datagram at(dg, 5);
        push_header(h, copy);
        pop_header(h, copy);
        // Each round must leave dg as it found it: with 20 bytes added per round, the seventh push
        // would need 140 of the 128 bytes.
        pop_header(h, dg);
    }
    // Switched off before the check, so that anything gtest allocates is not counted.
    orv_testing::counting = false;
    EXPECT_EQ(0, orv_testing::allocations.load());
}

} // namespace
} // namespace tessel
