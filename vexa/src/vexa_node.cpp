// Member records of the group.
#include <cstdlib>
#include <cstring>

#include "ov_abort.h"
#include "ov_log.h"
#include "vexa_group.hpp"

namespace {

// Keeps the record of one group member: two fragment assemblers, its strings, protocol versions,
// status and latest state message. The record owns name, inc_addr and state_msg, so a move hands
// them over and a free nulls them. After a state exchange, vexa_node_record_state has to store the
// member's message first; vexa_node_update_status then judges that message against the quorum and
// settles status, last-applied flag and desync count together. Status and desync count have atomic
// accessors for readers on other threads.
const char* const UNSPECIFIED = "unspecified";

char* dup_or_unspecified(const char* s) { return strdup(s != nullptr ? s : UNSPECIFIED); }

const char* name_of(const vexa_node* n) { return n->name != nullptr ? n->name : UNSPECIFIED; }

void set_status(vexa_node* n, vexa_node_state_t s) { vexa_node_set_status(n, s); }
void set_desync(vexa_node* n, int d) { vexa_node_set_desync_count(n, d); }

} // namespace

void vexa_node_set_status(vexa_node* node, vexa_node_state_t status)
{
    // Relaxed order makes the value itself whole but orders nothing around it: a reader that sees
    // the new status cannot conclude that other fields written earlier are visible too.
    __atomic_store_n(&node->status, status, __ATOMIC_RELAXED);
}

void vexa_node_set_desync_count(vexa_node* node, int count)
{
    __atomic_store_n(&node->desync_count, count, __ATOMIC_RELAXED);
}

vexa_node_state_t vexa_node_status(const vexa_node* node)
{
    return __atomic_load_n(&node->status, __ATOMIC_RELAXED);
}

int vexa_node_desync_count(const vexa_node* node)
{
    return __atomic_load_n(&node->desync_count, __ATOMIC_RELAXED);
}

void vexa_node_init(vexa_node* node, trovel_t* cache, const char* id, const char* name,
                    const char* inc_addr, int vexa_proto_ver, int repl_proto_ver,
                    int appl_proto_ver, vexa_segment_t segment)
{
    // The record is treated as raw memory, so strings or a state message it still held would be
    // lost here. Zeroing also sets the starting last_applied and desync_count and leaves id empty
    // when none is given.
    std::memset(static_cast<void*>(node), 0, sizeof(*node));
    vexa_defrag_init(&node->app, cache);
    vexa_defrag_init(&node->oob, nullptr);
    if (id != nullptr) std::strncpy(node->id, id, VEXA_COMP_MSG_ID_LEN);
    node->name           = dup_or_unspecified(name);
    node->inc_addr       = dup_or_unspecified(inc_addr);
    node->vexa_proto_ver = vexa_proto_ver;
    node->repl_proto_ver = repl_proto_ver;
    node->appl_proto_ver = appl_proto_ver;
    node->status         = VEXA_NODE_STATE_NON_PRIM;
    node->segment        = segment;
}

void vexa_node_move(vexa_node* dst, vexa_node* src)
{
    // What dst owned is released before it is overwritten, so dst must be an initialised record
    // and a different one from src.
    std::free(dst->name);
    std::free(dst->inc_addr);
    vexa_state_msg_destroy(dst->state_msg);
    std::memcpy(static_cast<void*>(dst), src, sizeof(*dst));
    // After the byte copy both records point at the same buffers and strings. Emptying src leaves
    // dst the sole owner, so that a later vexa_node_free of src does not release what dst uses.
    vexa_defrag_init(&src->app, src->app.cache);
    vexa_defrag_init(&src->oob, nullptr);
    src->name      = nullptr;
    src->inc_addr  = nullptr;
    src->state_msg = nullptr;
}

void vexa_node_reset_local(vexa_node* node)
{
    node->app.reset = true;
    node->oob.reset = true;
}

void vexa_node_reset(vexa_node* node)
{
    vexa_defrag_free(&node->app);
    vexa_defrag_free(&node->oob);
    vexa_node_reset_local(node);
}

void vexa_node_free(vexa_node* node)
{
    // The pointers are nulled after release because vexa_node_move frees whatever its destination
    // still holds.
    vexa_node_reset(node);
    std::free(node->name);
    std::free(node->inc_addr);
    vexa_state_msg_destroy(node->state_msg);
    node->name      = nullptr;
    node->inc_addr  = nullptr;
    node->state_msg = nullptr;
}

void vexa_node_record_state(vexa_node* node, vexa_state_msg* msg)
{
    // The node takes ownership of msg and drops the previous one first, so msg must not be the
    // message already stored here.
    vexa_state_msg_destroy(node->state_msg);
    node->state_msg = msg;
    set_status(node, vexa_state_msg_current_state(msg));
    vexa_state_msg_get_proto_ver(msg, &node->vexa_proto_ver, &node->repl_proto_ver,
                                 &node->appl_proto_ver);
    char* const name = strdup(vexa_state_msg_name(msg));
    char* const addr = strdup(vexa_state_msg_inc_addr(msg));
    // The strings are copied, since those in the message go when it is destroyed. If a copy fails
    // for lack of memory, the old name or address stays.
    if (name != nullptr) {
        std::free(node->name);
        node->name = name;
    }
    if (addr != nullptr) {
        std::free(node->inc_addr);
        node->inc_addr = addr;
    }
}

void vexa_node_update_status(vexa_node* node, const vexa_state_quorum* quorum)
{
    const vexa_state_msg* const msg = node->state_msg;
    // The branches run from least to most trust in the member's history: no primary component, no
    // message, a history that differs from the quorum's, and a match.
    if (!quorum->primary) {
        set_status(node, VEXA_NODE_STATE_NON_PRIM);
    } else if (msg == nullptr) {
        // Only an exchange completed without this member's message could get here.
        set_status(node, VEXA_NODE_STATE_PRIM);
        node->count_last_applied = false;
        set_desync(node, 0);
    } else if (ov_uuid_compare(vexa_state_msg_group_uuid(msg), &quorum->group_uuid) != 0 ||
               vexa_state_msg_received(msg) != quorum->act_id) {
        // Only a member above PRIMARY loses something here, so only that is logged. With the group
        // at 100, a SYNCED member that received up to 95 is logged as a gap and falls to PRIMARY.
        if (node->status > VEXA_NODE_STATE_PRIM) {
            if (ov_uuid_compare(vexa_state_msg_group_uuid(msg), &quorum->group_uuid) != 0) {
                ov_info("'%s' has a different history, demoted %s->PRIMARY", name_of(node),
                        vexa_node_state_to_str(node->status));
            } else {
                ov_info("'%s' demoted %s->PRIMARY due to gap in history: %lld - %lld",
                        name_of(node), vexa_node_state_to_str(node->status),
                        static_cast<long long>(vexa_state_msg_received(msg)),
                        static_cast<long long>(quorum->act_id));
            }
        }
        set_status(node, VEXA_NODE_STATE_PRIM);
        node->count_last_applied = false;
        set_desync(node, 0);
    } else {
        vexa_node_state_t const prim = vexa_state_msg_prim_state(msg);
        bool const flag = vexa_state_msg_flags(msg) & VEXA_STATE_FLAG_COUNT_LAST_APPLIED;
        // The member has the group's full history but was not in a primary component before, so it
        // needs no state transfer and starts as JOINED.
        if (prim == VEXA_NODE_STATE_NON_PRIM) {
            ov_debug("#281 Setting %s state to %s", name_of(node),
                     vexa_node_state_to_str(VEXA_NODE_STATE_JOINED));
            set_status(node, VEXA_NODE_STATE_JOINED);
            node->count_last_applied = flag;
            set_desync(node, 0);
        } else {
            ov_debug("#281,#298 Carry over last prim state for %s: %s", name_of(node),
                     vexa_node_state_to_str(prim));
            switch (prim) {
            case VEXA_NODE_STATE_PRIM:
            case VEXA_NODE_STATE_JOINER:
                node->count_last_applied = false;
                set_desync(node, 0);
                break;
            case VEXA_NODE_STATE_DONOR:
                node->count_last_applied = true;
                // Quorum versions up to 3 count a donor as desynced once. With version 4 and a
                // reported count of 2 the node gets 2; with version 3 it gets 1.
                set_desync(node, quorum->version > 3 ? vexa_state_msg_get_desync_count(msg) : 1);
                break;
            case VEXA_NODE_STATE_JOINED:
                node->count_last_applied = flag;
                set_desync(node, 0);
                break;
            case VEXA_NODE_STATE_SYNCED:
                node->count_last_applied = true;
                set_desync(node, 0);
                break;
            default:
                // The reader refuses statuses outside NON_PRIM..SYNCED.
                ov_fatal("Internal logic error: state %d in primary configuration. Aborting.",
                         static_cast<int>(prim));
                ov_abort();
            }
            set_status(node, prim);
        }
    }
    node->bootstrap = false;
}

void vexa_node_set_last_applied(vexa_node* node, vexa_seqno_t seqno)
{
    // The value never moves backwards. At 50, a report of 49 is ignored, while a repeated 50 is
    // accepted and changes nothing.
    if (seqno < node->last_applied) {
        ov_warn("Received bogus LAST message: %lld, from node %s, expected >= %lld. Ignoring.",
                static_cast<long long>(seqno), node->id,
                static_cast<long long>(node->last_applied));
        return;
    }
    node->last_applied = seqno;
}
