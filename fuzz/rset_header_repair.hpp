// Fuzzing helper: most random record-set headers fail their hash, so a copy with the
// hash made right lets a fuzzer reach the size checks, the checksum and the records.
#ifndef ORV_FUZZ_RSET_HEADER_REPAIR_HPP
#define ORV_FUZZ_RSET_HEADER_REPAIR_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ov_exception.hpp"
#include "ov_hash.hpp"
#include "ov_serialize.hpp"

namespace orv_fuzz {

// Rewrites the header hash of the record set at the start of b; false when the header
// cannot even be sized.
inline bool repair_header_hash(std::vector<uint8_t>& b)
{
    if (b.empty()) return false;
    size_t hsize;
    if ((b[0] >> 4) == 2 && (b[0] & 0x08)) {
        hsize = 8;
    } else {
        try {
            uint64_t size;
            uint32_t count;
            size_t   off = ov::uleb128_decode(b.data(), b.size(), 1, size);
            off          = ov::uleb128_decode(b.data(), b.size(), off, count);
            hsize        = off + 4;
            if ((b[0] >> 4) == 2) hsize = (hsize + 7) / 8 * 8;
        } catch (const ov::Exception&) {
            return false;
        }
    }
    if (hsize > b.size()) return false;
    uint32_t const h = ov_fast_hash32(b.data(), hsize - 4);
    for (int i = 0; i < 4; ++i) b[hsize - 4 + size_t(i)] = uint8_t(h >> (8 * i));
    return true;
}

} // namespace orv_fuzz

#endif
