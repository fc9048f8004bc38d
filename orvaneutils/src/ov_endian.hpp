// Little-endian loads and stores at any alignment.
//
// Every integer that leaves the process (hash inputs, checksums, wire and file fields) is
// little-endian whatever the host order; these helpers are the one place that knows the
// host order.  They only touch the bytes they are given.  Pure functions: safe for
// concurrent use.
#ifndef OV_ENDIAN_HPP
#define OV_ENDIAN_HPP

#include <cstdint>
#include <cstring>

namespace ov {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline uint16_t host_to_le(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t host_to_le(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t host_to_le(uint64_t v) { return __builtin_bswap64(v); }
#else
inline uint16_t host_to_le(uint16_t v) { return v; }
inline uint32_t host_to_le(uint32_t v) { return v; }
inline uint64_t host_to_le(uint64_t v) { return v; }
#endif
inline uint8_t host_to_le(uint8_t v) { return v; }

// The conversion is its own inverse.
template <typename T> inline T le_to_host(T v) { return host_to_le(v); }

template <typename T> inline T load_le(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof(v));
    return le_to_host(v);
}

template <typename T> inline void store_le(void* p, T v)
{
    v = host_to_le(v);
    std::memcpy(p, &v, sizeof(v));
}

inline uint32_t load_le32(const void* p) { return load_le<uint32_t>(p); }
inline uint64_t load_le64(const void* p) { return load_le<uint64_t>(p); }

} // namespace ov

#endif // OV_ENDIAN_HPP
