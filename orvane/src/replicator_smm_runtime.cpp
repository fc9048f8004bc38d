// Run-time changes of single keys: the replicator takes its own keys and offers every
// other one to certification, the group service and the write-set cache in turn.
#include "replicator_smm.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace orvane {

void ReplicatorSMM::param_set(const std::string& key, const std::string& value)
{
    try {
        if (config_.get(key) == value) return; // ov::NotFound leaves at once
    } catch (ov::NotSet&) {
    }

    if (repl_params::is_own_key(key)) {
        fields_.set_param(key, value); // the registry keeps the old value on a throw
        config_.set(key, value);
        return;
    }

    if (key.compare(0, 5, "repl.") == 0) throw ov::NotFound();

    bool taken = false;
    try {
        cert_.param_set(key, value);
        taken = true;
    } catch (ov::NotFound&) {
    }
    try {
        group_->param_set(key, value);
        taken = true;
    } catch (ov::NotFound&) {
    }
    try {
        trovel_.param_set(key, value);
        taken = true;
    } catch (ov::NotFound&) {
    }
    if (!taken) throw ov::NotFound();
}

std::string ReplicatorSMM::param_get(const std::string& key) const { return config_.get(key); }

} // namespace orvane
