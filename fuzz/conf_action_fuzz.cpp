// A configuration action as the receive path reads it: a fixed part, then one record
// of three terminated texts and a seqno per member.  Any bytes must be read within the
// action, and a member count the action cannot hold must be refused before anything
// is sized by it.

#include "orvane_info.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The dispatch refuses an action shorter than the fixed part before reading it.
    if (size < sizeof(vexa_act_conf)) return 0;

    // An exact-size, aligned copy, so that a read past the end is caught.
    void* const buf = std::malloc(size);
    if (buf == nullptr) return 0;
    std::memcpy(buf, data, size);
    const vexa_act_conf* const conf = static_cast<const vexa_act_conf*>(buf);

    try {
        // The state field holds whatever the bytes say: compare it as a number.
        int state;
        std::memcpy(&state, reinterpret_cast<const char*>(buf) + offsetof(vexa_act_conf, my_state),
                    sizeof(state));
        xelt_view_info_t* const view =
            orvane_view_info_create(conf, state == VEXA_NODE_STATE_PRIM, size);
        if (view != nullptr) {
            if (view->memb_num != conf->memb_num) std::abort();
            for (int i = 0; i < view->memb_num; ++i) {
                if (std::memchr(view->members[i].name, '\0', sizeof(view->members[i].name)) ==
                        nullptr ||
                    std::memchr(view->members[i].incoming, '\0',
                                sizeof(view->members[i].incoming)) == nullptr)
                    std::abort();
            }
            std::free(view);
        }
    } catch (const std::exception&) {
    }
    std::free(buf);
    return 0;
}
