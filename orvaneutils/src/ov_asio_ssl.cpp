/*
 * Turns the socket.ssl* settings into a configured TLS context and reports bad settings as
 * ov::Exception with EINVAL. ssl_register_params makes the keys known, then ssl_init_options
 * decides whether TLS is wanted, fills in the cipher and compression settings and tries everything
 * once on a throwaway context. ssl_prepare_context does the loading for that trial and for any
 * context a caller passes in. It reads the cipher setting that ssl_init_options writes back, so
 * the initialisation has to come first.
 */
#include "ov_asio_ssl.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>

namespace ov {

namespace conf {
const std::string use_ssl("socket.ssl");
const std::string ssl_cipher("socket.ssl_cipher");
const std::string ssl_compression("socket.ssl_compression");
const std::string ssl_key("socket.ssl_key");
const std::string ssl_cert("socket.ssl_cert");
const std::string ssl_ca("socket.ssl_ca");
const std::string ssl_password_file("socket.ssl_password_file");
} // namespace conf

namespace scheme {
const std::string tcp("tcp");
const std::string udp("udp");
const std::string ssl("ssl");
const std::string def("tcp");
} // namespace scheme

namespace {

// OpenSSL calls the password callback from inside its key loading, where no exception
// may pass; a failure is kept here and raised again once the loading call returned.
class SSLPasswordCallback {
public:
    // The configuration is held by reference, so it must live as long as the context may ask for a
    // password.
    explicit SSLPasswordCallback(const Config& conf) : conf_(conf), failure_() {}

    std::string get_password() const
    {
        std::string const& file = conf_.get(conf::ssl_password_file);
        std::ifstream      ifs(file, std::ios_base::in);
        if (!ifs.good()) {
            ov_throw_error(errno) << "could not open password file '" << file << "'";
        }
        // The password is the first line without its newline; later lines are ignored.
        std::string ret;
        std::getline(ifs, ret);
        return ret;
    }

    // The callable the context keeps.
    std::string operator()(std::size_t, asio::ssl::context::password_purpose)
    {
        try {
            return get_password();
        } catch (...) {
            // The empty answer only lets OpenSSL return; the kept exception is what rethrow()
            // raises to the caller.
            failure_ = std::current_exception();
            return std::string();
        }
    }

    // Raises a failure recorded during the last loading call, once.
    void rethrow()
    {
        if (failure_) {
            std::exception_ptr const e = failure_;
            // Cleared before throwing, so a later call does not raise the same failure again.
            failure_                   = nullptr;
            std::rethrow_exception(e);
        }
    }

private:
    const Config&      conf_;
    std::exception_ptr failure_;
};

[[noreturn]] void throw_last_SSL_error(const std::string& msg)
{
    // Peeks at the newest entry of this thread's OpenSSL error queue and leaves it there.
    unsigned long const err = ERR_peek_last_error();
    char                buf[120] = {};
    ERR_error_string_n(err, buf, sizeof(buf));
    ov_throw_error(EINVAL) << msg << ": " << err << ": '" << buf << "'";
    std::abort(); // not reached: the statement above throws
}

const std::string& value_or_empty(const Config& conf, const std::string& key)
{
    // Static because the function returns a reference, which must stay valid after the return.
    static const std::string empty;
    return conf.is_set(key) ? conf.get(key) : empty;
}

// The library's number and text of a failed file load.  With OpenSSL 3 the networking
// library reports a system failure (a missing file) in the system category, which
// extra_error_info leaves empty; its own text is given then.
std::string error_text(const asio::error_code& ec)
{
    std::string const extra = extra_error_info(ec);
    if (!extra.empty()) return extra;
    std::ostringstream os;
    os << ec.value() << ": '" << ec.message() << "'";
    return os.str();
}

bool ssl_check_conf(const Config& conf)
{
    bool explicit_ssl = false;
    if (conf.is_set(conf::use_ssl)) {
        // An explicit "no" wins even when key and certificate are both set.
        if (!conf.get<bool>(conf::use_ssl)) return false;
        explicit_ssl = true;
    }
    // Without an explicit switch, one file setting is enough to ask for SSL. With only the key
    // set, count is 1 and enabled is true, so the check below throws; with neither set, count is 0
    // and the answer is false.
    int const count = int(conf.is_set(conf::ssl_key)) + int(conf.is_set(conf::ssl_cert));
    bool const enabled = explicit_ssl || count > 0;
    if (enabled && count < 2) {
        ov_throw_error(EINVAL) << "To enable SSL at least both of '" << conf::ssl_key
                               << "' and '" << conf::ssl_cert << "' must be set";
    }
    return enabled;
}

} // namespace

void ssl_register_params(Config& conf)
{
    for (const std::string* k : {&conf::use_ssl, &conf::ssl_cipher, &conf::ssl_compression,
                                 &conf::ssl_key, &conf::ssl_cert, &conf::ssl_ca,
                                 &conf::ssl_password_file}) {
        // Keys already present are skipped, which keeps whatever value they hold.
        if (!conf.has(*k)) conf.add(*k);
    }
}

void ssl_init_options(Config& conf)
{
    if (!ssl_check_conf(conf)) return;

    std::string const cipher = value_or_empty(conf, conf::ssl_cipher);
    // Written back before the trial below, because ssl_prepare_context reads this key with a plain
    // get, where an unset key ends in NotSet.
    conf.set(conf::ssl_cipher, cipher);

    bool const compression =
        conf.is_set(conf::ssl_compression) ? conf.get<bool>(conf::ssl_compression) : true;
    if (!compression) {
        log_info << "disabling SSL compression";
        // The list belongs to the whole process, so this affects other users of OpenSSL in it as
        // well, and nothing here fills it again.
        sk_SSL_COMP_zero(SSL_COMP_get_compression_methods());
    }
    conf.set(conf::ssl_compression, compression ? "YES" : "NO");

    // The context is dropped at the end of the block; it exists to make bad files or ciphers fail
    // at start-up. ssl_prepare_context converts its own loading errors, so the handler here covers
    // creating the context and setting its verify mode and password callback.
    try {
        asio::ssl::context ctx(asio::ssl::context::tls);
        ssl_prepare_context(conf, ctx, true);
    } catch (const asio::system_error& e) {
        ov_throw_error(EINVAL) << "Initializing SSL context failed: " << extra_error_info(e.code());
    }
}

void ssl_prepare_context(const Config& conf, asio::ssl::context& ctx, bool const verify_peer_cert)
{
    // A certificate the peer presents is checked in both cases. The extra flag matters on the
    // server side, where it also refuses a client that presents none.
    ctx.set_verify_mode(asio::ssl::verify_peer |
                        (verify_peer_cert ? asio::ssl::verify_fail_if_no_peer_cert : 0));

    // Shared between this function and the context: rethrow() must see the failure recorded by the
    // very object OpenSSL called, and that object must outlive this call.
    auto const cb = std::make_shared<SSLPasswordCallback>(conf);
    ctx.set_password_callback(
        [cb](std::size_t n, asio::ssl::context::password_purpose p) { return (*cb)(n, p); });

    // Moved along before each step, so that the handlers below can name the setting that failed.
    const std::string* param = &conf::ssl_key;
    try {
        // Drops errors left on this thread's queue by earlier calls, which could otherwise be
        // taken for the result of this loading.
        ERR_clear_error();
        try {
            ctx.use_private_key_file(conf.get(conf::ssl_key), asio::ssl::context::pem);
        } catch (...) {
            cb->rethrow(); // the callback's failure is the cause
            throw;
        }
        // Also checked after a successful load, so that a recorded password failure is not lost.
        cb->rethrow();

        param = &conf::ssl_cert;
        ctx.use_certificate_file(conf.get(conf::ssl_cert), asio::ssl::context::pem);

        param = &conf::ssl_ca;
        // With no CA configured, the own certificate takes its place, so nodes sharing one
        // self-signed certificate can verify each other.
        std::string const& ca =
            conf.is_set(conf::ssl_ca) ? conf.get(conf::ssl_ca) : conf.get(conf::ssl_cert);
        ctx.load_verify_file(ca);

        param = &conf::ssl_cipher;
        std::string const& cipher = conf.get(conf::ssl_cipher);
        if (!cipher.empty()) {
            // Zero means that no cipher could be selected from the text. The list governs TLS 1.2
            // and below; TLS 1.3 suites are set through another call.
            if (SSL_CTX_set_cipher_list(ctx.native_handle(), cipher.c_str()) == 0) {
                throw_last_SSL_error("Error setting SSL cipher list to '" + cipher + "'");
            }
            log_info << "SSL cipher list set to '" << cipher << "'";
        }

        ctx.set_options(SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);
    } catch (const asio::system_error& e) {
        ov_throw_error(EINVAL) << "Bad value '" << value_or_empty(conf, *param)
                               << "' for SSL parameter '" << *param
                               << "': " << error_text(e.code());
    } catch (const NotSet&) {
        ov_throw_error(EINVAL) << "Missing required value for SSL parameter '" << *param << "'";
    }
}

std::string extra_error_info(const asio::error_code& ec)
{
    // Numbers of other categories are not OpenSSL codes and would be decoded into a wrong text;
    // the empty result lets error_text fall back to the code's own message.
    if (ec.category() != asio::error::get_ssl_category()) return std::string();
    char buf[120] = {};
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof(buf));
    std::ostringstream os;
    os << ec.value() << ": '" << buf << "'";
    return os.str();
}

} // namespace ov
