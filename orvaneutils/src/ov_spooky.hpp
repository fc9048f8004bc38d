// SpookyHash 128-bit in this library's long-message form, for every input length.
//
// Every whole 96-byte block and then one padded final block (the remaining bytes, zeros,
// and the count of remaining bytes in its last byte) go through the block mix, followed
// by three end rounds.  Words are read little-endian at any alignment, so the result does
// not depend on the host or on where the input lies.  Pure functions: safe for
// concurrent use.
#ifndef OV_SPOOKY_HPP
#define OV_SPOOKY_HPP

#include <cstddef>
#include <cstdint>

#include "ov_endian.hpp"

namespace ov {
// State initialiser of the third word of every triple.
constexpr uint64_t _spooky_const = 0xDEADBEEFDEADBEEFULL;
} // namespace ov

// Writes h0 and h1 of the final state, in host order, to res (two uint64 words).
void ov_spooky128_host(const void* msg, size_t length, void* res);

// The same two words stored little-endian.
inline void ov_spooky128(const void* msg, size_t length, void* res)
{
    uint64_t h[2];
    ov_spooky128_host(msg, length, h);
    ov::store_le(static_cast<uint8_t*>(res), h[0]);
    ov::store_le(static_cast<uint8_t*>(res) + 8, h[1]);
}

inline uint64_t ov_spooky64(const void* msg, size_t length)
{
    uint64_t h[2];
    ov_spooky128_host(msg, length, h);
    return h[0];
}

inline uint32_t ov_spooky32(const void* msg, size_t length)
{
    return uint32_t(ov_spooky64(msg, length));
}

#endif // OV_SPOOKY_HPP
