// State-transfer requests and donor choice.  Every member runs the same selection on the
// same member table at the same point of the total order, so all agree on the donor.
//
// Request payload (VEXA_ACT_STATE_REQ), integers in host order:
//   donor list, NUL-terminated (L bytes + 1)
//   version >= 2 only: 'V', version (s8), IST UUID (16), IST seqno (s64)   (26 bytes)
//   request body
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ov_log.h"
#include "vexa_group.hpp"

namespace {

const char* const SELF_DESYNC = "self-desync";
// The length is 1 + 1 + 16 + 8 bytes. Bounds checks and the shift of the body both rest on it, so
// it must change together with the offsets read in vexa_group_handle_state_request.
constexpr size_t  IST_PART_LEN = 26; // 'V', version, UUID, seqno

const char* name_of(const vexa_node* n) { return n->name != nullptr ? n->name : "unspecified"; }

// Gives -1 for a member that has no state message yet; callers must test for -1 before comparing,
// since it would otherwise look like the longest history.
vexa_seqno_t cached_of(const vexa_node* n)
{
    return n->state_msg != nullptr ? vexa_state_msg_cached(n->state_msg) : -1;
}

bool is_arbitrator(const vexa_group* g, const vexa_node* n)
{
    // From quorum version 3 on the flag in the member's state message decides, and a member
    // without a message counts as a data node. Below that the only mark is the exact name.
    if (g->quorum.version > 2)
        return n->state_msg != nullptr && (vexa_state_msg_flags(n->state_msg) & VEXA_STATE_FLAG_ARBITRATOR);
    return n->name != nullptr && std::strcmp(n->name, "velk") == 0;
}

// This is a prefix match on the piece's length: the piece "node1" matches "node1" and also
// "node10", so with such names the member order decides which is met first.
bool name_begins(const vexa_node* n, const char* piece, size_t len)
{
    return n->name != nullptr && std::strncmp(n->name, piece, len) == 0;
}

// Calls f(piece, length) for each piece of the list split at ","; the piece after the
// last "," runs to the end, and an empty list is one empty piece.  f returns false to stop.
template <typename F> void for_each_piece(const char* list, size_t len, F f)
{
    size_t start = 0;
    for (;;) {
        // After a trailing comma start equals len, the search covers zero bytes and the last piece
        // is empty: "a,b," gives "a", "b" and "". Callers read that empty piece as "any member".
        const void* const comma = std::memchr(list + start, ',', len - start);
        size_t const      end   = comma != nullptr ? static_cast<size_t>(static_cast<const char*>(comma) - list) : len;
        if (!f(list + start, end - start)) return;
        if (comma == nullptr) return;
        start = end + 1;
    }
}

// Looks for a synced member whose cache still holds what the joiner lacks: first among the listed
// names, then in the joiner's segment, then elsewhere. The list is only a preference here, as a
// miss goes on to the other members. Returns -1 when an incremental transfer can't be arranged,
// and the caller then tries a full one.
int find_ist_donor(const vexa_group* g, int joiner, const char* list, size_t len,
                   vexa_seqno_t ist_seqno, bool ist_only)
{
    vexa_seqno_t const conf   = g->quorum.act_id;
    vexa_seqno_t       lowest = -1;
    for (long i = 0; i < g->num; ++i) {
        vexa_seqno_t const c = cached_of(&g->nodes[i]);
        // The minimum runs over all members with a known cache start, whether or not they could
        // donate.
        if (c != -1 && (lowest == -1 || c < lowest)) lowest = c;
    }
    if (lowest == -1) {
        ov_debug("fallback to sst. lowest_cached_seqno == VEXA_SEQNO_ILL");
        return -1;
    }
    vexa_seqno_t safe = lowest;
    if (!ist_only) {
        // The margin is 1/128 of the span between the lowest cached seqno and the quorum's, at
        // most 1048576. With lowest 1000 and conf 13800 it is 100, so a joiner at 1099 is turned
        // away and one at 1100 goes on. A request for an incremental transfer only gets no margin,
        // having no full transfer to fall back on.
        vexa_seqno_t const margin = (conf - lowest) >> 7;
        safe += margin < 1048576 ? margin : 1048576;
    }
    ov_debug("ist_seqno[%lld], lowest_cached_seqno[%lld],conf_seqno[%lld], safe_ist_seqno[%lld]",
             static_cast<long long>(ist_seqno), static_cast<long long>(lowest),
             static_cast<long long>(conf), static_cast<long long>(safe));
    if (ist_seqno < safe) {
        ov_info("may fallback to sst. ist_seqno [%lld] < safe_ist_seqno [%lld]",
                static_cast<long long>(ist_seqno), static_cast<long long>(safe));
        return -1;
    }
    // The first action the joiner needs is ist_seqno + 1, so the cache must start there or
    // earlier: for ist_seqno 500 a start of 501 will do, 502 leaves a gap.
    auto qualifies = [&](long i) {
        const vexa_node* const n = &g->nodes[i];
        vexa_seqno_t const     c = cached_of(n);
        return i != joiner && n->status == VEXA_NODE_STATE_SYNCED && n->state_msg != nullptr &&
               c != -1 && c <= ist_seqno + 1;
    };
    if (len > 0) {
        ov_debug("ist_seqno[%lld]", static_cast<long long>(ist_seqno));
        long best = -1;
        for_each_piece(list, len, [&](const char* piece, size_t plen) {
            if (plen == 0) return false;
            for (long i = 0; i < g->num; ++i) {
                // A member that matches the name but doesn't qualify is passed over, and the
                // search goes on to later members with the same prefix. The break then limits each
                // piece to one candidate.
                if (name_begins(&g->nodes[i], piece, plen) && qualifies(i)) {
                    // Among candidates the highest cache start wins, and >= gives ties to the
                    // later one. Changing this comparison on some members only would make them
                    // disagree on the donor.
                    if (best < 0 || cached_of(&g->nodes[i]) >= cached_of(&g->nodes[best])) best = i;
                    break;
                }
            }
            return true;
        });
        if (best >= 0) {
            ov_debug("found. name[%s], seqno[%lld]", name_of(&g->nodes[best]),
                     static_cast<long long>(cached_of(&g->nodes[best])));
            return static_cast<int>(best);
        }
        ov_debug("not found");
    }
    long local = -1, remote = -1;
    vexa_segment_t const seg = g->nodes[joiner].segment;
    for (long i = 0; i < g->num; ++i) {
        if (!qualifies(i) || is_arbitrator(g, &g->nodes[i])) continue;
        long& kept = g->nodes[i].segment == seg ? local : remote;
        if (kept < 0 || cached_of(&g->nodes[i]) >= cached_of(&g->nodes[kept])) kept = i;
    }
    // A donor in the joiner's segment wins even if a remote one has a higher cache start.
    if (local >= 0) {
        ov_debug("local found. name[%s], seqno[%lld]", name_of(&g->nodes[local]),
                 static_cast<long long>(cached_of(&g->nodes[local])));
        return static_cast<int>(local);
    }
    if (remote >= 0) {
        ov_debug("remote found. name[%s], seqno[%lld]", name_of(&g->nodes[remote]),
                 static_cast<long long>(cached_of(&g->nodes[remote])));
        return static_cast<int>(remote);
    }
    ov_debug("not found.");
    return -1;
}

// Picks a full-transfer donor without regard to names: the first synced data node in the joiner's
// segment, else one outside it. Returns -1 when there is none, or when waiting for the segment is
// preferred; the caller turns that into -EAGAIN.
int select_by_state(const vexa_group* g, int joiner)
{
    vexa_segment_t const seg     = g->nodes[joiner].segment;
    long                 outside = -1;
    bool                 future  = false; // a member of the segment may become a donor later
    for (long i = 0; i < g->num; ++i) {
        if (i == joiner) continue;
        const vexa_node* const n = &g->nodes[i];
        if (n->status == VEXA_NODE_STATE_SYNCED && !is_arbitrator(g, n)) {
            if (n->segment == seg) return static_cast<int>(i);
            // Overwritten on each hit, so the last suitable member outside the segment is the one
            // kept.
            outside = i;
        } else if (n->segment == seg && n->status >= VEXA_NODE_STATE_JOINER) {
            future = true;
        }
    }
    if (!future && outside >= 0) {
        if (joiner == g->my_idx)
            ov_warn("There are no nodes in the same segment that will ever be able to become "
                    "donors, yet there is a suitable donor outside. Will use that one.");
        return static_cast<int>(outside);
    }
    return -1;
}

// Walks the list in order of preference and stops at the first synced match. When nothing is
// found, the error tells whether a later attempt may succeed (-EAGAIN) or not.
int find_sst_donor(const vexa_group* g, int version, int joiner, const char* list, size_t len)
{
    // From version 2 on a trailing comma allows any donor once the named ones fail. While "a" is
    // busy, the list "a," falls through to free choice in version 2, but in version 1 it yields
    // -EAGAIN and keeps waiting for "a".
    bool const required = !(version >= 2 && len > 0 && list[len - 1] == ',');
    int        result   = -EHOSTDOWN;
    int        found    = -1;
    for_each_piece(list, len, [&](const char* piece, size_t plen) {
        int outcome;
        if (plen == 0) {
            if (result == -EAGAIN && required) return true;
            int const i = select_by_state(g, joiner);
            if (i >= 0) {
                found = i;
                return false;
            }
            outcome = -EAGAIN;
        } else {
            outcome = -EHOSTUNREACH;
            for (long i = 0; i < g->num; ++i) {
                const vexa_node* const n = &g->nodes[i];
                if (!name_begins(n, piece, plen)) continue;
                // A joiner can't be its own donor, so naming itself counts as a failed piece, not
                // as something to wait for.
                if (i == joiner) {
                    outcome = -EHOSTDOWN;
                } else if (n->status == VEXA_NODE_STATE_SYNCED) {
                    found = static_cast<int>(i);
                    return false;
                } else if (n->status <= VEXA_NODE_STATE_PRIM) {
                    outcome = -EHOSTUNREACH;
                } else {
                    outcome = -EAGAIN;
                }
                // The first member matching the prefix settles the piece; later matches aren't
                // tried, unlike in the incremental search.
                break;
            }
        }
        // -EAGAIN sticks: if "a" is busy and "b" unknown, the list "a,b" still reports -EAGAIN.
        // Other errors are replaced by the outcome of the next piece.
        if (result != -EAGAIN) result = outcome;
        return true;
    });
    return found >= 0 ? found : result;
}

// " (Check for use of IP address ...)" when a piece of the list is an IP address.
const char* ip_hint(const char* list, size_t len)
{
    bool ip = false;
    for_each_piece(list, len, [&](const char* piece, size_t plen) {
        // INET6_ADDRSTRLEN includes the NUL, so a piece of that length or more can't be an address
        // and wouldn't fit in text.
        if (plen == 0 || plen >= INET6_ADDRSTRLEN) return true;
        char text[INET6_ADDRSTRLEN];
        std::memcpy(text, piece, plen);
        text[plen] = '\0';
        unsigned char addr[sizeof(struct in6_addr)];
        if (inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1) {
            ip = true;
            return false;
        }
        return true;
    });
    return ip ? " (Check for use of IP address in xelt_sst_donor. xelt_sst_donor expects node "
                "name only.)"
              : "";
}

} // namespace

int vexa_group_find_donor(const vexa_group* g, int version, int joiner, const char* list,
                          size_t len, const ov_uuid_t* ist_uuid, vexa_seqno_t ist_seqno,
                          bool ist_only)
{
    // Seqnos can be compared only within one history, so the incremental search needs the joiner's
    // UUID to equal the group's. Its failure is not reported; any error returned comes from the
    // full-transfer search.
    if (version >= 2 && ov_uuid_compare(ist_uuid, &g->group_uuid) == 0) {
        int const d = find_ist_donor(g, joiner, list, len, ist_seqno, ist_only);
        if (d >= 0) return d;
    }
    return find_sst_donor(g, version, joiner, list, len);
}

// Each member parses the request, chooses the donor and updates its member table, even when it
// takes no part itself. Only the outcome differs: the joiner gets the request with the donor's
// index or an error, the donor gets the body alone, and the others free the action and return 0.
// The buffer is edited in place.
ssize_t vexa_group_handle_state_request(vexa_group* g, vexa_act_rcvd* act)
{
    uint8_t* const buf  = static_cast<uint8_t*>(const_cast<void*>(act->act.buf));
    size_t         size = act->act.buf_len > 0 ? static_cast<size_t>(act->act.buf_len) : 0;
    int const      sidx = act->sender_idx;
    if (sidx < 0 || sidx >= g->num) {
        ov_warn("State Transfer Request from node %d outside the component of %ld members. "
                "Ignoring.",
                sidx, g->num);
        vexa_group_ignore_action(g, act);
        return 0;
    }
    vexa_node* const sender = &g->nodes[sidx];
    bool const       self   = sidx == g->my_idx;

    // A bad request of this node's own is delivered with -ENOTRECOVERABLE so that the local
    // requester learns of it; one from a peer is dropped.
    auto malformed = [&](size_t need) -> ssize_t {
        if (self) {
            ov_fatal("Failed to form State Transfer Request: %zd < %zd. Internal program error.",
                     static_cast<ssize_t>(size), static_cast<ssize_t>(need));
            act->id = -ENOTRECOVERABLE;
            return static_cast<ssize_t>(size);
        }
        ov_warn("Malformed State Transfer Request from %d.%d (%s): %zd < %zd. Ignoring.", sidx,
                sender->segment, name_of(sender), static_cast<ssize_t>(size),
                static_cast<ssize_t>(need));
        vexa_group_ignore_action(g, act);
        return 0;
    };

    // The donor list must end inside the payload.
    const void* const nul = buf != nullptr ? std::memchr(buf, 0, size) : nullptr;
    if (nul == nullptr) return malformed(size + 1);
    size_t const      L    = static_cast<size_t>(static_cast<const uint8_t*>(nul) - buf);
    const char* const list = reinterpret_cast<const char*>(buf);
    // The whole list must equal the keyword; "self-desync," would be treated as a list of donor
    // names.
    bool const self_desync = L == std::strlen(SELF_DESYNC) && std::memcmp(list, SELF_DESYNC, L) == 0;

    int          version   = 1;
    ov_uuid_t    ist_uuid  = OV_UUID_NIL;
    vexa_seqno_t ist_seqno = -1;
    // The size test keeps the read at L + 2 inside the payload. The byte is signed, so 0x80 and
    // above become negative and are handled like version 1.
    if (size > L + 2 && buf[L + 1] == 'V') version = static_cast<int8_t>(buf[L + 2]);
    if (version > 1) {
        // For L = 5 the marker is at 6, the version at 7, the UUID at 8 to 23, the seqno at 24 to
        // 31 and the body from 32. A size of exactly 32 passes, with an empty body.
        if (size < L + 1 + IST_PART_LEN) return malformed(L + 1 + IST_PART_LEN);
        std::memcpy(ist_uuid.data, buf + L + 3, sizeof(ist_uuid.data));
        std::memcpy(&ist_seqno, buf + L + 19, sizeof(ist_seqno));
        // Cutting out the incremental part leaves the version 1 layout, list then body, for all
        // code below. With L = 5 and size 40, 8 bytes move from 32 to 6 and the size becomes 14.
        // The UUID and seqno must be copied out first, as the move may overwrite them.
        std::memmove(buf + L + 1, buf + L + 1 + IST_PART_LEN, size - (L + 1 + IST_PART_LEN));
        size -= IST_PART_LEN;
        act->act.buf_len = static_cast<ssize_t>(size);
    }

    // Only a member in PRIM may ask for a transfer. Self-desync is exempt because it has its own
    // status test further down.
    if (!self_desync && sender->status != VEXA_NODE_STATE_PRIM) {
        const char* const st = vexa_node_state_to_str(sender->status);
        if (!self) {
            ov_warn("Member %d.%d (%s) requested state transfer, but its state is %s. Ignoring.",
                    sidx, sender->segment, name_of(sender), st);
            vexa_group_ignore_action(g, act);
            return 0;
        }
        if (sender->status >= VEXA_NODE_STATE_JOINED) {
            ov_warn("Requesting state transfer while in %s. Ignoring.", st);
            act->id = -ECANCELED;
        } else {
            ov_fatal("Requesting state transfer while in %s. Internal program error.", st);
            act->id = -ENOTRECOVERABLE;
        }
        return static_cast<ssize_t>(size);
    }

    // The body asks for an incremental transfer only when it is empty, or when it is a
    // "STRv1" request whose full-transfer part (u32 at body offset 6) is empty.
    const uint8_t* const body     = buf + L + 1;
    size_t const         body_len = size - (L + 1);
    bool                 ist_only = body_len == 0;
    // Ten bytes are offset 6 plus the 4-byte length, so the read stays inside the body. A shorter
    // body that isn't empty leaves ist_only false.
    if (body_len >= 10 && std::memcmp(body, "STRv1", 5) == 0) {
        uint32_t sst_len;
        std::memcpy(&sst_len, body + 6, sizeof(sst_len));
        ist_only = sst_len == 0;
    }

    const char* const shown = L > 0 ? list : "*any*";
    int               r;
    if (self_desync) {
        bool const allowed = sender->status == VEXA_NODE_STATE_SYNCED ||
                             ((sender->status == VEXA_NODE_STATE_DONOR ||
                               sender->status == VEXA_NODE_STATE_JOINED) &&
                              g->quorum.version > 3);
        if (allowed) {
            // The count goes up with each desync, and only the step from 0 is logged. The plain
            // read is enough, since this thread is the one that writes the field.
            int const before = sender->desync_count;
            vexa_node_set_desync_count(sender, before + 1);
            if (before == 0)
                ov_info("Member %d.%d (%s) desyncs itself from group", sidx, sender->segment,
                        name_of(sender));
            r = sidx;
        } else {
            r = -EAGAIN;
        }
    } else {
        r = vexa_group_find_donor(g, version, sidx, list, L, &ist_uuid, ist_seqno, ist_only);
        if (r >= 0) {
            vexa_node* const donor = &g->nodes[r];
            vexa_node_set_desync_count(donor, donor->desync_count + 1);
            ov_info("Member %d.%d (%s) requested state transfer from '%s'. Selected %d.%d "
                    "(%s)(%s) as donor.",
                    sidx, sender->segment, name_of(sender), shown, r, donor->segment,
                    name_of(donor), vexa_node_state_to_str(donor->status));
        }
    }

    if (r >= 0) {
        vexa_node* const donor = &g->nodes[r];
        // The order matters for self-desync, where sender and donor are the same record: the
        // second write must win so that the member ends as DONOR, not JOINER.
        vexa_node_set_status(sender, VEXA_NODE_STATE_JOINER);
        vexa_node_set_status(donor, VEXA_NODE_STATE_DONOR);
        // The two are linked only when this is the donor's sole desync. With a count of 2 or more
        // the earlier joiner id stays in place. A self-desync records the member's own id in both
        // fields.
        if (donor->desync_count == 1) {
            std::memcpy(donor->joiner, sender->id, VEXA_NODE_ID_LEN);
            std::memcpy(sender->donor, donor->id, VEXA_NODE_ID_LEN);
        }
    } else {
        // On failure no status or count has changed, so the sender stays as it was and can ask
        // again.
        ov_warn("Member %d.%d (%s) requested state transfer from '%s', but it is impossible to "
                "select State Transfer donor: %s%s",
                sidx, sender->segment, name_of(sender), shown, std::strerror(-r), ip_hint(list, L));
    }

    // The joiner receives list and body unstripped, with the donor's index or the negative error
    // in id. A successful self-desync skips this branch, because there r is this node's own index.
    if (self && (r < 0 || r != g->my_idx)) {
        act->id = r;
        return static_cast<ssize_t>(size);
    }
    if (r >= 0 && r == g->my_idx) {
        // The donor needs no list, so the body moves to the front: with L = 5 and size 14, 8 bytes
        // are delivered. An empty body gives a length of 0, the same value as for a dropped
        // action, though id is set.
        std::memmove(buf, buf + L + 1, size - (L + 1));
        size -= L + 1;
        act->act.buf_len = static_cast<ssize_t>(size);
        act->id          = r;
        return static_cast<ssize_t>(size);
    }
    vexa_group_ignore_action(g, act);
    return 0;
}
