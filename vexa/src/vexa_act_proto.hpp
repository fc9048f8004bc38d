// The action fragment header: every action travels as one or more VEXA_MSG_ACTION
// messages, each a 20-byte header followed by a piece of the action.
//
//   offset size field
//   0      8    act_id, big-endian; byte 0 is then overwritten by the protocol version,
//               so ids use 56 bits
//   8      4    act_size (low 32 bits), host order
//   12     4    frag_no, host order (0 for the first fragment)
//   16     1    act_type
//   17     3    zero (the send buffer's header area is kept zeroed)
//   20     ...  fragment data
//
// Pure functions over caller buffers; thread safety: none needed.
#ifndef VEXA_ACT_PROTO_HPP
#define VEXA_ACT_PROTO_HPP

#include <cstddef>
#include <cstdint>

#include "vexa.h"

constexpr int    VEXA_ACT_PROTO_VERSION = 0;  // the only version
constexpr size_t VEXA_ACT_PROTO_PV_OFFSET = 0;
constexpr size_t VEXA_ACT_PROTO_SIZE_OFFSET = 8;
constexpr size_t VEXA_ACT_PROTO_FRAG_OFFSET = 12;
constexpr size_t VEXA_ACT_PROTO_AT_OFFSET = 16;
constexpr size_t VEXA_ACT_PROTO_DATA_OFFSET = 20; // header size
constexpr size_t VEXA_ACT_PROTO_MAX_ACT_SIZE = 0x7fffffff;

// A parsed fragment header.
struct vexa_act_frag {
    vexa_seqno_t    act_id;
    size_t          act_size; // size of the whole action
    const void*     frag;     // the fragment data, inside the message
    size_t          frag_len;
    unsigned long   frag_no;
    int             act_type; // the type byte as it came; vexa_act_proto_type checks it
    int             proto_ver;
};

// The action type of a type byte: the byte's own type for the known values, else
// VEXA_ACT_UNKNOWN (a peer may send any byte; only a known value may become the enum).
[[nodiscard]] vexa_act_type_t vexa_act_proto_type(int type_byte);

// Writes the header into the first 20 bytes of buf and points frag/frag_len past it.
// 0, or -EMSGSIZE when buf_len is below 20 (nothing written).
[[nodiscard]] int vexa_act_proto_write(vexa_act_frag* frag, void* buf, size_t buf_len);

// Parses msg: -EBADMSG when shorter than 20 bytes, -EPROTO for a version byte other than
// 0, -EMSGSIZE for an act_size above 2^31 - 1, else 0.  Past the first two checks the
// version byte of msg is set to 0 (it is the top byte of the id).
[[nodiscard]] int vexa_act_proto_read(vexa_act_frag* frag, void* msg, size_t size);

// 20 for versions 0 and below, -EPROTONOSUPPORT above.
[[nodiscard]] long vexa_act_proto_hdr_size(long version);

// Adds one to the frag_no field of the header at the start of buf.
void vexa_act_proto_inc(void* buf);

#endif // VEXA_ACT_PROTO_HPP
