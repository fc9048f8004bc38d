// Action fragment header and reassembly: the header's bytes and errors, and the
// reassembly buffer's rules for order, duplicates, resets, overruns and allocation.

#include "vexa_act_proto.hpp"
#include "vexa_defrag.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_cache.hpp"
#include "log_capture.hpp"
#include "ov_log.h"
#include "cache_harness.hpp"
#include "vexa_cache.hpp"

namespace {

// Builds one wire message: a header of VEXA_ACT_PROTO_DATA_OFFSET bytes followed by `data`. The
// write call fills in the header and points f.frag just behind it, so the payload copy has to come
// second. With "xy" the result is 20 + 2 = 22 bytes.
std::vector<uint8_t> message(vexa_seqno_t id, size_t act_size, unsigned long frag_no,
                             const std::string& data, vexa_act_type_t type = VEXA_ACT_TORDERED)
{
    std::vector<uint8_t> m(VEXA_ACT_PROTO_DATA_OFFSET + data.size());
    vexa_act_frag        f{};
    f.act_id   = id;
    f.act_size = act_size;
    f.frag_no  = frag_no;
    f.act_type = type;
    f.proto_ver = 0;
    EXPECT_EQ(0, vexa_act_proto_write(&f, m.data(), m.size()));
    // f.frag was null until the write above pointed it into m. The cast only drops the const of
    // that pointer; the bytes themselves belong to the writable vector.
    std::memcpy(const_cast<void*>(f.frag), data.data(), data.size());
    return m;
}

// Reads the header back and expects success. The returned fragment points into m instead of
// copying it, so m must outlive the fragment and must not be resized meanwhile.
vexa_act_frag parse(std::vector<uint8_t>& m)
{
    vexa_act_frag f{};
    EXPECT_EQ(0, vexa_act_proto_read(&f, m.data(), m.size()));
    return f;
}

TEST(ActProto, HeaderBytesAndRoundTrip)
{
    std::vector<uint8_t> m = message(0x0011223344556677LL, 0x01020304, 7, "xy", VEXA_ACT_STATE_REQ);
    ASSERT_EQ(22u, m.size());
    // The id is compared byte by byte, highest byte first, while the size and the fragment number
    // below are loaded as whole integers. The id's top byte is 0 here because that place holds the
    // protocol version.
    uint8_t const expect_id[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_EQ(0, std::memcmp(expect_id, m.data(), 8));
    uint32_t size, no;
    std::memcpy(&size, m.data() + 8, 4);
    std::memcpy(&no, m.data() + 12, 4);
    EXPECT_EQ(0x01020304u, size);
    EXPECT_EQ(7u, no);
    EXPECT_EQ(VEXA_ACT_STATE_REQ, m[16]);
    EXPECT_EQ(0, m[17] | m[18] | m[19]);

    vexa_act_frag const f = parse(m);
    EXPECT_EQ(0x0011223344556677LL, f.act_id);
    EXPECT_EQ(0x01020304u, f.act_size);
    EXPECT_EQ(7u, f.frag_no);
    EXPECT_EQ(VEXA_ACT_STATE_REQ, f.act_type);
    EXPECT_EQ(m.data() + 20, f.frag);
    EXPECT_EQ(2u, f.frag_len);

    // Raises the fragment number in the finished header in place, from 7 to 8, without writing the
    // header again.
    vexa_act_proto_inc(m.data());
    EXPECT_EQ(8u, parse(m).frag_no);
}

// The version byte lies over the id's highest byte, so only 56 bits of an id survive:
// 0x7f11223344556677 comes back as 0x0011223344556677.
TEST(ActProto, IdAbove56BitsLosesTopByte)
{
    std::vector<uint8_t> m = message(0x7f11223344556677LL, 1, 0, "a");
    EXPECT_EQ(0, m[0]); // the version byte
    EXPECT_EQ(0x0011223344556677LL, parse(m).act_id);
}

TEST(ActProto, ReadErrors)
{
    orv_testing::LogCapture log;
    vexa_act_frag           f{};
    // One byte less than the 20-byte header, the longest input that must still be refused as too
    // short.
    std::vector<uint8_t>    shortm(19, 0);
    EXPECT_EQ(-EBADMSG, vexa_act_proto_read(&f, shortm.data(), shortm.size()));
    EXPECT_TRUE(log.contains("Action message too short: 19, expected at least 20"));

    std::vector<uint8_t> m = message(5, 10, 0, "abc");
    m[0]                   = 1;
    EXPECT_EQ(-EPROTO, vexa_act_proto_read(&f, m.data(), m.size()));
    EXPECT_TRUE(log.contains("Bad protocol version 1, expected 0"));
    EXPECT_EQ(1, m[0]); // untouched when refused

    // 0x80000000 is one more than the largest signed 32-bit value. Writing such a size succeeds,
    // as message() checks; the reader is the side that refuses it.
    std::vector<uint8_t> big = message(5, 0x80000000u, 0, "abc");
    EXPECT_EQ(-EMSGSIZE, vexa_act_proto_read(&f, big.data(), big.size()));

    EXPECT_EQ(20, vexa_act_proto_hdr_size(0));
    // A negative version gives the same header size as version 0, whereas the positive but
    // unsupported version 1 is an error.
    EXPECT_EQ(20, vexa_act_proto_hdr_size(-1));
    EXPECT_EQ(-EPROTONOSUPPORT, vexa_act_proto_hdr_size(1));
    uint8_t tiny[19];
    vexa_act_frag w{};
    EXPECT_EQ(-EMSGSIZE, vexa_act_proto_write(&w, tiny, sizeof(tiny)));
}

// A peer may put any byte where the type goes: it is read as a number, and only a
// known value becomes an action type.
TEST(ActProto, TypeByteOutsideTheKnownTypes)
{
    struct Case {
        uint8_t         byte;
        vexa_act_type_t type;
    } const cases[] = {{0, VEXA_ACT_TORDERED}, {2, VEXA_ACT_STATE_REQ}, {7, VEXA_ACT_SERVICE},
                       {10, VEXA_ACT_UNKNOWN}, {11, VEXA_ACT_UNKNOWN}, {16, VEXA_ACT_UNKNOWN},
                       {200, VEXA_ACT_UNKNOWN}, {255, VEXA_ACT_UNKNOWN}};
    vexa_test::FakeCache cache;
    for (const Case& c : cases) {
        std::vector<uint8_t> m = message(9, 2, 0, "ab");
        // The byte is patched after the header is written, since message() only takes an action
        // type and some of these values have none.
        m[VEXA_ACT_PROTO_AT_OFFSET] = c.byte;
        vexa_act_frag const f = parse(m);
        EXPECT_EQ(c.byte, f.act_type);
        EXPECT_EQ(c.type, vexa_act_proto_type(f.act_type)) << int(c.byte);

        vexa_defrag df;
        vexa_defrag_init(&df, cache.handle());
        vexa_act act{nullptr, 0, VEXA_ACT_ERROR};
        // The action is 2 bytes long and the fragment carries both, so this single call completes
        // it and fills act. The fragment keeps the raw number; the delivered action carries the
        // converted type.
        ASSERT_EQ(2, vexa_defrag_handle_frag(&df, &f, &act, false)) << int(c.byte);
        EXPECT_EQ(c.type, act.type) << int(c.byte);
        // A delivered buffer belongs to the caller. It must go back to the cache in each round, or
        // the outstanding count at the end would not be 0.
        vexa_cache_free(cache.handle(), act.buf);
        vexa_defrag_free(&df);
    }
    EXPECT_EQ(VEXA_ACT_UNKNOWN, vexa_act_proto_type(-1));
    EXPECT_EQ(0u, cache.outstanding());
}

// One reassembly buffer over the fake cache; frees whatever the test left behind.
class Defrag : public ::testing::Test {
protected:
    void SetUp() override { vexa_defrag_init(&df, cache.handle()); }
    // Releases an unfinished action first, then the delivered buffers, and only then counts. A
    // buffer lost by any test of this fixture therefore shows up here.
    void TearDown() override
    {
        vexa_defrag_free(&df);
        for (const void* b : delivered) vexa_cache_free_for_test(b);
        EXPECT_EQ(0u, cache.outstanding());
    }

    // Passes one fragment through the header code and the reassembly. Returns 0 while more is
    // needed or the fragment was skipped, the action's size once it is complete, or a negative
    // error. The message is gone on return, so the reassembly must have copied the bytes it keeps.
    ssize_t feed(vexa_seqno_t id, size_t act_size, unsigned long no, const std::string& data,
                 bool local = false)
    {
        std::vector<uint8_t> m = message(id, act_size, no, data);
        vexa_act_frag        f = parse(m);
        // Cleared before each call, so that a result of an earlier fragment cannot pass for this
        // one's.
        act                    = vexa_act{nullptr, 0, VEXA_ACT_ERROR};
        ssize_t const r        = vexa_defrag_handle_frag(&df, &f, &act, local);
        if (r > 0) delivered.push_back(act.buf);
        return r;
    }

    void vexa_cache_free_for_test(const void* b) { vexa_cache_free(cache.handle(), b); }

    vexa_test::FakeCache     cache;
    vexa_defrag              df{};
    vexa_act                 act{};
    // Buffers of completed actions, held until TearDown so that a test can still read act.buf
    // after feed() returns.
    std::vector<const void*> delivered;
    orv_testing::LogCapture  log;
};

TEST_F(Defrag, ThreeFragmentsAndADuplicate)
{
    EXPECT_EQ(0, feed(3, 9, 0, "abc"));
    EXPECT_EQ(0, feed(3, 9, 1, "def"));
    // A repeat of the last accepted fragment is skipped with 0 and its bytes are not counted: the
    // total stays at 6, and "ghi" brings it to 9.
    EXPECT_EQ(0, feed(3, 9, 1, "def"));
    EXPECT_TRUE(log.contains("Duplicate fragment 3:1, expected 3:2. Skipping."));
    EXPECT_EQ(9, feed(3, 9, 2, "ghi"));
    EXPECT_EQ(0, std::memcmp("abcdefghi", act.buf, 9));
    EXPECT_EQ(9, act.buf_len);
    EXPECT_EQ(VEXA_ACT_TORDERED, act.type);
    EXPECT_TRUE(cache.owns(act.buf)); // `app` buffers come from the cache
    // Completion hands the buffer over to act and leaves no action under way, so freeing df later
    // does not release the same buffer again.
    EXPECT_EQ(-1, df.sent_id);
    EXPECT_EQ(nullptr, df.head);
}

TEST_F(Defrag, ProtocolErrorsLeaveTheBufferAsItWas)
{
    struct Case {
        const char*   what;
        vexa_seqno_t  id;
        unsigned long no;
        std::string   data;
    };
    Case const cases[] = {
        {"another action", 4, 1, "x"},
        {"a higher number", 3, 2, "x"},
        {"an overrun", 3, 1, "0123456789"},
    };
    // Leaves 3 of 9 bytes received and fragment 3:1 expected. The overrun case then offers 10
    // bytes where only 6 fit.
    EXPECT_EQ(0, feed(3, 9, 0, "abc"));
    for (const Case& c : cases) {
        EXPECT_EQ(-EPROTO, feed(c.id, 9, c.no, c.data)) << c.what;
        EXPECT_EQ(3, df.sent_id) << c.what;
        EXPECT_EQ(3u, df.received) << c.what;
    }
    EXPECT_TRUE(log.contains("Unordered fragment received. Protocol error."));
    EXPECT_TRUE(log.contains("Expected: 3:1, received: 4:1"));
    // The expected fragment is still accepted after the three refusals and completes the action
    // with 3 + 6 = 9 bytes.
    EXPECT_EQ(9, feed(3, 9, 1, "defghi"));
}

TEST_F(Defrag, LaterFragmentWithNothingUnderWay)
{
    // Without an action under way any id will do, but the fragment number must be 0.
    EXPECT_EQ(-EPROTO, feed(8, 9, 1, "abc"));
    EXPECT_TRUE(log.contains("Expected: any:0(first), received: 8:1"));
    EXPECT_TRUE(log.contains("Contents: 'ab', local: no, reset: no"));
}

TEST_F(Defrag, ContentsArePrintedWithinTheFragment)
{
    // Unterminated fragment data followed by more bytes in the same buffer: the line
    // shows the fragment alone.
    EXPECT_EQ(0, feed(3, 9, 0, "abc"));
    // Number 5 where 1 is expected forces the error line. The length is then cut to 2, while eight
    // more letters still follow in memory.
    std::vector<uint8_t> bad = message(3, 9, 5, "QRSTUVWXYZ");
    vexa_act_frag        f   = parse(bad);
    f.frag_len               = 2;
    EXPECT_EQ(-EPROTO, vexa_defrag_handle_frag(&df, &f, &act, false));
    EXPECT_TRUE(log.contains("Contents: 'QR'"));
    EXPECT_FALSE(log.contains("QRS"));
}

TEST_F(Defrag, ResetRules)
{
    // Nothing under way, reset set: another member's later fragment is dropped, its
    // first fragment starts an action and clears the flag.
    df.reset = true;
    // The flag makes the difference: without it a later fragment with nothing under way is
    // -EPROTO, here it is dropped with 0.
    EXPECT_EQ(0, feed(5, 6, 1, "abc"));
    EXPECT_EQ(0u, df.received);
    EXPECT_EQ(0, feed(6, 6, 0, "abc"));
    EXPECT_FALSE(df.reset);
    EXPECT_EQ(6, feed(6, 6, 1, "def"));

    // This node's action under way, reset set: its resent first fragment starts over,
    // with a new buffer when the size changed.
    EXPECT_EQ(0, feed(7, 6, 0, "abc", true));
    df.reset = true;
    // Action 7 had 3 of its 6 bytes. The new first fragment replaces it with action 8 of 4 bytes,
    // which "wx" and "yz" complete.
    EXPECT_EQ(0, feed(8, 4, 0, "wx", true));
    EXPECT_FALSE(df.reset);
    EXPECT_EQ(8, df.sent_id);
    EXPECT_EQ(4, feed(8, 4, 1, "yz", true));
    EXPECT_EQ(0, std::memcmp("wxyz", act.buf, 4));
    // These are the buffers of actions 6 and 8; the one begun for action 7 has been given back.
    EXPECT_EQ(2u, cache.outstanding()); // the two delivered actions only
}

TEST_F(Defrag, EmptyActionAndFailedAllocation)
{
    // An action of size 0 is refused even when its fragment number is the expected 0.
    EXPECT_EQ(-EPROTO, feed(1, 0, 0, ""));
    cache.fail_next(1);
    EXPECT_EQ(-ENOMEM, feed(1, 9, 0, "abc"));
    EXPECT_TRUE(log.contains("Could not allocate memory for new action of size: 9"));
    // A failed allocation leaves no action under way, so the same first fragment can simply be
    // sent again. The retry stays unfinished, and TearDown frees its buffer.
    EXPECT_EQ(-1, df.sent_id);
    EXPECT_EQ(0, feed(1, 9, 0, "abc"));
}

// A first fragment without bytes leaves nothing received: the next first fragment
// starts over, and the buffer of the first is given back (the fixture counts them).
TEST_F(Defrag, EmptyFirstFragmentThenAnotherFirst)
{
    EXPECT_EQ(0, feed(1, 9, 0, ""));
    EXPECT_EQ(0, feed(2, 6, 0, "abc"));
    // One buffer, not two: action 1 had allocated 9 bytes without receiving any, and action 2 took
    // its place.
    EXPECT_EQ(1u, cache.outstanding());
    EXPECT_EQ(6, feed(2, 6, 1, "def"));
}

TEST(DefragHeap, OobBuffersComeFromTheHeap)
{
    vexa_test::FakeCache cache;
    vexa_defrag          df;
    // With a null cache handle the action's buffer comes from the heap, so the receiver must
    // release it with std::free and not through the cache.
    vexa_defrag_init(&df, nullptr);
    std::vector<uint8_t> m = message(1, 2, 0, "ab", VEXA_ACT_SERVICE);
    vexa_act_frag        f = parse(m);
    vexa_act             act{};
    ASSERT_EQ(2, vexa_defrag_handle_frag(&df, &f, &act, true));
    EXPECT_EQ(VEXA_ACT_SERVICE, act.type);
    EXPECT_EQ(0, cache.allocations());
    std::free(const_cast<void*>(act.buf));
}

TEST(DefragTrovel, ReassemblesIntoARealCache)
{
    trovel_testing::CacheEnv              env;
    // Declared after env, so the cache is destroyed before the environment it was opened from. The
    // handle below is the same object under its C type and owns nothing.
    std::unique_ptr<trovel::Trovel> const gc     = env.open();
    trovel_t* const                       handle = reinterpret_cast<trovel_t*>(gc.get());
    vexa_defrag    df;
    vexa_defrag_init(&df, handle);
    std::vector<uint8_t> a = message(1, 4, 0, "ab");
    std::vector<uint8_t> b = message(1, 4, 1, "cd");
    vexa_act_frag        fa = parse(a), fb = parse(b);
    vexa_act             act{};
    ASSERT_EQ(0, vexa_defrag_handle_frag(&df, &fa, &act, false));
    ASSERT_EQ(4, vexa_defrag_handle_frag(&df, &fb, &act, false));
    EXPECT_EQ(0, std::memcmp("abcd", act.buf, 4));
    // The buffer goes back to the cache that allocated it while gc is still alive.
    trovel_free(handle, act.buf);
}

} // namespace
