/*
 * Renders the replicator's parameters as text and applies a text of parameter changes to it. A
 * change text is parsed as a whole first, then its pairs are applied in order, the debug switch
 * here and the others through a value check and the replicator. The first failure is logged and
 * thrown on, and pairs applied before it stay in effect: if the second of three fails, the first
 * holds and the third is never tried.
 */
#include "xelt_params.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ov_convert.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_logger.hpp"
#include "replicator_smm_params.hpp"

// The copy comes from strdup(), so the caller owns it and releases it with free(); it is null when
// memory runs out.
char* xelt_get_params(const orvane::Replicator& repl)
{
    std::ostringstream os;
    repl.params().print(os);
    return ::strdup(os.str().c_str());
}

namespace {

void set_debug(const std::string& value)
{
    bool        on  = false;
    const char* end = ov_str2bool(value.c_str(), &on);
    // An end pointer still at the start means nothing was recognised; one short of the terminator
    // means trailing characters. Both are refused before the debug setting is touched.
    if (end == value.c_str() || *end != '\0') {
        ov_throw_error(EINVAL) << "Bad value '" << value << "' for '"
                               << orvane::Replicator::Param::debug_log << "': expected yes or no";
    }
    if (on) {
        ov_conf_debug_on();
    } else {
        ov_conf_debug_off();
    }
}

} // namespace

void xelt_set_params(orvane::Replicator& repl, const char* const params)
{
    if (params == nullptr) return;

    std::vector<std::pair<std::string, std::string> > pv;
    try {
        ov::Config::parse(pv, params); // a malformed text applies nothing
    } catch (const ov::Exception& e) {
        log_warn << "Parameters '" << params << "' not applied (expected key=value pairs"
                 << " separated by ';', a backslash escaping '=' or ';' in a value): "
                 << e.what();
        throw;
    }

    for (const auto& kv : pv) {
        const std::string& key   = kv.first;
        const std::string& value = kv.second;
        try {
            if (key == orvane::Replicator::Param::debug_log) {
                set_debug(value);
            } else {
                log_debug << "Setting param '" << key << "' = '" << value << "'";
                // Runs before param_set(), so a value that it rejects by throwing never reaches
                // the replicator.
                orvane::repl_params::check_value(key, value);
                repl.param_set(key, value);
            }
        } catch (ov::NotFound&) {
            if (repl.params().has(key)) {
                // A key of the configuration that no running component takes: calling it
                // unknown would send the operator looking for a typing error.
                log_warn << "Parameter '" << key << "' can't be changed to '" << value
                         << "' now: it is read only at start, or the component that reads"
                         << " it is not running";
                // A throw from inside a handler is not caught by the handler below it, so this
                // failure is logged just once.
                ov_throw_error(EPERM) << "Parameter '" << key << "' can't be changed now";
            }
            log_warn << "Unknown parameter '" << key << "'";
            ov_throw_error(EINVAL) << "Unknown parameter '" << key << "'";
        } catch (const ov::Exception& e) {
            log_warn << "Setting parameter '" << key << "' to '" << value
                     << "' failed: " << e.what();
            throw;
        }
    }
}
