// What peers send to the group record: state-exchange UUIDs, state messages, LAST, JOIN
// and SYNC payloads and state-transfer requests, in any order and of any length, over a
// primary component of three members.  Each record of the input is an operation byte, a
// sender byte, a length byte and that many payload bytes; every payload is a private heap
// copy of exactly its length; this node's own state messages are the ones it makes.
// Nothing may crash, read outside a payload or leak.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ov_log.h"
#include "vexa_comp_msg.hpp"
#include "vexa_group.hpp"

namespace {

void silent(int, const char*) {}

FILE* null_stream()
{
    static FILE* const f = std::fopen("/dev/null", "w");
    return f;
}

void component(vexa_group& g)
{
    vexa_comp_msg* const c = vexa_comp_msg_new(true, false, 1, 3, 0);
    (void)vexa_comp_msg_add(c, "00000000-0000-0000-0000-000000000001", 0);
    (void)vexa_comp_msg_add(c, "00000000-0000-0000-0000-000000000002", 1);
    (void)vexa_comp_msg_add(c, "00000000-0000-0000-0000-000000000003", 0);
    (void)vexa_group_handle_comp_msg(&g, c);
    vexa_comp_msg_delete(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ov_conf_set_log_callback(silent);
    vexa_state_msg_set_dump_stream(null_stream());
    vexa_group g;
    // The highest protocol versions, so that no quorum asks for more than this node has.
    if (vexa_group_init(&g, nullptr, "me", "addr", 255, 255, 255) != 0) return 0;
    component(g);

    size_t pos = 0;
    while (pos + 3 <= size) {
        uint8_t const op     = data[pos] % 8;
        int const     sender = static_cast<int8_t>(data[pos + 1]) % 4;
        size_t const  len    = data[pos + 2];
        pos += 3;
        if (len > size - pos) break;
        void* const payload = std::malloc(len > 0 ? len : 1);
        std::memcpy(payload, data + pos, len);
        pos += len;
        vexa_recv_msg msg{payload, static_cast<int>(len), static_cast<int>(len), sender, VEXA_MSG_ERROR};
        switch (op) {
        case 0: vexa_group_handle_uuid_msg(&g, &msg); break;
        case 1:
            if (sender == g.my_idx) {
                // This node's own message is made by this node, never by a peer.
                vexa_state_msg* const own = vexa_group_get_state(&g);
                if (own != nullptr) {
                    std::vector<uint8_t> bytes(vexa_state_msg_len(own));
                    vexa_state_msg_write(bytes.data(), own);
                    vexa_state_msg_destroy(own);
                    vexa_recv_msg const m{bytes.data(), static_cast<int>(bytes.size()),
                                          static_cast<int>(bytes.size()), sender, VEXA_MSG_STATE_MSG};
                    vexa_group_handle_state_msg(&g, &m);
                }
                break;
            }
            vexa_group_handle_state_msg(&g, &msg);
            break;
        case 2: vexa_group_handle_last_msg(&g, &msg); break;
        case 3: (void)vexa_group_handle_join_msg(&g, &msg); break;
        case 4: (void)vexa_group_handle_sync_msg(&g, &msg); break;
        case 5: {
            vexa_act_rcvd act = vexa_zero_act_rcvd();
            act.act           = vexa_act{payload, static_cast<ssize_t>(len), VEXA_ACT_STATE_REQ};
            act.sender_idx    = sender;
            ssize_t const r   = vexa_group_handle_state_request(&g, &act);
            if (r > 0 && (act.act.buf != payload || act.act.buf_len != r)) std::abort();
            // A dropped request's buffer is freed and null; a delivered one is ours (also one
            // whose payload became empty, for which the result is 0 as well).
            if (r == 0 && act.act.buf != nullptr && act.act.buf_len != 0) std::abort();
            std::free(const_cast<void*>(act.act.buf));
            continue;
        }
        case 6: component(g); break;
        default: {
            vexa_act conf{};
            int      pv;
            if (vexa_group_act_conf(&g, &conf, &pv) > 0) std::free(const_cast<void*>(conf.buf));
            vexa_state_msg* const own = vexa_group_get_state(&g);
            vexa_state_msg_destroy(own);
            break;
        }
        }
        std::free(payload);
    }
    vexa_group_free(&g);
    return 0;
}
