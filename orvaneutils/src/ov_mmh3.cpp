/*
 * Computes 32-bit and 128-bit MurmurHash3 digests, in one call or piecewise through a context.
 * Both 128-bit routes share the same steps: whole 16-byte blocks are mixed into two lanes, then
 * finish128 adds the last 0 to 15 bytes and the total length. The context carries the lanes, the
 * unconsumed bytes and the length between appends, so the digest does not depend on how the input
 * was split. A context must be initialised before the first append. The 64-bit and 32-bit results
 * named after the 128-bit hash are cut from its first lane.
 */
#include "ov_mmh3.hpp"

#include <algorithm>
#include <cstring>

#include "ov_endian.hpp"

namespace {

// These multipliers, like the shifts and added constants below, define the digest: changing one
// changes the hash values of existing data.
constexpr uint32_t C1_32 = 0xcc9e2d51U;
constexpr uint32_t C2_32 = 0x1b873593U;
constexpr uint64_t C1_64 = 0x87c37b91114253d5ULL;
constexpr uint64_t C2_64 = 0x4cf5ad432745937fULL;

// r must be 1 to 31 (1 to 63 for rotl64), since a shift by the full width is undefined.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Spreads every input bit over the result. Each step can be inverted, so different inputs stay
// different, and 0 stays 0.
inline uint32_t fmix32(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return h;
}

inline uint64_t fmix64(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

uint32_t mmh32(const void* key, size_t len, uint32_t seed)
{
    const uint8_t* const data    = static_cast<const uint8_t*>(key);
    size_t const         nblocks = len / 4;
    uint32_t             h1      = seed;

    for (size_t i = 0; i < nblocks; ++i) {
        uint32_t k1 = ov::load_le32(data + 4 * i);
        k1 *= C1_32;
        k1 = rotl32(k1, 15);
        k1 *= C2_32;
        h1 ^= k1;
        h1 = rotl32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64U;
    }

    const uint8_t* const tail = data + nblocks * 4;
    uint32_t             k1   = 0;
    // The cases fall through to gather the 1 to 3 leftover bytes in little-endian order: 01 02 03
    // gives 0x030201. With no leftover bytes, h1 is unchanged.
    switch (len & 3) {
    case 3: k1 ^= uint32_t(tail[2]) << 16; // fall through
    case 2: k1 ^= uint32_t(tail[1]) << 8;  // fall through
    case 1:
        k1 ^= tail[0];
        k1 *= C1_32;
        k1 = rotl32(k1, 15);
        k1 *= C2_32;
        h1 ^= k1;
    }

    // A tail of zero bytes gives k1 = 0 and leaves h1 as it was, so only the length tells such
    // inputs apart.
    h1 ^= uint32_t(len);
    return fmix32(h1);
}

// The order matters: h2 takes in the h1 already updated by this block, and the two halves use the
// multipliers in opposite order.
inline void mix_block128(uint64_t& h1, uint64_t& h2, uint64_t k1, uint64_t k2)
{
    k1 *= C1_64;
    k1 = rotl64(k1, 31);
    k1 *= C2_64;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;

    k2 *= C2_64;
    k2 = rotl64(k2, 33);
    k2 *= C1_64;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
}

inline void blocks128(uint64_t& h1, uint64_t& h2, const uint8_t* data, size_t nblocks)
{
    for (size_t i = 0; i < nblocks; ++i, data += 16)
        mix_block128(h1, h2, ov::load_le64(data), ov::load_le64(data + 8));
}

// Mixes the last (len & 15) bytes and the total length, and finalises.
void finish128(uint64_t h1, uint64_t h2, const uint8_t* tail, size_t len, void* out)
{
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    // Bytes 8 to 14 of the tail go to k2 and bytes 0 to 7 to k1. For 11 leftover bytes the switch
    // enters at case 11, finishes k2 in case 9, then falls on through case 8 to fill k1
    // completely.
    switch (len & 15) {
    case 15: k2 ^= uint64_t(tail[14]) << 48; // fall through
    case 14: k2 ^= uint64_t(tail[13]) << 40; // fall through
    case 13: k2 ^= uint64_t(tail[12]) << 32; // fall through
    case 12: k2 ^= uint64_t(tail[11]) << 24; // fall through
    case 11: k2 ^= uint64_t(tail[10]) << 16; // fall through
    case 10: k2 ^= uint64_t(tail[9]) << 8;   // fall through
    case 9:
        k2 ^= uint64_t(tail[8]);
        k2 *= C2_64;
        k2 = rotl64(k2, 33);
        k2 *= C1_64;
        h2 ^= k2;
        // fall through
    case 8: k1 ^= uint64_t(tail[7]) << 56; // fall through
    case 7: k1 ^= uint64_t(tail[6]) << 48; // fall through
    case 6: k1 ^= uint64_t(tail[5]) << 40; // fall through
    case 5: k1 ^= uint64_t(tail[4]) << 32; // fall through
    case 4: k1 ^= uint64_t(tail[3]) << 24; // fall through
    case 3: k1 ^= uint64_t(tail[2]) << 16; // fall through
    case 2: k1 ^= uint64_t(tail[1]) << 8;  // fall through
    case 1:
        k1 ^= uint64_t(tail[0]);
        k1 *= C1_64;
        k1 = rotl64(k1, 31);
        k1 *= C2_64;
        h1 ^= k1;
    }

    h1 ^= uint64_t(len);
    h2 ^= uint64_t(len);
    // Adding the lanes to each other before and after fmix64 makes both halves of the digest
    // depend on both lanes.
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;

    uint8_t* const o = static_cast<uint8_t*>(out);
    ov::store_le(o, h1);
    ov::store_le(o + 8, h2);
}

// The lanes are passed by value, so blocks128 advances local copies that then go to finish128.
void mmh128(const void* key, size_t len, uint64_t h1, uint64_t h2, void* out)
{
    const uint8_t* const data    = static_cast<const uint8_t*>(key);
    size_t const         nblocks = len / 16;
    blocks128(h1, h2, data, nblocks);
    finish128(h1, h2, data + nblocks * 16, len, out);
}

} // namespace

void ov_mmh3_32(const void* key, int length, uint32_t seed, void* out)
{
    // length must not be negative: the conversion to size_t would turn it into a huge count.
    ov::store_le(out, mmh32(key, size_t(length), seed));
}

void ov_mmh3_x64_128(const void* key, int length, uint32_t seed, void* out)
{
    mmh128(key, size_t(length), seed, seed, out);
}

uint32_t ov_mmh32(const void* buffer, size_t length)
{
    return mmh32(buffer, length, OV_MMH32_SEED);
}

void ov_mmh128(const void* buffer, size_t length, void* out)
{
    mmh128(buffer, length, OV_MMH128_SEED1, OV_MMH128_SEED2, out);
}

uint64_t ov_mmh128_64(const void* buffer, size_t length)
{
    uint8_t res[16];
    ov_mmh128(buffer, length, res);
    return ov::load_le64(res);
}

uint32_t ov_mmh128_32(const void* buffer, size_t length)
{
    // Keeps the low half of h1, which is the first four bytes of the stored digest.
    return uint32_t(ov_mmh128_64(buffer, length));
}

void ov_mmh128_init(ov_mmh128_ctx_t* ctx)
{
    ctx->hash[0] = OV_MMH128_SEED1;
    ctx->hash[1] = OV_MMH128_SEED2;
    ctx->tail[0] = 0;
    ctx->tail[1] = 0;
    ctx->length  = 0;
}

void ov_mmh128_append(ov_mmh128_ctx_t* ctx, const void* buffer, size_t length)
{
    const uint8_t* data    = static_cast<const uint8_t*>(buffer);
    uint8_t* const tail    = reinterpret_cast<uint8_t*>(ctx->tail);
    // Must be taken before length is added to the total, as it tells how many bytes the tail
    // already holds.
    size_t const   pending = ctx->length % 16;
    if (length == 0) return;
    ctx->length += length;

    if (pending > 0) {
        // Tops up the partial block first. With 10 bytes pending and 30 appended, 6 complete the
        // block, 16 of the remaining 24 are mixed directly and 8 end up in the tail.
        size_t const fill = std::min(length, 16 - pending);
        std::memcpy(tail + pending, data, fill);
        data += fill;
        length -= fill;
        // The block is still incomplete, so its bytes wait in the tail for a later append.
        if (pending + fill < 16) return;
        mix_block128(ctx->hash[0], ctx->hash[1], ov::load_le64(tail), ov::load_le64(tail + 8));
    }

    size_t const nblocks = length / 16;
    blocks128(ctx->hash[0], ctx->hash[1], data, nblocks);
    // Overwrites the tail from its start; older bytes may remain behind the new ones, but
    // finish128 reads only the first length % 16.
    std::memcpy(tail, data + nblocks * 16, length % 16);
}

void ov_mmh128_get(const ov_mmh128_ctx_t* ctx, void* out)
{
    // The lanes go in as copies and the tail is only read, which is why appending can continue
    // afterwards.
    finish128(ctx->hash[0], ctx->hash[1], reinterpret_cast<const uint8_t*>(ctx->tail),
              ctx->length, out);
}

uint64_t ov_mmh128_get64(const ov_mmh128_ctx_t* ctx)
{
    uint8_t res[16];
    ov_mmh128_get(ctx, res);
    return ov::load_le64(res);
}

uint32_t ov_mmh128_get32(const ov_mmh128_ctx_t* ctx)
{
    return uint32_t(ov_mmh128_get64(ctx));
}

namespace ov {

void MMH3::gather(void* buf, size_t size) const
{
    uint8_t res[16];
    gather16(res);
    // A size above 16 writes 16 bytes and leaves the rest of buf untouched.
    std::memcpy(buf, res, std::min(size, sizeof(res)));
}

} // namespace ov
