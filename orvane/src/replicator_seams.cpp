#include "replicator_seams.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ov_convert.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace orvane {
namespace seams {

namespace {

const char* const kSsl            = "socket.ssl";
const char* const kSslCipher      = "socket.ssl_cipher";
const char* const kSslCompression = "socket.ssl_compression";
const char* const kSslKey         = "socket.ssl_key";
const char* const kSslCert        = "socket.ssl_cert";
const char* const kSslCa          = "socket.ssl_ca";
const char* const kSslPassword    = "socket.ssl_password_file";

bool read_bool(const ov::Config& conf, const char* key, bool def)
{
    if (!conf.is_set(key)) return def;
    return conf.get<bool>(key);
}

void check_readable(const ov::Config& conf, const char* key)
{
    const std::string& path = conf.get(key);
    FILE* const f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        int const err = errno;
        ov_throw_error(EINVAL) << "Initializing SSL context failed: cannot read '" << path
                               << "' (" << key << "): " << ::strerror(err);
    }
    std::fclose(f);
}

std::mutex                                     sleeper_mtx;
std::function<void(std::chrono::microseconds)> sleeper;

} // namespace

int group_register_params(ov::Config&)
{
    // The loop-back backend has no keys of its own.
    return 0;
}

void ssl_register_params(ov::Config& conf)
{
    for (const char* key : {kSsl, kSslCipher, kSslCompression, kSslKey, kSslCert, kSslCa,
                            kSslPassword}) {
        conf.add(key);
    }
}

void ssl_init_options(ov::Config& conf)
{
    if (conf.is_set(kSsl) && !conf.get<bool>(kSsl)) return;

    bool const wanted = read_bool(conf, kSsl, false) || conf.is_set(kSslKey) ||
                        conf.is_set(kSslCert);
    if (!wanted) return;

    if (!conf.is_set(kSslKey) || !conf.is_set(kSslCert)) {
        ov_throw_error(EINVAL) << "To enable SSL at least both of '" << kSslKey << "' and '"
                               << kSslCert << "' must be set";
    }

    conf.set(kSslCipher, conf.is_set(kSslCipher) ? conf.get(kSslCipher) : std::string());
    bool const compression = read_bool(conf, kSslCompression, true);
    if (!compression) log_info << "disabling SSL compression";
    conf.set(kSslCompression, compression ? "YES" : "NO");

    // The files the context would be built from must at least be there.
    check_readable(conf, kSslKey);
    check_readable(conf, kSslCert);
    if (conf.is_set(kSslCa)) check_readable(conf, kSslCa);
    if (conf.is_set(kSslPassword)) check_readable(conf, kSslPassword);
}

void ist_register_params(ov::Config& conf)
{
    conf.add("ist.recv_addr");
    conf.add("ist.recv_bind");
    conf.add("ist.keep_keys");
}

void retry_sleep(std::chrono::microseconds const d)
{
    std::function<void(std::chrono::microseconds)> s;
    {
        std::lock_guard<std::mutex> lock(sleeper_mtx);
        s = sleeper;
    }
    if (s) {
        s(d);
    } else {
        ::usleep(useconds_t(d.count()));
    }
}

void set_retry_sleeper(std::function<void(std::chrono::microseconds)> s)
{
    std::lock_guard<std::mutex> lock(sleeper_mtx);
    sleeper = std::move(s);
}

} // namespace seams
} // namespace orvane
