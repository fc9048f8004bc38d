/*
 * Builds a small set of keys and certificates with libcrypto and writes them as PEM files into the
 * object's temporary directory. The constructor makes two self-signed CAs first, then runs a table
 * of three nodes through the same steps: new key, certificate signed by the chosen CA, files
 * written, paths stored. configure() later hands those paths to a Config. A refused step that is
 * checked throws, and the smart pointers and the directory member clean up.
 */
#include "test_certs.hpp"

#include "ov_config.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace orv_testing {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
typedef std::unique_ptr<EVP_PKEY, KeyFree> Key;
typedef std::unique_ptr<X509, CertFree>    Cert;

void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key()
{
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "EVP_EC_gen");
    return k;
}

void add_ext(X509* x, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    // Without an issuer the certificate acts as its own. The context is where "hash" finds the
    // subject's public key and "keyid" the issuer's key identifier, so both must be set before
    // this call.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* const ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ex != nullptr, "X509V3_EXT_conf_nid");
    int const ok = X509_add_ext(x, ex, -1);
    // X509_add_ext stores a copy, so the original is freed here, ahead of the check that may
    // throw.
    X509_EXTENSION_free(ex);
    check(ok == 1, "X509_add_ext");
}

// A certificate for `key` named `cn`, signed by issuer/issuer_key, or self-signed (a
// CA) when issuer is null.
Cert make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key)
{
    Cert x(X509_new());
    check(x != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(x.get(), 2) == 1, "X509_set_version");
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    // Valid from one hour ago, which tolerates small clock differences, until 30 * 86400 = 2592000
    // seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 86400);
    check(X509_set_pubkey(x.get(), key) == 1, "X509_set_pubkey");
    // This pointer belongs to the certificate, so the entries added below go straight into its
    // subject and it must not be freed.
    X509_NAME* const name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("orvane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    check(X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
          "X509_set_issuer_name");
    add_ext(x.get(), issuer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_ext(x.get(), nullptr, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x.get(), nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x.get(), issuer, NID_authority_key_identifier, "keyid");
        add_ext(x.get(), issuer, NID_basic_constraints, "CA:FALSE");
        add_ext(x.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(x.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return x;
}

void write_key(const std::string& path, EVP_PKEY* key, const std::string& pass)
{
    FILE* const f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "fopen key");
    // An empty pass phrase writes the key in clear; otherwise it is encrypted with AES-256-CBC
    // under the given bytes, with no prompt callback involved.
    int const ok = pass.empty()
                       ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_PrivateKey(f, key, EVP_aes_256_cbc(),
                                              reinterpret_cast<const unsigned char*>(pass.data()),
                                              int(pass.size()), nullptr, nullptr);
    std::fclose(f);
    check(ok == 1, "PEM_write_PrivateKey");
}

void write_cert(const std::string& path, X509* x)
{
    FILE* const f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "fopen cert");
    int const ok = PEM_write_X509(f, x);
    std::fclose(f);
    check(ok == 1, "PEM_write_X509");
}

} // namespace

// dir_ is declared first, so it exists when password_file_ takes its path from it.
TestCerts::TestCerts()
    : dir_(), node_(), node2_(), foreign_(), password_file_(dir_.file("password")),
      passphrase_("pass phrase ")
{
    Key const  ca_key = new_key();
    Cert const ca     = make_cert(ca_key.get(), "orvane test CA", 1, nullptr, nullptr);
    Key const  fca_key = new_key();
    Cert const fca     = make_cert(fca_key.get(), "foreign test CA", 1, nullptr, nullptr);
    write_cert(dir_.file("ca.pem"), ca.get());
    write_cert(dir_.file("foreign-ca.pem"), fca.get());

    // The issuer pointers are borrowed from ca, fca and their keys, which live until the
    // constructor ends.
    struct CertPlan {
        Node*              n;
        const char*        name;
        X509*              issuer;
        EVP_PKEY*          issuer_key;
        const char*        ca;
        std::string        pass;
    } const plans[] = {
        {&node_, "node", ca.get(), ca_key.get(), "ca.pem", ""},
        {&node2_, "node2", ca.get(), ca_key.get(), "ca.pem", passphrase_},
        {&foreign_, "foreign", fca.get(), fca_key.get(), "foreign-ca.pem", ""},
    };
    // Both CAs use serial 1, so the nodes get 2, 3 and 4 and no issuer repeats a serial.
    long serial = 2;
    for (const CertPlan& s : plans) {
        Key const  k = new_key();
        Cert const c = make_cert(k.get(), s.name, serial++, s.issuer, s.issuer_key);
        s.n->key     = dir_.file(std::string(s.name) + "-key.pem");
        s.n->cert    = dir_.file(std::string(s.name) + "-cert.pem");
        s.n->ca      = dir_.file(s.ca);
        write_key(s.n->key, k.get(), s.pass);
        write_cert(s.n->cert, c.get());
    }
    // The pass phrase ends in a blank and a second line follows it, so a reader that trims blanks
    // or takes the whole file gets a different string. The temporary stream flushes and closes at
    // the end of the statement.
    std::ofstream(password_file_) << passphrase_ << "\nsecond line\n";
}

void TestCerts::configure(ov::Config& conf, const Node& n) const
{
    for (const char* k : {"socket.ssl_key", "socket.ssl_cert", "socket.ssl_ca",
                          "socket.ssl_password_file", "socket.ssl_cipher"}) {
        if (!conf.has(k)) conf.add(k);
    }
    conf.set("socket.ssl_key", n.key);
    conf.set("socket.ssl_cert", n.cert);
    conf.set("socket.ssl_ca", n.ca);
    // node2 is recognized by address: pass the reference from node2(), since a copy of it would
    // not get the password file.
    if (&n == &node2_) conf.set("socket.ssl_password_file", password_file_);
    // A cipher list that the caller has already set is kept.
    if (!conf.is_set("socket.ssl_cipher")) conf.set("socket.ssl_cipher", "");
}

} // namespace orv_testing
