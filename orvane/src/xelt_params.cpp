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
    if (end == value.c_str() || *end != '\0') throw ov::NotFound();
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
    ov::Config::parse(pv, params); // a malformed text applies nothing

    for (const auto& kv : pv) {
        const std::string& key   = kv.first;
        const std::string& value = kv.second;
        try {
            if (key == orvane::Replicator::Param::debug_log) {
                set_debug(value);
            } else {
                log_debug << "Setting param '" << key << "' = '" << value << "'";
                repl.param_set(key, value);
            }
        } catch (ov::NotFound&) {
            log_warn << "Unknown parameter '" << key << "'";
            ov_throw_error(EINVAL) << "Unknown parameter '" << key << "'";
        } catch (const ov::Exception& e) {
            log_warn << "Setting parameter '" << key << "' to '" << value
                     << "' failed: " << e.what();
            throw;
        }
    }
}
