/*
 * Builds, reads and validates a group view held in one block: a header, member records right
 * behind it, and a zero tail. The member count is fixed at creation; records are then filled one
 * at a time, and the readers find them by offset from the header. The readers take memb_num as it
 * stands, so received bytes have to pass vexa_comp_msg_check before they are used as a message.
 */
#include "vexa_comp_msg.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ov_log.h"

namespace {

vexa_comp_memb* members(vexa_comp_msg* msg)
{
    return reinterpret_cast<vexa_comp_memb*>(reinterpret_cast<uint8_t*>(msg) + VEXA_COMP_MSG_HDR_SIZE);
}

const vexa_comp_memb* members(const vexa_comp_msg* msg)
{
    return reinterpret_cast<const vexa_comp_memb*>(reinterpret_cast<const uint8_t*>(msg) +
                                                   VEXA_COMP_MSG_HDR_SIZE);
}

// A count of zero or below gives just the fixed 56 bytes; two members give 56 + 2 x 38 = 132.
size_t size_for(long memb_num)
{
    return VEXA_COMP_MSG_MIN_SIZE + sizeof(vexa_comp_memb) * static_cast<size_t>(memb_num > 0 ? memb_num : 0);
}

bool id_ok(const char* id) { return id != nullptr && id[0] != '\0' && std::strlen(id) <= VEXA_COMP_MSG_ID_LEN; }

} // namespace

vexa_comp_msg* vexa_comp_msg_new(bool primary, bool bootstrap, int my_idx, int memb_num, int error)
{
    if (memb_num < 0) return nullptr;
    // The zeroing is what marks records free: vexa_comp_msg_add takes an empty id for an unused
    // record.
    vexa_comp_msg* const m = static_cast<vexa_comp_msg*>(std::calloc(1, size_for(memb_num)));
    if (m == nullptr) return nullptr;
    m->my_idx    = my_idx;
    m->memb_num  = memb_num;
    m->primary   = primary;
    m->bootstrap = bootstrap;
    m->error     = error;
    return m;
}

vexa_comp_msg* vexa_comp_msg_leave(int error) { return vexa_comp_msg_new(false, false, -1, 0, error); }

void vexa_comp_msg_delete(vexa_comp_msg* msg) { std::free(msg); }

size_t vexa_comp_msg_size(const vexa_comp_msg* msg) { return size_for(msg->memb_num); }

int vexa_comp_msg_add(vexa_comp_msg* msg, const char* id, vexa_segment_t segment)
{
    if (id == nullptr || id[0] == '\0') return -EINVAL;
    size_t const len = std::strlen(id);
    if (len > VEXA_COMP_MSG_ID_LEN) return -ENAMETOOLONG;
    if (msg->memb_num <= 0) return -1;
    vexa_comp_memb* const m    = members(msg);
    int                   free_idx = -1;
    // The scan goes on after the first free record is found, because a duplicate id may sit behind
    // it; nothing is written until it ends.
    for (int i = 0; i < msg->memb_num; ++i) {
        if (m[i].id[0] == '\0') {
            if (free_idx < 0) free_idx = i;
        } else if (std::strncmp(m[i].id, id, sizeof(m[i].id)) == 0) {
            return -ENOTUNIQ;
        }
    }
    if (free_idx < 0) return -1;
    // The terminator is not copied: len is at most 36, so the zeroed 37-byte field still ends in a
    // zero.
    std::memcpy(m[free_idx].id, id, len);
    m[free_idx].segment = segment;
    return free_idx;
}

vexa_comp_msg* vexa_comp_msg_copy(const vexa_comp_msg* msg)
{
    size_t const   size = vexa_comp_msg_size(msg);
    vexa_comp_msg* copy = static_cast<vexa_comp_msg*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, msg, size);
    return copy;
}

const vexa_comp_memb* vexa_comp_msg_member(const vexa_comp_msg* msg, int idx)
{
    if (idx < 0 || idx >= msg->memb_num) return nullptr;
    return &members(msg)[idx];
}

int vexa_comp_msg_idx(const vexa_comp_msg* msg, const char* id)
{
    // An empty id would match the first free record, so it is turned away before the scan.
    if (!id_ok(id)) return -1;
    const vexa_comp_memb* const m = members(msg);
    for (int i = 0; i < msg->memb_num; ++i) {
        if (std::strncmp(m[i].id, id, sizeof(m[i].id)) == 0) return i;
    }
    return -1;
}

bool vexa_comp_msg_primary(const vexa_comp_msg* msg) { return msg->primary; }
bool vexa_comp_msg_bootstrap(const vexa_comp_msg* msg) { return msg->bootstrap; }
int  vexa_comp_msg_self(const vexa_comp_msg* msg) { return msg->my_idx; }
int  vexa_comp_msg_num(const vexa_comp_msg* msg) { return msg->memb_num; }
int  vexa_comp_msg_error(const vexa_comp_msg* msg) { return msg->error; }

int vexa_comp_msg_check(const void* buf, size_t len)
{
    if (len < VEXA_COMP_MSG_MIN_SIZE) {
        ov_error("Malformed component message (size %zd < %zd)", static_cast<ssize_t>(len),
                 static_cast<ssize_t>(VEXA_COMP_MSG_MIN_SIZE));
        return -EBADMSG;
    }
    vexa_comp_msg hdr;
    std::memcpy(&hdr, buf, sizeof(hdr));
    // Dividing the remaining length bounds memb_num before size_for multiplies by it, so the
    // product cannot wrap. With len 100, (100 - 56) / 38 = 1: a count of 2 fails here, and a count
    // of 1 fails the equality, as it needs exactly 94 bytes.
    if (hdr.memb_num < 0 || static_cast<size_t>(hdr.memb_num) > (len - VEXA_COMP_MSG_MIN_SIZE) / sizeof(vexa_comp_memb) ||
        size_for(hdr.memb_num) != len) {
        ov_error("Malformed component message: %zd bytes for %d members", static_cast<ssize_t>(len),
                 static_cast<int>(hdr.memb_num));
        return -EBADMSG;
    }
    // The receiver returns the error negated as its own result: a negative one would
    // read as a size, and INT_MIN cannot be negated at all.
    if (hdr.error < 0) {
        ov_error("Malformed component message: error %d", static_cast<int>(hdr.error));
        return -EBADMSG;
    }
    // The flags are read as raw bytes, since a bool holding anything but 0 or 1 must not be
    // evaluated.
    uint8_t const primary   = reinterpret_cast<const uint8_t*>(buf)[8];
    uint8_t const bootstrap = reinterpret_cast<const uint8_t*>(buf)[9];
    // The error field plays no part here, so a leave may carry the errno that ended the
    // connection. Any other view without members fails below, as no index fits the range.
    bool const    self_leave = hdr.my_idx == -1 && hdr.memb_num == 0 && primary == 0;
    if (primary > 1 || bootstrap > 1 || (!self_leave && (hdr.my_idx < 0 || hdr.my_idx >= hdr.memb_num))) {
        ov_error("Malformed component message: own index %d of %d members, primary %u",
                 static_cast<int>(hdr.my_idx), static_cast<int>(hdr.memb_num), primary);
        return -EBADMSG;
    }
    const uint8_t* const recs = reinterpret_cast<const uint8_t*>(buf) + VEXA_COMP_MSG_HDR_SIZE;
    for (int i = 0; i < hdr.memb_num; ++i) {
        const uint8_t* const id = recs + sizeof(vexa_comp_memb) * static_cast<size_t>(i);
        // The search covers all 37 bytes, so a 36-character id with its zero in the last byte
        // passes.
        if (std::memchr(id, 0, VEXA_COMP_MSG_ID_LEN + 1) == nullptr) {
            ov_error("Malformed component message: id of member %d is not terminated", i);
            return -EBADMSG;
        }
    }
    return 0;
}
