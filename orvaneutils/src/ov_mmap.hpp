// A shared, writable memory map of the whole of a file.
//
// ov::MMap maps the file held by an ov::FileDescriptor so that writes reach the file,
// flushes all of it or a range, advises the kernel, and unmaps in its destructor.  It
// borrows the descriptor only while constructing; the map stays valid until unmapped
// even if the descriptor is closed.  Not thread-safe: several threads may write into
// the memory if their owner coordinates them, but sync and unmap belong to the owner.
#ifndef OV_MMAP_HPP
#define OV_MMAP_HPP

#include <cstddef>

namespace ov {

class FileDescriptor;

class MMap {
public:
    MMap(const FileDescriptor& fd, bool sequential);
    ~MMap();

    MMap(const MMap&)            = delete;
    MMap& operator=(const MMap&) = delete;

    // Flushes the whole map to the file; throws ov::Exception on failure.
    void sync() const;
    // Flushes the pages that hold [addr, addr + length).
    void sync(void* addr, size_t length) const;
    // Tells the kernel the pages are not needed soon; the contents stay valid.
    void dont_need() const;
    // Removes the map; throws ov::Exception on failure and stays mapped then.
    void unmap();

    size_t const size;
    void* const  ptr;

private:
    bool mapped_;

public:
    // Whether the map is in place; readable by everyone, changed only by unmap().
    bool const& mapped;
};

} // namespace ov

#endif // OV_MMAP_HPP
