// TLS settings: the start-up check and its write-backs, loading key material into a
// context with every failure the caller can meet, and peer-certificate enforcement seen
// through a real handshake on 127.0.0.1.
#include "ov_asio_ssl.hpp"

#include "ov_config.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"

#include "log_capture.hpp"
#include "test_certs.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <string>

namespace {

// Checks the TLS settings in three stages: ssl_init_options on a Config, ssl_prepare_context on an
// asio context, and a handshake between two prepared contexts. A test starts from registry(),
// usually adds key material with certs().configure(), then changes the one parameter it is about.
// expect_error() compares errno and a piece of the message, and prepare() serves tests that need
// only success or failure. server_verdict() runs the handshake and reports what the server decided
// about the client.
const orv_testing::TestCerts& certs()
{
    // Constructed on the first call and shared by the later tests in the process, so the
    // certificates are set up once.
    static const orv_testing::TestCerts c;
    return c;
}

// Registration has to come first: ssl_init_options throws NotFound on a Config without these
// parameters.
ov::Config registry()
{
    ov::Config conf;
    ov::ssl_register_params(conf);
    return conf;
}

// The text may stand anywhere in the message. Only ov::Exception is caught, so another exception
// type leaves this helper and fails the test in the framework.
template <typename F> void expect_error(F f, int err, const std::string& text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const ov::Exception& e) {
        EXPECT_EQ(err, e.get_errno()) << e.what();
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

// The context is discarded; tests that inspect or use one build their own.
void prepare(const ov::Config& conf)
{
    asio::ssl::context ctx(asio::ssl::context::tls);
    ov::ssl_prepare_context(conf, ctx, true);
}

} // namespace

TEST(SslInitOptions, WhenTlsIsEnabled)
{
    struct Case {
        const char* name;
        const char* ssl;  // null: unset
        bool        key;
        bool        cert;
        int         err;  // 0: no failure
        // True when the check is expected to fill in the cipher list and compression parameters.
        bool        written;
    } const cases[] = {
        {"nothing set", nullptr, false, false, 0, false},
        {"explicitly off with both paths", "no", true, true, 0, false},
        {"implied by both paths", nullptr, true, true, 0, true},
        {"explicitly on", "yes", true, true, 0, true},
        {"only the key", nullptr, true, false, EINVAL, false},
        {"only the certificate", nullptr, false, true, EINVAL, false},
        {"on without paths", "on", false, false, EINVAL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ov::Config conf = registry();
        // A null leaves the parameter unset, which is not the same as "no": with both paths given,
        // unset turns TLS on and "no" keeps it off.
        if (c.ssl) conf.set("socket.ssl", c.ssl);
        if (c.key) conf.set("socket.ssl_key", certs().node().key);
        if (c.cert) conf.set("socket.ssl_cert", certs().node().cert);
        if (c.err != 0) {
            expect_error([&] { ov::ssl_init_options(conf); }, c.err,
                         "To enable SSL at least both of 'socket.ssl_key' and 'socket.ssl_cert' must be set");
        } else {
            ov::ssl_init_options(conf);
        }
        // Also checked after a failure, which must not leave half of the write-backs behind.
        EXPECT_EQ(c.written, conf.is_set("socket.ssl_cipher"));
        EXPECT_EQ(c.written, conf.is_set("socket.ssl_compression"));
        if (c.written) {
            EXPECT_EQ("", conf.get("socket.ssl_cipher"));
            EXPECT_EQ("YES", conf.get("socket.ssl_compression"));
        }
        // The switch itself is not written back, even when the two paths imply TLS.
        EXPECT_EQ(c.ssl != nullptr, conf.is_set("socket.ssl"));
    }
}

TEST(SslInitOptions, UnregisteredAndBadWords)
{
    ov::Config empty;
    EXPECT_THROW(ov::ssl_init_options(empty), ov::NotFound);
    ov::Config conf = registry();
    // The parameter is registered here, so the failure comes from the word, which is not a
    // recognised yes or no.
    conf.set("socket.ssl", "maybe");
    EXPECT_THROW(ov::ssl_init_options(conf), ov::Exception);
}

TEST(SslInitOptions, CompressionOffIsLoggedAndWrittenBack)
{
    orv_testing::LogCapture log;
    ov::Config              conf = registry();
    certs().configure(conf, certs().node());
    conf.set("socket.ssl_compression", "off");
    ov::ssl_init_options(conf);
    EXPECT_EQ(1u, log.count(ov::LOG_INFO, "disabling SSL compression"));
    // The written value is the normal form, not the user's word: "off" comes back as "NO".
    EXPECT_EQ("NO", conf.get("socket.ssl_compression"));
}

TEST(SslRegisterParams, SecondCallChangesNothing)
{
    // A repeated registration must keep the key's value and must not give a value to parameters
    // that have none. has() tells that a name is registered, is_set() that it has a value.
    ov::Config conf = registry();
    conf.set("socket.ssl_key", "k");
    ov::ssl_register_params(conf);
    EXPECT_EQ("k", conf.get("socket.ssl_key"));
    EXPECT_FALSE(conf.is_set("socket.ssl_cert"));
    EXPECT_TRUE(conf.has("socket.ssl_password_file"));
}

TEST(SslPrepareContext, LoadsAndRefuses)
{
    // Derived from a real key path, so the directory exists and only the file is absent.
    std::string const missing = certs().node().key + ".missing";
    struct Case {
        const char* name;
        const char* key;   // the key changed
        std::string value; // its value; "-" leaves the key unset
        int         err;
        std::string text;
    } const cases[] = {
        {"all set", "socket.ssl_cipher", "", 0, ""},
        {"CA from the certificate file", "socket.ssl_ca", "-", 0, ""},
        {"key file missing", "socket.ssl_key", missing, EINVAL,
         "Bad value '" + missing + "' for SSL parameter 'socket.ssl_key': "},
        {"certificate is a key", "socket.ssl_cert", certs().node().key, EINVAL,
         "for SSL parameter 'socket.ssl_cert': "},
        {"CA file missing", "socket.ssl_ca", missing, EINVAL,
         "Bad value '" + missing + "' for SSL parameter 'socket.ssl_ca': "},
        {"key unset", "socket.ssl_key", "-", EINVAL,
         "Missing required value for SSL parameter 'socket.ssl_key'"},
        {"certificate unset", "socket.ssl_cert", "-", EINVAL,
         "Missing required value for SSL parameter 'socket.ssl_cert'"},
        {"cipher unset", "socket.ssl_cipher", "-", EINVAL,
         "Missing required value for SSL parameter 'socket.ssl_cipher'"},
        {"cipher refused", "socket.ssl_cipher", "NO-SUCH-CIPHER", EINVAL,
         "Error setting SSL cipher list to 'NO-SUCH-CIPHER': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ov::Config conf = registry();
        certs().configure(conf, certs().node());
        if (c.value == "-") {
            // To leave one parameter unset, a new registry receives the values of the other three.
            // For the row "key unset", the certificate, CA and cipher list are copied and
            // socket.ssl_key stays without a value.
            ov::Config fresh = registry();
            for (const char* k : {"socket.ssl_key", "socket.ssl_cert", "socket.ssl_ca", "socket.ssl_cipher"}) {
                if (c.key != std::string(k)) fresh.set(k, conf.get(k));
            }
            conf = fresh;
        } else {
            conf.set(c.key, c.value);
        }
        if (c.err == 0) {
            EXPECT_NO_THROW(prepare(conf));
        } else {
            expect_error([&] { prepare(conf); }, c.err, c.text);
        }
    }
}

TEST(SslPrepareContext, LibraryErrorTextInQuotes)
{
    ov::Config conf = registry();
    certs().configure(conf, certs().node());
    conf.set("socket.ssl_key", "/nonexistent/key.pem");
    try {
        prepare(conf);
        FAIL();
    } catch (const ov::Exception& e) {
        std::string const w = e.what();
        // "...'socket.ssl_key': <number>: '<library text>': 22 (Invalid argument)..."
        std::string const head = "for SSL parameter 'socket.ssl_key': ";
        size_t const      at   = w.find(head);
        ASSERT_NE(std::string::npos, at) << w;
        // The search starts after the parameter name, so quotes around the path or the name cannot
        // satisfy the checks on the library text.
        std::string const rest = w.substr(at + head.size());
        EXPECT_NE(std::string::npos, rest.find(": '")) << w;
        // The 22 is EINVAL, appended after the closing quote of the library text.
        EXPECT_NE(std::string::npos, rest.find("': 22 (")) << w;
    }
}

TEST(SslPrepareContext, CipherListLogging)
{
    for (const char* list : {"", "ECDHE-ECDSA-AES128-GCM-SHA256"}) {
        orv_testing::LogCapture log;
        ov::Config              conf = registry();
        certs().configure(conf, certs().node());
        conf.set("socket.ssl_cipher", list);
        prepare(conf);
        // *list is the terminator for an empty list, so a line is expected only when there is a
        // list to report.
        EXPECT_EQ(*list ? 1u : 0u, log.count(ov::LOG_INFO, "SSL cipher list set to '"));
    }
}

TEST(SslPrepareContext, PassPhrase)
{
    {
        // First line only, its trailing space included.
        ov::Config conf = registry();
        certs().configure(conf, certs().node2());
        EXPECT_NO_THROW(prepare(conf));
    }
    {
        ov::Config conf = registry();
        certs().configure(conf, certs().node2());
        ov::Config fresh = registry();
        // Only these four are copied, so socket.ssl_password_file stays unset although this key
        // needs a pass phrase. The error then names the key parameter, not the password file.
        for (const char* k : {"socket.ssl_key", "socket.ssl_cert", "socket.ssl_ca", "socket.ssl_cipher"})
            fresh.set(k, conf.get(k));
        expect_error([&] { prepare(fresh); }, EINVAL,
                     "Missing required value for SSL parameter 'socket.ssl_key'");
    }
    {
        ov::Config conf = registry();
        certs().configure(conf, certs().node2());
        conf.set("socket.ssl_password_file", "/nonexistent/password");
        // The errno of the failed open is passed on, unlike the EINVAL used for bad parameter
        // values.
        expect_error([&] { prepare(conf); }, ENOENT,
                     "could not open password file '/nonexistent/password'");
    }
    {
        std::string const path = certs().password_file() + ".trimmed";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before prepare() reads it.
        std::ofstream(path) << "pass phrase\n";
        ov::Config conf = registry();
        certs().configure(conf, certs().node2());
        conf.set("socket.ssl_password_file", path);
        EXPECT_THROW(prepare(conf), ov::Exception); // the trailing space is part of it
    }
}

TEST(SslPrepareContext, OldProtocolsAreOff)
{
    ov::Config conf = registry();
    certs().configure(conf, certs().node());
    asio::ssl::context ctx(asio::ssl::context::tls);
    // Without enforcement the peer's certificate is still asked for and verified, but a peer that
    // sends none is accepted.
    ov::ssl_prepare_context(conf, ctx, false);
    long const opts = SSL_CTX_get_options(ctx.native_handle());
    EXPECT_EQ(long(SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1), opts & long(SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1));
    EXPECT_EQ(0x06000000L, opts & 0x06000000L); // SSL 3.0 and TLS 1.0 off; TLS 1.1 left to the library
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(ctx.native_handle()));
    // The same context is prepared a second time; the new verify mode replaces the old one.
    ov::ssl_prepare_context(conf, ctx, true);
    EXPECT_EQ(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
              SSL_CTX_get_verify_mode(ctx.native_handle()));
}

TEST(ExtraErrorInfo, OnlyTlsErrorsHaveText)
{
    // System errors and asio's own end-of-file carry no TLS library text, so the result is empty
    // for both.
    EXPECT_EQ("", ov::extra_error_info(asio::error_code(ECONNREFUSED, asio::system_category())));
    EXPECT_EQ("", ov::extra_error_info(asio::error::eof));
    std::string const s = ov::extra_error_info(asio::error_code(0x0A000086, asio::error::get_ssl_category()));
    // The code is printed in decimal, so the text begins with "167772294: '" and ends with the
    // closing quote.
    EXPECT_EQ(0u, s.find(std::to_string(0x0A000086) + ": '")) << s;
    EXPECT_EQ('\'', s.back());
}

namespace {

// One TLS handshake over 127.0.0.1; the server's verdict on the client.
asio::error_code server_verdict(asio::ssl::context& server_ctx, asio::ssl::context& client_ctx)
{
    asio::io_context        io;
    // Port 0 lets the system choose a free port, which the client reads from local_endpoint(). The
    // acceptor listens from here on, so the client may connect before the server thread reaches
    // accept().
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Both handshakes block, so the server needs its own thread. A deferred task would start only
    // at get(), after the client had already waited for it.
    auto server = std::async(std::launch::async, [&] {
        asio::ssl::stream<asio::ip::tcp::socket> s(io, server_ctx);
        acc.accept(s.lowest_layer());
        asio::error_code ec;
        s.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) asio::write(s, asio::buffer("x", 1), ec);
        // Closing the socket ends the client's read even when the handshake failed and no byte was
        // sent.
        s.lowest_layer().close();
        return ec;
    });
    asio::ssl::stream<asio::ip::tcp::socket> c(io, client_ctx);
    asio::error_code                         ec;
    c.lowest_layer().connect(acc.local_endpoint(), ec);
    if (!ec) c.handshake(asio::ssl::stream_base::client, ec);
    char b;
    // In TLS 1.3 the client's handshake can finish before the server has judged the client's
    // certificate. Waiting for the byte, or for the close, keeps the client in the exchange until
    // that is settled.
    if (!ec) asio::read(c, asio::buffer(&b, 1), ec);
    // get() waits for the thread, which uses io and acc by reference. The client's own error code
    // is dropped.
    return server.get();
}

} // namespace

TEST(SslPrepareContext, PeerCertificateEnforcement)
{
    ov::Config server_conf = registry();
    certs().configure(server_conf, certs().node());
    ov::Config foreign_conf = registry();
    certs().configure(foreign_conf, certs().foreign());
    foreign_conf.set("socket.ssl_ca", certs().node().ca); // it trusts our CA

    for (bool const enforce : {false, true}) {
        SCOPED_TRACE(enforce);
        asio::ssl::context server(asio::ssl::context::tls);
        ov::ssl_prepare_context(server_conf, server, enforce);

        // Set up by hand because ssl_prepare_context refuses a configuration without key and
        // certificate. This client verifies the server but has nothing to present.
        asio::ssl::context anonymous(asio::ssl::context::tls);
        anonymous.set_verify_mode(asio::ssl::verify_peer);
        anonymous.load_verify_file(certs().node().ca);
        // A true value means the server reported an error, so the anonymous client is refused
        // exactly when enforcement is on.
        EXPECT_EQ(enforce, bool(server_verdict(server, anonymous)));

        asio::ssl::context member(asio::ssl::context::tls);
        ov::ssl_prepare_context(server_conf, member, true);
        // A client with a certificate from the trusted CA passes in both modes.
        EXPECT_FALSE(server_verdict(server, member));

        asio::ssl::context stranger(asio::ssl::context::tls);
        ov::ssl_prepare_context(foreign_conf, stranger, true);
        EXPECT_TRUE(server_verdict(server, stranger)); // presented, must still verify
    }
}
