// Test helper: TLS key material made at test time with libcrypto, in a private
// directory: a CA, two node certificates it signed (one with a key encrypted under a
// pass phrase, with the pass phrase file beside it), and a foreign CA with a node
// certificate of its own.  Keys are P-256; certificates name 127.0.0.1, ::1 and
// localhost.
//
// Each object owns its directory and files (removed by the destructor); the paths are
// plain strings.  Building one is safe from any thread; one object is not shared.
#ifndef ORV_TESTING_TEST_CERTS_HPP
#define ORV_TESTING_TEST_CERTS_HPP

#include "temp_dir.hpp"

#include <string>

namespace ov {
class Config;
}

namespace orv_testing {

class TestCerts {
public:
    // Throws std::runtime_error when libcrypto refuses a step.
    TestCerts();

    struct Node {
        std::string key;
        std::string cert;
        std::string ca;
    };

    const Node& node() const { return node_; }         // signed by ca
    const Node& node2() const { return node2_; }       // signed by ca, encrypted key
    const Node& foreign() const { return foreign_; }   // signed by the foreign CA
    const std::string& password_file() const { return password_file_; }
    const std::string& passphrase() const { return passphrase_; }

    // Sets "socket.ssl_key", "socket.ssl_cert" and "socket.ssl_ca" (registered when
    // missing) to `n`'s files; for node2 also "socket.ssl_password_file".
    void configure(ov::Config& conf, const Node& n) const;

private:
    TempDir     dir_;
    Node        node_;
    Node        node2_;
    Node        foreign_;
    std::string password_file_;
    std::string passphrase_;
};

} // namespace orv_testing

#endif
