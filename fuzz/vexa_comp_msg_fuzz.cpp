// Component messages as the core receives them: bytes that pass the check may be read
// through every accessor without going outside them; a copy equals the original.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ov_log.h"
#include "vexa_comp_msg.hpp"

namespace {
void silent(int, const char*) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ov_conf_set_log_callback(silent);
    if (vexa_comp_msg_check(data, size) != 0) return 0;
    // An aligned private copy, as the core's receive buffer is.
    std::vector<uint64_t> aligned((size + 7) / 8);
    std::memcpy(aligned.data(), data, size);
    const vexa_comp_msg* const m = reinterpret_cast<const vexa_comp_msg*>(aligned.data());
    if (vexa_comp_msg_size(m) != size) std::abort();
    int const n = vexa_comp_msg_num(m);
    for (int i = -1; i <= n; ++i) {
        const vexa_comp_memb* const memb = vexa_comp_msg_member(m, i);
        if ((memb != nullptr) != (i >= 0 && i < n)) std::abort();
        if (memb != nullptr && memb->id[0] != '\0' && vexa_comp_msg_idx(m, memb->id) > i) std::abort();
    }
    int const self = vexa_comp_msg_self(m);
    if (!(self == -1 && n == 0) && (self < 0 || self >= n)) std::abort();
    vexa_comp_msg* const copy = vexa_comp_msg_copy(m);
    if (copy == nullptr || std::memcmp(copy, m, size) != 0) std::abort();
    vexa_comp_msg_delete(copy);
    return 0;
}
