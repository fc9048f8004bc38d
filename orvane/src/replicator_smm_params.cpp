#include "replicator_smm_params.hpp"

#include <cerrno>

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

const Defaults defaults;

bool is_own_key(const std::string& key)
{
    return defaults.map_.count(key) > 0 || key == Param::base_host;
}

namespace {

// The host and port of the node's own address.
void store_node_address(ov::Config& conf, const std::string& node_address)
{
    ov::URI const uri(node_address, false);

    try {
        const std::string& host = uri.get_host();
        // An IPv6 host keeps its brackets; the wildcard is refused in either form.
        std::string const bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                                     ? host.substr(1, host.size() - 2)
                                     : host;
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

    conf.set(BASE_DIR, base_dir != nullptr ? base_dir : BASE_DIR_DEFAULT.c_str());

    trovel::Trovel::Params::register_params(conf);
    if (seams::group_register_params(conf) != 0) {
        ov_throw_fatal << "Error initializing VEXA parameters";
    }
    Certification::register_params(conf);
    ist::register_params(conf);
}

ParseOptions::ParseOptions(Replicator&, ov::Config& conf, const char* const options)
{
    if (options != nullptr) {
        try {
            conf.parse(options);
        } catch (ov::NotFound&) {
            // Each unknown key has been logged; the others are applied.
        }
    }

    // A higher version than this build speaks would be offered to the group as if it
    // were supported.
    const std::string& proto_max = conf.get(Param::proto_max);
    if (conf.get<long long>(Param::proto_max) > MAX_PROTO_VER) {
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

void ReplicatorFields::set_protocol(int const trx_version, int const record_set_ver)
{
    ov::Lock lock(mtx_);
    trx_params_.version_        = trx_version;
    trx_params_.record_set_ver_ = ov::RecordSet::Version(record_set_ver);
    trx_version_                = trx_version;
}

void ReplicatorFields::set_param(const std::string& key, const std::string& value)
{
    if (key == Param::commit_order) {
        log_error << "setting '" << key << "' during runtime not allowed";
        ov_throw_error(EPERM) << "setting '" << key << "' during runtime not allowed";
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
        int const v = ov::from_string<int>(value);
        ov::Lock lock(mtx_);
        trx_params_.max_write_set_size_ = v;
    } else if (key == Param::base_host || key == Param::base_port ||
               key == Param::base_dir || key == Param::proto_max) {
        // The registry's value is the whole change.
    } else {
        log_warn << "parameter '" << key << "' not found";
        throw ov::NotFound();
    }
}

} // namespace repl_params
} // namespace orvane
