// Action fragments from several peers: each record of the input is a sender byte, a
// length byte and that many message bytes; the header is parsed and the fragment handed
// to that sender's reassembly buffer.  Nothing may crash, read outside a message or
// leak; completed actions must have the size their header announced.  Buffers come from
// a cache stand-in that refuses actions above 64 KiB, as a real cache refuses what it
// cannot hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ov_log.h"
#include "vexa_act_proto.hpp"
#include "vexa_cache.hpp"
#include "vexa_defrag.hpp"

namespace {

void silent(int, const char*) {}

char handle_byte;

void* bounded_malloc(trovel_t*, int size)
{
    return size > 0 && size <= 65536 ? std::malloc(static_cast<size_t>(size)) : nullptr;
}
void    heap_free(trovel_t*, const void* p) { std::free(const_cast<void*>(p)); }
int64_t no_seqno(trovel_t*) { return -1; }

const vexa_cache_ops ops = {bounded_malloc, heap_free, no_seqno};

constexpr int SENDERS = 3;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ov_conf_set_log_callback(silent);
    vexa_cache_ops_set(&ops);
    trovel_t* const cache = reinterpret_cast<trovel_t*>(&handle_byte);

    vexa_defrag app[SENDERS], oob[SENDERS];
    for (int i = 0; i < SENDERS; ++i) {
        vexa_defrag_init(&app[i], cache);
        vexa_defrag_init(&oob[i], nullptr);
    }
    size_t pos = 0;
    while (pos + 2 <= size) {
        int const    sender = data[pos] % SENDERS;
        bool const   local  = data[pos] & 0x80;
        bool const   reset  = data[pos] & 0x40;
        size_t const len    = data[pos + 1];
        pos += 2;
        if (len > size - pos) break;
        // The parser writes into the message, so it gets a copy of its own.
        std::vector<uint8_t> msg(data + pos, data + pos + len);
        pos += len;
        vexa_act_frag f{};
        if (vexa_act_proto_read(&f, msg.data(), msg.size()) != 0) continue;
        if (static_cast<const uint8_t*>(f.frag) + f.frag_len != msg.data() + msg.size())
            std::abort();
        vexa_defrag& df = f.act_type == VEXA_ACT_SERVICE ? oob[sender] : app[sender];
        if (reset) df.reset = true;
        vexa_act      act{};
        ssize_t const r = vexa_defrag_handle_frag(&df, &f, &act, local);
        if (r > 0) {
            if (act.buf == nullptr || act.buf_len != r) std::abort();
            vexa_cache_free(df.cache, act.buf);
        }
        if (df.received > df.size) std::abort();
    }
    for (int i = 0; i < SENDERS; ++i) {
        vexa_defrag_free(&app[i]);
        vexa_defrag_free(&oob[i]);
    }
    vexa_cache_ops_set(nullptr);
    return 0;
}
