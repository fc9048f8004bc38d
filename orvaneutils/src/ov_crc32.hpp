// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) and CRC-16/ARC (reflected
// polynomial 0xA001): table-driven state-update routines beside the CRC-32C ones.
//
// Like the CRC-32C routines, ov_crc32_update neither complements the state on entry nor
// on exit: the usual CRC-32 starts from OV_CRC32_INIT and complements the result
// ("123456789" gives 0xCBF43926).  CRC-16/ARC has no complement: start from
// OV_CRC16_INIT and take the state as it is ("123456789" gives 0xBB3D).  Chaining calls
// over consecutive pieces gives the value of the whole.  Pure functions over read-only
// tables: safe for concurrent use.
#ifndef OV_CRC32_HPP
#define OV_CRC32_HPP

#include <cstddef>
#include <cstdint>

#define OV_CRC32_INIT 0xFFFFFFFFU
#define OV_CRC16_INIT 0x0000U

// Slicing-by-8 over the IEEE table; any length and alignment.
[[nodiscard]] uint32_t ov_crc32_update(uint32_t state, const void* data, size_t length);

// Slicing-by-8 over the CRC-16/ARC table; any length and alignment.
[[nodiscard]] uint16_t ov_crc16_update(uint16_t state, const void* data, size_t length);

#endif // OV_CRC32_HPP
