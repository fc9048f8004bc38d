// The library's hash header: size-dependent fast hashes over MurmurHash3, SpookyHash and
// FNV-1a, and everything they are built from.
//
// The length thresholds are part of every stored key hash and checksum, so they must not
// change: 64-bit form FNV below 16 bytes, MurmurHash3 below 512, SpookyHash from 512 on;
// 32-bit form x86_32 below 32, x64_128 below 512, SpookyHash from 512 on; 128-bit form
// x64_128 below 512, SpookyHash from 512 on.  Pure functions: safe for concurrent use.
#ifndef OV_HASH_HPP
#define OV_HASH_HPP

#include <cstddef>
#include <cstdint>

#include "ov_fnv.hpp"
#include "ov_mmh3.hpp"
#include "ov_spooky.hpp"

inline uint64_t ov_rotr64(uint64_t x, int r) { return (x >> r) | (x << (64 - r)); }

// Inputs below 16 bytes: FNV-1a 64 with a final mix.
inline uint64_t ov_fast_hash64_short(const void* buf, size_t len)
{
    uint64_t h = ov_fnv64a_internal(buf, len, OV_FNV64_SEED);
    h *= ov_rotr64(h, 8);
    return h ^ ov_rotr64(h, 21);
}

inline uint64_t ov_fast_hash64(const void* buf, size_t len)
{
    if (len < 16) return ov_fast_hash64_short(buf, len);
    if (len < 512) return ov_mmh128_64(buf, len);
    return ov_spooky64(buf, len);
}

inline uint32_t ov_fast_hash32(const void* buf, size_t len)
{
    if (len < 32) return ov_mmh32(buf, len);
    if (len < 512) return ov_mmh128_32(buf, len);
    return ov_spooky32(buf, len);
}

inline void ov_fast_hash128(const void* buf, size_t len, void* out)
{
    if (len < 512)
        ov_mmh128(buf, len, out);
    else
        ov_spooky128(buf, len, out);
}

namespace ov {

class FastHash {
public:
    // Stores the fast hash of the width of result into result.
    template <typename T> static void digest(const void* buf, size_t len, T& result);
};

template <> inline void FastHash::digest<uint64_t>(const void* buf, size_t len, uint64_t& result)
{
    result = ov_fast_hash64(buf, len);
}

template <> inline void FastHash::digest<uint32_t>(const void* buf, size_t len, uint32_t& result)
{
    result = ov_fast_hash32(buf, len);
}

} // namespace ov

#endif // OV_HASH_HPP
