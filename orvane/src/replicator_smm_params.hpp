// The replicator's configuration keys: their names and defaults, the three steps that
// fill the registry while the replicator is built (every key registered in a fixed
// order with the node's host, port and directory, the server's option string with the
// "debug" switch, the SSL check), and the fields that run-time changes of the
// replicator's own keys write.
// Thread safety: the construction steps run once, before any other provider thread;
// ReplicatorFields is safe for concurrent use (its fields are under its own mutex).
#ifndef ORVANE_REPLICATOR_SMM_PARAMS_HPP
#define ORVANE_REPLICATOR_SMM_PARAMS_HPP

#include <atomic>
#include <map>
#include <string>

#include "ov_config.hpp"
#include "ov_date.hpp"
#include "ov_mutex.hpp"
#include "ov_thread_annotations.hpp"
#include "trx_handle.hpp"

namespace orvane {

class Replicator;

// Namespace constants of the node's base keys.
extern const std::string BASE_PORT_KEY;     // "base_port"
extern const std::string BASE_PORT_DEFAULT; // "4567"
extern const std::string BASE_HOST_KEY;     // "base_host"
extern const std::string BASE_DIR;          // "base_dir"
extern const std::string BASE_DIR_DEFAULT;  // "."
extern const std::string ORVANE_STATE_FILE; // "orvstate.dat"
extern const std::string VIEW_STATE_FILE;   // "orvview.dat"
extern const std::string working_dir;       // "/tmp"

namespace repl_params {

// The replicator's keys.
struct Param {
    static const std::string commit_order;        // "repl.commit_order"
    static const std::string causal_read_timeout; // "repl.causal_read_timeout"
    static const std::string proto_max;           // "repl.proto_max"
    static const std::string key_format;          // "repl.key_format"
    static const std::string max_write_set_size;  // "repl.max_ws_size"
    static const std::string base_host;           // "base_host"
    static const std::string base_port;           // "base_port"
    static const std::string base_dir;            // "base_dir"
};

// The replicator's defaults, built when the library is loaded and never changed.
struct Defaults {
    Defaults();
    std::map<std::string, std::string> map_;
};
extern const Defaults defaults;

// The highest replication protocol version this build speaks.
static const int MAX_PROTO_VER = 9;

// Registers every key of the provider with its default, in order: the SSL keys,
// "debug", the replicator's defaults, the base host and port, then the cache, the
// group service, certification and incremental transfer.  Stores the host and port of
// `node_address` (a wildcard host is refused with EINVAL) and the data directory.
class InitConfig {
public:
    InitConfig(ov::Config& conf, const char* node_address, const char* base_dir);
};

// Applies the option string (unregistered keys are logged and skipped; a malformed
// string throws), refuses values check_values() refuses, caps "repl.proto_max" at the highest supported version with a WARN
// line, and switches debug logging by "debug".
class ParseOptions {
public:
    ParseOptions(Replicator& repl, ov::Config& conf, const char* options);
};

// Decides whether SSL is used and completes its keys; throws when they are unusable.
class InitSSL {
public:
    explicit InitSSL(ov::Config& conf);
};

// The replicator fields that run-time changes write while transactions read them:
// the parameters of new transaction handles and the causal-read limit.  Readers get
// copies.  Thread safety: safe for concurrent use.
class ReplicatorFields {
public:
    ReplicatorFields(const TrxHandle::Params& trx_params, ov::datetime::Period causal_timeout);
    // A mutex that cannot be destroyed stops the process; nothing throws out of here.
    ~ReplicatorFields() noexcept {}

    [[nodiscard]] TrxHandle::Params    trx_params() const;
    [[nodiscard]] ov::datetime::Period causal_read_timeout() const;
    // The transaction protocol version alone, without the mutex.
    [[nodiscard]] int trx_version() const { return trx_version_.load(); }

    // The transaction and state-transfer versions a new primary configuration fixes.
    void set_protocol(int trx_version, int record_set_ver);

    // Applies one of the replicator's own keys; the registry is the caller's to update.
    // "repl.commit_order" is refused (EPERM); a key that is none of them logs a WARN
    // line and throws ov::NotFound; a value check_value() refuses, or a
    // "repl.proto_max" above the supported version, throws EINVAL and nothing changes.
    void set_param(const std::string& key, const std::string& value);

private:
    mutable ov::Mutex    mtx_;
    TrxHandle::Params    trx_params_ OV_GUARDED_BY(mtx_);
    ov::datetime::Period causal_read_timeout_ OV_GUARDED_BY(mtx_);
    std::atomic<int>     trx_version_; // mirrors trx_params_.version_
};

// True when `key` is one of the replicator's own keys (the defaults and "base_host").
[[nodiscard]] bool is_own_key(const std::string& key);

// Throws ov::Exception EINVAL "Bad value '<value>' for '<key>': <why>" when `value` is
// not one the provider can use for `key`: the replicator's own keys that take a value
// and the keys of incremental transfer; other keys pass unchecked.
void check_value(const std::string& key, const std::string& value);
// check_value() for every such key that holds a value in `conf`.
void check_values(const ov::Config& conf);

} // namespace repl_params
} // namespace orvane

#endif // ORVANE_REPLICATOR_SMM_PARAMS_HPP
