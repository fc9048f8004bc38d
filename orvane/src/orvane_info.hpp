// The membership view handed to the server's view callback, built from a configuration
// action of the group service.  A view lives in one malloc block that the caller frees
// with free(); the functions touch only their arguments and the new block, so they are
// safe to call from any thread.
#ifndef ORVANE_INFO_HPP
#define ORVANE_INFO_HPP

#include <cstddef>

#include "vexa.h"
#include "xelt.h"

// The size of a block for `memb_num` members: one record more than needed, since the
// structure already holds one.
[[nodiscard]] size_t orvane_view_info_size(long memb_num);

// Without `conf`, the final view of a node that left (view -1, no members, seqno 0,
// protocol -1).  With it, the action's view, its members' names cut to 31 and their
// addresses to 255 characters; `conf_size` bounds what is read of the action (member
// records running past it throw ov::Exception EINVAL).  Null when the block cannot be
// allocated; ov::UUIDScanException for a member id that is not a UUID text.
[[nodiscard]] xelt_view_info_t* orvane_view_info_create(const vexa_act_conf* conf,
                                                        bool st_required,
                                                        size_t conf_size = size_t(-1));

// A copy of `vi` (its memb_num records); null when allocation fails.
[[nodiscard]] xelt_view_info_t* orvane_view_info_copy(const xelt_view_info_t* vi);

#endif // ORVANE_INFO_HPP
