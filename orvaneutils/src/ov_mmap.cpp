// Mapping, flushing and unmapping of whole files.

#include "ov_mmap.hpp"

#include "ov_abort.h"
#include "ov_exception.hpp"
#include "ov_fdesc.hpp"
#include "ov_logger.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ov {

namespace {

// Maps the file from offset 0 over its full size. MAP_SHARED is what carries writes through to the
// file. An empty file throws, because mmap rejects length zero.
void* map_file(const FileDescriptor& fd)
{
    void* const ptr = ::mmap(nullptr, static_cast<size_t>(fd.size()), PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_NORESERVE, fd.get(), 0);
    if (ptr == MAP_FAILED) {
        ov_throw_error(errno) << "mmap() on '" << fd.name() << "' failed";
    }
    return ptr;
}

uintptr_t page_mask()
{
    // Relies on the page size being a power of two: for 4096 the mask clears the low 12 bits. It
    // is computed once, on first use.
    static uintptr_t const mask = ~(static_cast<uintptr_t>(ov_page_size()) - 1);
    return mask;
}

} // namespace

MMap::MMap(const FileDescriptor& fd, bool const sequential)
    : size(static_cast<size_t>(fd.size())), ptr(map_file(fd)), mapped_(true), mapped(mapped_)
{
    // posix_madvise returns the error number instead of setting errno.
    int err = ::posix_madvise(ptr, size, MADV_DONTFORK);
    if (err != 0) {
        log_warn << "Failed to set MADV_DONTFORK on " << fd.name() << ": " << err << " ("
                 << ::strerror(err) << ")";
    }
    if (sequential) {
        err = ::posix_madvise(ptr, size, POSIX_MADV_SEQUENTIAL);
        // A refused hint only costs performance, so it is logged and the map stays usable.
        if (err != 0) {
            log_warn << "Failed to set MADV_SEQUENTIAL on " << fd.name() << ": " << err
                     << " (" << ::strerror(err) << ")";
        }
    }
    log_debug << "Memory mapped: " << ptr << " (" << size << " bytes)";
}

void MMap::sync(void* const addr, size_t const length) const
{
    // msync needs a page-aligned address, so the start is rounded down and the length grows by the
    // same distance. With 4096-byte pages, address 0x12345 and length 100 become 0x12000 and 937,
    // which still ends at the same byte.
    uintptr_t const start = reinterpret_cast<uintptr_t>(addr) & page_mask();
    size_t const    len = length + (reinterpret_cast<uintptr_t>(addr) - start);
    void* const     sync_addr = reinterpret_cast<void*>(start);
    if (::msync(sync_addr, len, MS_SYNC) < 0) {
        ov_throw_error(errno) << "msync(" << sync_addr << ", " << len << ") failed";
    }
}

void MMap::sync() const
{
    log_debug << "Flushing memory map to disk...";
    sync(ptr, size);
}

void MMap::dont_need() const
{
    int const err = ::posix_madvise(ptr, size, POSIX_MADV_DONTNEED);
    if (err != 0) {
        log_warn << "Failed to set MADV_DONTNEED on " << ptr << ": " << err << " ("
                 << ::strerror(err) << ")";
    }
}

void MMap::unmap()
{
    if (::munmap(ptr, size) < 0) {
        ov_throw_error(errno) << "munmap(" << ptr << ", " << size << ") failed";
    }
    // Reached only after munmap succeeded, so a throw above leaves the flag true and the
    // destructor tries again. ptr keeps its old value and must not be used from here on.
    mapped_ = false;
    log_debug << "Memory unmapped: " << ptr << " (" << size << " bytes)";
}

MMap::~MMap()
{
    // After an explicit unmap() the address range may already belong to another mapping, which a
    // second munmap would remove.
    if (!mapped_) return;
    // An exception leaving a destructor would terminate the process, so the failure is logged
    // instead.
    try {
        unmap();
    } catch (const Exception& e) {
        log_error << e.what();
    }
}

} // namespace ov
