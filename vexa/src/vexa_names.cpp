// Printable names of the service's enumerations.
#include "vexa.h"
#include "vexa_msg.hpp"

// Turns enumeration values into fixed strings by using the value as a table index, so each table
// must keep the order of its enumeration; both functions answer "UNKNOWN" for a value outside
// their table.
const char* vexa_node_state_to_str(vexa_node_state_t state)
{
    static const char* const names[] = {"NON-PRIMARY", "PRIMARY", "JOINER",
                                        "DONOR",       "JOINED",  "SYNCED"};
    int const i = static_cast<int>(state);
    return (i >= 0 && i < VEXA_NODE_STATE_MAX) ? names[i] : "UNKNOWN";
}

const char* const vexa_msg_type_string[VEXA_MSG_MAX] = {
    "ERROR", "ACTION", "LAST", "COMPONENT", "STATE_UUID",
    "STATE_MSG", "JOIN", "SYNC", "FLOW", "CAUSAL"};

const char* vexa_act_type_to_str(vexa_act_type_t type)
{
    static const char* const names[] = {"TORDERED", "COMMIT_CUT", "STATE_REQUEST",
                                        "CONFIGURATION", "JOIN", "SYNC",
                                        "FLOW", "SERVICE", "ERROR"};
    int const i = static_cast<int>(type);
    // VEXA_ACT_ERROR has a name of its own, so this bound is inclusive.
    return (i >= 0 && i <= VEXA_ACT_ERROR) ? names[i] : "UNKNOWN";
}
