// FNV-1a, 64-bit, with the published offset basis and prime.
//
// Used for the short inputs of the fast hash; bytes are taken in order, so the result
// does not depend on the host.  Pure functions: safe for concurrent use.
#ifndef OV_FNV_HPP
#define OV_FNV_HPP

#include <cstddef>
#include <cstdint>

#define OV_FNV64_SEED  0xCBF29CE484222325ULL
#define OV_FNV64_PRIME 0x00000100000001B3ULL

// Continues the FNV-1a 64 state h over length bytes and returns the new state; start
// from OV_FNV64_SEED.
inline uint64_t ov_fnv64a_internal(const void* buf, size_t length, uint64_t h)
{
    const uint8_t* const p = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * OV_FNV64_PRIME;
    return h;
}

inline uint64_t ov_fnv64a(const void* buf, size_t length)
{
    return ov_fnv64a_internal(buf, length, OV_FNV64_SEED);
}

#endif // OV_FNV_HPP
