// The group transport's set-up: configuration and addresses read at construction, the
// connect precheck, run-time parameters and the operations it does not support.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "asio_protonet.hpp"
#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_asio_ssl.hpp"
#include "plenk.hpp"

using tessel::Plenk;
using orv_testing::expect_error;

namespace {

// The transport from make() is built on *net, which is itself built on conf. Members are destroyed
// in reverse order, so conf must stay declared before net, and a transport must be gone before its
// Env. The tests get this by declaring env first.
struct Env {
    Env()
    {
        // Registration has to precede the protonet, which is why net is filled here in the body
        // and not in an initialiser list.
        tessel::Conf::register_params(conf);
        ov::ssl_register_params(conf);
        net.reset(new tessel::AsioProtonet(conf, 0));
    }
    // Options in the URI end up in the shared conf, so a second make() on one Env starts from what
    // the first left there. Errors from parsing the URI or from the constructor pass straight to
    // the caller.
    std::unique_ptr<Plenk> make(const std::string& uri)
    {
        return std::unique_ptr<Plenk>(new Plenk(*net, ov::URI(uri), nullptr));
    }
    ov::Config                            conf;
    std::unique_ptr<tessel::AsioProtonet> net;
};

// Holds no leading separator: the caller writes the "?" or "&" before it.
const std::string listen_opt = "plenk.listen_addr=tcp://127.0.0.1:4999";

} // namespace

TEST(PlenkSetup, ConstructionErrors)
{
    // EINVAL marks a value that cannot be read or used, such as the timeout "soon"; ERANGE marks a
    // number that reads well but lies outside its limits, such as 0 handshake links.
    struct Case {
        std::string uri;
        int         err;
        std::string text;
    } const cases[] = {
        {"pc://127.0.0.1:4567", EINVAL, "Group not defined in URL: pc://127.0.0.1:4567"},
        {"pc://?plenk.group=g&plenk.listen_addr=udp://127.0.0.1:4567", EINVAL,
         "listen addr 'udp://127.0.0.1:4567' does not specify supported protocol"},
        {"pc://?plenk.group=g&plenk.listen_addr=tcp://127.0.0.1:99999", EINVAL,
         "Bad value 'tcp://127.0.0.1:99999' for 'plenk.listen_addr': Can't parse port number "
         "from '99999'"},
        {"pc://?plenk.group=g&plenk.listen_addr=127.0.0.1:99999", EINVAL,
         "Bad value '127.0.0.1:99999' for 'plenk.listen_addr': Can't parse port number from "
         "'99999'"},
        {"pc://?plenk.group=g&plenk.listen_addr=tcp://[::1", EINVAL,
         "Bad value 'tcp://[::1' for 'plenk.listen_addr': Expected ']' in [::1"},
        {"pc://?plenk.group=g&plenk.segment=255&" + listen_opt, ERANGE, "plenk.segment"},
        {"pc://?plenk.group=g&plenk.version=1&" + listen_opt, ERANGE, "plenk.version"},
        {"pc://?plenk.group=g&plenk.mcast_ttl=0&" + listen_opt, ERANGE, "plenk.mcast_ttl"},
        // Errors of the later settings leak nothing (AddressSanitizer's leak check).
        {"pc://?plenk.group=g&plenk.peer_timeout=soon&" + listen_opt, EINVAL, ""},
        {"pc://?plenk.group=g&plenk.max_handshake_links=0&" + listen_opt, ERANGE, "plenk.max_handshake_links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        // A fresh Env per case keeps options stored by one URI from deciding the result of the
        // next.
        Env env;
        expect_error([&] { env.make(c.uri); }, c.err, c.text);
    }
}

TEST(PlenkSetup, InitialAndListenAddresses)
{
    // Capturing must begin before make(), because the warning about the unresolvable host is
    // logged during construction.
    orv_testing::LogCapture log;
    Env                     env;
    auto tp = env.make("pc://0.0.0.0:1,127.0.0.1:4999,127.0.0.1:5001,127.0.0.1:4999,no-such-host.invalid:1?"
                       "plenk.group=g&plenk.listen_addr=127.0.0.1:4999");
    // The own listen address and the any-address are left out; the unresolvable host
    // is warned about; a host without port gets the base port (the listen port).
    EXPECT_EQ((std::set<std::string>{"tcp://127.0.0.1:5001"}), tp->initial_addrs());
    EXPECT_EQ(1u, tp->initial_addrs().count("tcp://127.0.0.1:5001"));
    EXPECT_EQ(0u, tp->initial_addrs().count("tcp://127.0.0.1:4999"));
    EXPECT_TRUE(log.contains("Failed to resolve tcp://no-such-host.invalid:1"));
    EXPECT_EQ("tcp://127.0.0.1:4999", tp->configured_listen_addr());
    // The option was given without a scheme; the completed form is written back to conf, and
    // base_port is derived from its port 4999.
    EXPECT_EQ("tcp://127.0.0.1:4999", env.conf.get("plenk.listen_addr"));
    EXPECT_EQ("4999", env.conf.get("base_port"));
    EXPECT_EQ("PT3S", env.conf.get("plenk.peer_timeout"));
    // The actual listen address exists only once connected, while the configured one is already
    // known after construction.
    expect_error([&] { tp->listen_addr(); }, ENOTCONN, "not connected");
    expect_error([&] { tp->close(); }, ENOTRECOVERABLE, "listener_ != 0: ");
    expect_error([&] { tp->listen(); }, ENOTRECOVERABLE, "plenk transport listen not implemented");
    expect_error([&] { tp->accept(); }, ENOTRECOVERABLE, "plenk transport accept not implemented");
    EXPECT_EQ(32748u, tp->mtu());
}

TEST(PlenkSetup, SslAddressesAndPrecheck)
{
    Env env;
    env.conf.set("socket.ssl", "YES");
    auto tp = env.make("pc://127.0.0.1:5001?plenk.group=g&" + listen_opt);
    EXPECT_EQ("ssl://127.0.0.1:4999", tp->configured_listen_addr());
    EXPECT_EQ(1u, tp->initial_addrs().count("ssl://127.0.0.1:5001"));
    tp->connect_precheck(false);

    // The any-address is dropped from the peers, which leaves none. The precheck then fails with
    // false but accepts the empty list with true.
    auto lonely = env.make("pc://0.0.0.0?plenk.group=g&" + listen_opt);
    expect_error([&] { lonely->connect_precheck(false); }, ENOTRECOVERABLE, "No address to connect");
    lonely->connect_precheck(true);
}

TEST(PlenkSetup, RuntimeParameters)
{
    Env  env;
    auto tp = env.make("pc://?plenk.group=g&" + listen_opt);
    tessel::sync_param_cb_t cb;
    // The cases run in order on one transport, and the checks after the loop read what they leave
    // behind. Deleting port 7000 before it was added is still taken, and the add that follows
    // yields the single remote address.
    struct Case {
        std::string key, value;
        int         err; // 0: taken, -1: not taken
        std::string text;
    } const cases[] = {
        {"plenk.version", "0", -1, ""},
        {"plenk.isolate", "3", EINVAL, "invalid value for plnek.isolate: '3'"},
        {"plenk.isolate", "x", EINVAL, "exception"},
        {"plenk.mcast_ttl", "2", EPERM, "can't change value during runtime"},
        {"plenk.group", "h", EPERM, "can't change value during runtime"},
        {"plenk.peer_addr", "add:tcp://127.0.0.1", EINVAL, "invalid peer address 'add:tcp://127.0.0.1'"},
        {"plenk.peer_addr", "bad", EINVAL, "invalid peer address 'bad'"},
        {"plenk.peer_addr", "del:tcp://127.0.0.1:7000", 0, ""},
        {"plenk.peer_addr", "add:tcp://127.0.0.1:7000", 0, ""},
        {"plenk.max_initial_reconnect_attempts", "3", 0, ""},
        {"socket.recv_buf_size", "bogus", EINVAL, ""},
        {"plenk.handshake_timeout", "PT2S", 0, ""},
        {"plenk.max_handshake_links", "0", ERANGE, "plenk.max_handshake_links"},
        {"plenk.max_handshake_links", "8", 0, ""},
        {"plenk.isolate", "1", 0, ""},
        {"plenk.isolate", "0", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        // A positive err expects an exception; otherwise set_param must return true for 0 and
        // false for -1.
        if (c.err > 0) {
            expect_error([&] { tp->set_param(c.key, c.value, cb); }, c.err, c.text);
        } else {
            EXPECT_EQ(c.err == 0, tp->set_param(c.key, c.value, cb));
        }
    }
    ASSERT_EQ(1u, tp->remote_addrs().size());
    EXPECT_EQ("tcp://127.0.0.1:7000", tp->remote_addrs().begin()->first);
    // Setting plenk.max_initial_reconnect_attempts to 3 after the add leaves this entry's count at
    // -1.
    EXPECT_EQ(-1, tp->remote_addrs().begin()->second.retry_cnt());
    EXPECT_EQ(0, tp->isolate());
    EXPECT_EQ(ov::datetime::Period("PT2S"), tp->handshake_timeout());
}
