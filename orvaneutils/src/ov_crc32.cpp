// Table routines of ov_crc32.hpp: slicing-by-8 over tables built at compile time.

#include "ov_crc32.hpp"

#include <array>
#include <cstring>

#include "ov_endian.hpp"

namespace {

// tables[0] is the classic byte table; tables[k][b] is the state after byte b followed
// by k zero bytes, so eight bytes fold in one step.
template <typename T, T POLY> struct SliceTables {
    std::array<std::array<T, 256>, 8> t{};

    constexpr SliceTables()
    {
        for (unsigned b = 0; b < 256; ++b) {
            T c = static_cast<T>(b);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ POLY) : static_cast<T>(c >> 1);
            t[0][b] = c;
        }
        for (unsigned b = 0; b < 256; ++b) {
            for (int k = 1; k < 8; ++k) {
                const T prev = t[k - 1][b];
                t[k][b]      = static_cast<T>((prev >> 8) ^ t[0][prev & 0xff]);
            }
        }
    }
};

constexpr SliceTables<uint32_t, 0xEDB88320U> crc32_tables;
constexpr SliceTables<uint16_t, 0xA001U>     crc16_tables;

static_assert(crc32_tables.t[0][1] == 0x77073096U, "IEEE table");
static_assert(crc16_tables.t[0][1] == 0xC0C1U, "ARC table");

template <typename T, typename TABLES>
inline T slice8(const TABLES& tabs, T state, const void* data, size_t length)
{
    const auto&          t = tabs.t;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Bytes one by one up to an 8-byte boundary, so that the word loads below are
    // aligned (cheaper on some processors, and no sanitizer complaints).
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        state = static_cast<T>((state >> 8) ^ t[0][(state ^ *p++) & 0xff]);
        --length;
    }
    while (length >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        w = ov::le_to_host(w);
        const uint32_t lo = static_cast<uint32_t>(w) ^ static_cast<uint32_t>(state);
        const uint32_t hi = static_cast<uint32_t>(w >> 32);
        state             = static_cast<T>(t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^
                               t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][hi & 0xff] ^
                               t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24]);
        p += 8;
        length -= 8;
    }
    while (length > 0) {
        state = static_cast<T>((state >> 8) ^ t[0][(state ^ *p++) & 0xff]);
        --length;
    }
    return state;
}

} // namespace

uint32_t ov_crc32_update(uint32_t state, const void* data, size_t length)
{
    return slice8<uint32_t>(crc32_tables, state, data, length);
}

uint16_t ov_crc16_update(uint16_t state, const void* data, size_t length)
{
    return slice8<uint16_t>(crc16_tables, state, data, length);
}
