// State messages from a peer: any bytes either parse into a message that writes back
// and reads again to the same fields, or are refused; the quorum over the parsed
// messages never fails.  Input: messages separated by the byte pair 0xff 0xfe.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ov_log.h"
#include "vexa_state_msg.hpp"

namespace {

void silent(int, const char*) {}

FILE* null_stream()
{
    static FILE* const f = std::fopen("/dev/null", "w");
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ov_conf_set_log_callback(silent);
    vexa_state_msg_set_dump_stream(null_stream());
    std::vector<vexa_state_msg*> msgs;
    size_t                       start = 0;
    for (size_t i = 0; i <= size && msgs.size() < 16; ++i) {
        bool const end = i == size || (i + 1 < size && data[i] == 0xff && data[i + 1] == 0xfe);
        if (!end) continue;
        vexa_state_msg* const m = vexa_state_msg_read(data + start, i - start);
        if (m != nullptr) {
            std::vector<uint8_t> out(vexa_state_msg_len(m));
            if (vexa_state_msg_write(out.data(), m) != out.size()) std::abort();
            vexa_state_msg* const again = vexa_state_msg_read(out.data(), out.size());
            if (again == nullptr || again->received != m->received ||
                again->cached != m->cached || std::strcmp(again->name, m->name) != 0 ||
                std::strcmp(again->inc_addr, m->inc_addr) != 0)
                std::abort();
            vexa_state_msg_destroy(again);
            char text[VEXA_STATE_MSG_TEXT_SIZE];
            vexa_state_msg_snprintf(text, sizeof(text), m);
            msgs.push_back(m);
        }
        start = i + 2;
        ++i;
    }
    vexa_state_quorum q;
    vexa_state_msg_get_quorum(msgs.data(), msgs.size(), &q);
    if (q.primary && q.version < 0) std::abort();
    for (vexa_state_msg* m : msgs) vexa_state_msg_destroy(m);
    return 0;
}
