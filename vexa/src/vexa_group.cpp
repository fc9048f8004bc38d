// The group record: components, state exchange, commit cut, JOIN and SYNC, the
// configuration action and the status queries.  State-transfer requests and donor
// choice are in vexa_group_donor.cpp.
#include "vexa_group.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ov_abort.h"
#include "ov_log.h"
#include "vexa_cache.hpp"

// Keeps this node's picture of the group and moves it on with each message delivered by the
// backend. A component message rebuilds the member array; in a primary or bootstrap component it
// also starts a state exchange, where member 0's UUID opens the round, the state messages of the
// members follow, and conclude_exchange settles group and members by the resulting quorum. After
// that LAST, JOIN and SYNC messages change single members and the commit cut. The handlers share
// g->nodes, g->my_idx and g->state, and an index into the array holds only until the next
// component message.
const char* const vexa_group_state_str[VEXA_GROUP_STATE_MAX] = {
    "NON_PRIMARY", "WAIT_STATE_UUID", "WAIT_STATE_MSG", "PRIMARY", "INCONSISTENT"};

namespace {

const char* const UNSPECIFIED = "unspecified";
const char* const UNDEFINED   = "undefined";

std::string uuid_str(const ov_uuid_t* u)
{
    char text[OV_UUID_STR_LEN + 1];
    ov_uuid_print(u, text, sizeof(text));
    return text;
}

const char* name_of(const vexa_node* n) { return n->name != nullptr ? n->name : UNSPECIFIED; }
const char* addr_of(const vexa_node* n) { return n->inc_addr != nullptr ? n->inc_addr : UNSPECIFIED; }

const char* state_name(vexa_group_state_t s)
{
    return (s >= 0 && s < VEXA_GROUP_STATE_MAX) ? vexa_group_state_str[s] : "UNKNOWN";
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

bool is_nil(const ov_uuid_t* u) { return ov_uuid_compare(u, &OV_UUID_NIL) == 0; }

// The sender of a received message when it is a member of the component, else null
// (after a warning naming `what`).
vexa_node* sender_of(vexa_group* g, const vexa_recv_msg* msg, const char* what)
{
    if (msg->sender_idx < 0 || msg->sender_idx >= g->num) {
        ov_warn("Dropping %s message from node %d outside the component of %ld members.", what,
                msg->sender_idx, g->num);
        return nullptr;
    }
    return &g->nodes[msg->sender_idx];
}

// Reads the 8-byte seqno payload of LAST, JOIN and SYNC; false (after a warning) for a
// shorter payload.
bool read_seqno(const vexa_recv_msg* msg, const char* what, vexa_seqno_t* seqno)
{
    // The cast keeps the comparison signed: against a plain sizeof a negative size would turn into
    // a huge number and pass.
    if (msg->size < static_cast<int>(sizeof(vexa_seqno_t)) || msg->buf == nullptr) {
        ov_warn("Dropping %s message of %d bytes from node %d, expected %zu.", what, msg->size,
                msg->sender_idx, sizeof(vexa_seqno_t));
        return false;
    }
    std::memcpy(seqno, msg->buf, sizeof(*seqno));
    return true;
}

// The commit-cut rule: the lowest last_applied among the members that count, the first
// in index order on a tie.  False when no member counts (nothing changed).
bool update_commit_cut(vexa_group* g)
{
    long         node = -1;
    vexa_seqno_t cut  = 0;
    for (long i = 0; i < g->num; ++i) {
        const vexa_node* const n = &g->nodes[i];
        // Protocol 0 goes by status, any other value by the member's own flag. That includes the
        // -1 set by vexa_group_init, which holds until an exchange is concluded.
        bool const counts = g->last_applied_proto_ver != 0
                                ? n->count_last_applied
                                : (n->status == VEXA_NODE_STATE_DONOR ||
                                   n->status == VEXA_NODE_STATE_SYNCED);
        if (!counts) continue;
        // The strict comparison keeps the first of equals: values 7, 5, 5 give cut 5 held by index
        // 1.
        if (node < 0 || n->last_applied < cut) {
            node = i;
            cut  = n->last_applied;
        }
    }
    if (node < 0) return false;
    g->last_applied = cut;
    g->last_node    = node;
    return true;
}

vexa_node_state_t own_status(const vexa_group* g)
{
    return g->my_idx >= 0 && g->my_idx < g->num ? g->nodes[g->my_idx].status
                                                : VEXA_NODE_STATE_NON_PRIM;
}

// The first member whose id equals `id` byte for byte, or -1.
long find_peer(const vexa_group* g, const char* id)
{
    for (long i = 0; i < g->num; ++i) {
        if (std::memcmp(g->nodes[i].id, id, VEXA_NODE_ID_LEN) == 0) return i;
    }
    return -1;
}

// Copies at most `n` characters of `src` and zero-fills the rest of those `n` bytes; the
// byte at dst[n] stays as it was.
void copy_at_most(char* dst, const char* src, size_t n)
{
    // strnlen stops at n, so src may be longer: with n = 4, "ab" becomes a, b and two zeros, while
    // "abcdef" leaves abcd and relies on dst[4] being zero already.
    size_t const len = strnlen(src, n);
    std::memcpy(dst, src, len);
    std::memset(dst + len, 0, n - len);
}

} // namespace

// Sets up a group of one placeholder member in state NON_PRIMARY. Its id "undefined" is what
// vexa_group_handle_comp_msg later looks for to recognise a node in its first component. The
// strings are copied, the cache pointer is borrowed. The record is overwritten without freeing, so
// a used one has to pass through vexa_group_free first.
long vexa_group_init(vexa_group* g, trovel_t* cache, const char* node_name, const char* inc_addr,
                     vexa_proto_t vexa_proto_ver, int repl_proto_ver, int appl_proto_ver)
{
    std::memset(static_cast<void*>(g), 0, sizeof(*g));
    g->cache          = cache;
    g->act_id_        = -1;
    g->conf_id        = -1;
    g->state_uuid     = OV_UUID_NIL;
    g->group_uuid     = OV_UUID_NIL;
    g->num            = 1;
    g->my_idx         = 0;
    g->my_name        = strdup(node_name != nullptr ? node_name : UNSPECIFIED);
    g->my_address     = strdup(inc_addr != nullptr ? inc_addr : UNSPECIFIED);
    g->state          = VEXA_GROUP_NON_PRIMARY;
    g->last_applied   = -1;
    g->last_node      = -1;
    g->frag_reset     = true;
    g->nodes          = static_cast<vexa_node*>(std::calloc(1, sizeof(vexa_node)));
    g->prim_uuid      = OV_UUID_NIL;
    g->prim_seqno     = -1;
    g->prim_num       = 0;
    g->prim_state     = VEXA_NODE_STATE_NON_PRIM;
    g->vexa_proto_ver = vexa_proto_ver;
    g->repl_proto_ver = repl_proto_ver;
    g->appl_proto_ver = appl_proto_ver;
    g->quorum         = VEXA_QUORUM_EMPTY;
    g->last_applied_proto_ver = -1;
    // One check serves all three allocations, since free accepts null. The record is left with num
    // 0 and my_idx -1, which index checks elsewhere refuse.
    if (g->nodes == nullptr || g->my_name == nullptr || g->my_address == nullptr) {
        std::free(g->nodes);
        std::free(g->my_name);
        std::free(g->my_address);
        std::memset(static_cast<void*>(g), 0, sizeof(*g));
        g->my_idx = -1;
        return -ENOMEM;
    }
    vexa_node_init(&g->nodes[0], cache, UNDEFINED, g->my_name, g->my_address, vexa_proto_ver,
                   repl_proto_ver, appl_proto_ver, 0);
    return 0;
}

// Sets the history this node starts from. UUID and seqno have to be both defined or both
// undefined: (nil, -1) and (some UUID, 5) are accepted, (nil, 0) and (some UUID, -1) give -EINVAL
// and leave the record unchanged. A negative act_id_ later tells vexa_group_handle_comp_msg to
// generate a group UUID when this node founds a group.
long vexa_group_init_history(vexa_group* g, vexa_seqno_t seqno, const ov_uuid_t* uuid)
{
    bool const nil = is_nil(uuid);
    if (!nil && seqno < 0) {
        ov_error("Non-nil history UUID with negative seqno (%lld) makes no sense.",
                 static_cast<long long>(seqno));
        return -EINVAL;
    }
    if (nil && seqno >= 0) {
        ov_error("Non-negative state seqno requires non-nil history UUID.");
        return -EINVAL;
    }
    g->act_id_    = seqno;
    g->group_uuid = *uuid;
    return 0;
}

// Members are freed one by one before the array that holds them; the cache is left alone. With num
// 0 and my_idx -1 later index checks fail instead of reaching freed memory.
void vexa_group_free(vexa_group* g)
{
    std::free(g->my_name);
    std::free(g->my_address);
    g->my_name    = nullptr;
    g->my_address = nullptr;
    for (long i = 0; i < g->num; ++i) vexa_node_free(&g->nodes[i]);
    std::free(g->nodes);
    g->nodes  = nullptr;
    g->num    = 0;
    g->my_idx = -1;
}

// Replaces the member array in a fixed order: build the new one, adjust this node's old record,
// move over the members that stay, then free the old array. The adjustment has to precede the
// move, because that is how the status reaches the new array. Returns the new state, or -ENOMEM
// with the group unchanged, as the allocation comes before the first write to it.
long vexa_group_handle_comp_msg(vexa_group* g, const vexa_comp_msg* comp)
{
    bool const primary   = vexa_comp_msg_primary(comp);
    bool const bootstrap = vexa_comp_msg_bootstrap(comp);
    long const idx       = vexa_comp_msg_self(comp);
    long const members   = vexa_comp_msg_num(comp);

    // A negative own index is legal in one case only, a non-primary message without members, which
    // reports that this node has left.
    if ((idx < 0 && primary) || (idx < 0 && members != 0) || idx >= members) {
        ov_fatal("Malformed component message from backend: %s, idx = %ld, members = %ld",
                 primary ? "PRIMARY" : "NON-PRIMARY", idx, members);
        ov_abort();
    }

    vexa_node* fresh = nullptr;
    if (idx < 0) {
        ov_info("Received self-leave message.");
    } else {
        ov_info("New COMPONENT: primary = %s, bootstrap = %s, my_idx = %ld, memb_num = %ld",
                yes_no(primary), yes_no(bootstrap), idx, members);
        fresh = static_cast<vexa_node*>(std::calloc(static_cast<size_t>(members), sizeof(vexa_node)));
        if (fresh == nullptr) {
            ov_error("Could not allocate %ld x %zu bytes", members, sizeof(vexa_node));
            ov_fatal("Could not allocate memory for %ld-node component.", members);
            return -ENOMEM;
        }
        for (long i = 0; i < members; ++i) {
            const vexa_comp_memb* const m = vexa_comp_msg_member(comp, static_cast<int>(i));
            if (i == idx) {
                vexa_node_init(&fresh[i], g->cache, m->id, g->my_name, g->my_address,
                               g->vexa_proto_ver, g->repl_proto_ver, g->appl_proto_ver,
                               m->segment);
            } else {
                vexa_node_init(&fresh[i], g->cache, m->id, nullptr, nullptr, -1, -1, -1,
                               m->segment);
            }
        }
    }

    bool const has_own = g->my_idx >= 0 && g->my_idx < g->num;
    if (g->state == VEXA_GROUP_PRIMARY && has_own) {
        vexa_node_state_t const now = g->nodes[g->my_idx].status;
        ov_debug("#281: Saving %s over %s", vexa_node_state_to_str(now),
                 vexa_node_state_to_str(g->prim_state));
        // Saved before the status can turn to NON_PRIM below; vexa_group_get_state sends it as the
        // last status held in a primary component.
        g->prim_state = now;
    }

    if (!primary) {
        if (has_own) vexa_node_set_status(&g->nodes[g->my_idx], VEXA_NODE_STATE_NON_PRIM);
        g->state   = VEXA_GROUP_NON_PRIMARY;
        g->conf_id = -1;
    }
    if ((primary || bootstrap) && g->state != VEXA_GROUP_PRIMARY && has_own) {
        vexa_node* const own = &g->nodes[g->my_idx];
        if (bootstrap) {
            own->bootstrap = true;
        } else if (g->num == 1 && std::strcmp(g->nodes[0].id, UNDEFINED) == 0 && members == 1) {
            // Alone in the first component after start: this node founds the group.
            ov_uuid_generate(&g->prim_uuid, nullptr, 0);
            g->prim_seqno = 0;
            g->prim_num   = 1;
            // Holds only until the end of this call, which sets WAIT_STATE_UUID: even a lone
            // founder goes through the exchange.
            g->state      = VEXA_GROUP_PRIMARY;
            // A history set by vexa_group_init_history is kept; only without one does the group
            // start at seqno 0 under a new UUID.
            if (g->act_id_ < 0) {
                g->act_id_ = 0;
                ov_uuid_generate(&g->group_uuid, nullptr, 0);
                ov_info("Starting new group from scratch: %s", uuid_str(&g->group_uuid).c_str());
            }
            vexa_node_set_status(own, VEXA_NODE_STATE_JOINED);
            const vexa_comp_memb* const m = vexa_comp_msg_member(comp, 0);
            // Replaces the placeholder id, as the loop below matches by id and would otherwise
            // leave the JOINED status behind in the old record.
            std::memcpy(own->id, m->id, VEXA_NODE_ID_LEN);
            own->segment = m->segment;
        }
    }

    // Members that stay keep their record: strings, state message, status, counters and
    // partly assembled actions.
    for (long i = 0; i < members; ++i) {
        for (long j = 0; j < g->num; ++j) {
            if (g->nodes[j].id[0] != '\0' &&
                std::strncmp(g->nodes[j].id, fresh[i].id, VEXA_NODE_ID_LEN) == 0) {
                vexa_node_move(&fresh[i], &g->nodes[j]);
                // The emptied id marks the record as moved, so that it cannot match a second new
                // member.
                g->nodes[j].id[0] = '\0';
                break;
            }
        }
    }
    // Runs over the moved records as well as those of departed members, so vexa_node_move has to
    // leave its source fit for vexa_node_free.
    for (long j = 0; j < g->num; ++j) vexa_node_free(&g->nodes[j]);
    std::free(g->nodes);
    g->nodes  = fresh;
    g->my_idx = idx;
    g->num    = members;

    if (!(primary || bootstrap)) return VEXA_GROUP_NON_PRIMARY;

    for (long i = 0; i < g->num; ++i) {
        if (i == g->my_idx) vexa_node_reset_local(&g->nodes[i]);
        else vexa_node_reset(&g->nodes[i]);
    }
    g->frag_reset = true;
    g->state      = VEXA_GROUP_WAIT_STATE_UUID;
    g->state_uuid = OV_UUID_NIL;
    // last_node is an index into the old array and the member with the lowest value may have left,
    // so the cut is worked out anew.
    update_commit_cut(g);
    return VEXA_GROUP_WAIT_STATE_UUID;
}

// Opens the second half of the exchange. Only the first valid UUID from member 0 counts, since
// accepting it changes the state; a later one, or one from another member, is logged as stray and
// changes nothing. Returns the state after the message.
vexa_group_state_t vexa_group_handle_uuid_msg(vexa_group* g, const vexa_recv_msg* msg)
{
    if (msg->size < static_cast<int>(sizeof(ov_uuid_t)) || msg->buf == nullptr) {
        ov_warn("Dropping state UUID message of %d bytes from node %d, expected %zu.", msg->size,
                msg->sender_idx, sizeof(ov_uuid_t));
        return g->state;
    }
    ov_uuid_t uuid;
    std::memcpy(uuid.data, msg->buf, sizeof(uuid.data));
    // A nil UUID would let every state message of the exchange look current and leave
    // the exchange waiting for ever: it counts as stray.
    if (g->state == VEXA_GROUP_WAIT_STATE_UUID && msg->sender_idx == 0 && !is_nil(&uuid)) {
        g->state_uuid = uuid;
        g->state      = VEXA_GROUP_WAIT_STATE_MSG;
        return g->state;
    }
    const char* const sender = (msg->sender_idx >= 0 && msg->sender_idx < g->num)
                                   ? name_of(&g->nodes[msg->sender_idx])
                                   : "unknown";
    ov_warn("Stray state UUID msg: %s from node %ld (%s), current group state %s",
            uuid_str(&uuid).c_str(), static_cast<long>(msg->sender_idx), sender,
            state_name(g->state));
    return g->state;
}

namespace {

vexa_group_state_t conclude_exchange(vexa_group* g, bool nil_exchange);

} // namespace

// Collects one state message per member and concludes the exchange when the last one is in. A
// message of another exchange is destroyed here; a matching one is passed to the sender's record
// by vexa_node_record_state and must not be destroyed afterwards. Outside WAIT_STATE_MSG the
// message is ignored.
vexa_group_state_t vexa_group_handle_state_msg(vexa_group* g, const vexa_recv_msg* msg)
{
    if (g->state != VEXA_GROUP_WAIT_STATE_MSG) return g->state;
    vexa_node* const sender = sender_of(g, msg, "state");
    if (sender == nullptr) return g->state;
    vexa_state_msg* const m =
        msg->buf != nullptr && msg->size > 0
            ? vexa_state_msg_read(msg->buf, static_cast<size_t>(msg->size))
            : nullptr;
    if (m == nullptr) {
        ov_warn("Could not parse state message from node %d", msg->sender_idx);
        // Every member refuses the same bytes at the same point of the order, and that
        // member will not send another message for this exchange: waiting for one would
        // stall the exchange on all of them.  They all end it non-primary instead.
        ov_error("STATE EXCHANGE: %s ends non-primary: the state message of node %d (%s) "
                 "cannot be read.",
                 uuid_str(&g->state_uuid).c_str(), msg->sender_idx, name_of(sender));
        g->quorum         = VEXA_QUORUM_EMPTY;
        // Set explicitly because conclude_exchange aborts the process on a negative version.
        g->quorum.version = 0;
        return conclude_exchange(g, is_nil(&g->state_uuid));
    }
    bool const debug = ov_log_level() == OV_LOG_DEBUG;
    if (ov_uuid_compare(vexa_state_msg_uuid(m), &g->state_uuid) != 0) {
        if (debug) {
            char text[VEXA_STATE_MSG_TEXT_SIZE];
            vexa_state_msg_snprintf(text, sizeof(text), m);
            ov_debug("STATE EXCHANGE: stray state msg: %s from node %ld (%s), current state "
                     "UUID: %s%s",
                     uuid_str(vexa_state_msg_uuid(m)).c_str(), static_cast<long>(msg->sender_idx),
                     vexa_state_msg_name(m), uuid_str(&g->state_uuid).c_str(), text);
        }
        vexa_state_msg_destroy(m);
        return g->state;
    }
    ov_info("STATE EXCHANGE: got state msg: %s from %d (%s)",
            uuid_str(vexa_state_msg_uuid(m)).c_str(), msg->sender_idx, vexa_state_msg_name(m));
    if (debug) {
        char text[1024];
        vexa_state_msg_snprintf(text, sizeof(text), m);
        ov_debug("%s", text);
    }
    vexa_node_record_state(sender, m);

    bool const nil_exchange = is_nil(&g->state_uuid);
    // A member that stayed may still hold the state message of an earlier exchange, so the UUID
    // has to match too. One outstanding member is enough to keep waiting.
    for (long i = 0; i < g->num; ++i) {
        const vexa_state_msg* const sm = g->nodes[i].state_msg;
        if (sm == nullptr) return VEXA_GROUP_WAIT_STATE_MSG;
        if (!nil_exchange && ov_uuid_compare(vexa_state_msg_uuid(sm), &g->state_uuid) != 0)
            return VEXA_GROUP_WAIT_STATE_MSG;
    }
    ov_debug("STATE EXCHANGE: %s complete.", uuid_str(&g->state_uuid).c_str());

    const vexa_state_msg** const msgs = static_cast<const vexa_state_msg**>(
        std::malloc(sizeof(vexa_state_msg*) * static_cast<size_t>(g->num)));
    if (msgs == nullptr) {
        ov_error("Could not allocate the state message table for %ld members; waiting.", g->num);
        return VEXA_GROUP_WAIT_STATE_MSG;
    }
    for (long i = 0; i < g->num; ++i) msgs[i] = g->nodes[i].state_msg;
    vexa_state_msg_get_quorum(msgs, static_cast<size_t>(g->num), &g->quorum);
    std::free(msgs);
    return conclude_exchange(g, nil_exchange);
}

namespace {

// Settles the members and the group by the quorum just computed.
vexa_group_state_t conclude_exchange(vexa_group* g, bool const nil_exchange)
{
    // Reached with g->quorum already filled in. Below, the members take their status before the
    // group is settled, because the primary count reads the new statuses.
    if (g->quorum.version < 0) {
        ov_fatal("Negative quorum version: %d", g->quorum.version);
        ov_abort();
    }
    // Quorum version 2 and up selects 1: the cut follows count_last_applied and a donor returns to
    // JOINED by its desync count. Versions 0 and 1 select the rules by status.
    g->last_applied_proto_ver = g->quorum.version > 1 ? 1 : 0;
    for (long i = 0; i < g->num; ++i) vexa_node_update_status(&g->nodes[i], &g->quorum);

    if (g->quorum.primary) {
        if (!nil_exchange) {
            // Seqnos compare only within one history. At 120 under the same group UUID as a quorum
            // at 100, this node holds 20 actions that the component lacks, so it becomes
            // INCONSISTENT and keeps its position. Under another UUID its own position is simply
            // replaced.
            if (ov_uuid_compare(&g->group_uuid, &g->quorum.group_uuid) == 0 &&
                g->act_id_ > g->quorum.act_id) {
                ov_fatal("Reversing history: %lld -> %lld, this member has applied %lld more "
                         "events than the primary component.Data loss is possible. Must abort.",
                         static_cast<long long>(g->act_id_),
                         static_cast<long long>(g->quorum.act_id),
                         static_cast<long long>(g->act_id_ - g->quorum.act_id));
                g->state = VEXA_GROUP_INCONSISTENT;
                return g->state;
            }
            g->group_uuid = g->quorum.group_uuid;
            g->state      = VEXA_GROUP_PRIMARY;
            g->act_id_    = g->quorum.act_id;
            // Derived from the quorum, not from the local value, so that members with the same
            // quorum arrive at the same number: 4 gives 5.
            g->conf_id    = g->quorum.conf_id + 1;
            // The exchange UUID becomes the identity of this primary component and has to be
            // copied before the next line clears it.
            g->prim_uuid  = g->state_uuid;
            g->state_uuid = OV_UUID_NIL;
        } else {
            ++g->conf_id;
        }
        g->prim_seqno = g->conf_id;
        // Counted anew here, then raised by one in vexa_group_handle_join_msg for each joiner that
        // reaches JOINED. The test relies on the order of the status values.
        g->prim_num   = 0;
        for (long i = 0; i < g->num; ++i)
            if (g->nodes[i].status > VEXA_NODE_STATE_JOINER) ++g->prim_num;
        if (g->quorum.vexa_proto_ver > g->prim_vexa_ver) g->prim_vexa_ver = g->quorum.vexa_proto_ver;
        if (g->quorum.repl_proto_ver > g->prim_repl_ver) g->prim_repl_ver = g->quorum.repl_proto_ver;
        if (g->quorum.appl_proto_ver > g->prim_appl_ver) g->prim_appl_ver = g->quorum.appl_proto_ver;
    } else {
        if (g->my_idx >= 0) vexa_node_set_status(&g->nodes[g->my_idx], VEXA_NODE_STATE_NON_PRIM);
        g->state   = VEXA_GROUP_NON_PRIMARY;
        g->conf_id = -1;
    }

    ov_info("Quorum results:\n\tversion    = %u,\n\tcomponent  = %s,\n\tconf_id    = %lld,"
            "\n\tmembers    = %d/%d (primary/total),\n\tact_id     = %lld,\n\tlast_appl. = "
            "%lld,\n\tprotocols  = %d/%d/%d (vexa/repl/appl),\n\tgroup UUID = %s",
            static_cast<unsigned>(g->quorum.version), g->quorum.primary ? "PRIMARY" : "NON-PRIMARY",
            static_cast<long long>(g->quorum.conf_id), static_cast<int>(g->prim_num),
            static_cast<int>(g->num), static_cast<long long>(g->quorum.act_id),
            static_cast<long long>(g->last_applied), g->quorum.vexa_proto_ver,
            g->quorum.repl_proto_ver, g->quorum.appl_proto_ver,
            uuid_str(&g->quorum.group_uuid).c_str());

    if (g->quorum.primary && g->my_idx >= 0) {
        const vexa_node* const own = &g->nodes[g->my_idx];
        struct Check {
            const char* name;
            int         group;
            int         node;
        } const checks[] = {{"vexa_proto_ver", g->quorum.vexa_proto_ver, own->vexa_proto_ver},
                            {"repl_proto_ver", g->quorum.repl_proto_ver, own->repl_proto_ver},
                            {"appl_proto_ver", g->quorum.appl_proto_ver, own->appl_proto_ver}};
        bool stop = false;
        // All three versions are compared before the abort, so the log names each one that falls
        // short: 2 against a group at 3 fails, an equal or higher one passes.
        for (const Check& c : checks) {
            if (c.node < c.group) {
                ov_fatal("Group requested %s: %d, max supported by this node: %d.Upgrade the "
                         "node before joining this group.Need to abort.",
                         c.name, c.group, c.node);
                stop = true;
            }
        }
        if (stop) ov_abort();
        // A joiner depends on the donor recorded for its transfer. When that id is not among the
        // new members, or is this node's own, the process aborts instead of waiting.
        if (own->status == VEXA_NODE_STATE_JOINER && own->donor[0] != '\0') {
            long const d = find_peer(g, own->donor);
            if (d < 0 || d == g->my_idx) {
                ov_warn("Donor %s is no longer in the group. State transfer cannot be "
                        "completed, need to abort. Aborting...",
                        own->donor);
                ov_abort();
            }
        }
    }
    return g->state;
}

} // namespace

// Returns the new commit cut, or 0 when there is nothing to announce. Only the member that holds
// the minimum can raise it, so reports of others are recorded and end there. With 7, 5 and 9
// applied, a report of 8 from the second member moves the cut from 5 to 7, now held by the first.
vexa_seqno_t vexa_group_handle_last_msg(vexa_group* g, const vexa_recv_msg* msg)
{
    vexa_seqno_t seqno;
    if (!read_seqno(msg, "LAST", &seqno)) return 0;
    vexa_node* const sender = sender_of(g, msg, "LAST");
    if (sender == nullptr) return 0;
    vexa_node_set_last_applied(sender, seqno);
    if (msg->sender_idx != g->last_node || g->last_applied >= seqno) return 0;
    vexa_seqno_t const old = g->last_applied;
    if (!update_commit_cut(g)) return 0;
    // With a second member also at 5, the cut stays 5 and only last_node moves on to that member.
    if (g->last_applied <= old) return 0;
    ov_debug("New COMMIT CUT %lld after %lld from %d", static_cast<long long>(g->last_applied),
             static_cast<long long>(seqno), msg->sender_idx);
    return g->last_applied;
}

// Handles the end of a state transfer as reported by its donor or its joiner; a negative code is
// the errno value of a failure. Returns 1 when this node's own message left it JOINED or reported
// a failure, -ENOTRECOVERABLE when this node can no longer get its state, and 0 otherwise.
int vexa_group_handle_join_msg(vexa_group* g, const vexa_recv_msg* msg)
{
    vexa_seqno_t code;
    if (!read_seqno(msg, "JOIN", &code)) return 0;
    vexa_node* const sender = sender_of(g, msg, "JOIN");
    if (sender == nullptr) return 0;
    int const  idx  = msg->sender_idx;
    bool const self = idx == g->my_idx;

    const char* peer_id;
    const char* direction;
    switch (sender->status) {
    case VEXA_NODE_STATE_DONOR:
        peer_id   = sender->joiner;
        direction = "to";
        if (g->last_applied_proto_ver != 0) {
            // A donor can be desynced several times over: with a count of 2 the first JOIN leaves
            // 1 and the DONOR status, the second brings 0 and JOINED.
            int const left = sender->desync_count - 1;
            vexa_node_set_desync_count(sender, left);
            if (left == 0) vexa_node_set_status(sender, VEXA_NODE_STATE_JOINED);
        }
        break;
    case VEXA_NODE_STATE_JOINER:
        peer_id   = sender->donor;
        direction = "from";
        // From quorum version 2 a failed joiner falls back to PRIM, where a further JOIN is
        // rejected. Below that it becomes JOINED in spite of the failure, and the failed node
        // itself gets -ENOTRECOVERABLE further down.
        if (g->quorum.version > 1 && code < 0) {
            vexa_node_set_status(sender, VEXA_NODE_STATE_PRIM);
        } else {
            vexa_node_set_status(sender, VEXA_NODE_STATE_JOINED);
            ++g->prim_num;
        }
        break;
    case VEXA_NODE_STATE_PRIM:
        ov_warn("Rejecting JOIN message from %d.%d (%s): new State Transfer required.", idx,
                sender->segment, name_of(sender));
        return 0;
    default:
        ov_warn("Protocol violation. JOIN message sender %d.%d (%s) is not in state transfer "
                "(%s). Message ignored.",
                idx, sender->segment, name_of(sender), vexa_node_state_to_str(sender->status));
        return 0;
    }

    long const peer_idx = find_peer(g, peer_id);
    int        peer_seg = -1;
    const char* peer_name = "left the group";
    if (peer_idx < 0) {
        ov_warn("Could not find peer: %s", peer_id);
    } else {
        peer_seg  = g->nodes[peer_idx].segment;
        peer_name = name_of(&g->nodes[peer_idx]);
    }

    if (code < 0) {
        ov_warn("%d.%d (%s): State transfer %s %d.%d (%s) failed: %d (%s)", idx, sender->segment,
                name_of(sender), direction, static_cast<int>(peer_idx), peer_seg, peer_name,
                static_cast<int>(code), std::strerror(static_cast<int>(-code)));
        // Tells the two cases apart by direction, because sender->status may have changed above.
        bool const from_donor = std::strcmp(direction, "to") == 0;
        bool const to_me      = from_donor && peer_idx >= 0 && peer_idx == g->my_idx &&
                           own_status(g) == VEXA_NODE_STATE_JOINER;
        // A donor's record keeps naming its first joiner until another one replaces it,
        // and a transfer this node asked for in a component it has since left may still
        // fail later: only a failure of the donor that this node's current transfer
        // comes from means that its state will never arrive.
        if (to_me && std::memcmp(g->nodes[g->my_idx].donor, sender->id, VEXA_NODE_ID_LEN) != 0) {
            ov_warn("%d.%d (%s) is not the donor of this node's state transfer: its failure "
                    "ends an earlier one. Ignoring.",
                    idx, sender->segment, name_of(sender));
        } else if (to_me) {
            if (code == -ENODATA) {
                ov_fatal("State transfer request failed unrecoverably because the donor seqno "
                         "had gone forward during IST, but SST request was not prepared from "
                         "our side due to selected state transfer method (which do not "
                         "supports SST during node operation). Restart required.");
            } else {
                ov_fatal("Will never receive state. Need to abort.");
            }
            return -ENOTRECOVERABLE;
        }
        if (!from_donor && self && g->quorum.version < 2) {
            ov_fatal("Faield to receive state. Need to abort.");
            return -ENOTRECOVERABLE;
        }
        return self ? 1 : 0;
    }

    if (sender->status == VEXA_NODE_STATE_JOINED) {
        if (peer_idx == idx) {
            ov_info("Member %d.%d (%s) resyncs itself to group.", idx, sender->segment,
                    name_of(sender));
        } else {
            ov_info("%d.%d (%s): State transfer %s %d.%d (%s) complete.", idx, sender->segment,
                    name_of(sender), direction, static_cast<int>(peer_idx), peer_seg, peer_name);
        }
        return self ? 1 : 0;
    }
    // Left for a donor that keeps its status: more transfers are open, or protocol 0 applies,
    // where its SYNC message ends the DONOR state.
    return 0;
}

// Moves a member to SYNCED and lets it count for the commit cut. Returns 1 when this node became
// SYNCED, -ERESTART when its own SYNC changed nothing, and 0 for other members and dropped
// messages.
int vexa_group_handle_sync_msg(vexa_group* g, const vexa_recv_msg* msg)
{
    vexa_seqno_t unused;
    if (!read_seqno(msg, "SYNC", &unused)) return 0;
    vexa_node* const sender = sender_of(g, msg, "SYNC");
    if (sender == nullptr) return 0;
    int const  idx  = msg->sender_idx;
    bool const self = idx == g->my_idx;
    // In protocol 0 a JOIN leaves the donor in DONOR, so SYNC has to be accepted from there too.
    if (sender->status == VEXA_NODE_STATE_JOINED ||
        (sender->status == VEXA_NODE_STATE_DONOR && g->last_applied_proto_ver == 0)) {
        vexa_node_set_status(sender, VEXA_NODE_STATE_SYNCED);
        // Set before the recalculation, so that the new member's value is included. The cut can go
        // down here when that value is the lowest.
        sender->count_last_applied = true;
        update_commit_cut(g);
        ov_info("Member %d.%d (%s) synced with group.", idx, sender->segment, name_of(sender));
        return self ? 1 : 0;
    }
    if (sender->status == VEXA_NODE_STATE_SYNCED) {
        ov_debug("Redundant SYNC message from %d.%d (%s).", idx, sender->segment, name_of(sender));
    } else if (sender->status == VEXA_NODE_STATE_DONOR) {
        ov_debug("SYNC message from %d.%d (%s, DONOR). Ignored.", idx, sender->segment,
                 name_of(sender));
    } else {
        ov_warn("SYNC message from non-JOINED %d.%d (%s, %s). Ignored.", idx, sender->segment,
                name_of(sender), vexa_node_state_to_str(sender->status));
    }
    return self ? -ERESTART : 0;
}

// Turns an action that is not to be delivered into an empty VEXA_ACT_ERROR record; id stays as it
// was.
void vexa_group_ignore_action(vexa_group* g, vexa_act_rcvd* act)
{
    ov_debug("Ignoring action: buf: %p, len: %zd, type: %d, sender: %d, seqno: %lld",
             act->act.buf, act->act.buf_len, static_cast<int>(act->act.type), act->sender_idx,
             static_cast<long long>(act->id));
    // The type decides whether the buffer goes back to the cache, so it has to be read before it
    // is overwritten below.
    if (act->act.type == VEXA_ACT_TORDERED || act->act.type == VEXA_ACT_COMMIT_CUT ||
        act->act.type == VEXA_ACT_STATE_REQ) {
        vexa_cache_free(g->cache, act->act.buf);
    }
    act->act.buf     = nullptr;
    act->act.buf_len = 0;
    act->act.type    = VEXA_ACT_ERROR;
    act->sender_idx  = -1;
}

// Packs the configuration into one malloc block: the fixed part, then for each member id, name and
// address as terminated strings and an 8-byte cached seqno. One pass sums the lengths and a second
// writes; both have to use the same name_of and addr_of, or the block would be overrun. On success
// act holds the block; -ENOMEM leaves act untouched.
ssize_t vexa_group_act_conf(vexa_group* g, vexa_act* act, int* proto_ver)
{
    *proto_ver = g->quorum.vexa_proto_ver;
    size_t len = sizeof(vexa_act_conf);
    for (long i = 0; i < g->num; ++i) {
        const vexa_node* const n = &g->nodes[i];
        // The 3 stands for the terminators: an id of 36 characters, a name of 2 and an address of
        // 3 take 36 + 2 + 3 + 3 + 8 = 52 bytes.
        len += std::strlen(n->id) + std::strlen(name_of(n)) + std::strlen(addr_of(n)) + 3 +
               sizeof(int64_t);
    }
    vexa_act_conf* const conf = static_cast<vexa_act_conf*>(std::malloc(len));
    if (conf == nullptr) return -ENOMEM;
    conf->seqno          = g->act_id_;
    conf->conf_id        = g->conf_id;
    conf->uuid           = g->group_uuid;
    conf->memb_num       = g->num;
    conf->my_idx         = g->my_idx;
    conf->my_state       = g->num > 0 ? own_status(g) : VEXA_NODE_STATE_NON_PRIM;
    conf->repl_proto_ver = g->quorum.repl_proto_ver;
    conf->appl_proto_ver = g->quorum.appl_proto_ver;
    char* p = conf->data;
    for (long i = 0; i < g->num; ++i) {
        const vexa_node* const n = &g->nodes[i];
        for (const char* s : {static_cast<const char*>(n->id), name_of(n), addr_of(n)}) {
            size_t const l = std::strlen(s) + 1;
            std::memcpy(p, s, l);
            p += l;
        }
        int64_t const cached = n->state_msg != nullptr ? vexa_state_msg_cached(n->state_msg) : -1;
        std::memcpy(p, &cached, sizeof(cached));
        p += sizeof(cached);
    }
    // The fixed part's padding and the 4 bytes behind the last record.
    std::memset(p, 0, static_cast<size_t>(reinterpret_cast<char*>(conf) + len - p));
    act->buf     = conf;
    act->buf_len = static_cast<ssize_t>(len);
    act->type    = VEXA_ACT_CONF;
    return static_cast<ssize_t>(len);
}

// Has no effect of its own: vexa_group_get_state reads the flag, so members learn of a change with
// the next exchange.
void vexa_group_set_arbitrator(vexa_group* const g, bool const arbitrator)
{
    g->arbitrator = arbitrator;
}

// Describes this node to the others for the running exchange. Call it after
// vexa_group_handle_uuid_msg has accepted a UUID, because the message carries state_uuid and
// receivers drop one that does not match. After a self-leave there is no own record, and the
// group's protocol versions, status NON_PRIM and a desync count of 0 are used.
vexa_state_msg* vexa_group_get_state(const vexa_group* g)
{
    bool const       has_own = g->my_idx >= 0 && g->my_idx < g->num;
    const vexa_node* own     = has_own ? &g->nodes[g->my_idx] : nullptr;
    uint8_t          flags   = 0;
    if (g->my_idx == 0) flags |= VEXA_STATE_FLAG_REPRESENTATIVE;
    if (own != nullptr && own->count_last_applied) flags |= VEXA_STATE_FLAG_COUNT_LAST_APPLIED;
    if (own != nullptr && own->bootstrap) flags |= VEXA_STATE_FLAG_BOOTSTRAP;
    if (g->arbitrator) flags |= VEXA_STATE_FLAG_ARBITRATOR;
    return vexa_state_msg_create(
        &g->state_uuid, &g->group_uuid, &g->prim_uuid, g->prim_seqno, g->act_id_,
        vexa_cache_seqno_min(g->cache), static_cast<int>(g->prim_num), g->prim_state,
        own != nullptr ? own->status : VEXA_NODE_STATE_NON_PRIM, g->my_name, g->my_address,
        own != nullptr ? own->vexa_proto_ver : g->vexa_proto_ver,
        own != nullptr ? own->repl_proto_ver : g->repl_proto_ver,
        own != nullptr ? own->appl_proto_ver : g->appl_proto_ver, g->prim_vexa_ver,
        g->prim_repl_ver, g->prim_appl_ver, own != nullptr ? own->desync_count : 0, flags);
}

void vexa_group_get_status(const vexa_group* g, ov::Status& status)
{
    int const d = g->my_idx >= 0 && g->my_idx < g->num ? vexa_node_desync_count(&g->nodes[g->my_idx]) : 0;
    status.insert("desync_count", std::to_string(d));
}

// Fills one record per member, or none: with count 2 and 3 members it returns without writing. The
// last byte of each text field is not written, so the caller has to pass in zeroed records for the
// strings to be terminated.
void vexa_group_fetch_pfs_info(const vexa_group* g, xelt_node_info_t* info, uint32_t count)
{
    if (g->num == 0 || static_cast<long>(count) < g->num) return;
    for (long i = 0; i < g->num; ++i) {
        const vexa_node* const n = &g->nodes[i];
        xelt_node_info_t&      r = info[i];
        copy_at_most(r.host_name, name_of(n), sizeof(r.host_name) - 1);
        copy_at_most(r.uuid, n->id, sizeof(r.uuid) - 1);
        copy_at_most(r.status, vexa_node_state_to_str(vexa_node_status(n)), sizeof(r.status) - 1);
        r.local_index = static_cast<uint64_t>(i);
        r.segment     = n->segment;
    }
}
