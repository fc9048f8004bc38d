// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): state-update routines.
//
// The routines neither complement the state on entry nor on exit: a CRC-32C in the usual
// sense starts from OV_CRC32C_INIT and complements the returned state.  All routines give
// the same state for the same bytes, whatever the length and alignment.  ov_crc32c_func
// is the process-wide choice; it starts at a routine that runs ov_crc32c_configure on
// first use, so it is never null.  Every routine is reentrant and safe for concurrent
// use; ov_crc32c_func is an atomic and may be read while start-up configures it.
#ifndef OV_CRC32C_HPP
#define OV_CRC32C_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

#define OV_CRC32C_INIT 0xFFFFFFFFU

typedef uint32_t ov_crc32c_t;
typedef ov_crc32c_t (*ov_crc32c_func_t)(ov_crc32c_t state, const void* data, size_t length);

// Callable as ov_crc32c_func(state, data, length).
extern std::atomic<ov_crc32c_func_t> ov_crc32c_func;

// The state after the bytes of a, then those of b: the same as two calls of
// ov_crc32c_func, in one pass where the processor folds and a is short (a frame header
// in front of its payload).  Either piece may be empty.
ov_crc32c_t ov_crc32c_pair(ov_crc32c_t state, const void* a, size_t alen, const void* b,
                           size_t blen);

// Table-driven; any processor.
ov_crc32c_t ov_crc32c_sarwate(ov_crc32c_t state, const void* data, size_t length);
ov_crc32c_t ov_crc32c_slicing_by_4(ov_crc32c_t state, const void* data, size_t length);
ov_crc32c_t ov_crc32c_slicing_by_8(ov_crc32c_t state, const void* data, size_t length);

// The SSE4.2 CRC32 instruction: only on a processor that has it (ov_crc32c_hardware()
// is not null).  Over long inputs the 64-bit routine folds with 512-bit carry-less
// multiplies where the processor has them (AVX-512 and VPCLMULQDQ), and otherwise runs
// three independent CRC32 chains.
ov_crc32c_t ov_crc32c_x86(ov_crc32c_t state, const void* data, size_t length);
ov_crc32c_t ov_crc32c_x86_64(ov_crc32c_t state, const void* data, size_t length);

// ov_crc32c_x86_64 when the processor has SSE4.2 (logs which routine at INFO), else null.
ov_crc32c_func_t ov_crc32c_hardware(void);

// Selects the routine for the process, stores it in ov_crc32c_func and logs it at INFO.
void ov_crc32c_configure(void);

namespace ov {
namespace detail {
// The CRC32 instruction on one dependency chain of 8-byte words; the reference the
// multi-stream routine must agree with.  Same precondition as ov_crc32c_x86_64.
ov_crc32c_t crc32c_x86_64_serial(ov_crc32c_t state, const void* data, size_t length);
// The two long-input paths of ov_crc32c_x86_64 on their own, for any length.  The
// three-chain path also needs the carry-less multiply (every processor with SSE4.2 but
// the first generation); the folding path needs crc32c_have_fold().
ov_crc32c_t crc32c_x86_64_three_streams(ov_crc32c_t state, const void* data, size_t length);
bool        crc32c_have_fold();
ov_crc32c_t crc32c_x86_64_fold(ov_crc32c_t state, const void* data, size_t length);
} // namespace detail
} // namespace ov

#endif // OV_CRC32C_HPP
