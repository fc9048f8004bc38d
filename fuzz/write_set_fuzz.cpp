// libFuzzer target: the write-set readers over arbitrary received bytes.
//
// Versions 3 and 4: the header is read as given and again with its checksum repaired,
// so that the sets behind it are reached; whatever is accepted is walked, re-gathered in
// every combination and its annotation printed.  The old format: the body is parsed,
// its blocks are located in place and its keys printed.  Every refusal must be an
// ov::Exception and no byte outside the input may be touched.

#include "key_os.hpp"
#include "ov_exception.hpp"
#include "ov_hash.hpp"
#include "ov_log.h"
#include "write_set.hpp"
#include "write_set_ng.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

namespace {

// The payload check reports every refusal at ERROR: keep the fuzzer's output readable.
void quiet(int, const char*) {}
int const quiet_logs = (ov_conf_set_log_callback(quiet), 0);

void check_inside(const ov_buf& b, const uint8_t* data, size_t size)
{
    const uint8_t* const p = static_cast<const uint8_t*>(b.ptr);
    if (b.size < 0 || p < data || p + b.size > data + size) __builtin_trap();
}

void read_ng(const uint8_t* data, size_t size, ssize_t st)
{
    try {
        orvane::WriteSetIn in(ov_buf{data, ssize_t(size)}, st);
        in.verify_checksum();
        const orvane::KeySetIn& keys = in.keyset();
        keys.rewind();
        for (int i = 0; i < keys.count(); ++i) {
            std::ostringstream os;
            keys.next().print(os);
        }
        in.dataset().rewind();
        if (in.dataset().count() > 0) (void)in.dataset().next();
        std::ostringstream os;
        in.write_annotation(os);
        for (int mode = 0; mode < 4; ++mode) {
            orvane::WriteSetIn::GatherVector out;
            size_t const total = in.gather(out, mode & 1, mode & 2);
            size_t       sum   = 0;
            for (size_t i = 0; i < out.size(); ++i) {
                // A partial gather starts with the reader's own header copy.
                if (mode == 3 || i > 0) check_inside(out[i], data, size);
                sum += size_t(out[i].size);
            }
            if (sum != total) __builtin_trap();
        }
    } catch (const ov::Exception&) {
    }
}

void read_old(const uint8_t* data, size_t size)
{
    try {
        orvane::WriteSet ws(2);
        ws.unserialize(data, size, 0);
        orvane::WriteSet::KeySequence keys;
        ws.get_keys(keys);
    } catch (const ov::Exception&) {
    }
    for (int version = 1; version <= 2; ++version) {
        try {
            orvane::WriteSet::KeySequence keys;
            size_t const off = orvane::WriteSet::keys(data, size, 0, version, keys);
            if (off > size) __builtin_trap();
            for (const orvane::KeyOS& k : keys) {
                std::ostringstream os;
                try {
                    os << k;
                } catch (const ov::Exception&) {
                }
            }
            std::pair<size_t, size_t> const seg = orvane::WriteSet::segment(data, size, off);
            if (seg.first + seg.second > size) __builtin_trap();
        } catch (const ov::Exception&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    read_ng(data, size, 0);
    read_ng(data, size, orvane::WriteSetIn::SIZE_THRESHOLD);

    // Most random headers fail their checksum: repair it to reach the sets.
    if (size >= 64 && data[2] >= 64 && data[2] <= size) {
        std::vector<uint8_t> fixed(data, data + size);
        size_t const         n = fixed[2] - 8;
        uint64_t             c;
        orvane::WriteSetNG::Header::Checksum::compute(fixed.data(), n, c);
        for (int i = 0; i < 8; ++i) fixed[n + size_t(i)] = uint8_t(c >> (8 * i));
        read_ng(fixed.data(), fixed.size(), 0);
        read_ng(fixed.data(), fixed.size(), orvane::WriteSetIn::SIZE_THRESHOLD);
    }

    read_old(data, size);
    return 0;
}
