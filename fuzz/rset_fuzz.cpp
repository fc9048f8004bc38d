// libFuzzer target: the record-set reader over arbitrary received bytes.
//
// Every input is parsed with and without the checksum; whatever init accepts is walked
// record by record.  The reader must refuse bad input with ov::Exception and never
// touch a byte outside the input.

#include "ov_exception.hpp"
#include "ov_hash.hpp"
#include "ov_rset.hpp"
#include "ov_serialize.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// A record of one length byte L and L bytes, as key parts and data records carry
// their own lengths.
class LenRecord {
public:
    LenRecord(const ov::byte_t* ptr, size_t avail) : ptr_(ptr), avail_(avail) {}
    size_t serial_size() const { return 1 + size_t(ptr_[0]); }
    size_t avail() const { return avail_; }

private:
    const ov::byte_t* ptr_;
    size_t            avail_;
};

void walk(const uint8_t* data, size_t size, bool check_now)
{
    try {
        ov::RecordSetIn<LenRecord> rs(data, size, check_now);
        (void)rs.get_checksum();
        ov_buf const whole = rs.buf();
        if (whole.size < 0 || size_t(whole.size) > size) __builtin_trap();
        if (!check_now) rs.checksum();
        for (int i = 0; i < rs.count(); ++i) {
            ov_buf rec;
            rs.next(rec);
            const uint8_t* const p = static_cast<const uint8_t*>(rec.ptr);
            if (p < data || p + rec.size > data + rs.size()) __builtin_trap();
        }
    } catch (const ov::Exception&) {
    }
}

// Most random headers fail their hash; a copy with the hash made right lets the
// fuzzer reach the size checks, the checksum and the records.
bool repair_header_hash(std::vector<uint8_t>& b)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    walk(data, size, false);
    walk(data, size, true);
    std::vector<uint8_t> fixed(data, data + size);
    if (repair_header_hash(fixed)) {
        walk(fixed.data(), fixed.size(), false);
        walk(fixed.data(), fixed.size(), true);
    }
    return 0;
}
