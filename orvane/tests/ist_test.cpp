// Incremental state transfer end to end: receive addresses, a real cache streamed
// through a sender to a receiver over TCP and TLS on 127.0.0.1 and ::1, every way a
// transfer can be interrupted, and the cache pin after every way a sender can end.
#include "ist.hpp"

#include "ov_logger.hpp"

#include "log_capture.hpp"
#include "pfs_test_callback.hpp"
#include "support/ist_harness.hpp"
#include "support/ws_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

using orvane::ist::AsyncSenderMap;
using orvane::ist::Ctrl;
using orvane::ist::Message;
using orvane::ist::Trx;
using orvane::ist::Proto;
using orvane::ist::Receiver;
using namespace ist_test;

namespace {

uint16_t free_port()
{
    asio::io_context        io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

class Ist : public ::testing::Test, public IstHarness {};

} // namespace

TEST_F(Ist, ReceiveAddresses)
{
    uint16_t const    p    = free_port();
    std::string const base = std::to_string(p - 1);
    struct Case {
        const char* name;
        const char* node_address;
        std::vector<std::pair<std::string, std::string>> keys;
        bool        tls;
        std::string addr_log;  // "IST receiver addr using " + this
        std::string published; // prefix; the port follows
        bool        real_port; // the published port is the listener's, not base_port + 1
    } const cases[] = {
        {"node address and base_port", "127.0.0.1:4567", {{"base_port", base}}, false,
         "tcp://127.0.0.1:" + std::to_string(p), "tcp://127.0.0.1:" + std::to_string(p), false},
        {"address with TLS key", nullptr,
         {{"ist.recv_addr", "127.0.0.1"}, {"base_port", base}}, true,
         "ssl://127.0.0.1:" + std::to_string(p), "ssl://127.0.0.1:" + std::to_string(p), false},
        {"bind to port 0", nullptr,
         {{"ist.recv_addr", "127.0.0.1"}, {"ist.recv_bind", "tcp://127.0.0.1:0"}, {"base_port", "4567"}},
         false, "tcp://127.0.0.1:4568", "tcp://127.0.0.1:", true},
        {"IPv6 with port 0", nullptr, {{"ist.recv_addr", "tcp://[::1]:0"}}, false,
         "tcp://[::1]:0", "tcp://[::1]:", true},
        {"unreadable base_port", nullptr,
         {{"ist.recv_addr", "127.0.0.1"}, {"ist.recv_bind", "tcp://127.0.0.1:0"}, {"base_port", "abc"}},
         false, "tcp://127.0.0.1:4568", "tcp://127.0.0.1:", true},
        {"base_host fallback", nullptr,
         {{"base_host", "127.0.0.1"}, {"ist.recv_bind", "127.0.0.1:0"}, {"base_port", "4567"}}, false,
         "tcp://127.0.0.1:4568", "tcp://127.0.0.1:", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ov::Config conf;
        ov::ssl_register_params(conf);
        orvane::ist::register_params(conf);
        conf.add("base_port");
        conf.add("base_host");
        if (c.tls) certs().configure(conf, certs().node());
        for (const auto& kv : c.keys) conf.set(kv.first, kv.second);
        orv_testing::LogCapture log;
        Receiver                r(conf, env.slave_pool, c.node_address);
        std::string const       addr = r.prepare(5, 9, 10);
        EXPECT_TRUE(log.contains("IST receiver addr using " + c.addr_log));
        EXPECT_EQ(0u, addr.find(c.published)) << addr;
        if (c.real_port) { EXPECT_NE("0", port_of(addr)) << addr; }
        EXPECT_TRUE(r.running());
        EXPECT_EQ(4, r.finished());
        EXPECT_FALSE(r.running());
        EXPECT_EQ(0u, log.count(ov::LOG_ERROR, ""));
    }
}

TEST_F(Ist, ReceiveAddressRefusals)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> keys;
        int         err;
        std::string text;
    } const cases[] = {
        {"nothing to publish", {}, EINVAL, "Could not determine IST receinve address: 'ist.recv_addr' not set."},
        {"base_port leaves no port", {{"ist.recv_addr", "127.0.0.1"}, {"base_port", "65535"}}, EINVAL,
         "'base_port' 65535"},
        {"unresolvable bind host", {{"ist.recv_addr", "tcp://no-such-host.invalid:0"}}, 0,
         "Failed to open IST listener at tcp://no-such-host.invalid:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ov::Config conf;
        orvane::ist::register_params(conf);
        conf.add("base_port");
        conf.add("base_host");
        for (const auto& kv : c.keys) conf.set(kv.first, kv.second);
        Receiver r(conf, env.slave_pool, nullptr);
        try {
            (void)r.prepare(1, 2, 10);
            ADD_FAILURE() << "prepared";
        } catch (const ov::Exception& e) {
            if (c.err != 0) { EXPECT_EQ(c.err, e.get_errno()); }
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
        EXPECT_FALSE(r.running());
        EXPECT_EQ(-2, r.finished()); // nothing published: first - 1 of nothing
    }
}

TEST_F(Ist, NotPrepared)
{
    orv_testing::LogCapture log;
    Receiver                r(jconf, env.slave_pool, nullptr);
    orvane::TrxHandle*      t = nullptr;
    EXPECT_EQ(EINTR, r.recv(&t));
    EXPECT_EQ(-2, r.finished());
    EXPECT_EQ(0u, log.count(ov::LOG_ERROR, "") + log.count(ov::LOG_WARN, ""));
}

TEST_F(Ist, NodeAddressSetsTheReceiveAddress)
{
    Receiver const r(jconf, env.slave_pool, "10.1.2.3:4567");
    EXPECT_EQ("10.1.2.3", jconf.get("ist.recv_addr"));
    ov::Config other;
    orvane::ist::register_params(other);
    other.set("ist.recv_addr", "kept");
    Receiver const r2(other, env.slave_pool, "10.1.2.3:4567");
    EXPECT_EQ("kept", other.get("ist.recv_addr"));
}

namespace {

struct StreamCase {
    const char* host;
    bool        tls;
    int         consumers;
    bool        keep_keys;
};

std::string name(const testing::TestParamInfo<StreamCase>& i)
{
    return std::string(std::string(i.param.host) == "[::1]" ? "ipv6" : "ipv4") +
           (i.param.tls ? "_tls" : "_tcp") + "_" + std::to_string(i.param.consumers) +
           (i.param.keep_keys ? "_keys" : "_nokeys");
}

class IstStream : public ::testing::TestWithParam<StreamCase>, public IstHarness {};

} // namespace

TEST_P(IstStream, RangeArrivesOnceAndInOrder)
{
    const StreamCase& c     = GetParam();
    int64_t const     first = 1;
    int64_t const     last  = 3000;
    fill(first, last);
    if (c.tls) use_tls(certs().node(), certs().node());
    jconf.set("ist.recv_addr", std::string(c.tls ? "ssl://" : "tcp://") + c.host + ":0");
    dconf.set("ist.keep_keys", c.keep_keys ? "yes" : "no");

    orv_testing::LogCapture log;
    ov_conf_debug_on();
    Receiver          r(jconf, env.slave_pool, nullptr);
    std::string const addr = r.prepare(first, last, 10);
    cache->seqno_lock(first); // the donor flow's pin
    AsyncSenderMap asmap(*cache);
    asmap.run(dconf, addr, first, last, 10);
    r.ready();

    Consumed                 got;
    std::vector<std::thread> consumers;
    for (int i = 0; i < c.consumers; ++i) consumers.emplace_back([&] { consume(r, got); });
    for (std::thread& t : consumers) t.join();
    ov_conf_debug_off();

    EXPECT_EQ(last, r.finished());
    std::sort(got.seqnos.begin(), got.seqnos.end());
    ASSERT_EQ(size_t(last - first + 1), got.seqnos.size());
    for (int64_t g = first; g <= last; ++g) ASSERT_EQ(g, got.seqnos[size_t(g - first)]);
    EXPECT_EQ(size_t(last / 7), got.no_write_set);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(c.consumers, got.eintr);

    ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
    asmap.cancel();
    EXPECT_TRUE(wait_until([&] { return log.contains("async IST sender served"); }));
    // Batches of at most 1024 records.
    std::vector<std::string> batches;
    for (const auto& l : log.lines()) {
        size_t const at = l.second.find("IST sender fetched ");
        if (at != std::string::npos) batches.push_back(l.second.substr(at + 19));
    }
    std::vector<std::string> const expected{"1024 of 1024 cache buffers from 1",
                                            "1024 of 1024 cache buffers from 1025",
                                            "952 of 952 cache buffers from 2049"};
    EXPECT_EQ(expected, batches);
    EXPECT_EQ(0u, log.count(ov::LOG_ERROR, ""));
    if (c.tls) { EXPECT_TRUE(log.contains("IST sender using ssl")); }
    expect_released_through(last);
}

INSTANTIATE_TEST_SUITE_P(Ist, IstStream,
                         ::testing::Values(StreamCase{"127.0.0.1", false, 1, true},
                                           StreamCase{"127.0.0.1", false, 4, false},
                                           StreamCase{"[::1]", false, 4, true},
                                           StreamCase{"127.0.0.1", true, 1, false},
                                           StreamCase{"127.0.0.1", true, 4, true},
                                           StreamCase{"[::1]", true, 4, false}),
                         name);

TEST_F(Ist, ForeignCertificatesAreRefused)
{
    fill(1, 10);
    struct Case {
        const char*                          name;
        const orv_testing::TestCerts::Node*  joiner;
        const orv_testing::TestCerts::Node*  donor;
        bool                                 donor_trusts_joiner;
    } const cases[] = {
        {"foreign donor", &certs().node(), &certs().foreign(), true},
        {"foreign joiner", &certs().foreign(), &certs().node(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_tls(*c.joiner, *c.donor);
        // The stranger trusts our CA: only the other side's refusal stops it.
        if (c.donor_trusts_joiner) dconf.set("socket.ssl_ca", certs().node().ca);
        else jconf.set("socket.ssl_ca", certs().node().ca);
        jconf.set("ist.recv_addr", "ssl://127.0.0.1:0");
        Receiver          r(jconf, env.slave_pool, nullptr);
        std::string const addr = r.prepare(1, 10, 10);
        cache->seqno_lock(1);
        AsyncSenderMap asmap(*cache);
        bool           ran = true;
        try {
            asmap.run(dconf, addr, 1, 10, 10);
        } catch (const ov::Exception& e) {
            ran = false;
            EXPECT_NE(std::string::npos, std::string(e.what()).find("IST sender, failed to connect"));
            cache->seqno_unlock(); // a failed run leaves the pin with the caller
        }
        r.ready();
        Consumed got;
        consume(r, got);
        EXPECT_TRUE(got.seqnos.empty());
        if (ran || !c.donor_trusts_joiner) {
            ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
        }
        asmap.cancel();
        r.finished();
        EXPECT_EQ(0, pins());
    }
}

// Below protocol version 7 as well: a TLS donor must present a certificate.
TEST_F(Ist, DonorWithoutCertificateIsRefusedAtEveryVersion)
{
    use_tls(certs().node(), certs().node());
    for (int const ver : {6, 10}) {
        SCOPED_TRACE(ver);
        jconf.set("ist.recv_addr", "ssl://127.0.0.1:0");
        orv_testing::LogCapture log;
        Receiver                r(jconf, env.slave_pool, nullptr);
        std::string const       addr = r.prepare(1, 2, ver);
        {
            // It trusts the joiner's CA but has no certificate of its own.
            asio::io_context   io;
            asio::ssl::context ctx(asio::ssl::context::tls);
            ctx.set_verify_mode(asio::ssl::verify_peer);
            ctx.load_verify_file(certs().node().ca);
            asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
            s.next_layer().connect(endpoint_of(addr));
            asio::error_code ec;
            s.handshake(asio::ssl::stream_base::client, ec);
            uint8_t b[12];
            if (!ec) asio::read(s, asio::buffer(b), ec); // no handshake comes
            EXPECT_TRUE(ec);
        }
        r.ready();
        orvane::TrxHandle* t = nullptr;
        ws_test::expect_error([&] { (void)r.recv(&t); }, EPROTO, "IST receiver reported error");
        EXPECT_TRUE(log.contains("IST receiver dropped the connection from 127.0.0.1:"));
        EXPECT_TRUE(log.contains("IST receiver accepted connection from 127.0.0.1:"));
        EXPECT_TRUE(log.contains("the donor did not connect within 2 s"));
        EXPECT_EQ(0, r.finished());
    }
}

TEST_F(Ist, FinishedWhileAccepting)
{
    for (bool const tls : {false, true}) {
        SCOPED_TRACE(tls);
        listen_on_loopback(tls);
        orv_testing::LogCapture log;
        Receiver                r(jconf, env.slave_pool, nullptr);
        (void)r.prepare(20, 30, 10);
        Consumed    got;
        std::thread applier([&] { consume(r, got); });
        EXPECT_EQ(19, r.finished());
        applier.join();
        EXPECT_EQ(1, got.eintr);
        EXPECT_TRUE(got.errors.empty());
        EXPECT_EQ(0u, log.count(ov::LOG_ERROR, "")) << log.lines().front().second;
        orvane::TrxHandle* t = nullptr;
        EXPECT_EQ(EINTR, r.recv(&t));
    }
}

// Whether the listener's port is still the receiver's, and that finished() sends no
// interruption to a port it no longer holds: another process's receiver may listen
// there, which an end-of-stream code would stop as if its donor had sent it.
TEST_F(Ist, FinishedAtEveryPoint)
{
    fill(1, 400);
    enum Point { BEFORE_READY, MID_STREAM, COMPLETE, FAILED };
    for (Point const at : {BEFORE_READY, MID_STREAM, COMPLETE, FAILED}) {
        SCOPED_TRACE(at);
        // FAILED: a range past the cache, which the donor ends with -ENODATA.
        int64_t const last = at == FAILED ? 500 : 400;
        jconf.set("ist.recv_addr", "tcp://127.0.0.1:0");
        orv_testing::LogCapture log;
        Receiver                r(jconf, env.slave_pool, nullptr);
        std::string const       addr = r.prepare(1, last, 10);
        cache->seqno_lock(1);
        AsyncSenderMap asmap(*cache);
        asmap.run(dconf, addr, 1, last, 10);
        Consumed got;
        if (at == BEFORE_READY) {
            // The donor is connected and handshaken once it is served its first C_OK.
            ASSERT_TRUE(wait_until([&] { return r.running() && log.contains("IST receiver accepted connection"); }));
        } else {
            r.ready();
            consume(r, got, at == MID_STREAM ? 50 : SIZE_MAX);
            if (at != MID_STREAM) {
                ASSERT_TRUE(wait_until([&] { return !r.running(); }));
            }
        }
        // While the transfer runs the listener holds its port; after it has ended,
        // complete or failed, the port is free for anyone.
        asio::io_context        io;
        asio::ip::tcp::acceptor squatter(io);
        squatter.open(asio::ip::tcp::v4());
        squatter.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        asio::ip::tcp::endpoint const port(asio::ip::make_address("127.0.0.1"),
                                           uint16_t(std::stoi(port_of(addr))));
        asio::error_code bound;
        squatter.bind(port, bound);
        if (at == FAILED || at == COMPLETE) {
            ASSERT_FALSE(bound) << bound.message();
        } else {
            EXPECT_EQ(asio::error::address_in_use, bound) << bound.message();
        }
        std::atomic<bool> stop{false};
        std::atomic<int>  intruders{0};
        std::thread       squatting;
        if (!bound) {
            squatter.listen();
            squatter.non_blocking(true);
            squatting = std::thread([&] {
                while (!stop) {
                    asio::ip::tcp::socket intruder(io);
                    asio::error_code      ec;
                    squatter.accept(intruder, ec);
                    if (!ec) ++intruders; // closed at once, so that finished() goes on
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        xelt_seqno_t const done = r.finished();
        stop = true;
        if (squatting.joinable()) squatting.join();
        EXPECT_EQ(0, intruders.load()) << "finished() connected to a port it no longer holds";
        orvane::TrxHandle* t = nullptr;
        switch (at) {
        case BEFORE_READY:
            EXPECT_EQ(0, done);
            // Nothing was handed out: dropped, not failed (appliers waiting for write
            // sets must not take it for a broken transfer).
            EXPECT_EQ(EINTR, r.recv(&t));
            EXPECT_FALSE(log.contains("IST didn't contain all write sets"));
            EXPECT_FALSE(log.contains("while reading ist stream")); // the donor's may fail
            break;
        case MID_STREAM:
            EXPECT_GE(done, 50);
            EXPECT_LE(done, 51); // one more may have arrived, not handed out
            // The missing range is the transfer's error.
            ws_test::expect_error([&] { (void)r.recv(&t); }, EPROTO, "IST receiver reported error");
            EXPECT_TRUE(log.contains("IST didn't contain all write sets, expected last: 400"));
            break;
        case COMPLETE:
            EXPECT_EQ(400, done);
            EXPECT_EQ(EINTR, r.recv(&t));
            EXPECT_EQ(1, got.eintr);
            break;
        case FAILED:
            EXPECT_EQ(400, done);
            EXPECT_EQ(std::vector<int>{EPROTO}, got.errors); // the missing range wins
            break;
        }
        ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
        asmap.cancel();
        EXPECT_EQ(0, pins());
    }
}

TEST_F(Ist, DonorDroppedAndDonorFaults)
{
    trx_test::Env& e = env;
    struct Case {
        const char* name;
        std::function<void(FakeDonor&, Proto&)> play;
        int          recv_err;
        std::string  log_text;
    } const cases[] = {
        {"dropped mid-stream",
         [&](FakeDonor& d, Proto& p) {
             Bytes const ws = certified_ws(e, 4, 5, 4);
             p.send_trx(d.sock, BufferRecord(5, 4, ws));
             d.sock.close();
         },
         EPROTO, "got error while reading ist stream: "},
        {"seqno skips one",
         [&](FakeDonor& d, Proto& p) {
             Bytes const ws = certified_ws(e, 4, 6, 5);
             p.send_trx(d.sock, BufferRecord(6, 5, ws));
         },
         EPROTO, "unexpected trx seqno: 6 expected: 5"},
        {"peer error",
         [&](FakeDonor& d, Proto& p) { p.send_ctrl(d.sock, int8_t(-ENODATA)); }, EPROTO,
         "peer reported error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv_testing::LogCapture log;
        ReceiverWithDonor       rd(jconf, env.slave_pool, 5, 7);
        EXPECT_EQ(Ctrl::C_OK, rd.ctrl);
        Receiver&               r = rd.r;
        c.play(rd.d, rd.p);
        Consumed got;
        consume(r, got);
        consume(r, got); // a later call reports the same
        EXPECT_EQ(std::vector<int>(2, c.recv_err), got.errors) << got.eintr;
        EXPECT_TRUE(log.contains(c.log_text));
        r.finished();
    }
}

namespace {

// Write sets from..to and the end of the stream, as a donor sends them.
void stream(trx_test::Env& e, FakeDonor& d, Proto& p, int64_t from, int64_t to)
{
    for (int64_t g = from; g <= to; ++g) {
        Bytes const ws = certified_ws(e, 4, g, g - 1);
        p.send_trx(d.sock, BufferRecord(g, g - 1, ws));
    }
    p.send_ctrl(d.sock, Ctrl::C_EOF);
}

// The joiner closes the connection after the end: nothing more comes.
bool closed_after_end(FakeDonor& d)
{
    char             b[1];
    asio::error_code ec;
    size_t const     got = asio::read(d.sock, asio::buffer(b, sizeof(b)), ec);
    return got == 0 && ec == asio::error::eof;
}

// A raw connection to a receiver's port that writes `bytes` and then stays silent.
struct Stranger {
    Stranger(const std::string& addr, const std::vector<uint8_t>& bytes) : io(), sock(io)
    {
        sock.connect(endpoint_of(addr));
        if (!bytes.empty()) asio::write(sock, asio::buffer(bytes));
    }
    asio::io_context      io;
    asio::ip::tcp::socket sock;
};

std::vector<uint8_t> header(Message const& m)
{
    std::vector<uint8_t> b(m.serial_size());
    m.serialize(b.data(), b.size(), 0);
    return b;
}

} // namespace

// Whoever reaches the joiner's port first, only the donor that presents this request's
// token is taken: a donor of an earlier request, a stream without the token, garbage, a
// truncated or oversized frame, a silent connection are each dropped, and the granted
// donor waiting behind them is served.  Its stream goes on beyond the range (a request
// made again is served at a later position): all of it is handed out.
TEST_F(Ist, OnlyTheGrantedDonorsStreamIsTaken)
{
    trx_test::Env& e = env;
    // Writes `bytes` (and ends its side when `half_close`), then waits to be dropped.
    auto const raw = [](std::vector<uint8_t> const bytes, bool const half_close) {
        return [=](const std::string& addr) {
            Stranger s(addr, bytes);
            if (half_close) s.sock.shutdown(asio::ip::tcp::socket::shutdown_send);
            char             b[64];
            asio::error_code ec;
            (void)asio::read(s.sock, asio::buffer(b), ec);
            return 0;
        };
    };
    struct Case {
        const char* name;
        // Played on a connection that comes first; returns the joiner's answer to a
        // donor's opening (or 0 when it does not get that far).
        std::function<int(const std::string& addr)> first;
        const char*                                 log_text;
    } const cases[] = {
        {"donor of an earlier request",
         [&](const std::string& addr) {
             FakeDonor d(addr, token_of(addr) ^ 0x5a5a);
             Proto     p(e.slave_pool, 10, true);
             int const code = d.open(p);
             EXPECT_TRUE(closed_after_end(d));
             return code;
         },
         "presents the token of another state request; refused"},
        {"placeholders without a token",
         [&](const std::string& addr) {
             FakeDonor d(addr, 0);
             Proto     p(e.slave_pool, 10, true);
             int const code = d.open(p);
             if (code == Ctrl::C_OK) {
                 for (int64_t g = 5; g < 105; ++g) p.send_trx(d.sock, BufferRecord(g, -1, Bytes()));
                 p.send_ctrl(d.sock, Ctrl::C_EOF);
             }
             return code;
         },
         "presents no token of this state request"},
        {"garbage", raw(std::vector<uint8_t>(64, 0xee), false), "invalid protocol version"},
        {"truncated frame", raw({10, 2, 0}, true), "IST receiver dropped the connection from 127.0.0.1:"},
        {"oversized frame", raw(header(Trx(10, uint64_t(1) << 62)), false), "unexpected message type: 4"},
        {"silent", raw({}, false), "it sent nothing in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jconf.set("ist.recv_addr", "tcp://127.0.0.1:0");
        orv_testing::LogCapture log;
        Receiver                r(jconf, env.slave_pool, nullptr);
        std::string const       addr = r.prepare(5, 9, 10);
        r.ready();
        Consumed    got;
        std::thread applier([&] { consume(r, got); });
        int         first_code = 0;
        std::thread intruder([&] { first_code = c.first(addr); });
        ASSERT_TRUE(wait_until([&] { return log.contains("IST receiver accepted connection"); }));
        // Behind it in the listener's queue.
        FakeDonor granted(addr);
        Proto     p(env.slave_pool, 10, true);
        ASSERT_EQ(Ctrl::C_OK, granted.open(p));
        intruder.join();
        EXPECT_GE(0, first_code) << "an intruder was answered C_OK";
        stream(env, granted, p, 5, 12);
        EXPECT_TRUE(closed_after_end(granted));
        applier.join();
        EXPECT_EQ(12, r.finished());
        EXPECT_EQ((std::vector<int64_t>{5, 6, 7, 8, 9, 10, 11, 12}), got.seqnos);
        EXPECT_TRUE(got.errors.empty());
        EXPECT_EQ(1, got.eintr);
        EXPECT_EQ(0u, log.count(ov::LOG_ERROR, ""));
        EXPECT_TRUE(log.contains(c.log_text)) << c.log_text;
    }
}

// The donors' own senders of two requests, over TCP and TLS: the joiner asked again and
// listens with a new token; the donor of the earlier request reaches the new listener
// first and is refused, its failure its own; the granted sender's stream, beyond the
// range, is taken whole.
TEST_F(Ist, SendersOfTwoRequests)
{
    fill(1, 400);
    for (bool const tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        listen_on_loopback(tls);
        orv_testing::LogCapture log;
        Receiver                r(jconf, env.slave_pool, nullptr);
        std::string const       earlier = r.prepare(1, 300, 10);
        (void)r.finished();
        std::string const current = r.prepare(1, 300, 10);
        // The earlier request's token at the listener that is there now.
        std::string const stale =
            current.substr(0, current.find("?ist_token=")) + earlier.substr(earlier.find('?'));
        AsyncSenderMap asmap(*cache);
        r.ready();
        cache->seqno_lock(1);
        asmap.run(dconf, stale, 1, 150, 10);
        ASSERT_TRUE(wait_until([&] { return log.contains("presents the token of another state request"); }));
        cache->seqno_lock(1);
        asmap.run(dconf, current, 1, 400, 10);
        Consumed got;
        consume(r, got);
        EXPECT_EQ(400, r.finished());
        ASSERT_EQ(size_t(400), got.seqnos.size());
        for (int64_t g = 1; g <= 400; ++g) ASSERT_EQ(g, got.seqnos[size_t(g - 1)]);
        EXPECT_TRUE(got.errors.empty());
        ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
        asmap.cancel();
        // Logged after the sender has left the set.
        EXPECT_TRUE(wait_until([&] { return log.count(ov::LOG_INFO, "async IST sender served") == 1; }));
        EXPECT_TRUE(log.contains("ist send failed, peer reported error: -" + std::to_string(ESTALE)));
        EXPECT_EQ(1u, log.count(ov::LOG_ERROR, "")) << "the refused sender's own";
        EXPECT_EQ(0, pins());
    }
}

// The granted donor's stream ends short of the range: the transfer fails at once.
TEST_F(Ist, ShortStreamFailsTheTransfer)
{
    orv_testing::LogCapture log;
    ReceiverWithDonor       rd(jconf, env.slave_pool, 5, 7);
    ASSERT_EQ(Ctrl::C_OK, rd.ctrl);
    stream(env, rd.d, rd.p, 5, 5);
    Consumed got;
    consume(rd.r, got);
    EXPECT_EQ(std::vector<int64_t>{5}, got.seqnos);
    EXPECT_EQ(std::vector<int>{EPROTO}, got.errors);
    EXPECT_FALSE(rd.r.running());
    EXPECT_TRUE(log.contains("IST didn't contain all write sets, expected last: 7 last received: 5"));
    EXPECT_EQ(5, rd.r.finished());
}

// A donor that stops sending, at any point, or never comes, is given up within
// "ist.peer_timeout" (2 s here) with a clear message, without finished().
TEST_F(Ist, StalledOrAbsentDonorIsGivenUp)
{
    trx_test::Env& e = env;
    enum Point { NEVER_CONNECTS, BEFORE_RESPONSE, AFTER_OPENING, MID_STREAM, MID_PAYLOAD };
    struct Case {
        const char* name;
        Point       at;
        const char* log_text;
    } const cases[] = {
        {"never connects", NEVER_CONNECTS, "the donor did not connect within 2 s"},
        {"silent before its response", BEFORE_RESPONSE, "the donor did not connect within 2 s"},
        {"silent after the opening", AFTER_OPENING, "the donor sent nothing for 2 s"},
        {"stalls mid-stream", MID_STREAM, "the donor sent nothing for 2 s"},
        {"stalls inside a write set", MID_PAYLOAD, "the donor sent nothing for 2 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jconf.set("ist.recv_addr", "tcp://127.0.0.1:0");
        orv_testing::LogCapture    log;
        Receiver                   r(jconf, env.slave_pool, nullptr);
        std::string const          addr = r.prepare(5, 9, 10);
        std::unique_ptr<FakeDonor> d;
        std::unique_ptr<Stranger>  silent;
        Proto                      p(env.slave_pool, 10, true);
        if (c.at == BEFORE_RESPONSE) silent.reset(new Stranger(addr, {}));
        if (c.at >= AFTER_OPENING) {
            d.reset(new FakeDonor(addr));
            ASSERT_EQ(Ctrl::C_OK, d->open(p));
        }
        if (c.at == MID_STREAM) {
            Bytes const ws = certified_ws(e, 4, 5, 4);
            p.send_trx(d->sock, BufferRecord(5, 4, ws));
        }
        if (c.at == MID_PAYLOAD) {
            Bytes const          ws = certified_ws(e, 4, 5, 4);
            std::vector<uint8_t> b  = header(Trx(10, 16 + ws.size()));
            uint8_t              meta[16];
            ov::serialize8(int64_t(5), meta, sizeof(meta), 0);
            ov::serialize8(int64_t(4), meta, sizeof(meta), 8);
            b.insert(b.end(), meta, meta + 16);
            b.insert(b.end(), ws.begin(), ws.begin() + long(ws.size() / 2));
            asio::write(d->sock, asio::buffer(b));
        }
        auto const t0 = std::chrono::steady_clock::now();
        r.ready();
        Consumed got;
        consume(r, got);
        auto const took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, std::chrono::seconds(6));
        EXPECT_EQ(std::vector<int>{EPROTO}, got.errors) << "the missing range";
        EXPECT_FALSE(r.running());
        EXPECT_TRUE(log.contains(c.log_text)) << c.log_text;
        EXPECT_EQ(c.at == MID_STREAM ? 5 : 4, r.finished());
    }
}

// run() is called in the donor's ordered handling of the request: it must not wait on
// the joiner, not even for the TLS handshake of a joiner whose port takes the
// connection but never answers.  The sender's thread gives up within the bound.
TEST_F(Ist, RunNeverWaitsOnTheJoiner)
{
    fill(1, 3);
    certs().configure(dconf, certs().node());
    orv_testing::LogCapture log;
    FakeJoiner              silent; // its listener queues the connection, nothing more
    std::string const       peer = "ssl://127.0.0.1:" + port_of(silent.addr());
    AsyncSenderMap          asmap(*cache);
    cache->seqno_lock(1);
    auto ran = std::async(std::launch::async, [&] { asmap.run(dconf, peer, 1, 3, 10); });
    bool const at_once = ran.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!at_once) silent.acc.close(); // lets it go, so the test ends
    ran.get();
    EXPECT_TRUE(at_once) << "run() waited for the joiner's TLS handshake";
    ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }, std::chrono::seconds(8)));
    EXPECT_TRUE(log.contains("async IST sender failed to serve " + peer + ": IST sender, failed to connect"));
    EXPECT_EQ(0, pins());
}

// finished() before ready() while a donor's connection waits in the listener's queue:
// the thread takes the donor and waits for ready(); finished() must not wait for the
// thread to answer a connection of its own.
TEST_F(Ist, FinishedWhileADonorWaitsToBeTaken)
{
    fill(1, 20);
    for (bool const tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        listen_on_loopback(tls);
        // The receiver thread starts only once the donor's connection is queued.
        std::mutex              m;
        std::condition_variable cv;
        bool                    go = false;
        static std::function<void()> gate;
        gate = [&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return go; });
        };
        struct Start {
            void* (*fn)(void*);
            void* arg;
        };
        static Start start;
        auto const gated = [](pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
            start = Start{fn, arg};
            return ::pthread_create(t, a, [](void*) -> void* {
                gate();
                return start.fn(start.arg);
            }, nullptr);
        };
        orv_testing::LogCapture log;
        {
            Receiver          r(jconf, env.slave_pool, nullptr, gated);
            std::string const addr = r.prepare(1, 20, 10);
            AsyncSenderMap    asmap(*cache);
            cache->seqno_lock(1);
            asmap.run(dconf, addr, 1, 20, 10);
            ASSERT_TRUE(wait_until([&] { return log.contains("starting to serve"); }));
            {
                std::lock_guard<std::mutex> lock(m);
                go = true;
            }
            cv.notify_all();
            auto done = std::async(std::launch::async, [&] { return r.finished(); });
            if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "finished() waits for ever";
                std::quick_exit(1);
            }
            EXPECT_EQ(0, done.get());
            orvane::TrxHandle* t = nullptr;
            EXPECT_EQ(EINTR, r.recv(&t)) << "nothing was handed out";
            ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
            asmap.cancel();
        }
        EXPECT_EQ(0, pins());
    }
}

// A donor that answers the handshake with a few bytes and hangs up: the receiver's line
// says that the stream ended early, not only the error category and number.
TEST_F(Ist, TruncatedHandshakeIsToldPlainly)
{
    orv_testing::LogCapture log;
    jconf.set("ist.recv_addr", "tcp://127.0.0.1:0");
    Receiver  r(jconf, env.slave_pool, nullptr);
    FakeDonor d(r.prepare(5, 7, 10));
    Proto     p(env.slave_pool, 10, true);
    p.recv_handshake(d.sock);
    const uint8_t part[3] = {10, 0, 0};
    asio::write(d.sock, asio::buffer(part));
    d.sock.close();
    r.ready();
    Consumed got;
    consume(r, got);
    EXPECT_EQ(1u, got.errors.size());
    EXPECT_TRUE(log.contains("IST receiver dropped the connection from "));
    EXPECT_TRUE(log.contains(": it closed the connection before the stream was complete"));
    r.finished();
}

TEST_F(Ist, EmptyRangeEndsCleanly)
{
    // first > last: nothing is missing when the donor ends at once.
    ReceiverWithDonor rd(jconf, env.slave_pool, 8, 7);
    Receiver&         r = rd.r;
    EXPECT_EQ(Ctrl::C_OK, rd.ctrl);
    rd.p.send_ctrl(rd.d.sock, Ctrl::C_EOF);
    orvane::TrxHandle* t = nullptr;
    EXPECT_EQ(EINTR, r.recv(&t));
    EXPECT_EQ(7, r.finished());
    EXPECT_EQ(EINTR, r.recv(&t));
}

namespace {

int no_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

} // namespace

// Every way a sender ends gives back exactly the pin it was handed: the test keeps a
// pin of its own, so a release too many shows as well as one too few.
TEST_F(Ist, PinAccounting)
{
    fill(1, 40, 32, 25); // seqno 25 is not cached
    enum End { COMPLETE, RAN_OUT, PEER_ERROR, CONNECT_FAILURE, THREAD_FAILURE, CANCEL, CLEAR_PEER_WITH_TLS };
    struct Case {
        const char* name;
        End         end;
        int64_t     first, last;
        std::string log_text;
    } const cases[] = {
        {"complete", COMPLETE, 1, 20, "async IST sender served"},
        {"cache ran out", RAN_OUT, 10, 40, "is no longer in the cache"},
        {"peer error", PEER_ERROR, 1, 20, "ist send failed, peer reported error: -5"},
        {"connect failure", CONNECT_FAILURE, 1, 20, ""},
        {"thread start failure", THREAD_FAILURE, 1, 20, ""},
        {"cancel", CANCEL, 1, 20, ""},
        {"clear peer while TLS is configured", CLEAR_PEER_WITH_TLS, 1, 20, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv_testing::LogCapture log;
        ov::Config              conf;
        ov::ssl_register_params(conf);
        orvane::ist::register_params(conf);
        if (c.end == CLEAR_PEER_WITH_TLS) certs().configure(conf, certs().node());
        AsyncSenderMap asmap(*cache, c.end == THREAD_FAILURE ? no_thread : ::pthread_create);
        cache->seqno_lock(c.first); // the test's own
        cache->seqno_lock(c.first); // handed to the sender
        FakeJoiner  j;
        std::string peer = j.addr();
        if (c.end == CONNECT_FAILURE) {
            FakeJoiner closed;
            peer = closed.addr();
        } // its listener is gone now
        bool ran = true;
        try {
            asmap.run(conf, peer, c.first, c.last, 10);
        } catch (const ov::Exception& e) {
            ran = false;
            cache->seqno_unlock(); // a failed run leaves it with the caller
        }
        EXPECT_EQ(c.end != THREAD_FAILURE && c.end != CLEAR_PEER_WITH_TLS, ran);
        if (ran && c.end == CONNECT_FAILURE) {
            ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
            asmap.cancel();
        } else if (ran) {
            Proto p(env.slave_pool, 10, true);
            j.open(p);
            if (c.end == PEER_ERROR) {
                p.send_ctrl(j.sock, -5);
            } else {
                p.send_ctrl(j.sock, Ctrl::C_OK);
                if (c.end == CANCEL) {
                    TrxPtr const t(p.recv_trx(j.sock));
                    EXPECT_EQ(c.first, t->global_seqno());
                    asmap.cancel();
                } else {
                    try {
                        for (;;) {
                            TrxPtr const t(p.recv_trx(j.sock));
                            if (!t) break;
                        }
                        EXPECT_EQ(COMPLETE, c.end);
                    } catch (const ov::Exception& e) {
                        EXPECT_EQ(RAN_OUT, c.end);
                        EXPECT_EQ(ENODATA, e.get_errno()); // told at once
                    }
                    j.sock.close();
                }
            }
            ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
            asmap.cancel();
        }
        EXPECT_EQ(1, pins());
        if (!c.log_text.empty()) {
            EXPECT_TRUE(wait_until([&] { return log.contains(c.log_text); })) << c.log_text;
        }
        if (c.end != COMPLETE && c.end != CANCEL) { EXPECT_FALSE(log.contains("async IST sender served")); }
        cache->seqno_unlock();
        EXPECT_EQ(0, pins());
        EXPECT_EQ(INT64_MAX, trovel::TrovelInspector(*cache).seqno_locked());
    }
    expect_released_through(24);
}

// The joiner's address comes from the network: whatever is wrong with it is refused by
// run() with a clear error and nothing started, so the donor's flow gives the pin back
// and JOINs with the error.  Connecting is the sender thread's: a joiner that is not
// there fails the sender, not run().
TEST_F(Ist, SenderRefusals)
{
    AsyncSenderMap asmap(*cache);
    struct Case {
        const char* peer;
        const char* text;
    } const cases[] = {
        {"127.0.0.1:4568", "the address lacks a scheme, a host or a port"},
        {"tcp://127.0.0.1", "the address lacks a scheme, a host or a port"},
        {"tcp://:4568", "the address lacks a scheme, a host or a port"},
        {"", "URI '' has empty scheme"},
        {"tcp://127.0.0.1:4568?ist_token=xyz", "malformed token (3 characters"},
        {"tcp://127.0.0.1:4568?ist_token=0", "malformed token (1 characters"},
        {"tcp://127.0.0.1:4568?ist_token=11112222333344445", "malformed token (17 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        // The token never appears in the text, only that there was one.
        ws_test::expect_error([&] { asmap.run(dconf, c.peer, 1, 2, 10); }, EINVAL,
                              std::string("IST sender, failed to connect '") +
                                  orvane::ist::hide_token(c.peer) + "': " + c.text);
    }
    EXPECT_EQ("tcp://h:1?ist_token=(hidden)", orvane::ist::hide_token("tcp://h:1?ist_token=00ab"));
    EXPECT_EQ("tcp://h:1?a=b&ist_token=(hidden)&c=d",
              orvane::ist::hide_token("tcp://h:1?a=b&ist_token=1234&c=d"));
    EXPECT_EQ("tcp://h:1", orvane::ist::hide_token("tcp://h:1"));
    certs().configure(dconf, certs().node());
    ws_test::expect_error([&] { asmap.run(dconf, "tcp://127.0.0.1:1", 1, 2, 10); }, EINVAL,
                          "TLS is configured ('socket.ssl_key' is set)");
    EXPECT_EQ(0u, asmap.size());

    fill(1, 3);
    orv_testing::LogCapture log;
    ov::Config plain;
    orvane::ist::register_params(plain);
    plain.set("ist.peer_timeout", "PT2S");
    {
        // Nobody listens: the thread fails to connect and gives its pin back.
        cache->seqno_lock(1);
        asmap.run(plain, "tcp://127.0.0.1:1", 1, 2, 10);
        ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
        EXPECT_TRUE(log.contains("async IST sender failed to serve tcp://127.0.0.1:1: IST sender, "
                                 "failed to connect 'tcp://127.0.0.1:1': "));
        EXPECT_EQ(0, pins());
    }

    // first > last is refused by the thread.
    FakeJoiner j;
    cache->seqno_lock(1);
    asmap.run(plain, j.addr(), 3, 2, 10);
    ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
    EXPECT_TRUE(log.contains("async IST sender failed to serve " + j.addr() +
                             ": sender send first greater than last: 3 > 2"));
    EXPECT_EQ(0, pins());
}

TEST_F(Ist, ExtraByteAfterTheEnd)
{
    fill(10, 12);
    FakeJoiner              j;
    orv_testing::LogCapture log;
    AsyncSenderMap          asmap(*cache);
    cache->seqno_lock(10);
    asmap.run(dconf, j.addr(), 10, 12, 10);
    Proto p(env.slave_pool, 10, true);
    j.open(p);
    p.send_ctrl(j.sock, Ctrl::C_OK);
    for (int64_t g = 10; g <= 12; ++g) EXPECT_EQ(g, TrxPtr(p.recv_trx(j.sock))->global_seqno());
    EXPECT_EQ(nullptr, p.recv_trx(j.sock));
    asio::write(j.sock, asio::buffer("x", 1));
    ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
    EXPECT_TRUE(log.contains("received 1 bytes, expected none"));
    EXPECT_TRUE(wait_until([&] { return log.contains("async IST sender served"); }));
    EXPECT_EQ(0, pins());
}

// Several appliers waiting: the one that asked last gets the next write set.
TEST_F(Ist, HandOutIsLastInFirstOut)
{
    ReceiverWithDonor rd(jconf, env.slave_pool, 1, 3);
    Receiver&         r = rd.r;
    ASSERT_EQ(Ctrl::C_OK, rd.ctrl);

    orv_testing::PfsRecorder rec;
    auto const waiting = [&](size_t n) {
        return rec.wait_for(
            [n](const std::vector<orv_testing::PfsCall>& calls) {
                return size_t(std::count_if(calls.begin(), calls.end(), [](const orv_testing::PfsCall& c) {
                           return c.op == XELT_PFS_INSTR_OPS_WAIT &&
                                  c.tag == XELT_PFS_INSTR_TAG_IST_CONSUMER_CONDVAR;
                       })) >= n;
            },
            std::chrono::milliseconds(10000));
    };
    std::vector<int64_t>     got(3, -1);
    std::vector<std::thread> appliers;
    for (size_t i = 0; i < 3; ++i) {
        appliers.emplace_back([&, i] {
            orvane::TrxHandle* t = nullptr;
            if (r.recv(&t) == 0) {
                got[i] = t->global_seqno();
                t->unref();
            }
        });
        ASSERT_TRUE(waiting(i + 1)); // pushed before the next one asks
    }
    std::vector<Bytes> ws;
    for (int64_t g = 1; g <= 3; ++g) ws.push_back(certified_ws(env, 4, g, g - 1));
    for (int64_t g = 1; g <= 3; ++g) rd.p.send_trx(rd.d.sock, BufferRecord(g, g - 1, ws[size_t(g - 1)]));
    rd.p.send_ctrl(rd.d.sock, Ctrl::C_EOF);
    for (std::thread& t : appliers) t.join();
    EXPECT_EQ((std::vector<int64_t>{3, 2, 1}), got);
    orvane::TrxHandle* t = nullptr;
    EXPECT_EQ(EINTR, r.recv(&t));
    EXPECT_EQ(3, r.finished());
}

// Senders started and cancelled while they stream, from two threads: every receiver
// ends, every pin comes back.
TEST_F(Ist, StartAndCancelWhileStreaming)
{
    fill(1, 1500, 256);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        size_t const                           n = 4;
        std::vector<std::unique_ptr<ov::Config>> confs;
        std::vector<std::unique_ptr<Receiver>>   receivers;
        std::vector<std::string>                 addrs;
        std::vector<Consumed>                    got(n);
        std::vector<std::thread>                 appliers;
        for (size_t i = 0; i < n; ++i) {
            confs.emplace_back(new ov::Config(jconf));
            confs.back()->set("ist.recv_addr", "tcp://127.0.0.1:0");
            receivers.emplace_back(new Receiver(*confs.back(), env.slave_pool, nullptr));
            addrs.push_back(receivers.back()->prepare(1, 1500, 10));
            receivers.back()->ready();
            // The applier holds its receiver itself: the vector grows while it runs.
            Receiver* const rcv = receivers.back().get();
            appliers.emplace_back([&got, rcv, i] { consume(*rcv, got[i]); });
        }
        AsyncSenderMap asmap(*cache);
        std::thread    starter([&] {
            for (size_t i = 0; i < n; ++i) {
                cache->seqno_lock(1);
                try {
                    asmap.run(dconf, addrs[i], 1, 1500, 10);
                } catch (const ov::Exception&) {
                    cache->seqno_unlock();
                }
            }
        });
        ASSERT_TRUE(wait_until([&] { return asmap.size() > 0; }));
        asmap.cancel();
        starter.join();
        asmap.cancel();
        for (std::thread& t : appliers) t.join();
        for (size_t i = 0; i < n; ++i) {
            receivers[i]->finished();
            // Either the whole range or a definite error. A sender cancelled between its
            // last write set and its end-of-stream code leaves the whole range and the
            // error of the cut connection.
            bool const whole = got[i].seqnos.size() == 1500;
            EXPECT_TRUE(whole ? (got[i].errors.empty() && got[i].eintr == 1) ||
                                    (got[i].errors.size() == 1 && got[i].errors[0] != EPROTO)
                              : got[i].errors == std::vector<int>{EPROTO})
                << "receiver " << i << ": " << got[i].seqnos.size() << " write sets, " << got[i].eintr
                << " EINTR, errors " << ::testing::PrintToString(got[i].errors);
        }
        EXPECT_EQ(0, pins());
    }
}
