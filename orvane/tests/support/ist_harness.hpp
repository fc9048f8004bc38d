// Test harness for incremental state transfer: a donor's write-set cache filled with
// certified write sets, registries for a joiner and a donor (optionally with TLS key
// material), consumers that drain a receiver and check what they get, and
// hand-played peers.
//
// An IstHarness owns its cache, registries and pools; consumers borrow the receiver.
// The Consumed record is safe for concurrent use (under its mutex).
#ifndef ORVANE_TESTS_IST_HARNESS_HPP
#define ORVANE_TESTS_IST_HARNESS_HPP

#include "ist.hpp"

#include "ov_asio_ssl.hpp"
#include "ov_config.hpp"

#include "support/ist_test_util.hpp"
#include "support/trx_test_util.hpp"
#include "test_certs.hpp"

#include "cache_harness.hpp"
#include "wait_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ist_test {

struct TrxUnref {
    void operator()(orvane::TrxHandle* t) const { t->unref(); }
};
typedef std::unique_ptr<orvane::TrxHandle, TrxUnref> TrxPtr;

using orv_testing::wait_until;

inline const orv_testing::TestCerts& certs()
{
    static const orv_testing::TestCerts c;
    return c;
}

// What consumers got from a receiver.
struct Consumed {
    std::mutex               m;
    std::vector<int64_t>     seqnos;
    std::vector<int>         errors; // error numbers of "IST receiver reported error"
    int                      eintr = 0;
    size_t                   no_write_set = 0;
};

// Drains `r` until EINTR or an error.  Each consumer's seqnos must rise (the receiver
// hands them out in order); every write set must pass its checksum.
inline void consume(orvane::ist::Receiver& r, Consumed& out, size_t limit = SIZE_MAX)
{
    int64_t prev = -1;
    for (size_t n = 0; n < limit; ++n) {
        orvane::TrxHandle* t = nullptr;
        int                rc;
        try {
            rc = r.recv(&t);
        } catch (const ov::Exception& e) {
            std::lock_guard<std::mutex> lock(out.m);
            out.errors.push_back(e.get_errno());
            return;
        }
        if (rc == EINTR) {
            std::lock_guard<std::mutex> lock(out.m);
            ++out.eintr;
            return;
        }
        EXPECT_EQ(0, rc);
        TrxPtr const p(t);
        EXPECT_GT(p->global_seqno(), prev);
        prev = p->global_seqno();
        bool const ws = p->write_set_collection().size() > 0;
        if (ws) {
            EXPECT_NO_THROW(p->verify_checksum());
            EXPECT_EQ(p->global_seqno(), p->write_set_in().seqno());
        } else {
            EXPECT_EQ(-1, p->depends_seqno());
        }
        std::lock_guard<std::mutex> lock(out.m);
        out.seqnos.push_back(p->global_seqno());
        if (!ws) ++out.no_write_set;
    }
}

class IstHarness {
public:
    explicit IstHarness(const std::string& cache_size = "16M")
        : env(), cache_env({{"trovel.size", cache_size}, {"trovel.page_size", cache_size}}),
          cache(cache_env.open()), jconf(), dconf()
    {
        for (ov::Config* c : {&jconf, &dconf}) {
            ov::ssl_register_params(*c);
            orvane::ist::register_params(*c);
            // A peer that is not there is given up within the test's time.
            c->set("ist.peer_timeout", "PT2S");
        }
    }

    // Caches write sets first..last (skipping `gap`); every seventh action carries no
    // write set (dependency -1).  `extra` bytes of payload per write set.
    void fill(int64_t first, int64_t last, size_t extra = 32, int64_t gap = INT64_MIN)
    {
        for (int64_t g = first; g <= last; ++g) {
            if (g == gap) continue;
            int64_t const d  = g % 7 == 0 ? -1 : g - 1;
            Bytes const   ws = certified_ws(env, 4, g, d, {std::string(extra, char('a' + g % 26))});
            void* const   p  = cache->malloc(int(ws.size()));
            ASSERT_NE(nullptr, p);
            std::memcpy(p, ws.data(), ws.size());
            cache->seqno_assign(p, g, d);
        }
    }

    int32_t pins() const { return trovel::TrovelInspector(*cache).seqno_locked_count(); }
    // After the last pin is gone the whole range can be released.
    void expect_released_through(int64_t last)
    {
        EXPECT_EQ(0, pins());
        cache->seqno_release(last);
        EXPECT_GE(trovel::TrovelInspector(*cache).seqno_released(), last);
    }

    void use_tls(const orv_testing::TestCerts::Node& joiner, const orv_testing::TestCerts::Node& donor)
    {
        certs().configure(jconf, joiner);
        certs().configure(dconf, donor);
    }
    // The joiner listens on 127.0.0.1, over TLS with the group's certificates or in clear.
    void listen_on_loopback(bool const tls)
    {
        if (tls) use_tls(certs().node(), certs().node());
        jconf.set("ist.recv_addr", tls ? "ssl://127.0.0.1:0" : "tcp://127.0.0.1:0");
    }

    trx_test::Env                   env;
    trovel_testing::CacheEnv        cache_env;
    std::unique_ptr<trovel::Trovel> cache;
    ov::Config                      jconf;
    ov::Config                      dconf;
};

// A joiner played by hand: a listener on 127.0.0.1 that a sender connects to.
class FakeJoiner {
public:
    FakeJoiner()
        : io(), acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), sock(io)
    {}
    std::string addr() const { return "tcp://127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
    // The joiner's opening up to (not including) its control code.
    void open(orvane::ist::Proto& p)
    {
        acc.accept(sock);
        p.send_handshake(sock);
        p.recv_handshake_response(sock);
    }

    asio::io_context        io;
    asio::ip::tcp::acceptor acc;
    asio::ip::tcp::socket   sock;
};

// The endpoint of a published receive address ("scheme://host:port", IPv6 in brackets).
inline asio::ip::tcp::endpoint endpoint_of(const std::string& addr)
{
    size_t const colon = addr.rfind(':');
    size_t const start = addr.find("://") + 3;
    std::string  host  = addr.substr(start, colon - start);
    if (!host.empty() && host[0] == '[') host = host.substr(1, host.size() - 2);
    return asio::ip::tcp::endpoint(asio::ip::make_address(host),
                                   uint16_t(std::stoi(addr.substr(colon + 1))));
}

// The token a published receive address carries, 0 for none.
inline uint64_t token_of(const std::string& addr)
{
    size_t const at = addr.find("?ist_token=");
    return at == std::string::npos ? 0 : std::stoull(addr.substr(at + 11), nullptr, 16);
}

// A donor played by hand, connected to a receiver's published address (tcp only).  It
// presents the address's token, as the donor of that request does, unless told
// another one (0: none, as donors of earlier versions).
class FakeDonor {
public:
    explicit FakeDonor(const std::string& addr) : io(), sock(io), token(token_of(addr))
    {
        sock.connect(endpoint_of(addr));
    }
    FakeDonor(const std::string& addr, uint64_t t) : FakeDonor(addr) { token = t; }
    // The donor's opening; returns the joiner's control code.
    int open(orvane::ist::Proto& p)
    {
        p.recv_handshake(sock);
        p.send_handshake_response(sock, token);
        return p.recv_ctrl(sock);
    }

    asio::io_context      io;
    asio::ip::tcp::socket sock;
    uint64_t              token;
};

// A receiver listening on 127.0.0.1 for first..last, with a donor played by hand past
// the opening (`ctrl` is the joiner's answer) and ready() called.
class ReceiverWithDonor {
public:
    ReceiverWithDonor(ov::Config& conf, orvane::TrxHandle::SlavePool& pool, int64_t first, int64_t last)
        : r(loopback(conf), pool, nullptr), d(r.prepare(first, last, 10)), p(pool, 10, true),
          ctrl(d.open(p))
    {
        r.ready();
    }

    orvane::ist::Receiver r;
    FakeDonor             d;
    orvane::ist::Proto    p; // the donor's; sending allocates nothing from the pool
    int                   ctrl;

private:
    static ov::Config& loopback(ov::Config& conf)
    {
        conf.set("ist.recv_addr", "tcp://127.0.0.1:0");
        return conf;
    }
};

} // namespace ist_test

#endif
