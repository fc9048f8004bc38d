// MurmurHash3: x86_32 and x64_128, one-shot and incremental.
//
// The published algorithm with the library's fixed seeds; blocks are read little-endian
// and the 128-bit digest is stored as h1 then h2, each little-endian, so every node gets
// the same bytes.  An incremental context (ov_mmh128_ctx_t, ov::MMH3) belongs to its
// caller.  The free functions are pure and safe for concurrent use; one context must not
// be fed from two threads at once.
#ifndef OV_MMH3_HPP
#define OV_MMH3_HPP

#include <cstddef>
#include <cstdint>

#define OV_MMH32_SEED   0x811C9DC5U
#define OV_MMH128_SEED1 0x6C62272E07BB0142ULL
#define OV_MMH128_SEED2 0x62B821756295C58DULL

// x86_32 with the given seed; 4 bytes (little-endian) to out.
void ov_mmh3_32(const void* key, int length, uint32_t seed, void* out);
// x64_128 with both lanes seeded with seed; 16 bytes to out.
void ov_mmh3_x64_128(const void* key, int length, uint32_t seed, void* out);

// x86_32 with OV_MMH32_SEED.
uint32_t ov_mmh32(const void* buffer, size_t length);
// x64_128 with h1 = OV_MMH128_SEED1, h2 = OV_MMH128_SEED2; 16 bytes to out.
void     ov_mmh128(const void* buffer, size_t length, void* out);
// h1 of ov_mmh128.
uint64_t ov_mmh128_64(const void* buffer, size_t length);
// Low 32 bits of h1 of ov_mmh128.
uint32_t ov_mmh128_32(const void* buffer, size_t length);

typedef struct ov_mmh128_ctx {
    uint64_t hash[2]; // h1, h2
    uint64_t tail[2]; // up to 15 bytes not yet consumed, from the first byte on
    size_t   length;  // bytes appended in total
} ov_mmh128_ctx_t;

void ov_mmh128_init(ov_mmh128_ctx_t* ctx);
void ov_mmh128_append(ov_mmh128_ctx_t* ctx, const void* buffer, size_t length);
// The digest of everything appended so far; the context is left as it was, so appending
// may go on.
void     ov_mmh128_get(const ov_mmh128_ctx_t* ctx, void* out);
uint64_t ov_mmh128_get64(const ov_mmh128_ctx_t* ctx);
uint32_t ov_mmh128_get32(const ov_mmh128_ctx_t* ctx);

namespace ov {

// Running x64_128 digest with the library's seeds; no gather resets it.
class MMH3 {
public:
    MMH3() { ov_mmh128_init(&ctx_); }

    void append(const void* ptr, size_t size) { ov_mmh128_append(&ctx_, ptr, size); }

    void gather16(void* buf) const { ov_mmh128_get(&ctx_, buf); }
    uint64_t gather8() const { return ov_mmh128_get64(&ctx_); }
    uint32_t gather4() const { return ov_mmh128_get32(&ctx_); }
    // The first min(size, 16) bytes of the 16-byte digest.
    void gather(void* buf, size_t size) const;

private:
    ov_mmh128_ctx_t ctx_;
};

} // namespace ov

#endif // OV_MMH3_HPP
