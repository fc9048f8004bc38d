// The component message: how a backend reports a new group view (members in order, which
// of them is this node, whether the component is primary).  One process-local byte
// layout, integers in host order, 56 + 38 x memb_num bytes:
//   0 my_idx (s32, -1 after this node left)  4 memb_num (s32)  8 primary  9 bootstrap
//   10 two zero bytes  12 error (s32, positive errno that ended the connection, or 0)
//   16 memb_num member records of 38 bytes: id (char[37], UUID text, zero-padded),
//      segment (u8)
//   16 + 38 x memb_num  40 zero bytes
// A message is one heap block; whoever made or copied it frees it.
// Thread safety: none needed (plain data, one holder at a time).
#ifndef VEXA_COMP_MSG_HPP
#define VEXA_COMP_MSG_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef uint8_t vexa_segment_t;

constexpr size_t VEXA_COMP_MSG_ID_LEN = 36; // characters of a member id at most

struct vexa_comp_memb {
    char           id[VEXA_COMP_MSG_ID_LEN + 1];
    vexa_segment_t segment;
};
static_assert(sizeof(vexa_comp_memb) == 38 && offsetof(vexa_comp_memb, segment) == 37,
              "member record layout");

struct vexa_comp_msg {
    int32_t my_idx;
    int32_t memb_num;
    bool    primary;
    bool    bootstrap;
    uint8_t zero[2];
    int32_t error;
    // memb_num vexa_comp_memb records follow, then 40 zero bytes.
};
static_assert(sizeof(vexa_comp_msg) == 16 && offsetof(vexa_comp_msg, primary) == 8 &&
                  offsetof(vexa_comp_msg, bootstrap) == 9 && offsetof(vexa_comp_msg, error) == 12,
              "component message header layout");

constexpr size_t VEXA_COMP_MSG_HDR_SIZE  = sizeof(vexa_comp_msg);
constexpr size_t VEXA_COMP_MSG_TAIL_SIZE = 40;
constexpr size_t VEXA_COMP_MSG_MIN_SIZE  = VEXA_COMP_MSG_HDR_SIZE + VEXA_COMP_MSG_TAIL_SIZE;
static_assert(VEXA_COMP_MSG_MIN_SIZE == 56, "an empty component message is 56 bytes");

// A zeroed message of 56 + 38 x memb_num bytes with all member records free, or null.
[[nodiscard]] vexa_comp_msg* vexa_comp_msg_new(bool primary, bool bootstrap, int my_idx,
                                               int memb_num, int error);
// vexa_comp_msg_new(false, false, -1, 0, error): this node has left.
[[nodiscard]] vexa_comp_msg* vexa_comp_msg_leave(int error);
void                         vexa_comp_msg_delete(vexa_comp_msg* msg);

size_t vexa_comp_msg_size(const vexa_comp_msg* msg);

// Takes the first free record for `id`: its index, -EINVAL for an empty id,
// -ENAMETOOLONG above 36 characters, -ENOTUNIQ when the id is there already, -1 when no
// record is free.  The message is unchanged on error.
[[nodiscard]] int vexa_comp_msg_add(vexa_comp_msg* msg, const char* id, vexa_segment_t segment);

[[nodiscard]] vexa_comp_msg* vexa_comp_msg_copy(const vexa_comp_msg* msg);

// The record at `idx`, or null outside 0 .. memb_num - 1.
const vexa_comp_memb* vexa_comp_msg_member(const vexa_comp_msg* msg, int idx);
// The index of the member with that id, or -1.
int vexa_comp_msg_idx(const vexa_comp_msg* msg, const char* id);

bool vexa_comp_msg_primary(const vexa_comp_msg* msg);
bool vexa_comp_msg_bootstrap(const vexa_comp_msg* msg);
int  vexa_comp_msg_self(const vexa_comp_msg* msg);
int  vexa_comp_msg_num(const vexa_comp_msg* msg);
int  vexa_comp_msg_error(const vexa_comp_msg* msg);

// Checks `len` received bytes before anything reads them as a component message: the
// length is 56 + 38 x memb_num, the own index is a member's or it is the self-leave form
// (-1, no members, not primary), and every member id is terminated inside its field.
// 0, or -EBADMSG after an ERROR line.  The bytes need no particular alignment.
[[nodiscard]] int vexa_comp_msg_check(const void* buf, size_t len);

#endif // VEXA_COMP_MSG_HPP
