// orvane::MappedBuffer: a growable byte buffer that keeps its bytes on the heap up to a
// threshold and moves them to a shared mapping of a temporary file "<dir>/orvmb_XXXXXX"
// beyond it, so that a very large write set does not live in anonymous memory.
// The buffer owns its heap memory, mapping, descriptor and file, and removes the file
// in clear() and on destruction; the working-directory string is borrowed and must
// outlive the buffer.  Not thread-safe: its owner uses it from one thread at a time.
#ifndef ORVANE_MAPPED_BUFFER_HPP
#define ORVANE_MAPPED_BUFFER_HPP

#include <cstddef>
#include <string>

#include "ov_buffer.hpp"

namespace orvane {

class MappedBuffer {
public:
    // Empty: nothing allocated, no file.  `threshold` must be positive (EINVAL
    // otherwise); transaction handles pass 1 MiB.
    MappedBuffer(const std::string& working_dir, size_t threshold);
    // The directory is kept by reference: a temporary would dangle at once.
    MappedBuffer(const std::string&& working_dir, size_t threshold) = delete;
    ~MappedBuffer();

    MappedBuffer(const MappedBuffer&)            = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;

    // Makes the capacity at least n; the bytes in use stay.  Up to the threshold the
    // heap grows to min(threshold, 2n); beyond it the file grows to the next multiple
    // of the threshold above n.  Throws ov::Exception; on failure the buffer is either
    // unchanged or, once the temporary file is involved, released and empty.
    void reserve(size_t n);
    // reserve(n), then n bytes in use; shrinking keeps the capacity.
    void resize(size_t n);
    // Frees the memory, or unmaps, closes and removes the file; leaves the buffer empty.
    void clear();

    ov::byte_t&       operator[](size_t i) { return buf_[i]; }
    const ov::byte_t& operator[](size_t i) const { return buf_[i]; }

    // Start of the bytes; null while nothing is allocated.  Valid until the next
    // reserve(), resize() or clear().
    ov::byte_t*       data() { return buf_; }
    const ov::byte_t* data() const { return buf_; }

    size_t size() const { return buf_size_; }
    bool   empty() const { return buf_size_ == 0; }
    // Bytes allocated or mapped.
    size_t capacity() const { return real_buf_size_; }

    ov::byte_t*       begin() { return buf_; }
    ov::byte_t*       end() { return buf_ + buf_size_; }
    const ov::byte_t* begin() const { return buf_; }
    const ov::byte_t* end() const { return buf_ + buf_size_; }

private:
    void reserve_heap(size_t n);
    void spill(size_t capacity);
    void grow_file(size_t capacity);

    const std::string& working_dir_;
    std::string        file_;
    int                fd_;
    size_t             threshold_;
    // Heap memory (fd_ == -1) or the mapping of the whole file; this class is its
    // owner and releases it in clear().
    ov::byte_t*        buf_;
    size_t             buf_size_;
    size_t             real_buf_size_;
};

} // namespace orvane

#endif // ORVANE_MAPPED_BUFFER_HPP
