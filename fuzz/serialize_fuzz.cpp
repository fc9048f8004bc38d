// Byte decoders of wire fields: ULEB128 integers and length-prefixed arrays must take any
// bytes at any offset without reading past them, and every value they accept must
// re-encode to the bytes it came from.

#include "ov_serialize.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

template <typename UI> void decode_uleb(const uint8_t* data, size_t size, size_t offset)
{
    try {
        UI           v   = 0;
        size_t const end = ov::uleb128_decode(data, size, offset, v);
        if (end > size || end <= offset) std::abort();
        // Canonical encodings round-trip exactly; a padded one (trailing 0x80 groups)
        // must at least not be shorter.
        uint8_t      out[10];
        size_t const n = ov::uleb128_encode(v, out, sizeof(out), 0);
        if (n > end - offset) std::abort();
        if (n == end - offset && std::memcmp(out, data + offset, n) != 0) std::abort();
    } catch (const ov::Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t const offset = size > 0 ? data[0] % (size + 1) : 0;
    decode_uleb<uint64_t>(data, size, offset);
    decode_uleb<int64_t>(data, size, offset);
    decode_uleb<uint32_t>(data, size, offset);
    decode_uleb<int32_t>(data, size, offset);

    ov::Buffer b;
    try {
        size_t const end = ov::unserialize4(data, size, offset, b);
        if (end > size || end != offset + 4 + b.size()) std::abort();
    } catch (const ov::SerializationException&) {
    }
    try {
        size_t const end = ov::unserialize2(data, size, offset, b);
        if (end > size || end != offset + 2 + b.size()) std::abort();
    } catch (const ov::SerializationException&) {
    }
    try {
        uint64_t v;
        (void)ov::unserialize8(data, size, offset, v);
    } catch (const ov::SerializationException&) {
    }
    return 0;
}
