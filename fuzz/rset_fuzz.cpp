// libFuzzer target: the record-set reader over arbitrary received bytes.
//
// Every input is parsed with and without the checksum; whatever init accepts is walked
// record by record.  The reader must refuse bad input with ov::Exception and never
// touch a byte outside the input.

#include "ov_exception.hpp"
#include "ov_rset.hpp"
#include "rset_header_repair.hpp"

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


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    walk(data, size, false);
    walk(data, size, true);
    std::vector<uint8_t> fixed(data, data + size);
    if (orv_fuzz::repair_header_hash(fixed)) {
        walk(fixed.data(), fixed.size(), false);
        walk(fixed.data(), fixed.size(), true);
    }
    return 0;
}
