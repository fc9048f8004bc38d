/*
 * Converts between vexa_act_frag and the header bytes at the start of a message. For sending,
 * vexa_act_proto_write lays down the header and returns the room behind it, and vexa_act_proto_inc
 * can then renumber the same buffer for the next fragment. On receipt, vexa_act_proto_read checks
 * length and version before filling the struct, and leaves the type a raw byte for
 * vexa_act_proto_type. The frag pointers point into the caller's buffer and are valid only as long
 * as it is.
 */
#include "vexa_act_proto.hpp"

#include <cerrno>
#include <cstring>

#include "ov_log.h"

namespace {

// Copies bytewise because p need not be aligned for a uint32_t.
uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }

} // namespace

int vexa_act_proto_write(vexa_act_frag* frag, void* buf, size_t buf_len)
{
    if (buf_len < VEXA_ACT_PROTO_DATA_OFFSET) return -EMSGSIZE;
    uint8_t* const b  = static_cast<uint8_t*>(buf);
    uint64_t const id = static_cast<uint64_t>(frag->act_id);
    // Most significant byte first: id 0x0102 puts 1 in b[6] and 2 in b[7].
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
    // Must follow the loop, which has just stored the id's top byte here.
    b[VEXA_ACT_PROTO_PV_OFFSET] = static_cast<uint8_t>(frag->proto_ver);
    store32(b + VEXA_ACT_PROTO_SIZE_OFFSET, static_cast<uint32_t>(frag->act_size));
    store32(b + VEXA_ACT_PROTO_FRAG_OFFSET, static_cast<uint32_t>(frag->frag_no));
    b[VEXA_ACT_PROTO_AT_OFFSET] = static_cast<uint8_t>(frag->act_type);
    frag->frag     = b + VEXA_ACT_PROTO_DATA_OFFSET;
    // This is the room available for data, not the amount filled in; it is 0 when buf_len is
    // exactly 20.
    frag->frag_len = buf_len - VEXA_ACT_PROTO_DATA_OFFSET;
    return 0;
}

int vexa_act_proto_read(vexa_act_frag* frag, void* msg, size_t size)
{
    if (size < VEXA_ACT_PROTO_DATA_OFFSET) {
        ov_error("Action message too short: %zu, expected at least %d", size,
                 static_cast<int>(VEXA_ACT_PROTO_DATA_OFFSET));
        return -EBADMSG;
    }
    uint8_t* const b = static_cast<uint8_t*>(msg);
    int const      pv = b[VEXA_ACT_PROTO_PV_OFFSET];
    if (pv != VEXA_ACT_PROTO_VERSION) {
        ov_error("Bad protocol version %d, expected %d", pv, VEXA_ACT_PROTO_VERSION);
        return -EPROTO;
    }
    // Keeps the version out of bits 56 to 63 of the id assembled next.
    b[VEXA_ACT_PROTO_PV_OFFSET] = 0;
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | b[i];
    frag->proto_ver = pv;
    frag->act_id    = static_cast<vexa_seqno_t>(id);
    frag->act_size  = load32(b + VEXA_ACT_PROTO_SIZE_OFFSET);
    frag->frag_no   = load32(b + VEXA_ACT_PROTO_FRAG_OFFSET);
    frag->act_type  = b[VEXA_ACT_PROTO_AT_OFFSET];
    frag->frag      = b + VEXA_ACT_PROTO_DATA_OFFSET;
    frag->frag_len  = size - VEXA_ACT_PROTO_DATA_OFFSET;
    // Checked last, so the fields are filled in even when -EMSGSIZE is returned. 0x7fffffff still
    // passes, 0x80000000 does not.
    return frag->act_size > VEXA_ACT_PROTO_MAX_ACT_SIZE ? -EMSGSIZE : 0;
}

vexa_act_type_t vexa_act_proto_type(int type_byte)
{
    // The range test relies on the enum values running from 0 to 10 without gaps; 11 or 255 gives
    // VEXA_ACT_UNKNOWN.
    return type_byte >= VEXA_ACT_TORDERED && type_byte <= VEXA_ACT_UNKNOWN
               ? static_cast<vexa_act_type_t>(type_byte)
               : VEXA_ACT_UNKNOWN;
}

long vexa_act_proto_hdr_size(long version)
{
    return version > VEXA_ACT_PROTO_VERSION ? -EPROTONOSUPPORT
                                            : static_cast<long>(VEXA_ACT_PROTO_DATA_OFFSET);
}

void vexa_act_proto_inc(void* buf)
{
    uint8_t* const b = static_cast<uint8_t*>(buf) + VEXA_ACT_PROTO_FRAG_OFFSET;
    store32(b, load32(b) + 1);
}
