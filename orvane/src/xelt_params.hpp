// What the option-string entries do: the whole configuration as one text, and a text of
// the same form applied at run time, key by key, through the replicator.
// Thread safety: as the replicator's parameter operations (the registry is read and
// the components lock what they change).
#ifndef ORVANE_XELT_PARAMS_HPP
#define ORVANE_XELT_PARAMS_HPP

#include "replicator.hpp"
#include "xelt.h"

// Every set key as "key = value; " in key order, from strdup (the caller frees it).
[[nodiscard]] char* xelt_get_params(const orvane::Replicator& repl);
// Applies "key=value;..." in order; the first failing pair throws (pairs before it stay
// applied).  "debug" switches debug logging without changing the registry.
void xelt_set_params(orvane::Replicator& repl, const char* params);

#endif // ORVANE_XELT_PARAMS_HPP
