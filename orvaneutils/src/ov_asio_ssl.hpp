// The node's TLS settings: the "socket.ssl*" keys of the registry, the start-up check
// that decides whether TLS is wanted, and the routine that loads key, certificate, CA
// file and cipher list into a TLS context of the networking library.  Also the URI
// scheme names the transports share.
//
// No state of its own: a context filled here belongs to its creator and keeps a password
// callback that reads the registry, which must outlive the context.  Safe for
// concurrent use on different contexts; ssl_init_options changes process-wide OpenSSL
// state (the compression list) and runs once, before any connection is made.
#ifndef OV_ASIO_SSL_HPP
#define OV_ASIO_SSL_HPP

#include "ov_config.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <string>

namespace ov {

namespace conf {
extern const std::string use_ssl;           // "socket.ssl"
extern const std::string ssl_cipher;        // "socket.ssl_cipher"
extern const std::string ssl_compression;   // "socket.ssl_compression"
extern const std::string ssl_key;           // "socket.ssl_key"
extern const std::string ssl_cert;          // "socket.ssl_cert"
extern const std::string ssl_ca;            // "socket.ssl_ca"
extern const std::string ssl_password_file; // "socket.ssl_password_file"
} // namespace conf

namespace scheme {
extern const std::string tcp; // "tcp"
extern const std::string udp; // "udp"
extern const std::string ssl; // "ssl"
extern const std::string def; // "tcp"
} // namespace scheme

// Registers the seven keys without a value; keys already there keep theirs.
void ssl_register_params(Config& conf);

// Decides whether TLS is enabled ("socket.ssl" true, or key or certificate set), then
// requires both key and certificate (EINVAL), writes back "socket.ssl_cipher" and
// "socket.ssl_compression", and proves the settings on a throw-away context (EINVAL
// "Initializing SSL context failed: ..." for a refused context).  ov::NotFound for a key
// that is not registered; other failures as ssl_prepare_context.
void ssl_init_options(Config& conf);

// Fills `ctx`: verify mode (peer verified; with `verify_peer_cert` a peer without a
// certificate is refused), password callback, private key, certificate, CA file
// ("socket.ssl_ca", else the certificate file), cipher list, no SSL 3.0 / TLS 1.0.
// Throws ov::Exception EINVAL "Bad value '<v>' for SSL parameter '<k>': ..." for a file
// the library refuses, "Missing required value for SSL parameter '<k>'" for an unset
// key (an encrypted key without a password file counts as an unset key), and the
// password file's own failure when it cannot be opened.  The caller discards `ctx`
// after a failure.
void ssl_prepare_context(const Config& conf, asio::ssl::context& ctx,
                         bool verify_peer_cert = true);

// "<value>: '<OpenSSL's text>'" for an error of the TLS category, empty otherwise.
std::string extra_error_info(const asio::error_code& ec);

} // namespace ov

#endif // OV_ASIO_SSL_HPP
