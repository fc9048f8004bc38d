// The old-format key index: the functors the transaction handle's key map shares with
// it, and the owning set.

#include "key_entry_os.hpp"

#include <memory>
#include <utility>

#include "ov_exception.hpp"

namespace orvane {

size_t KeyEntryPtrHash::operator()(const KeyEntryOS* const entry) const
{
    return static_cast<size_t>(entry->get_key().hash());
}

bool KeyEntryPtrEqualAll::operator()(const KeyEntryOS* const left,
                                     const KeyEntryOS* const right) const
{
    const KeyOS& l = left->get_key();
    const KeyOS& r = right->get_key();
    return l.version() == r.version() && l.flags() == r.flags() && l.keys() == r.keys();
}

} // namespace orvane
