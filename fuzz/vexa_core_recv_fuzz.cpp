// The service core's receive dispatch over a scripted backend.  The input is a list of
// messages from peers, each [type u8][sender u8][length u16 LE][bytes]; the first byte
// chooses whether the core starts in a primary group of three (white-box) or only after
// the component message the script begins with.  Peer input of any shape must end in a
// clean error or a dropped message, never a crash or a leak.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ov_log.h"
#include "vexa_act_proto.hpp"
#include "vexa_backend.hpp"
#include "vexa_comp_msg.hpp"
#include "vexa_msg.hpp"
#include "vexa_core.hpp"

namespace {

struct Script {
    const uint8_t* p;
    size_t         left;
};

Script script;

long s_open(vexa_backend*, const char*, bool) { return 0; }
long s_close(vexa_backend*) { return 0; }
long s_destroy(vexa_backend* b)
{
    b->conn = nullptr;
    return 0;
}
ssize_t s_send(vexa_backend*, const void*, size_t len, vexa_msg_type_t) { return static_cast<ssize_t>(len); }

vexa_core_t* current = nullptr;

// The core allocates the whole action at its first fragment.  Under the sanitizer that
// costs in proportion to the size (its shadow is written at allocation and at free), and
// random sizes average a gigabyte, which made most of the run's time; yet an input of a
// few KiB can never fill even 64 KiB, so a bigger size takes no other path.  Sizes above
// 64 KiB that the header accepts are brought down to 64 KiB and their low 16 bits, the
// same for every replay; sizes above the header's limit stay, so that their refusal is
// still reached.
void shrink_act_size(vexa_recv_msg* msg)
{
    constexpr uint32_t kLarge = 0x10000;
    if (msg->size < static_cast<int>(VEXA_ACT_PROTO_SIZE_OFFSET + sizeof(uint32_t))) return;
    uint8_t* const field = static_cast<uint8_t*>(msg->buf) + VEXA_ACT_PROTO_SIZE_OFFSET;
    uint32_t       act_size;
    std::memcpy(&act_size, field, sizeof(act_size));
    if (act_size <= kLarge || act_size > VEXA_ACT_PROTO_MAX_ACT_SIZE) return;
    act_size = kLarge + (act_size & (kLarge - 1));
    std::memcpy(field, &act_size, sizeof(act_size));
}

ssize_t s_recv(vexa_backend*, vexa_recv_msg* msg, long long)
{
    if (script.left < 4) return -ENOTCONN;
    uint8_t const  type   = script.p[0];
    uint8_t        sender = script.p[1] % 4;
    size_t         len    = static_cast<size_t>(script.p[2]) | (static_cast<size_t>(script.p[3]) << 8);
    if (len > script.left - 4) len = script.left - 4;
    // This node's own actions end in the fatal exit by design when they do not match
    // its send records: the script speaks for peers only.
    if (current != nullptr && sender == current->group.my_idx) sender = (sender + 1) % 4;
    vexa_msg_type_t const t = static_cast<vexa_msg_type_t>(type % 12);
    if (!vexa_backend_fill_recv(msg, t, sender, script.p + 4, len)) return msg->size;
    if (t == VEXA_MSG_ACTION) shrink_act_size(msg);
    script.p += 4 + len;
    script.left -= 4 + len;
    return msg->size;
}

long        s_msg_size(vexa_backend*, long pkt) { return pkt; }
long        s_param_set(vexa_backend*, const char*, const char*) { return 1; }
const char* s_param_get(vexa_backend*, const char*) { return nullptr; }
void        s_status(vexa_backend*, ov::Status&) {}

int dummy_conn;

long s_create(vexa_backend* b, const char*, ov_config_t*)
{
    b->conn       = reinterpret_cast<vexa_backend_conn*>(&dummy_conn);
    b->open       = s_open;
    b->close      = s_close;
    b->destroy    = s_destroy;
    b->send       = s_send;
    b->recv       = s_recv;
    b->name       = "fuzzscript";
    b->msg_size   = s_msg_size;
    b->param_set  = s_param_set;
    b->param_get  = s_param_get;
    b->status_get = s_status;
    return 0;
}

void free_action(vexa_core_t* core, const vexa_act_rcvd& r)
{
    if (r.act.buf == nullptr) return;
    switch (r.act.type) {
    case VEXA_ACT_TORDERED:
    case VEXA_ACT_STATE_REQ:
    case VEXA_ACT_CONF:
    case VEXA_ACT_COMMIT_CUT: free(const_cast<void*>(r.act.buf)); break;
    default: break; // JOIN, SYNC, FLOW point into the core's receive buffer
    }
    (void)core;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        ov_conf_set_log_callback([](int, const char*) {});
        return vexa_backend_add("fuzzscript", s_create) == 0;
    }();
    if (!once || size < 1) return 0;
    bool const primary = (data[0] & 1) != 0;
    script             = Script{data + 1, size - 1};

    ov_config_t* const cfg  = ov_config_create();
    vexa_core_t* const core = vexa_core_create(cfg, nullptr, "fuzz", "addr", 1, 1);
    if (core == nullptr || vexa_core_open(core, "chan", "fuzzscript://", false) != 0) abort();
    current = core;
    if (primary) {
        // A primary group of three with this node at index 1.
        vexa_comp_msg* const comp = vexa_comp_msg_new(true, false, 1, 3, 0);
        const char* const    ids[] = {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002",
                                      "00000000-0000-0000-0000-000000000003"};
        for (const char* id : ids) (void)vexa_comp_msg_add(comp, id, 0);
        if (vexa_group_handle_comp_msg(&core->group, comp) < 0) abort();
        vexa_comp_msg_delete(comp);
        core->group.state = VEXA_GROUP_PRIMARY;
        core->group.frag_reset = false;
        for (long i = 0; i < core->group.num; ++i) vexa_node_set_status(&core->group.nodes[i], VEXA_NODE_STATE_SYNCED);
        core->proto_ver.store(0);
        core->state.store(CORE_PRIMARY);
    }
    for (int i = 0; i < 10000; ++i) {
        vexa_act_rcvd r;
        ssize_t const n = vexa_core_recv(core, &r, VEXA_TIME_ETERNITY);
        if (n <= 0) break;
        free_action(core, r);
        if (core->state.load() == CORE_CLOSED) break;
    }
    current = nullptr;
    core->state.store(CORE_CLOSED);
    if (vexa_core_destroy(core) != 0) abort();
    ov_config_destroy(cfg);
    return 0;
}
