// Frames as plain code: cutting a stream in any chunking, the checksum rules, malformed
// headers, the UDP datagram check, and the fair send queue's order.

#include "frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "asio_tcp.hpp"
#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "support/socket_support.hpp"

namespace {

using tessel::Datagram;
using tessel::FrameReader;
using tessel::NetHeader;
using tessel::test::bytes;
using tessel::test::checked_frame;
using tessel::test::frame_bytes;

// The limit applies to the frame body alone: a body of exactly 32768 bytes is delivered and one of
// 32769 is refused, with the 8-byte header not counted.
const size_t mtu = 32768;

ov::Buffer concat(const std::vector<ov::Buffer>& parts)
{
    ov::Buffer out;
    for (const ov::Buffer& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Starts at offset(), so bytes of the payload that are already used up stay out of the comparison.
std::string text(const Datagram& dg)
{
    return std::string(dg.payload().begin() + dg.offset(), dg.payload().end());
}

// Feeds stream to a reader in chunks of the given sizes (the last one repeats).
struct Feed {
    std::vector<std::string> frames;
    // The first non-zero result of consume(), which also ends the feeding, so the rest of the
    // stream is never offered.
    int                      err      = 0;
    // Bytes still held after the last consume(); non-zero means that an unfinished or undelivered
    // frame was left behind.
    size_t                   buffered = 0;
};

// The list of chunk sizes must not be empty, because size() - 1 would wrap and the index would run
// past its end. Its last size must not be 0, or the position would stop moving and the loop would
// not finish.
Feed feed(const ov::Buffer& stream, const std::vector<size_t>& chunks, NetHeader::checksum_t cs,
          size_t reader_mtu = mtu)
{
    FrameReader r(reader_mtu);
    Feed        f;
    size_t      at = 0;
    for (size_t i = 0; at < stream.size() && f.err == 0; ++i) {
        size_t n = chunks[std::min(i, chunks.size() - 1)];
        // A chunk is cut to what is left of the stream and to the reader's free space. Callers can
        // therefore pass an oversized last chunk such as 1 << 20 to mean "the rest", and the copy
        // below cannot overrun either buffer.
        n        = std::min({n, stream.size() - at, r.free_size()});
        std::copy(stream.begin() + at, stream.begin() + at + n, r.free_begin());
        at += n;
        // The bytes have to be in place at free_begin() first, since consume() is told only how
        // many were added. One call may deliver no frame, or several.
        f.err = r.consume(n, cs, [&](const Datagram& dg) {
            f.frames.push_back(text(dg));
            return true;
        });
    }
    f.buffered = r.buffered();
    return f;
}

} // namespace

TEST(FrameReader, AnyChunkingDeliversEachFrameOnce)
{
    const std::string big(1000, 'b');
    const std::string full(mtu, 'f');
    // The bodies cover both ends of the allowed range, empty and exactly one mtu. With four 8-byte
    // headers the stream is 32 + 5 + 0 + 1000 + 32768 = 33805 bytes.
    const ov::Buffer  stream = concat({checked_frame("alpha", 2), checked_frame("", 2),
                                       checked_frame(big, 2), checked_frame(full, 2)});
    struct Case {
        const char*         name;
        std::vector<size_t> chunks;
    } const cases[] = {
        {"all at once", {stream.size()}},
        {"half a header, then the rest", {4, stream.size()}},
        {"a header and half a body", {8 + 2, stream.size()}},
        {"one byte at a time", {1}},
        {"odd pieces", {3, 7, 11, 1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Feed f = feed(stream, c.chunks, NetHeader::CS_CRC32C);
        EXPECT_EQ(0, f.err);
        EXPECT_EQ((std::vector<std::string>{"alpha", "", big, full}), f.frames);
        EXPECT_EQ(0u, f.buffered);
    }
}

TEST(FrameReader, PartialNextFrameStaysAtTheStart)
{
    FrameReader      r(mtu);
    const ov::Buffer two = concat({frame_bytes("one"), frame_bytes("two")});
    // Each frame is 8 + 3 = 11 bytes, so 21 of the 22 bytes hold all of "one" and 10 bytes of
    // "two".
    const size_t     n   = two.size() - 1;
    std::copy(two.begin(), two.begin() + n, r.free_begin());
    std::vector<std::string> out;
    EXPECT_EQ(0, r.consume(n, NetHeader::CS_NONE, [&](const Datagram& dg) {
        out.push_back(text(dg));
        return true;
    }));
    EXPECT_EQ(std::vector<std::string>{"one"}, out);
    // Must stop the test on failure, because the next check reaches 10 bytes back from the free
    // space.
    ASSERT_EQ(10u, r.buffered());
    EXPECT_EQ(two[11], r.free_begin()[-10]); // the next header now begins at byte 0
    *r.free_begin() = two.back();
    // A single byte completes the second frame; the 10 bytes kept from the first call are not
    // supplied again.
    EXPECT_EQ(0, r.consume(1, NetHeader::CS_NONE, [&](const Datagram& dg) {
        out.push_back(text(dg));
        return true;
    }));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), out);
}

// A receiver that returns false stops delivery without an error. The frame it was just given
// counts as taken, so 22 - 11 = 11 bytes remain, which is the whole second frame.
TEST(FrameReader, StopKeepsTheRest)
{
    FrameReader      r(mtu);
    const ov::Buffer two = concat({frame_bytes("one"), frame_bytes("two")});
    std::copy(two.begin(), two.end(), r.free_begin());
    int calls = 0;
    EXPECT_EQ(0, r.consume(two.size(), NetHeader::CS_NONE, [&](const Datagram&) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(11u, r.buffered());
}

// The exception passes through consume(), yet the frame being delivered is already used up. The
// next call goes on with "two" and does not repeat "one".
TEST(FrameReader, ThrowingReceiverKeepsWhatItGot)
{
    FrameReader      r(mtu);
    const ov::Buffer two = concat({frame_bytes("one"), frame_bytes("two")});
    std::copy(two.begin(), two.end(), r.free_begin());
    EXPECT_THROW((void)r.consume(two.size(), NetHeader::CS_NONE, [](const Datagram&) -> bool {
        throw std::runtime_error("upper layer");
    }),
                 std::runtime_error);
    std::vector<std::string> out;
    // Adding 0 bytes makes the reader deliver what it already holds.
    EXPECT_EQ(0, r.consume(0, NetHeader::CS_NONE, [&](const Datagram& dg) {
        out.push_back(text(dg));
        return true;
    }));
    EXPECT_EQ(std::vector<std::string>{"two"}, out);
}

// With CS_NONE no checksum is compared. With either other type the flags in the header choose the
// algorithm, not the receiver's own setting, so a correct CRC-32 frame passes a CRC-32C receiver.
// Without a flag the checksum field must be 0, and with both flags the CRC-32C value is the one
// that counts.
TEST(FrameReader, ChecksumMatrix)
{
    const std::string p       = "payload";
    const Datagram    dg(bytes(p));
    const uint32_t    crc32   = tessel::crc32(NetHeader::CS_CRC32, dg, 0);
    const uint32_t    crc32c  = tessel::crc32(NetHeader::CS_CRC32C, dg, 0);
    const uint32_t    both    = NetHeader::F_CRC32 | NetHeader::F_CRC32C;
    struct Case {
        const char* name;
        ov::Buffer  frame;
        bool        ok_none, ok_crc32, ok_crc32c;
    } const cases[] = {
        {"no flag, checksum 0", frame_bytes(p), true, true, true},
        {"no flag, checksum set", frame_bytes(p, 0, 1), true, false, false},
        {"CRC-32 right", frame_bytes(p, NetHeader::F_CRC32, crc32), true, true, true},
        {"CRC-32 wrong", frame_bytes(p, NetHeader::F_CRC32, crc32 ^ 1), true, false, false},
        {"CRC-32C right", frame_bytes(p, NetHeader::F_CRC32C, crc32c), true, true, true},
        {"CRC-32C wrong", frame_bytes(p, NetHeader::F_CRC32C, crc32c ^ 1), true, false, false},
        {"both flags, CRC-32C value", frame_bytes(p, both, crc32c), true, true, true},
        {"both flags, CRC-32 value", frame_bytes(p, both, crc32), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Indexed by the number given to checksum_type(), so the order has to stay none, CRC-32,
        // CRC-32C.
        const bool ok[] = {c.ok_none, c.ok_crc32, c.ok_crc32c};
        for (int type = 0; type < 3; ++type) {
            SCOPED_TRACE(type);
            orv_testing::LogCapture log;
            const Feed f = feed(c.frame, {c.frame.size()}, NetHeader::checksum_type(type));
            EXPECT_EQ(ok[type] ? 0 : EPROTO, f.err);
            EXPECT_EQ(ok[type] ? 1u : 0u, f.frames.size());
            // Counted before the datagram check below, so that the stream reader's warning is the
            // only one that can be in the log. The len=7 is the length of "payload".
            EXPECT_EQ(ok[type] ? 0u : 1u, log.count(ov::LOG_WARN, "checksum failed, hdr: len=7 has_crc32="));
            // UDP datagrams follow the same rule.
            Datagram out;
            EXPECT_EQ(ok[type], tessel::read_datagram_frame(c.frame.data(), c.frame.size(),
                                                            NetHeader::checksum_type(type), out));
        }
    }
}

// A bad header ends the stream: consume() returns EPROTO, and the valid frame that follows in the
// same chunk is not delivered. The flags sit in the top byte of the word, so 0x04000000 is
// reported as 4.
TEST(FrameReader, MalformedHeadersFailAtOnce)
{
    struct Case {
        const char* name;
        ov::Buffer  first;
        const char* warn;
    } const cases[] = {
        {"version 1", frame_bytes("x", 0, 0, 1), "unserialize error invalid protocol version 1"},
        {"flags 0x4", frame_bytes("x", 0x04000000), "unserialize error invalid flags 4"},
        {"longer than the mtu", frame_bytes(std::string(mtu + 1, 'x')), "frame length 32769 exceeds mtu 32768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv_testing::LogCapture log;
        // Only the header of the oversized frame is needed to refuse it.
        const ov::Buffer head(c.first.begin(), c.first.begin() + 8);
        // The stream is 8 + 12 = 20 bytes, so the huge chunk size puts the bad header and the good
        // frame into one consume() call.
        const Feed       f = feed(concat({head, frame_bytes("next")}), {1 << 20}, NetHeader::CS_NONE);
        EXPECT_EQ(EPROTO, f.err);
        EXPECT_TRUE(f.frames.empty());
        EXPECT_EQ(1u, log.count(ov::LOG_WARN, c.warn));
    }
}

// A datagram has to hold exactly one whole frame, since no later bytes can complete it. Seven
// bytes are one short of a header.
TEST(ReadDatagramFrame, DropsWithTheirTexts)
{
    ov::Buffer seven(7, 0);
    ov::Buffer short_body = frame_bytes(std::string(100, 'x'));
    // Leaves 8 + 50 bytes while the header still says 100. The warning sets the body length
    // against the full datagram size, header included, hence 100 and 58.
    short_body.resize(58);
    struct Case {
        const char* name;
        ov::Buffer  dgram;
        const char* warn;
    } const cases[] = {
        {"7 bytes", seven, "short read of 7"},
        {"body shorter than the header says", short_body, "len 100 does not match to bytes transferred58"},
        {"longer than the header says", concat({frame_bytes("ab"), bytes("c")}),
         "len 2 does not match to bytes transferred11"},
        {"version 1", frame_bytes("x", 0, 0, 1), "hdr unserialize failed: 71"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv_testing::LogCapture log;
        Datagram                dg;
        EXPECT_FALSE(tessel::read_datagram_frame(c.dgram.data(), c.dgram.size(), NetHeader::CS_NONE, dg));
        EXPECT_EQ(1u, log.count(ov::LOG_WARN, c.warn));
    }
    const ov::Buffer good = checked_frame("hello", 2);
    Datagram         dg;
    ASSERT_TRUE(tessel::read_datagram_frame(good.data(), good.size(), NetHeader::CS_CRC32C, dg));
    EXPECT_EQ("hello", text(dg));
}

// The length leaves out the header. CS_NONE sets no flag and a checksum of 0, the combination that
// receivers of every checksum type accept; the other types set just their own flag.
TEST(MakeFrameHeader, LengthFlagsAndChecksum)
{
    Datagram dg(bytes("abc"));
    const tessel::NetHeader none = tessel::make_frame_header(dg, 0, NetHeader::CS_NONE);
    EXPECT_EQ(3u, none.len());
    EXPECT_FALSE(none.has_crc32() || none.has_crc32c());
    EXPECT_EQ(0u, none.crc32());
    const tessel::NetHeader c = tessel::make_frame_header(dg, 0, NetHeader::CS_CRC32);
    EXPECT_TRUE(c.has_crc32() && !c.has_crc32c());
    EXPECT_EQ(tessel::crc32(NetHeader::CS_CRC32, dg, 0), c.crc32());
    const tessel::NetHeader cc = tessel::make_frame_header(dg, 0, NetHeader::CS_CRC32C);
    EXPECT_TRUE(cc.has_crc32c() && !cc.has_crc32());
    EXPECT_EQ(tessel::crc32(NetHeader::CS_CRC32C, dg, 0), cc.crc32());
}

// Segments are served in turn and order is kept within each one. Segment 3 is empty after the
// first round, so the second round gives just "1b" and "2b".
TEST(FairSendQueue, SegmentsTakeTurns)
{
    tessel::FairSendQueue q;
    EXPECT_TRUE(q.empty());
    // The digit in the text is the segment number, and five datagrams of two bytes make the 10
    // queued bytes.
    for (const char* s : {"1a", "1b", "2a", "2b", "3a"}) q.push_back(s[0] - '0', Datagram(bytes(s)));
    EXPECT_EQ(5u, q.size());
    EXPECT_EQ(10u, q.queued_bytes());
    std::vector<std::string> order;
    while (!q.empty()) {
        // The text is copied out before pop_front() removes the datagram.
        order.push_back(text(q.front()));
        q.pop_front();
    }
    EXPECT_EQ((std::vector<std::string>{"1a", "2a", "3a", "1b", "2b"}), order);
    EXPECT_EQ(0u, q.queued_bytes());
    q.push_back(2, Datagram(bytes("x")));
    // Drained segments stay listed with 0, and front() has to pass over them to find "x" in
    // segment 2.
    EXPECT_EQ((std::vector<std::pair<int, size_t>>{{1, 0}, {2, 1}, {3, 0}}), q.segments());
    EXPECT_EQ("x", text(q.front()));
}
