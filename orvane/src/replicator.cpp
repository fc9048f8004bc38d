/*
 * Holds the replicator interface's static constants, registers its debug parameter and prints
 * state names for logs and messages.
 */
#include "replicator.hpp"

#include "ov_exception.hpp"

namespace orvane {

const int         Replicator::N_STATES;
const std::string Replicator::TRIVIAL_SST("trivial");
const std::string Replicator::Param::debug_log("debug");

// Reads a string built during this file's static initialisation, so it must not be called from
// another file's static initialiser.
void Replicator::register_params(ov::Config& conf) { conf.add(Param::debug_log, "no"); }

std::ostream& operator<<(std::ostream& os, Replicator::State const state)
{
    // Without a default label, compilers can warn about an unhandled state, and a value outside
    // the enumeration falls through to the throw.
    switch (state) {
    case Replicator::S_DESTROYED: return os << "DESTROYED";
    case Replicator::S_CLOSED: return os << "CLOSED";
    case Replicator::S_CLOSING: return os << "CLOSING";
    case Replicator::S_CONNECTED: return os << "CONNECTED";
    case Replicator::S_JOINING: return os << "JOINING";
    case Replicator::S_JOINED: return os << "JOINED";
    case Replicator::S_SYNCED: return os << "SYNCED";
    case Replicator::S_DONOR: return os << "DONOR";
    }
    ov_throw_fatal << "invalid state " << int(state);
    return os; // not reached
}

} // namespace orvane
