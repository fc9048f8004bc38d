/*
 * Turns configuration text into usable settings, first while the node is built and later when a
 * single key changes. InitConfig has to run first, because ParseOptions can apply only keys that
 * are already registered; InitSSL then works on the registry they filled. Both the start path
 * (check_values) and the run-time path (check_value) go through one table of per-key checks, so a
 * value is judged by the same function either way. ReplicatorFields holds the parsed form of the
 * few settings transactions read, guarded by a mutex, while the text stays in the registry.
 */
#include "replicator_smm_params.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "certification.hpp"
#include "ist.hpp"
#include "key_set.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_convert.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_uri.hpp"
#include "replicator.hpp"
#include "replicator_seams.hpp"
#include "trovel.hpp"

namespace orvane {

const std::string BASE_PORT_KEY("base_port");
const std::string BASE_PORT_DEFAULT("4567");
const std::string BASE_HOST_KEY("base_host");
const std::string BASE_DIR("base_dir");
const std::string BASE_DIR_DEFAULT(".");
const std::string ORVANE_STATE_FILE("orvstate.dat");
const std::string VIEW_STATE_FILE("orvview.dat");
const std::string working_dir("/tmp");

namespace repl_params {

namespace {
// Defined ahead of the Param names because dynamic initialization within one source file runs from
// top to bottom, and the names are concatenated from it. ReplicatorSMM::param_set compares a key's
// first five characters with the same prefix written as a literal, so the two must change
// together.
const std::string common_prefix("repl.");
}

const std::string Param::commit_order(common_prefix + "commit_order");
const std::string Param::causal_read_timeout(common_prefix + "causal_read_timeout");
const std::string Param::proto_max(common_prefix + "proto_max");
const std::string Param::key_format(common_prefix + "key_format");
const std::string Param::max_write_set_size(common_prefix + "max_ws_size");
const std::string Param::base_host(BASE_HOST_KEY);
const std::string Param::base_port(BASE_PORT_KEY);
const std::string Param::base_dir(BASE_DIR);

// The host has no entry because it has no default; InitConfig registers it without a value and
// is_own_key() names it separately.
Defaults::Defaults() : map_()
{
    map_.emplace(Param::base_port, BASE_PORT_DEFAULT);
    map_.emplace(Param::base_dir, BASE_DIR_DEFAULT);
    map_.emplace(Param::proto_max, std::to_string(MAX_PROTO_VER));
    map_.emplace(Param::key_format, "FLAT8");
    map_.emplace(Param::commit_order, "3");
    map_.emplace(Param::causal_read_timeout, "PT30S");
    map_.emplace(Param::max_write_set_size, std::to_string(int(WriteSetNG::MAX_SIZE)));
}

// Has to stay below the key and default strings: its constructor copies them, and higher up it
// would read strings not yet constructed.
const Defaults defaults;

// Decides the route in ReplicatorSMM::param_set: true sends the key to
// ReplicatorFields::set_param, false offers it to the other modules. A key added to the defaults
// therefore also needs a branch in set_param, or changing it at run time ends in ov::NotFound.
bool is_own_key(const std::string& key)
{
    return defaults.map_.count(key) > 0 || key == Param::base_host;
}

namespace {

[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& why)
{
    ov_throw_error(EINVAL) << "Bad value '" << value << "' for '" << key << "': " << why;
    std::abort(); // not reached: the statement above throws
}

// The whole text as an integer in the registry's own notation (so "1K" means the same
// here as where the value is read), or the refusal naming `want`.
long long whole_integer(const std::string& key, const std::string& value, const char* want)
{
    try {
        return ov::Config::from_config<long long>(value);
    } catch (const ov::Exception&) {
        refuse(key, value, want);
    }
}

// The upper bound is what lets set_param narrow the parsed value to int without loss: 2147483647
// passes, 2147483648 is refused.
void check_max_ws_size(const std::string& key, const std::string& value)
{
    static const char* const want = "expected a number of bytes from 1 to 2147483647";
    long long const n = whole_integer(key, value, want);
    // No write set fits into a limit below one byte: every transaction would fail.
    if (n < 1 || n > INT_MAX) refuse(key, value, want);
}

// Only the lower bound is enforced here, since the callers treat a high version differently. With
// a maximum of 9, a value of 12 passes this check, then ParseOptions lowers it to 9 with a
// warning, while set_param throws EINVAL.
void check_proto_max(const std::string& key, const std::string& value)
{
    static const char* const want = "expected a protocol version from 1 to 9";
    // Version 0 is none the group can run: the first primary view would stop the node.
    if (whole_integer(key, value, want) < 1) refuse(key, value, want);
}

void check_key_format(const std::string& key, const std::string& value)
{
    static const char* const want = "expected FLAT8, FLAT8A, FLAT16 or FLAT16A";
    KeySet::Version v = KeySet::EMPTY;
    try {
        v = KeySet::version(value);
    } catch (const ov::Exception&) {
        refuse(key, value, want);
    }
    // An empty key set cannot carry a transaction's keys.
    if (v == KeySet::EMPTY) refuse(key, value, want);
}

void check_duration(const std::string& key, const std::string& value)
{
    if (value.empty()) return; // zero
    // The parsed period is discarded; only the kind of failure matters. Text that is no duration
    // and a duration too large to represent arrive as different exception types and get different
    // explanations.
    try {
        (void)ov::datetime::Period(value);
    } catch (const ov::Exception&) {
        refuse(key, value, "expected an ISO 8601 duration such as PT30S");
    } catch (const ov::NotFound&) {
        refuse(key, value, "the duration does not fit into 64-bit nanoseconds");
    }
}

void check_port(const std::string& key, const std::string& value)
{
    static const char* const want = "expected a port number from 0 to 65535";
    // The order of the tests matters: std::stol throws on empty text and could overflow on a long
    // one, so it runs only on one to five digits. Signs, spaces and suffixes such as K fail the
    // digit test. "65536" gets as far as the last comparison and is refused there.
    if (value.empty() || value.size() > 5 ||
        value.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(value) > 65535) {
        refuse(key, value, want);
    }
}

// An address of the incremental transfer: a host, optionally with a scheme and a port.
void check_address(const std::string& key, const std::string& value)
{
    try {
        (void)ov::URI(value, false);
    } catch (const ov::Exception& e) {
        refuse(key, value, e.reason());
    } catch (const ov::NotFound&) {
        refuse(key, value, "the port number is too long");
    }
}

void check_bool(const std::string& key, const std::string& value)
{
    bool        b   = false;
    const char* end = ov_str2bool(value.c_str(), &b);
    // An end pointer still at the start means no boolean was recognised, and one short of the
    // terminator means text follows it; both are refused, so the whole value has to be the
    // boolean.
    if (end == value.c_str() || *end != '\0') refuse(key, value, "expected yes or no");
}

struct Check {
    // A reference, not a copy: the string it is bound to must live as long as the table.
    const std::string& key;
    void (*check)(const std::string&, const std::string&);
};

const std::vector<Check>& checks()
{
    // Static because the table keeps a reference to it; an ordinary local would leave that
    // reference dangling after the first call.
    static const std::string        keep_keys("ist.keep_keys");
    static const std::vector<Check> table = {
        {Param::max_write_set_size, check_max_ws_size},
        {Param::proto_max, check_proto_max},
        {Param::key_format, check_key_format},
        {Param::causal_read_timeout, check_duration},
        {Param::base_port, check_port},
        {ist::Receiver::RECV_ADDR, check_address},
        {ist::Receiver::RECV_BIND, check_address},
        {keep_keys, check_bool},
    };
    return table;
}

} // namespace

void check_value(const std::string& key, const std::string& value)
{
    for (const Check& c : checks()) {
        if (c.key == key) {
            c.check(key, value);
            return;
        }
    }
}

void check_values(const ov::Config& conf)
{
    for (const Check& c : checks()) {
        // Both tests come before get(), which throws for an unknown key and for one without a
        // value, as base_host is when no address was given. The first bad value throws, so later
        // entries are then not looked at.
        if (conf.has(c.key) && conf.is_set(c.key)) c.check(c.key, conf.get(c.key));
    }
}

namespace {

// The host and port of the node's own address.
void store_node_address(ov::Config& conf, const std::string& node_address)
{
    ov::URI const uri(node_address, false);

    // Host and port are read in separate blocks, so an address lacking one of them still stores
    // the other. The missing part leaves its key as InitConfig registered it.
    try {
        const std::string& host = uri.get_host();
        // An IPv6 host keeps its brackets; the wildcard is refused in either form.
        std::string const bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                                     ? host.substr(1, host.size() - 2)
                                     : host;
        // Comparing without brackets covers both spellings: "[::]" has four characters, so
        // substr(1, 2) yields "::". What gets stored below is the host as written, brackets
        // included.
        if (bare == "0.0.0.0" || bare == "0:0:0:0:0:0:0:0" || bare == "::") {
            ov_throw_error(EINVAL) << "Bad value for 'node_address': '" << host << "'";
        }
        conf.set(BASE_HOST_KEY, host);
    } catch (ov::NotSet&) {
    }

    try {
        conf.set(BASE_PORT_KEY, uri.get_port());
    } catch (ov::NotSet&) {
    }
}

} // namespace

InitConfig::InitConfig(ov::Config& conf, const char* const node_address,
                       const char* const base_dir)
{
    ov::ssl_register_params(conf);
    Replicator::register_params(conf);

    for (const auto& kv : defaults.map_) conf.add(kv.first, kv.second);

    conf.add(BASE_HOST_KEY);
    conf.add(BASE_PORT_KEY);

    if (node_address != nullptr && *node_address != '\0') {
        store_node_address(conf, node_address);
    }

    // Only a null pointer selects the default "."; an empty string is stored as given.
    conf.set(BASE_DIR, base_dir != nullptr ? base_dir : BASE_DIR_DEFAULT.c_str());

    trovel::Trovel::Params::register_params(conf);
    // This registration reports failure through its return code, which is turned into an exception
    // so that construction stops here.
    if (seams::group_register_params(conf) != 0) {
        ov_throw_fatal << "Error initializing VEXA parameters";
    }
    Certification::register_params(conf);
    ist::register_params(conf);
}

ParseOptions::ParseOptions(Replicator&, ov::Config& conf, const char* const options)
{
    // Null options skip only the parsing; the checks, the version cap and the debug switch below
    // still run on the registered defaults.
    if (options != nullptr) {
        try {
            conf.parse(options);
        } catch (ov::NotFound&) {
            // Each unknown key has been logged; the others are applied.
        }
    }

    // Refused here rather than where each value is first used: that may be a
    // transaction, a state transfer or a view change long after the node started.
    check_values(conf);

    // A higher version than this build speaks would be offered to the group as if it
    // were supported.
    const std::string& proto_max = conf.get(Param::proto_max);
    if (conf.get<long long>(Param::proto_max) > MAX_PROTO_VER) {
        // Logged before the registry is overwritten, because proto_max may refer to the stored
        // string and would then show the capped value instead of the requested one.
        log_warn << "Can't set '" << Param::proto_max << "' to " << proto_max
                 << ": maximum supported value is " << MAX_PROTO_VER;
        conf.set(Param::proto_max, std::to_string(MAX_PROTO_VER));
    }

    if (conf.get<bool>(Replicator::Param::debug_log)) {
        ov_conf_debug_on();
    } else {
        ov_conf_debug_off();
    }
}

InitSSL::InitSSL(ov::Config& conf) { ov::ssl_init_options(conf); }

ReplicatorFields::ReplicatorFields(const TrxHandle::Params&  trx_params,
                                   ov::datetime::Period const causal_timeout)
    : mtx_(), trx_params_(trx_params), causal_read_timeout_(causal_timeout),
      trx_version_(trx_params.version_)
{}

// The copy is taken under the mutex, so its members belong together and never mix two updates. A
// later change does not reach copies already handed out.
TrxHandle::Params ReplicatorFields::trx_params() const
{
    ov::Lock lock(mtx_);
    return trx_params_;
}

ov::datetime::Period ReplicatorFields::causal_read_timeout() const
{
    ov::Lock lock(mtx_);
    return causal_read_timeout_;
}

// The version is written twice: inside the parameters for trx_params(), and to the atomic for
// trx_version(), which takes no mutex. A caller using both may briefly see them differ while this
// runs, so values that must agree should come from one trx_params() copy.
void ReplicatorFields::set_protocol(int const trx_version, int const record_set_ver)
{
    ov::Lock lock(mtx_);
    trx_params_.version_        = trx_version;
    trx_params_.record_set_ver_ = ov::RecordSet::Version(record_set_ver);
    trx_version_                = trx_version;
}

// Validation and conversion come before any field is written, and the mutex is taken only for the
// assignment. A throw thus leaves the fields untouched, and ReplicatorSMM::param_set relies on it
// to skip its own registry update.
void ReplicatorFields::set_param(const std::string& key, const std::string& value)
{
    if (key == Param::commit_order) {
        log_error << "setting '" << key << "' during runtime not allowed";
        ov_throw_error(EPERM) << "setting '" << key << "' during runtime not allowed";
    }
    check_value(key, value);
    if (key == Param::proto_max && ov::Config::from_config<long long>(value) > MAX_PROTO_VER) {
        // At start such a value is capped; here the registry would keep it as given.
        ov_throw_error(EINVAL) << "Can't set '" << key << "' to " << value
                               << ": maximum supported value is " << MAX_PROTO_VER;
    }

    if (key == Param::causal_read_timeout) {
        ov::datetime::Period const p(value); // "" is zero
        ov::Lock lock(mtx_);
        causal_read_timeout_ = p;
    } else if (key == Param::key_format) {
        KeySet::Version const v = KeySet::version(value);
        ov::Lock lock(mtx_);
        trx_params_.key_format_ = v;
    } else if (key == Param::max_write_set_size) {
        int const v = int(ov::Config::from_config<long long>(value)); // checked above
        ov::Lock lock(mtx_);
        trx_params_.max_write_set_size_ = v;
    } else if (key == Param::base_host || key == Param::base_port ||
               key == Param::base_dir) {
        // The registry's value is the whole change.
    } else if (key == Param::proto_max) {
        log_info << "'" << key << "' = " << value << " takes effect when the node starts";
    } else {
        log_warn << "parameter '" << key << "' not found";
        throw ov::NotFound();
    }
}

} // namespace repl_params
} // namespace orvane
