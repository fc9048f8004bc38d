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
#include <thread>

using orvane::ist::AsyncSenderMap;
using orvane::ist::Ctrl;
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
        EXPECT_TRUE(log.contains("accept() failed"));
        EXPECT_TRUE(log.contains("IST receiver accepted connection from 127.0.0.1:"));
        EXPECT_EQ(0, r.finished());
    }
}

TEST_F(Ist, FinishedWhileAccepting)
{
    for (bool const tls : {false, true}) {
        SCOPED_TRACE(tls);
        if (tls) use_tls(certs().node(), certs().node());
        jconf.set("ist.recv_addr", tls ? "ssl://127.0.0.1:0" : "tcp://127.0.0.1:0");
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
        // While the transfer runs, and after a complete one until close_listener(),
        // the listener holds its port: the donor of this request may still come.
        // After a failed one the port is free for anyone.
        asio::io_context        io;
        asio::ip::tcp::acceptor squatter(io);
        squatter.open(asio::ip::tcp::v4());
        squatter.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        asio::ip::tcp::endpoint const port(asio::ip::make_address("127.0.0.1"),
                                           uint16_t(std::stoi(port_of(addr))));
        asio::error_code bound;
        squatter.bind(port, bound);
        if (at == FAILED) {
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
        case COMPLETE: {
            EXPECT_EQ(400, done);
            EXPECT_EQ(EINTR, r.recv(&t));
            EXPECT_EQ(1, got.eintr);
            asio::ip::tcp::acceptor later(io);
            later.open(asio::ip::tcp::v4());
            later.set_option(asio::ip::tcp::acceptor::reuse_address(true));
            later.bind(port, bound);
            EXPECT_EQ(asio::error::address_in_use, bound) << "kept after finished()";
            r.close_listener();
            later.bind(port, bound);
            EXPECT_FALSE(bound) << bound.message();
            break;
        }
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

// A joiner cut off while its state request was in flight asks again once back; a donor
// of the earlier request may still connect, and first.  Its stream ends at the earlier
// request's position, short of this one's, or at the same one when nothing was
// committed in between.  Either way the donor of the request that counts is served
// too, and each donor sees its stream end cleanly.
TEST_F(Ist, DonorOfAnEarlierRequestComesFirst)
{
    trx_test::Env& e    = env;
    auto const     send = [&](FakeDonor& d, Proto& p, int64_t from, int64_t to) {
        for (int64_t g = from; g <= to; ++g) {
            Bytes const ws = certified_ws(e, 4, g, g - 1);
            p.send_trx(d.sock, BufferRecord(g, g - 1, ws));
        }
        p.send_ctrl(d.sock, Ctrl::C_EOF);
    };
    // The joiner closes the connection after the end: nothing more comes.
    auto const closed_after_end = [](FakeDonor& d) {
        char             b[1];
        asio::error_code ec;
        size_t const     got = asio::read(d.sock, asio::buffer(b, sizeof(b)), ec);
        return got == 0 && ec == asio::error::eof;
    };
    struct Case {
        const char* name;
        int64_t     earlier_last; // where the first donor's stream ends
    } const cases[] = {{"ends at once", 4}, {"ends short", 6}, {"whole range", 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jconf.set("ist.recv_addr", "tcp://127.0.0.1:0");
        orv_testing::LogCapture log;
        Receiver                r(jconf, env.slave_pool, nullptr);
        std::string const       addr = r.prepare(5, 9, 10);
        Proto                   p(env.slave_pool, 10, true);
        FakeDonor               earlier(addr);
        ASSERT_EQ(Ctrl::C_OK, earlier.open(p));
        r.ready();
        Consumed    got;
        std::thread applier([&] { consume(r, got); });
        // The second one connects while the first one's stream runs, and goes on in
        // a thread of its own, as donors do.
        FakeDonor   current(addr);
        std::thread second([&] {
            Proto q(env.slave_pool, 10, true);
            ASSERT_EQ(Ctrl::C_OK, current.open(q));
            send(current, q, 5, 9);
            EXPECT_TRUE(closed_after_end(current));
        });
        send(earlier, p, 5, c.earlier_last);
        EXPECT_TRUE(closed_after_end(earlier));
        second.join();
        applier.join();
        EXPECT_EQ(9, r.finished());
        EXPECT_EQ((std::vector<int64_t>{5, 6, 7, 8, 9}), got.seqnos);
        EXPECT_TRUE(got.errors.empty());
        EXPECT_EQ(1, got.eintr);
        EXPECT_EQ(0u, log.count(ov::LOG_ERROR, ""));
        EXPECT_EQ(c.earlier_last < 9, log.contains("IST stream ended at " +
                                                   std::to_string(c.earlier_last) +
                                                   " short of the last seqno 9"));
        EXPECT_EQ(c.earlier_last == 9, log.contains("read a further donor's stream to its end"));
    }
}

// The same with the donors' own senders, over TCP and TLS: the earlier request's
// stream ends short of the range or covers it; each sender ends served.
TEST_F(Ist, SendersOfTwoRequests)
{
    fill(1, 400);
    for (bool const tls : {false, true}) {
        for (int64_t const earlier_last : {int64_t(150), int64_t(400)}) {
            SCOPED_TRACE(std::string(tls ? "tls " : "tcp ") + std::to_string(earlier_last));
            if (tls) use_tls(certs().node(), certs().node());
            jconf.set("ist.recv_addr", tls ? "ssl://127.0.0.1:0" : "tcp://127.0.0.1:0");
            orv_testing::LogCapture log;
            Receiver                r(jconf, env.slave_pool, nullptr);
            std::string const       addr = r.prepare(1, 400, 10);
            AsyncSenderMap          asmap(*cache);
            r.ready();
            cache->seqno_lock(1);
            asmap.run(dconf, addr, 1, earlier_last, 10); // connected first
            // Over TLS a sender's handshake waits until the receiver takes its
            // connection, after the first stream: in a thread of its own, as it runs
            // in another process.  Its connection comes before the first stream can
            // end, which waits for the consumer.
            cache->seqno_lock(1);
            std::thread second;
            if (tls) {
                second = std::thread([&] { asmap.run(dconf, addr, 1, 400, 10); });
                ASSERT_TRUE(wait_until([&] { return log.count(ov::LOG_INFO, "IST sender using ssl") == 2; }));
            } else {
                asmap.run(dconf, addr, 1, 400, 10);
            }
            Consumed got;
            consume(r, got);
            if (second.joinable()) second.join();
            EXPECT_EQ(400, r.finished());
            ASSERT_EQ(size_t(400), got.seqnos.size());
            for (int64_t g = 1; g <= 400; ++g) ASSERT_EQ(g, got.seqnos[size_t(g - 1)]);
            EXPECT_TRUE(got.errors.empty());
            ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
            asmap.cancel();
            EXPECT_TRUE(wait_until([&] { return log.count(ov::LOG_INFO, "async IST sender served") == 2; }));
            EXPECT_EQ(0u, log.count(ov::LOG_ERROR, ""));
            EXPECT_EQ(0, pins());
        }
    }
}

// An orderly end short of the range with no further donor: the receiver waits for
// one, finished() still stops it, and the missing rest is the transfer's error.
TEST_F(Ist, ShortStreamAndNoFurtherDonor)
{
    orv_testing::LogCapture log;
    ReceiverWithDonor       rd(jconf, env.slave_pool, 5, 7);
    ASSERT_EQ(Ctrl::C_OK, rd.ctrl);
    Bytes const ws = certified_ws(env, 4, 5, 4);
    rd.p.send_trx(rd.d.sock, BufferRecord(5, 4, ws));
    rd.p.send_ctrl(rd.d.sock, Ctrl::C_EOF);
    Consumed got;
    consume(rd.r, got, 1);
    ASSERT_EQ(std::vector<int64_t>{5}, got.seqnos);
    ASSERT_TRUE(wait_until([&] { return log.contains("short of the last seqno 7"); }));
    EXPECT_TRUE(rd.r.running()); // waits for this request's donor
    std::thread applier([&] { consume(rd.r, got); });
    EXPECT_EQ(5, rd.r.finished());
    applier.join();
    EXPECT_EQ(std::vector<int>{EPROTO}, got.errors);
    EXPECT_TRUE(log.contains("IST didn't contain all write sets, expected last: 7 last received: 5"));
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
    EXPECT_TRUE(log.contains("got error while reading ist stream: asio.misc:2 (read: End of file:"
                             " the donor closed the connection before the stream was complete)"));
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
        EXPECT_EQ(c.end != CONNECT_FAILURE && c.end != THREAD_FAILURE && c.end != CLEAR_PEER_WITH_TLS, ran);
        if (ran) {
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

TEST_F(Ist, SenderRefusals)
{
    AsyncSenderMap asmap(*cache);
    EXPECT_THROW(asmap.run(dconf, "127.0.0.1:4568", 1, 2, 10), ov::NotSet);
    ws_test::expect_error([&] { asmap.run(dconf, "tcp://127.0.0.1:1", 1, 2, 10); }, ECONNREFUSED,
                          "IST sender, failed to connect 'tcp://127.0.0.1:1': ");
    certs().configure(dconf, certs().node());
    ws_test::expect_error([&] { asmap.run(dconf, "tcp://127.0.0.1:1", 1, 2, 10); }, EINVAL,
                          "TLS is configured ('socket.ssl_key' is set)");
    EXPECT_EQ(0u, asmap.size());

    // first > last is refused by the thread after the joiner's opening.
    fill(1, 3);
    FakeJoiner j;
    orv_testing::LogCapture log;
    orvane::ist::register_params(dconf);
    ov::Config plain;
    orvane::ist::register_params(plain);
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
