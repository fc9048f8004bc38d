/*
 * Converts a member's state record to bytes and back, and derives one quorum from a set of such
 * records. vexa_state_msg_create puts a record and its two strings in one block; the writer
 * produces the current layout, while the reader also accepts older, shorter ones and builds its
 * result through create. vexa_state_msg_get_quorum looks for a representative among members with a
 * complete state, turns to remerge when there is none, and then settles the protocol versions.
 * Records stay unchanged once built, apart from the version the reader sets. The only shared
 * mutable state is the stream for dumps, held in an atomic pointer.
 */
#include "vexa_state_msg.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ov_log.h"

// The starting value of get_quorum. When no quorum is found the caller gets this back with at most
// the version filled in, so `primary` is what tells success from failure.
const vexa_state_quorum VEXA_QUORUM_EMPTY = {{{0}}, -1, -1, false, -1, -1, -1, -1};

namespace {

// Versions are written as one byte each, so nothing larger would fit.
constexpr int PROTO_VER_MAX = 255;

// Null stands for stderr. Relaxed order is enough for the pointer itself, but a swap does not wait
// for a print that already fetched the old stream.
std::atomic<FILE*> dump_file{nullptr};

FILE* dump_stream()
{
    FILE* const f = dump_file.load(std::memory_order_relaxed);
    return f != nullptr ? f : stderr;
}

// Fixed part up to the name.
constexpr size_t OFF_VERSION = 0, OFF_FLAGS = 1, OFF_VEXA_VER = 2, OFF_REPL_VER = 3,
                 OFF_PRIM_STATE = 4, OFF_CUR_STATE = 5, OFF_PRIM_JOINED = 6,
                 OFF_STATE_UUID = 8, OFF_GROUP_UUID = 24, OFF_PRIM_UUID = 40,
                 OFF_RECEIVED = 56, OFF_PRIM_SEQNO = 64, OFF_NAME = 72;
// Offsets behind the strings, relative to p = 74 + n + m.
constexpr size_t REL_APPL_VER = 0, REL_CACHED = 1, REL_DESYNC = 9, REL_RESERVED = 13,
                 RESERVED_LEN = 25, REL_PRIM_VEXA = 38, REL_PRIM_REPL = 39,
                 REL_PRIM_APPL = 40, TAIL_V6 = 41;
// 13 + 25 = 38: a field added inside the reserved area must shrink RESERVED_LEN, or the versions
// behind it would move and other members would misread them.
static_assert(REL_RESERVED + RESERVED_LEN == REL_PRIM_VEXA, "reserved area ends at prim versions");
// 72 fixed bytes, 2 string terminators and 41 bytes of tail make 115; n and m are the string
// lengths without terminators.
static_assert(OFF_NAME + 2 + TAIL_V6 == 115, "written length is n + m + 115");

// Bytes behind the strings that each version carries.
size_t tail_len(int version)
{
    // Each limit is the offset of the first field that version lacks: version 3 ends after the 8
    // bytes of `cached`, at 9, and version 4 after the 4 bytes of the desync count, at 13.
    // Versions above 6 need only the fields of 6, and whatever follows them is ignored.
    if (version >= 6) return TAIL_V6;
    if (version >= 4) return REL_RESERVED;
    if (version >= 3) return REL_DESYNC;
    if (version >= 1) return REL_CACHED;
    return 0;
}

// Copies instead of casting the pointer, because fields behind the strings start at whatever
// offset the string lengths give and may be unaligned. The bytes are in the machine's own order,
// here as in store.
template <typename T> T load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T> void store(uint8_t* p, T v) { std::memcpy(p, &v, sizeof(v)); }

// A state outside the known ones claims nothing: as NON-PRIMARY the member can neither
// speak for the group's history nor serve as a donor, on every member alike.
int known_state(int s, const char* which, const uint8_t* name)
{
    // Relies on the enumeration running without gaps from NON_PRIM to SYNCED.
    if (s >= VEXA_NODE_STATE_NON_PRIM && s <= VEXA_NODE_STATE_SYNCED) return s;
    // Named here, not by the enumeration's printer: a value outside the enumeration
    // must never be held in one.
    ov_warn("State message of '%s' carries the %s state %d (UNKNOWN): read as %s.",
            reinterpret_cast<const char*>(name), which, s,
            vexa_node_state_to_str(VEXA_NODE_STATE_NON_PRIM));
    return VEXA_NODE_STATE_NON_PRIM;
}

void append_uuid(std::string& out, const ov_uuid_t* u)
{
    // One byte more than the text, for the terminator.
    char text[OV_UUID_STR_LEN + 1];
    ov_uuid_print(u, text, sizeof(text));
    out += text;
}

std::string uuid_str(const ov_uuid_t* u)
{
    std::string s;
    append_uuid(s, u);
    return s;
}

// The texts of the messages that pass `pick`, 722 bytes reserved for each; null when the
// buffer cannot be had.  The caller frees the result.
template <typename Pick>
char* collect_texts(const vexa_state_msg* const msgs[], size_t count, Pick pick)
{
    // The texts share one buffer, so a long one may use space that short or skipped ones leave. A
    // count of 0 still gets room for one, so the result is an empty string and not null.
    size_t const size = VEXA_STATE_MSG_TEXT_SIZE * (count > 0 ? count : 1);
    char* const  buf  = static_cast<char*>(std::malloc(size));
    if (buf == nullptr) return nullptr;
    buf[0]     = '\0';
    size_t off = 0;
    // Stops once only the terminator's byte is left.
    for (size_t i = 0; i < count && off + 1 < size; ++i) {
        if (!pick(msgs[i])) continue;
        ssize_t const n = vexa_state_msg_snprintf(buf + off, size - off, msgs[i]);
        if (n < 0) break;
        off += static_cast<size_t>(n);
        // The print returns the length the full text would have had, so a cut text can push the
        // offset past the end. It is pulled back to the last byte, which also ends the loop.
        if (off >= size) off = size - 1;
    }
    buf[size - 1] = '\0';
    return buf;
}

// Depends on the order of the enumeration: the states above JOINER count as complete.
bool complete_state(const vexa_state_msg* m) { return m->current_state > VEXA_NODE_STATE_JOINER; }

// One remembered primary configuration, with the number of members that report it in `found`. The
// copied fields come from the first such message and stay fixed, as later messages are matched
// against them, while `rep` may move to a better message.
struct Candidate {
    const vexa_state_msg* rep;
    ov_uuid_t             prim_uuid;
    ov_uuid_t             group_uuid;
    vexa_seqno_t          received;
    vexa_seqno_t          prim_seqno;
    int                   prim_joined;
    int                   found;
};
static_assert(sizeof(Candidate) <= 96, "candidate table entry stays small");

// `received` decides first and prim_seqno breaks ties: received 11 with prim_seqno 2 beats 10 with
// 3, which beats 10 with 2. A full tie returns false, so the earlier message stays.
bool later_is_better(const vexa_state_msg* cand, const vexa_state_msg* rep)
{
    return cand->received > rep->received ||
           (cand->received == rep->received && cand->prim_seqno > rep->prim_seqno);
}

// Looks for an earlier primary configuration the members remember; returns its
// representative message with the quorum set, or null.
const vexa_state_msg* remerge(const vexa_state_msg* const msgs[], size_t count, bool bootstrap,
                              vexa_state_quorum* quorum)
{
    // Room for the worst case, where each message is its own candidate. At least one entry is
    // requested because malloc(0) may return null, which would look like a failure.
    size_t const bytes = sizeof(Candidate) * (count > 0 ? count : 1);
    Candidate*   cands = static_cast<Candidate*>(std::malloc(bytes));
    if (cands == nullptr) {
        ov_error("Quorum: could not allocate %zd bytes for re-merge check.",
                 static_cast<ssize_t>(bytes));
        return nullptr;
    }
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const vexa_state_msg* const m = msgs[i];
        if (bootstrap) {
            // The bootstrap pass goes by the flag alone and ignores the states.
            if (!(m->flags & VEXA_STATE_FLAG_BOOTSTRAP)) continue;
            ov_debug("found node %s with bootstrap flag", m->name);
        } else {
            // Only members that were complete in their last primary configuration can speak for
            // it.
            if (m->prim_state <= VEXA_NODE_STATE_JOINER) continue;
            // A member that is a joiner now but was complete before contradicts itself, so it is
            // left out and not counted.
            if (m->current_state == VEXA_NODE_STATE_JOINER) {
                ov_warn("Inconsistent state message from %d (%s): current state is %s, but "
                        "the primary state was %s.",
                        static_cast<int>(i), m->name, vexa_node_state_to_str(m->current_state),
                        vexa_node_state_to_str(m->prim_state));
                continue;
            }
        }
        size_t c = 0;
        for (; c < n; ++c) {
            // The caller must have set quorum->version before this. From version 1 on, members
            // belong together when group, received and prim_seqno all agree: two members at
            // received 100 make one candidate with found 2, and a third at 101 makes another. With
            // version 0 the prim UUID alone decides.
            bool const match =
                quorum->version != 0
                    ? (!ov_uuid_compare(&cands[c].group_uuid, &m->group_uuid) &&
                       cands[c].received == m->received && cands[c].prim_seqno == m->prim_seqno)
                    : !ov_uuid_compare(&cands[c].prim_uuid, &m->prim_uuid);
            if (match) break;
        }
        if (c < n) {
            ++cands[c].found;
            // Matters only for version 0; with the longer key, matching messages have equal
            // numbers and the first one stays.
            if (later_is_better(m, cands[c].rep)) cands[c].rep = m;
        } else {
            cands[n++] = Candidate{m, m->prim_uuid, m->group_uuid, m->received, m->prim_seqno,
                                   m->prim_joined, 1};
        }
    }

    const Candidate* chosen = nullptr;
    if (n == 0) {
        ov_warn("No %s primary component found.", bootstrap ? "bootstrapped" : "re-merged");
    } else {
        chosen                    = &cands[0];
        ov_uuid_t const reference = cands[0].group_uuid;
        vexa_seqno_t    best_conf = cands[0].prim_seqno;
        vexa_seqno_t    best_act  = cands[0].received;
        for (size_t c = 1; c < n; ++c) {
            // A candidate without a group cannot conflict with the others, nor be chosen over the
            // first.
            if (!ov_uuid_compare(&cands[c].group_uuid, &OV_UUID_NIL)) continue;
            if (ov_uuid_compare(&reference, &OV_UUID_NIL) &&
                ov_uuid_compare(&reference, &cands[c].group_uuid)) {
                ov_error("Found more than one %s primary component candidate.",
                         bootstrap ? "bootstrap" : "re-merged");
                // Two different histories cannot be merged, so none is chosen and the result is
                // null.
                chosen = nullptr;
                break;
            }
            if (cands[c].prim_seqno > best_conf) {
                chosen    = &cands[c];
                best_conf = cands[c].prim_seqno;
            } else if (cands[c].prim_seqno == best_conf && cands[c].received > best_act) {
                chosen   = &cands[c];
                best_act = cands[c].received;
            }
        }
    }

    const vexa_state_msg* rep = nullptr;
    if (chosen != nullptr) {
        std::string const u = uuid_str(&chosen->prim_uuid);
        if (bootstrap) {
            ov_info("Bootstrapped primary %s found: %d.", u.c_str(), chosen->found);
        } else {
            // With prim_joined 3, three reports make a full re-merge and two a partial one.
            ov_info("%s re-merge of primary %s found: %d of %d.",
                    chosen->found == chosen->prim_joined ? "Full" : "Partial", u.c_str(),
                    chosen->found, chosen->prim_joined);
        }
        // Points into the caller's messages, not into the table freed below. The quorum is written
        // only on success, so a failed first pass leaves it as it was for the bootstrap pass.
        rep              = chosen->rep;
        quorum->act_id   = rep->received;
        quorum->conf_id  = rep->prim_seqno;
        quorum->group_uuid = rep->group_uuid;
        quorum->primary  = true;
    }
    std::free(cands);
    return rep;
}

} // namespace

// Returns null when a version is outside 0 to 255 or memory runs out. The strings are copied, so
// the caller's need not outlive the call; the result is released with vexa_state_msg_destroy.
vexa_state_msg* vexa_state_msg_create(const ov_uuid_t* state_uuid, const ov_uuid_t* group_uuid,
                                      const ov_uuid_t* prim_uuid, vexa_seqno_t prim_seqno,
                                      vexa_seqno_t received, vexa_seqno_t cached,
                                      int prim_joined, vexa_node_state_t prim_state,
                                      vexa_node_state_t current_state, const char* name,
                                      const char* inc_addr, int vexa_proto_ver,
                                      int repl_proto_ver, int appl_proto_ver,
                                      int prim_vexa_ver, int prim_repl_ver, int prim_appl_ver,
                                      int desync_count, uint8_t flags)
{
    struct Check {
        int         value;
        const char* format;
    };
    // Pairs each value with its own message, so the error names the parameter at fault. As the
    // format is then no literal, the compiler's warning is switched off around the log call.
    Check const checks[] = {
        {vexa_proto_ver, "vexa_proto_ver value %d is out of range [0, %d]"},
        {repl_proto_ver, "repl_proto_ver value %d is out of range [0, %d]"},
        {appl_proto_ver, "appl_proto_ver value %d is out of range [0, %d]"},
        {prim_vexa_ver, "prim_vexa_ver value %d is out of range [0, %d]"},
        {prim_repl_ver, "prim_repl_ver value %d is out of range [0, %d]"},
        {prim_appl_ver, "prim_appl_ver value %d is out of range [0, %d]"},
    };
    for (const Check& c : checks) {
        if (c.value < 0 || c.value > PROTO_VER_MAX) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            ov_log(OV_LOG_ERROR, __FILE__, __func__, __LINE__, c.format, c.value, PROTO_VER_MAX);
#pragma GCC diagnostic pop
            return nullptr;
        }
    }
    if (name == nullptr) name = "";
    if (inc_addr == nullptr) inc_addr = "";
    size_t const name_len = std::strlen(name) + 1;
    size_t const addr_len = std::strlen(inc_addr) + 1;
    // The strings lie right behind the record, each with its terminator: for the name "n1" the
    // name takes 3 bytes and the address starts at strings + 3. One free therefore releases
    // everything.
    void* const  block    = std::calloc(1, sizeof(vexa_state_msg) + name_len + addr_len);
    if (block == nullptr) return nullptr;
    vexa_state_msg* const m = static_cast<vexa_state_msg*>(block);
    char* const strings = static_cast<char*>(block) + sizeof(vexa_state_msg);
    std::memcpy(strings, name, name_len);
    std::memcpy(strings + name_len, inc_addr, addr_len);
    m->state_uuid     = *state_uuid;
    m->group_uuid     = *group_uuid;
    m->prim_uuid      = *prim_uuid;
    m->prim_seqno     = prim_seqno;
    m->received       = received;
    m->cached         = cached;
    m->name           = strings;
    m->inc_addr       = strings + name_len;
    // A new record has the current version; vexa_state_msg_read replaces it with the one it
    // received.
    m->version        = VEXA_STATE_MSG_VERSION;
    m->vexa_proto_ver = vexa_proto_ver;
    m->repl_proto_ver = repl_proto_ver;
    m->appl_proto_ver = appl_proto_ver;
    m->prim_vexa_ver  = prim_vexa_ver;
    m->prim_repl_ver  = prim_repl_ver;
    m->prim_appl_ver  = prim_appl_ver;
    m->prim_joined    = prim_joined;
    m->desync_count   = desync_count;
    m->prim_state     = prim_state;
    m->current_state  = current_state;
    m->flags          = flags;
    return m;
}

// The strings go with the record, so pointers obtained from vexa_state_msg_name or
// vexa_state_msg_inc_addr are invalid afterwards. Null is allowed.
void vexa_state_msg_destroy(vexa_state_msg* msg) { std::free(msg); }

// Exactly what vexa_state_msg_write will fill: a name of 2 and an address of 3 characters give 2 +
// 3 + 115 = 120 bytes.
size_t vexa_state_msg_len(const vexa_state_msg* msg)
{
    return std::strlen(msg->name) + std::strlen(msg->inc_addr) + OFF_NAME + 2 + TAIL_V6;
}

// The buffer must hold vexa_state_msg_len bytes, as nothing here checks its size. The current
// layout is written whatever msg->version says, so a record read from an older message goes out in
// full length. Returns the number of bytes written.
size_t vexa_state_msg_write(void* buf, const vexa_state_msg* msg)
{
    uint8_t* const b        = static_cast<uint8_t*>(buf);
    size_t const   name_len = std::strlen(msg->name) + 1;
    size_t const   addr_len = std::strlen(msg->inc_addr) + 1;
    b[OFF_VERSION]          = static_cast<uint8_t>(VEXA_STATE_MSG_VERSION);
    b[OFF_FLAGS]            = msg->flags;
    b[OFF_VEXA_VER]         = static_cast<uint8_t>(msg->vexa_proto_ver);
    b[OFF_REPL_VER]         = static_cast<uint8_t>(msg->repl_proto_ver);
    b[OFF_PRIM_STATE]       = static_cast<uint8_t>(msg->prim_state);
    b[OFF_CUR_STATE]        = static_cast<uint8_t>(msg->current_state);
    // Travels as 16 bits, unlike the int in the record.
    store<int16_t>(b + OFF_PRIM_JOINED, static_cast<int16_t>(msg->prim_joined));
    std::memcpy(b + OFF_STATE_UUID, msg->state_uuid.data, 16);
    std::memcpy(b + OFF_GROUP_UUID, msg->group_uuid.data, 16);
    std::memcpy(b + OFF_PRIM_UUID, msg->prim_uuid.data, 16);
    store<int64_t>(b + OFF_RECEIVED, msg->received);
    store<int64_t>(b + OFF_PRIM_SEQNO, msg->prim_seqno);
    std::memcpy(b + OFF_NAME, msg->name, name_len);
    std::memcpy(b + OFF_NAME + name_len, msg->inc_addr, addr_len);
    // Everything from here on is found relative to the end of the strings, so a reader has to
    // locate both terminators first.
    uint8_t* const p = b + OFF_NAME + name_len + addr_len;
    p[REL_APPL_VER]  = static_cast<uint8_t>(msg->appl_proto_ver);
    store<int64_t>(p + REL_CACHED, msg->cached);
    store<int32_t>(p + REL_DESYNC, msg->desync_count);
    // Clears what the caller's buffer held before, so the reserved bytes are the same on each
    // write.
    std::memset(p + REL_RESERVED, 0, RESERVED_LEN);
    p[REL_PRIM_VEXA] = static_cast<uint8_t>(msg->prim_vexa_ver);
    p[REL_PRIM_REPL] = static_cast<uint8_t>(msg->prim_repl_ver);
    p[REL_PRIM_APPL] = static_cast<uint8_t>(msg->prim_appl_ver);
    return static_cast<size_t>(p + TAIL_V6 - b);
}

// Returns null for a message that is too short, lacks a string terminator or fails the checks of
// vexa_state_msg_create. The strings are bounded before anything behind them is touched, and the
// result owns copies, so the buffer may go afterwards.
vexa_state_msg* vexa_state_msg_read(const void* buf, size_t len)
{
    const uint8_t* const b = static_cast<const uint8_t*>(buf);
    // The shortest message has two empty strings, which is the fixed 72 bytes and two terminators.
    if (len < OFF_NAME + 2) return nullptr;
    // A version byte of 128 or more reads as negative: such a message carries the
    // fields of version 0, and is one, since a negative version would become a negative
    // quorum version that no member survives.
    int const version = std::max<int>(static_cast<int8_t>(b[OFF_VERSION]), 0);
    const void* const name_end = std::memchr(b + OFF_NAME, 0, len - OFF_NAME);
    if (name_end == nullptr) return nullptr;
    const uint8_t* const addr = static_cast<const uint8_t*>(name_end) + 1;
    // The name's terminator may be the last byte, which leaves no room for an address.
    if (addr >= b + len) return nullptr;
    const void* const addr_end = std::memchr(addr, 0, static_cast<size_t>(b + len - addr));
    if (addr_end == nullptr) return nullptr;
    const uint8_t* const p = static_cast<const uint8_t*>(addr_end) + 1;
    // Longer is accepted, shorter is not. At 74 bytes with two empty strings nothing remains
    // behind them, which is enough for version 0 only.
    if (static_cast<size_t>(b + len - p) < tail_len(version)) return nullptr;

    // Must follow the string checks, because known_state may print the name and needs its
    // terminator. The byte is read as signed, so 255 becomes -1 and counts as unknown.
    int const prim_state    = known_state(static_cast<int8_t>(b[OFF_PRIM_STATE]), "primary", b + OFF_NAME);
    int const current_state = known_state(static_cast<int8_t>(b[OFF_CUR_STATE]), "current", b + OFF_NAME);

    ov_uuid_t state_uuid, group_uuid, prim_uuid;
    std::memcpy(state_uuid.data, b + OFF_STATE_UUID, 16);
    std::memcpy(group_uuid.data, b + OFF_GROUP_UUID, 16);
    std::memcpy(prim_uuid.data, b + OFF_PRIM_UUID, 16);

    // These values stand when the message's version does not carry the field: -1 for `cached`, 0
    // for the others.
    int          appl_ver = 0;
    vexa_seqno_t cached   = -1;
    int          desync   = 0;
    int          prim_vexa = 0, prim_repl = 0, prim_appl = 0;
    if (version >= 1) appl_ver = p[REL_APPL_VER];
    if (version >= 3) cached = load<int64_t>(p + REL_CACHED);
    if (version >= 4) desync = load<int32_t>(p + REL_DESYNC);
    if (version >= 6) {
        prim_vexa = p[REL_PRIM_VEXA];
        prim_repl = p[REL_PRIM_REPL];
        prim_appl = p[REL_PRIM_APPL];
    }
    // The two protocol bytes below are read as signed, and create refuses a negative version.
    vexa_state_msg* const m = vexa_state_msg_create(
        &state_uuid, &group_uuid, &prim_uuid, load<int64_t>(b + OFF_PRIM_SEQNO),
        load<int64_t>(b + OFF_RECEIVED), cached, load<int16_t>(b + OFF_PRIM_JOINED),
        static_cast<vexa_node_state_t>(prim_state),
        static_cast<vexa_node_state_t>(current_state), reinterpret_cast<const char*>(b + OFF_NAME),
        reinterpret_cast<const char*>(addr), static_cast<int8_t>(b[OFF_VEXA_VER]),
        static_cast<int8_t>(b[OFF_REPL_VER]), appl_ver, prim_vexa, prim_repl, prim_appl, desync,
        b[OFF_FLAGS]);
    // Keeps the sender's version, since get_quorum chooses its rules by the lowest one among the
    // members.
    if (m != nullptr) m->version = version;
    return m;
}

// Returns what snprintf returns: the length of the whole text without its terminator, which may be
// `size` or more when the text was cut. A caller that appends must limit its offset, as
// collect_texts does.
ssize_t vexa_state_msg_snprintf(char* buf, size_t size, const vexa_state_msg* msg)
{
    std::string const prim  = uuid_str(&msg->prim_uuid);
    std::string const state = uuid_str(&msg->state_uuid);
    std::string const group = uuid_str(&msg->group_uuid);
    // With size 0 nothing is written and the call only measures, so a null buffer is allowed then.
    if (size == 0) buf = nullptr;
    else buf[size - 1] = '\0';
    int const n = std::snprintf(
        buf, size,
        "\n\tVersion      : %d"
        "\n\tFlags        : %#02hhx"
        "\n\tProtocols    : %d / %d / %d"
        "\n\tState        : %s"
        "\n\tDesync count : %d"
        "\n\tPrim state   : %s"
        "\n\tPrim UUID    : %s"
        "\n\tPrim  seqno  : %lld"
        "\n\tFirst seqno  : %lld"
        "\n\tLast  seqno  : %lld"
        "\n\tPrim JOINED  : %d"
        "\n\tState UUID   : %s"
        "\n\tGroup UUID   : %s"
        "\n\tName         : '%s'"
        "\n\tIncoming addr: '%s'\n",
        msg->version, msg->flags, msg->vexa_proto_ver, msg->repl_proto_ver, msg->appl_proto_ver,
        vexa_node_state_to_str(msg->current_state), msg->desync_count,
        vexa_node_state_to_str(msg->prim_state), prim.c_str(),
        static_cast<long long>(msg->prim_seqno), static_cast<long long>(msg->cached),
        static_cast<long long>(msg->received), msg->prim_joined, state.c_str(), group.c_str(),
        msg->name, msg->inc_addr);
    return n;
}

// The pointers returned by these accessors refer into the message and live only as long as it
// does.
const ov_uuid_t*  vexa_state_msg_uuid(const vexa_state_msg* msg) { return &msg->state_uuid; }
const ov_uuid_t*  vexa_state_msg_group_uuid(const vexa_state_msg* msg) { return &msg->group_uuid; }
vexa_seqno_t      vexa_state_msg_received(const vexa_state_msg* msg) { return msg->received; }
vexa_seqno_t      vexa_state_msg_cached(const vexa_state_msg* msg) { return msg->cached; }
vexa_node_state_t vexa_state_msg_current_state(const vexa_state_msg* msg) { return msg->current_state; }
vexa_node_state_t vexa_state_msg_prim_state(const vexa_state_msg* msg) { return msg->prim_state; }
const char*       vexa_state_msg_name(const vexa_state_msg* msg) { return msg->name; }
const char*       vexa_state_msg_inc_addr(const vexa_state_msg* msg) { return msg->inc_addr; }

void vexa_state_msg_get_proto_ver(const vexa_state_msg* msg, int* vexa_proto_ver,
                                  int* repl_proto_ver, int* appl_proto_ver)
{
    *vexa_proto_ver = msg->vexa_proto_ver;
    *repl_proto_ver = msg->repl_proto_ver;
    *appl_proto_ver = msg->appl_proto_ver;
}

int     vexa_state_msg_get_desync_count(const vexa_state_msg* msg) { return msg->desync_count; }
uint8_t vexa_state_msg_flags(const vexa_state_msg* msg) { return msg->flags; }

// Returns 0 whether or not a quorum is found. An empty set matches no member in any pass and ends
// as non-primary.
int vexa_state_msg_get_quorum(const vexa_state_msg* const msgs[], size_t count,
                              vexa_state_quorum* quorum)
{
    *quorum = VEXA_QUORUM_EMPTY;
    // The oldest layout among the members sets the rules, so that no decision rests on a field
    // some of them did not send. This comes first because remerge reads the version.
    for (size_t i = 0; i < count; ++i) {
        if (i == 0 || msgs[i]->version < quorum->version) quorum->version = msgs[i]->version;
    }

    const vexa_state_msg* rep = nullptr;
    size_t                first = 0;
    for (; first < count; ++first) {
        if (complete_state(msgs[first])) {
            rep = msgs[first];
            break;
        }
    }

    if (rep == nullptr) {
        char* const text = collect_texts(msgs, count, [](const vexa_state_msg*) { return true; });
        // Without memory only the dump is lost; the search goes on.
        if (text != nullptr) {
            ov_warn("Quorum: No node with complete state:");
            std::fprintf(dump_stream(), "%s\n", text);
            std::free(text);
        }
        // A configuration the members remember is preferred; the bootstrap flag counts only when
        // that pass yields nothing.
        rep = remerge(msgs, count, false, quorum);
        if (rep == nullptr) rep = remerge(msgs, count, true, quorum);
        if (rep == nullptr) {
            ov_error("Failed to establish quorum.");
            return 0;
        }
    } else {
        // Members before `first` were already found incomplete.
        for (size_t i = first + 1; i < count; ++i) {
            const vexa_state_msg* const m = msgs[i];
            if (!complete_state(m)) continue;
            // Two complete members with different groups have separate histories, so neither is
            // preferred and the quorum stays non-primary.
            if (ov_uuid_compare(&m->group_uuid, &rep->group_uuid)) {
                char* const text = collect_texts(msgs, count, complete_state);
                if (text != nullptr) {
                    ov_fatal("Quorum impossible: conflicting group UUIDs:\n%s", text);
                    std::free(text);
                } else {
                    ov_fatal("Quorum impossible: conflicting group UUIDs");
                }
                ov_error("Failed to establish quorum.");
                return 0;
            }
            // The representative ends up as the complete member with the highest `received`, with
            // prim_seqno breaking ties.
            if (later_is_better(m, rep)) rep = m;
        }
        quorum->act_id     = rep->received;
        quorum->conf_id    = rep->prim_seqno;
        quorum->group_uuid = rep->group_uuid;
        quorum->primary    = true;
    }

    // Incomplete members count here too, since they must also speak the chosen protocol: versions
    // 4, 3 and 4 give 3.
    for (size_t i = 0; i < count; ++i) {
        const vexa_state_msg* const m = msgs[i];
        if (i == 0 || m->vexa_proto_ver < quorum->vexa_proto_ver)
            quorum->vexa_proto_ver = m->vexa_proto_ver;
        if (i == 0 || m->repl_proto_ver < quorum->repl_proto_ver)
            quorum->repl_proto_ver = m->repl_proto_ver;
        if (i == 0 || m->appl_proto_ver < quorum->appl_proto_ver)
            quorum->appl_proto_ver = m->appl_proto_ver;
    }
    if (quorum->version > 5) {
        // From version 6 on, the representative's primary versions are a floor: if the lowest
        // among members is 3 but the primary ran 4, the result is 4. `rep` is not null here, as
        // both failure paths have returned.
        if (rep->prim_vexa_ver > quorum->vexa_proto_ver) quorum->vexa_proto_ver = rep->prim_vexa_ver;
        if (rep->prim_repl_ver > quorum->repl_proto_ver) quorum->repl_proto_ver = rep->prim_repl_ver;
        if (rep->prim_appl_ver > quorum->appl_proto_ver) quorum->appl_proto_ver = rep->prim_appl_ver;
    } else if (quorum->version <= 0) {
        // Version 0 messages carry no application version, so it is derived from the replication
        // one: 1 gives 1, anything else gives 0.
        quorum->appl_proto_ver = quorum->repl_proto_ver == 1 ? 1 : 0;
    }
    return 0;
}

// Returns the previous stream, or null if stderr was in use. Neither stream is closed here, so
// both stay the caller's to manage.
FILE* vexa_state_msg_set_dump_stream(FILE* stream)
{
    return dump_file.exchange(stream, std::memory_order_relaxed);
}
