// libFuzzer target: parsing a delivered buffer into a received transaction handle, and
// everything the receive path then does with what was accepted.
//
// Each input is parsed as it is and, when it looks like a version 3 or 4 header, once
// more with the header checksum made right, so that the fuzzer gets past it to the sets.
// Refusals must be ov::Exception; nothing may touch a byte outside the input.


#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <limits>
#include <vector>

#include "ov_atomic.hpp"
#include "ov_endian.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "trx_handle.hpp"

namespace {

// Every refusal logs a FATAL diagnostic; the fuzzer has no use for them.
void quiet(int, const char*) {}

orvane::TrxHandle::SlavePool& pool()
{
    static bool const ready = [] {
        ov_conf_set_log_callback(quiet);
        return true;
    }();
    (void)ready;
    static orvane::TrxHandle::SlavePool p(int(sizeof(orvane::TrxHandle)), 4, "FuzzSlave");
    return p;
}

// Reads every byte handed to the server, so that a pointer outside the input is caught.
xelt_cb_status_t touch(void* ctx, const void* data, size_t size)
{
    const uint8_t* const p   = static_cast<const uint8_t*>(data);
    unsigned&            sum = *static_cast<unsigned*>(ctx);
    for (size_t i = 0; i < size; ++i) sum += p[i];
    return XELT_CB_SUCCESS;
}
xelt_cb_status_t apply_cb(void* ctx, const void* data, size_t size, uint32_t,
                          const xelt_trx_meta_t*)
{
    return touch(ctx, data, size);
}

void parse(const uint8_t* data, size_t size)
{
    orvane::TrxHandle* const trx = orvane::TrxHandle::New(pool());
    try {
        if (trx->unserialize(data, size, 0) != size) __builtin_trap();
        std::ostringstream os;
        os << *trx;
        (void)trx->size();
        unsigned sum = 0;
        if (trx->new_version()) {
            ov::Atomic<long long> kc, kb, db, ub;
            trx->update_stats(kc, kb, db, ub);
            trx->set_received_from_ws();
            trx->verify_checksum();
            trx->unordered(&sum, touch);
        } else {
            std::pair<const ov::byte_t*, size_t> const ws = trx->write_set_buffer();
            if (ws.first < data || ws.first + ws.second > data + size) __builtin_trap();
            std::vector<ov::byte_t> out(trx->serial_size());
            trx->serialize(out.data(), out.size(), 0);
        }
        trx->apply(&sum, apply_cb, xelt_trx_meta_t{});
        // The seqno is whatever the bytes say: step below it only where there is room.
        auto const g = trx->global_seqno();
        trx->set_depends_seqno(g > std::numeric_limits<decltype(g)>::min() ? g - 1 : g);
        trx->mark_certified();
    } catch (const ov::Exception&) {
    }
    trx->unref();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy, so that reads past the end hit the sanitizer's redzone.
    std::vector<uint8_t> buf(data, data + size);
    parse(buf.data(), buf.size());

    // A version 3 or 4 header with its checksum repaired.
    if (size >= 64 && buf[0] == 0x47 && buf[2] >= 64 && buf[2] <= size) {
        size_t const     n = size_t(buf[2]) - 8;
        uint64_t         c;
        orvane::WriteSetNG::Header::Checksum::compute(buf.data(), n, c);
        ov::store_le<uint64_t>(buf.data() + n, c);
        parse(buf.data(), buf.size());
    }
    return 0;
}
