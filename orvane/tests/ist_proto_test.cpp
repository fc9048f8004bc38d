// The incremental-transfer stream: header bytes of both forms, every refusal of the
// joiner's and the donor's reads, and write sets sent whole or without keys, over an
// in-memory stream and over a connected socket pair.
#include "ist_proto.hpp"

#include "support/ist_test_util.hpp"
#include "support/mem_stream.hpp"
#include "support/trx_test_util.hpp"
#include "support/ws_test_util.hpp"

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cerrno>
#include <functional>
#include <thread>

using orvane::ist::Ctrl;
using orvane::ist::Message;
using orvane::ist::Proto;
using namespace ist_test;

namespace {

// Handles are reference counted, so the owner gives back its reference with unref() instead of
// deleting the object.
struct Unref {
    void operator()(orvane::TrxHandle* t) const { t->unref(); }
};
// Takes over the raw pointer from recv_trx. The null returned at the end of the stream is fine, as
// unique_ptr does not call its deleter for null.
typedef std::unique_ptr<orvane::TrxHandle, Unref> TrxPtr;

// Each test gets a new environment, whose slave_pool is passed to the Proto objects it creates.
class IstProto : public ::testing::Test {
protected:
    trx_test::Env env;
};

} // namespace

TEST_F(IstProto, HandshakeKnownAnswers)
{
    auto [joiner, donor] = mem_stream_pair();
    Proto v4(env.slave_pool, 4, true);
    v4.send_handshake(joiner);
    // The short form has 12 bytes: version in byte 0, type in byte 1, control code in byte 3 and
    // an 8-byte length from byte 4.
    EXPECT_EQ("040100000000000000000000", ws_test::hex(joiner.pending_out()));
    EXPECT_TRUE(donor.pending_out().empty());

    auto [j3, d3] = mem_stream_pair();
    Proto v3(env.slave_pool, 3, true);
    v3.send_handshake(j3);
    // The older form has 24 bytes: version and type take four bytes each, lowest byte first, the
    // control code is byte 9 and the length fills the last eight.
    EXPECT_EQ("03000000" "01000000" "00" "00" "000000000000" "0000000000000000", ws_test::hex(j3.pending_out()));

    // Control message and T_TRX header fields land where the layouts put them.
    EXPECT_EQ("040300fe0000000000000000", ws_test::hex(header(4, Message::T_CTRL, -2)));
    // A length of 16 is stored lowest byte first, so 10 (hex) comes right after the four leading
    // bytes.
    EXPECT_EQ("04040000" "1000000000000000", ws_test::hex(header(4, Message::T_TRX, 0, 16)));
    EXPECT_EQ("02000000" "03000000" "00" "01" "000000000000" "0000000000000000",
              ws_test::hex(header(2, Message::T_CTRL, Ctrl::C_EOF)));
}

TEST_F(IstProto, HeaderSerializeBounds)
{
    uint8_t buf[24] = {3};
    // One byte less than the 12 that version 4 needs; the next check does the same with 23 of 24
    // for version 3.
    EXPECT_THROW(Message(4).serialize(buf, 11, 0), ov::SerializationException);
    ws_test::expect_error([&] { Message(3).serialize(buf, 23, 0); }, EMSGSIZE, "buffer too short");
    // Sets the version byte again, whatever the calls above left there, so that the length is the
    // only thing wrong. In the message, 23 is the buffer size, 0 the offset and 24 the size
    // needed.
    buf[0] = 3;
    ws_test::expect_error([&] { Message m(3); m.unserialize(buf, 23, 0); }, EMSGSIZE,
                          " buffer too short for version 3: 23 0 24");
    Message(3).serialize(buf, 24, 0);
    Message m(3);
    // Exactly 24 bytes are enough, and the result is the offset just past the header.
    EXPECT_EQ(24u, m.unserialize(buf, 24, 0));
}

namespace {

enum Op { HANDSHAKE, RESPONSE, CTRL, TRX };

// Feeds `bytes` to a fresh protocol object's operation, then ends the stream.
void run_op(trx_test::Env& env, int ver, Op op, const Bytes& bytes, int64_t max_ws = Proto::MAX_WS_SIZE)
{
    auto [a, b] = mem_stream_pair();
    a.feed(bytes);
    // With the input closed, a read that wants more than was fed fails instead of waiting for
    // ever.
    a.close_input();
    Proto p(env.slave_pool, ver, true, max_ws);
    switch (op) {
    case HANDSHAKE: p.recv_handshake(a); break;
    case RESPONSE: p.recv_handshake_response(a); break;
    case CTRL: p.recv_ctrl(a); break;
    // The temporary owner drops a received handle at once; a bare call would leak its reference.
    case TRX: TrxPtr(p.recv_trx(a)); break;
    }
}

} // namespace

TEST_F(IstProto, Refusals)
{
    // The length field counts the 16 bytes of meta data plus the write set, so 16 + 2^31 announces
    // 2147483648 bytes, one more than the limit. A negative control code from the peer turns into
    // its positive errno, -5 into 5. C_EOF is an EINTR error while a handshake is expected, but a
    // normal end where a transaction is expected.
    struct Case {
        const char* name;
        Op          op;
        // Takes the version because the same message has a different header layout in each form.
        std::function<Bytes(int)> bytes;
        int         err;
        // May be just a part of the message, such as "exceeds the maximum".
        std::string text;
    } const cases[] = {
        {"C_EOF for the handshake", HANDSHAKE,
         [](int v) { return header(v, Message::T_CTRL, Ctrl::C_EOF); }, EINTR, ""},
        {"other code for the handshake", HANDSHAKE,
         [](int v) { return header(v, Message::T_CTRL, 5); }, EPROTO, "unexpected ctrl code: \x05"},
        {"trx for the handshake", HANDSHAKE,
         [](int v) { return header(v, Message::T_TRX); }, EPROTO, "unexpected message type: 4"},
        {"C_EOF for the response", RESPONSE,
         [](int v) { return header(v, Message::T_CTRL, Ctrl::C_EOF); }, EINTR, "interrupted by ctrl"},
        {"other code for the response", RESPONSE,
         [](int v) { return header(v, Message::T_CTRL, -3); }, EPROTO, "unexpected ctrl code: \xfd"},
        {"handshake for the response", RESPONSE,
         [](int v) { return header(v, Message::T_HANDSHAKE); }, EINVAL, "unexpected message type: 1"},
        {"handshake for a ctrl", CTRL,
         [](int v) { return header(v, Message::T_HANDSHAKE); }, EPROTO, "unexpected message type: 1"},
        {"peer error for a trx", TRX,
         [](int v) { return header(v, Message::T_CTRL, -5); }, 5, "peer reported error"},
        {"other code for a trx", TRX,
         [](int v) { return header(v, Message::T_CTRL, 7); }, EPROTO, "unexpected ctrl code: \x07"},
        {"handshake for a trx", TRX,
         [](int v) { return header(v, Message::T_HANDSHAKE); }, EPROTO, "unexpected message type: 1"},
        {"no payload but len 17", TRX,
         [](int v) { return cat({header(v, Message::T_TRX, 0, 17), trx_meta(9, -1)}); }, EINVAL,
         "message size 17 does not match expected size 16"},
        {"payload and len below 16", TRX,
         [](int v) { return cat({header(v, Message::T_TRX, 0, 10), trx_meta(9, 8)}); }, EPROTO,
         "message size 10 is smaller than trx meta data size 16"},
        {"len 2^63", TRX,
         [](int v) { return cat({header(v, Message::T_TRX, 0, uint64_t(1) << 63), trx_meta(9, 8)}); },
         EMSGSIZE, "exceeds the maximum 2147483647"},
        {"len above the largest write set", TRX,
         [](int v) { return cat({header(v, Message::T_TRX, 0, 16 + (uint64_t(1) << 31)), trx_meta(9, 8)}); },
         EMSGSIZE, "write set size 2147483648 exceeds the maximum 2147483647"},
        {"len wraps below 16", TRX,
         [](int v) { return cat({header(v, Message::T_TRX, 0, ~uint64_t(0)), trx_meta(9, 8)}); },
         EMSGSIZE, "exceeds the maximum"},
    };
    // Version 4 uses the 12-byte header and version 3 the 24-byte one, and both must refuse each
    // case in the same way.
    for (int const ver : {4, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(ver));
            ws_test::expect_error([&] { run_op(env, ver, c.op, c.bytes(ver)); }, c.err, c.text);
        }
    }
}

// Covers the check of the first byte, the full number in the old form, and a payload limit passed
// to the constructor. That limit applies to the write set without its 16 bytes of meta data, so a
// length of 16 + 101 breaks a limit of 100.
TEST_F(IstProto, VersionChecks)
{
    // The first byte is compared before the type is looked at.
    ws_test::expect_error([&] { run_op(env, 4, HANDSHAKE, header(5, Message::T_NONE)); }, EPROTO,
                          "invalid protocol version 5, expected 4");
    ws_test::expect_error([&] { run_op(env, 3, TRX, header(2, Message::T_TRX)); }, EPROTO,
                          "invalid protocol version 2, expected 3");
    // Old form: a version that differs only above the low byte passes the header check.
    Bytes h = header(3, Message::T_HANDSHAKE);
    // Byte 1 is the second byte of the four-byte version, so the number becomes 3 + 256 = 259
    // while its low byte is still 3.
    h[1]    = 1;
    ws_test::expect_error([&] { run_op(env, 3, HANDSHAKE, h); }, EPROTO,
                          "mismatching protocol version: 259 required: 3");
    // The same change passes in a handshake response, because only the handshake compares the full
    // number.
    EXPECT_NO_THROW(run_op(env, 3, RESPONSE, [&] { Bytes r = header(3, Message::T_HANDSHAKE_RESPONSE); r[1] = 1; return r; }()));
    // A configured payload limit below the default.
    ws_test::expect_error(
        [&] { run_op(env, 4, TRX, cat({header(4, Message::T_TRX, 0, 16 + 101), trx_meta(9, 8)}), 100); },
        EMSGSIZE, "write set size 101 exceeds the maximum 100");
}

TEST_F(IstProto, CutStreamsFailWithTheNetworkError)
{
    // The header announces 64 bytes of write set, but only 10 follow, so even the uncut stream
    // ends too early.
    Bytes const full = cat({header(4, Message::T_TRX, 0, 16 + 64), trx_meta(9, 8), Bytes(10)});
    // The cuts fall before the header, inside its 12 bytes, halfway through the meta data (12 + 8
    // = 20), and inside the write set (12 + 16 + 10 = 38).
    for (size_t const cut : {size_t(0), size_t(5), size_t(12 + 8), full.size()}) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(run_op(env, 4, TRX, Bytes(full.begin(), full.begin() + cut)), asio::system_error);
    }
    EXPECT_THROW(run_op(env, 4, HANDSHAKE, Bytes(3)), asio::system_error);
}

TEST_F(IstProto, TrxWithoutWriteSet)
{
    for (int const ver : {4, 3, 2}) {
        auto [a, b] = mem_stream_pair();
        Proto                   donor(env.slave_pool, ver, true);
        Proto                   joiner(env.slave_pool, ver, true);
        Bytes const             none;
        donor.send_trx(b, BufferRecord(77, -1, none));
        // Nothing has been written to a yet, so the sum is what send_trx produced: header and meta
        // data alone, 12 + 16 = 28 bytes in version 4 and 24 + 16 = 40 in versions 3 and 2.
        EXPECT_EQ(size_t(Message(ver).serial_size() + 16), a.pending_out().size() + b.pending_out().size());
        TrxPtr const t(joiner.recv_trx(a));
        ASSERT_TRUE(t);
        EXPECT_EQ(77, t->global_seqno());
        EXPECT_EQ(-1, t->depends_seqno());
        EXPECT_EQ(0u, t->write_set_collection().size());
        EXPECT_TRUE(t->is_certified());
        donor.send_ctrl(b, Ctrl::C_EOF);
        // Null is how recv_trx reports the regular end of the stream; failures come as exceptions.
        EXPECT_EQ(nullptr, joiner.recv_trx(a));
    }
}

TEST_F(IstProto, WriteSetsWholeOrWithoutKeys)
{
    // sent_whole is the expected result: in these versions it follows the donor's keep_keys.
    struct Case {
        int  ver;
        bool keep_keys;
        bool sent_whole;
    } const cases[] = {{4, true, true}, {3, true, true}, {4, false, false}, {3, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.ver << " keep_keys " << c.keep_keys);
        Bytes const ws = certified_ws(env, c.ver == 3 ? 3 : 4, 100, 97);
        auto [a, b]    = mem_stream_pair();
        Proto donor(env.slave_pool, c.ver, c.keep_keys);
        // The joiner keeps the same flag in each case, so the differences checked below come from
        // the donor's setting.
        Proto joiner(env.slave_pool, c.ver, true);
        donor.send_trx(b, BufferRecord(100, 97, ws));
        // Copied before the joiner reads, so that the bytes sent can be examined on their own.
        Bytes const wire = b.pending_out();
        size_t const hsz = Message(c.ver).serial_size();
        uint64_t     len;
        // The length is the last eight bytes of both header forms: offset 4 in version 4 and
        // offset 16 in version 3.
        ov::unserialize8(wire.data(), wire.size(), hsz - 8, len);
        EXPECT_EQ(wire.size() - hsz, len);
        if (c.sent_whole) {
            // The write set starts after the header and the 16 bytes of meta data, and must match
            // the input byte for byte.
            EXPECT_EQ(ws, Bytes(wire.begin() + hsz + 16, wire.end()));
        } else {
            // Without keys the content is rebuilt, so only its smaller size is checked here and
            // its parts after receipt.
            EXPECT_LT(wire.size() - hsz - 16, ws.size());
        }

        TrxPtr const t(joiner.recv_trx(a));
        ASSERT_TRUE(t);
        EXPECT_EQ(100, t->global_seqno());
        EXPECT_EQ(97, t->depends_seqno());
        EXPECT_NO_THROW(t->verify_checksum());
        const orvane::WriteSetNG::Header& h = t->write_set_in().header();
        EXPECT_EQ(c.sent_whole, h.has_keys());
        EXPECT_FALSE(h.has_unrd());
        // The header flag and the key set itself must agree; a flag left on without keys would
        // mislead a reader.
        EXPECT_EQ(c.sent_whole, t->write_set_in().keyset().count() > 0);
        // Dropping the keys changes the header's flags, so its checksum has to be made anew for
        // the bytes that were sent.
        EXPECT_NO_THROW(orvane::WriteSetNG::Header::Checksum::verify(
            h.version(), h.ptr(), h.size()));
    }
}

TEST_F(IstProto, OldFormatBufferFailsTheSenderWithoutKeys)
{
    Bytes const old = trx_test::envelope(2, 0);
    auto [a, b]     = mem_stream_pair();
    // Leaving out the keys means reading the write set first, and that is where version 2 is
    // refused. A donor that keeps keys sends the same bytes without such a check.
    Proto      donor(env.slave_pool, 4, false);
    MemStream& out = b; // a lambda may not capture a structured binding
    ws_test::expect_error([&] { donor.send_trx(out, BufferRecord(5, 4, old)); }, EPROTO,
                          "Unrecognized writeset version: 2");
    EXPECT_TRUE(b.pending_out().empty()); // nothing half-sent
    // Kept keys: the bytes go out as they are.
    Proto whole(env.slave_pool, 4, true);
    EXPECT_NO_THROW(whole.send_trx(b, BufferRecord(5, 4, old)));
    // A damaged header checksum is refused too.
    Bytes bad = certified_ws(env, 4, 6, 5);
    // One flipped bit is enough to make the donor's read of the header fail.
    bad[20] ^= 1;
    EXPECT_THROW(donor.send_trx(b, BufferRecord(6, 5, bad)), ov::Exception);
}

TEST_F(IstProto, DependencyFromTheHeader)
{
    // The wire's seqnos are not used from version 3 on; a header range beyond the
    // seqno gives dependency -1 and is rewritten with range 0.
    Bytes ws = env.ws_ng(4, {"x"});
    {
        orvane::WriteSetIn in;
        in.read_buf(ov_buf{ws.data(), ssize_t(ws.size())}, 0);
        // Writes into the bytes of ws itself. Seqno 5 with range 10 reaches back to 5 - 10 = -5,
        // which is no valid seqno, so the dependency becomes -1.
        in.set_seqno(5, 10);
    }
    auto [a, b] = mem_stream_pair();
    Proto p(env.slave_pool, 4, true);
    // 999 and 998 differ from the header's values on purpose, so the result shows which source the
    // receiver used.
    p.send_trx(b, BufferRecord(999, 998, ws));
    TrxPtr const t(p.recv_trx(a));
    EXPECT_EQ(5, t->global_seqno());
    EXPECT_EQ(-1, t->depends_seqno());
    EXPECT_EQ(0, t->write_set_in().pa_range());
    // The receiver changed the range from 10 to 0, so the checksum must match the rewritten
    // header.
    EXPECT_NO_THROW(orvane::WriteSetNG::Header::Checksum::verify(
        t->write_set_in().header().version(), t->write_set_in().header().ptr(),
        t->write_set_in().header().size()));
}

namespace {

// The whole conversation between two threads over any pair of connected streams.
template <class S> void converse(trx_test::Env& env, S& joiner_end, S& donor_end, int ver)
{
    // Filled before the donor thread starts and not changed afterwards, so the thread can read it
    // without a lock.
    std::vector<Bytes> cache;
    for (int64_t g = 10; g <= 12; ++g) cache.push_back(certified_ws(env, ver >= 4 ? 4 : 3, g, g - 1));
    // An exception that leaves a thread function ends the process, so the donor stores it here for
    // the main thread to look at.
    std::exception_ptr donor_failure;
    std::thread donor([&] {
        try {
            Proto p(env.slave_pool, ver, false);
            // Both ends must keep to one order: handshake, response, C_OK, the write sets and then
            // C_EOF. Each read here is matched by a write on the joiner's side, and the reverse.
            p.recv_handshake(donor_end);
            p.send_handshake_response(donor_end);
            EXPECT_EQ(Ctrl::C_OK, p.recv_ctrl(donor_end));
            for (int64_t g = 10; g <= 12; ++g) p.send_trx(donor_end, BufferRecord(g, g - 1, cache[g - 10]));
            p.send_ctrl(donor_end, Ctrl::C_EOF);
        } catch (...) {
            donor_failure = std::current_exception();
        }
    });
    // Each end has its own protocol object; the two share only the pool and the connected streams.
    Proto p(env.slave_pool, ver, true);
    p.send_handshake(joiner_end);
    p.recv_handshake_response(joiner_end);
    p.send_ctrl(joiner_end, Ctrl::C_OK);
    for (int64_t g = 10; g <= 12; ++g) {
        TrxPtr const t(p.recv_trx(joiner_end));
        ASSERT_TRUE(t);
        EXPECT_EQ(g, t->global_seqno());
        EXPECT_EQ(g - 1, t->depends_seqno());
        EXPECT_NO_THROW(t->verify_checksum());
    }
    // Reads the donor's C_EOF. Asking once more after the third write set shows that nothing else
    // was sent in between.
    EXPECT_EQ(nullptr, p.recv_trx(joiner_end));
    // The join comes before the check of donor_failure, which the other thread may write until it
    // ends.
    donor.join();
    EXPECT_FALSE(donor_failure);
}

} // namespace

TEST_F(IstProto, ConversationInMemory)
{
    for (int const ver : {4, 3}) {
        auto [j, d] = mem_stream_pair();
        converse(env, j, d, ver);
    }
}

TEST_F(IstProto, ConversationOverASocketPair)
{
    for (int const ver : {4, 3}) {
        // Must be declared before the sockets, since they have to be destroyed first. Nothing runs
        // it, so the conversation has to work with blocking calls.
        asio::io_context                       io;
        asio::local::stream_protocol::socket j(io), d(io);
        asio::local::connect_pair(j, d);
        converse(env, j, d, ver);
    }
}

TEST_F(IstProto, OldWriteSetsKeepTheWireSeqnos)
{
    // Up to version 2 the cache's bytes go out whole whatever "ist.keep_keys" says, and
    // the receiver takes global seqno and dependency from the meta data.
    Bytes const old = trx_test::envelope(2, 0);
    auto [a, b]     = mem_stream_pair();
    // keep_keys is off here, yet the write set is not read or shortened, unlike with version 4,
    // where the same bytes are refused.
    Proto donor(env.slave_pool, 2, false);
    Proto joiner(env.slave_pool, 2, true);
    donor.send_trx(b, BufferRecord(50, 47, old));
    Bytes const wire = b.pending_out();
    // Compares the tail of the stream, as the header and the meta data come before the write set.
    EXPECT_EQ(old, Bytes(wire.end() - old.size(), wire.end()));
    TrxPtr const t(joiner.recv_trx(a));
    ASSERT_TRUE(t);
    EXPECT_EQ(2, t->version());
    EXPECT_EQ(50, t->global_seqno());
    // 50 and 47 can only come from the record given to send_trx. From version 3 on they would be
    // taken from the write set's header.
    EXPECT_EQ(47, t->depends_seqno());
    // The stream gives no local seqno, so the handle has -1 there.
    EXPECT_EQ(-1, t->local_seqno());
    EXPECT_TRUE(t->is_certified());
}
