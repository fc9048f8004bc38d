// libFuzzer target: the key-set reader over arbitrary received bytes.
//
// The first input byte picks the key-set version the reader is told; the rest is the
// record set.  Whatever the reader accepts is walked record by record, printed, hashed
// and matched; every refusal must be an ov::Exception and no byte outside the input may
// be touched.  A second pass repairs the record-set header hash so that the records
// themselves are reached, and a third reads the bytes as one bare record.

#include "key_set.hpp"
#include "ov_exception.hpp"
#include "rset_header_repair.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

namespace {

void use_record(const orvane::KeySet::KeyPart& kp, const orvane::KeySet::KeyPart& prev)
{
    std::ostringstream os;
    kp.print(os);
    (void)kp.hash();
    try {
        (void)kp.xelt_type(4);
    } catch (const ov::Exception&) {
    }
    if (prev.ptr() != nullptr) (void)kp.matches(prev);
}

void walk(orvane::KeySet::Version ver, const uint8_t* data, size_t size)
{
    try {
        orvane::KeySetIn in(ver, data, size, false);
        orvane::KeySet::KeyPart prev;
        for (int i = 0; i < in.count(); ++i) {
            orvane::KeySet::KeyPart const kp = in.next();
            const uint8_t* const          p  = kp.ptr();
            if (p < data || p + kp.serial_size() > data + size) __builtin_trap();
            use_record(kp, prev);
            prev = kp;
        }
    } catch (const ov::Exception&) {
    }
}


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    orvane::KeySet::Version const ver =
        static_cast<orvane::KeySet::Version>(data[0] % (orvane::KeySet::MAX_VERSION + 1));
    const uint8_t* const body = data + 1;
    size_t const         len  = size - 1;

    walk(ver, body, len);

    std::vector<uint8_t> fixed(body, body + len);
    if (orv_fuzz::repair_header_hash(fixed)) walk(ver, fixed.data(), fixed.size());

    try {
        orvane::KeySet::KeyPart const kp(body, len);
        if (kp.serial_size() > len) __builtin_trap();
        use_record(kp, orvane::KeySet::KeyPart());
    } catch (const ov::Exception&) {
    }
    return 0;
}
