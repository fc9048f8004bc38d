#include "mapped_buffer.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace orvane {

MappedBuffer::MappedBuffer(const std::string& working_dir, size_t threshold)
    : working_dir_(working_dir), file_(), fd_(-1), threshold_(threshold), buf_(nullptr),
      buf_size_(0), real_buf_size_(0)
{
    // A zero threshold would divide by zero on the first spill.
    if (threshold_ == 0) {
        ov_throw_error(EINVAL) << "mapped buffer threshold must be positive";
    }
}

MappedBuffer::~MappedBuffer()
{
    if (fd_ != -1) {
        struct stat st;
        if (::fstat(fd_, &st) == 0) {
            log_debug << "file size " << st.st_size;
        }
    }
    clear();
}

void MappedBuffer::clear()
{
    if (fd_ == -1) {
        std::free(buf_);
    } else {
        if (buf_ != nullptr) ::munmap(buf_, real_buf_size_);
        ::close(fd_);
        ::unlink(file_.c_str());
    }
    fd_            = -1;
    buf_           = nullptr;
    buf_size_      = 0;
    real_buf_size_ = 0;
}

void MappedBuffer::reserve(size_t n)
{
    if (real_buf_size_ >= n) return;

    if (n <= threshold_) {
        reserve_heap(n);
        return;
    }

    // The smallest multiple of the threshold above n; it never exceeds n + threshold.
    if (n > std::numeric_limits<size_t>::max() - threshold_) {
        ov_throw_error(EINVAL) << "size exceeds maximum of off_t";
    }
    const size_t capacity = threshold_ * (n / threshold_ + 1);
    if (capacity > static_cast<size_t>(std::numeric_limits<off_t>::max())) {
        ov_throw_error(EINVAL) << "size exceeds maximum of off_t";
    }

    if (fd_ == -1) {
        spill(capacity);
    } else {
        grow_file(capacity);
    }
    real_buf_size_ = capacity;
}

void MappedBuffer::resize(size_t n)
{
    reserve(n);
    buf_size_ = n;
}

void MappedBuffer::reserve_heap(size_t n)
{
    // min(threshold, 2n) without overflowing 2n.
    const size_t capacity = n > threshold_ / 2 ? threshold_ : 2 * n;
    void* const  p        = std::realloc(buf_, capacity);
    if (p == nullptr) {
        const int err = errno != 0 ? errno : ENOMEM;
        ov_throw_error(err) << "realloc failed";
    }
    buf_           = static_cast<ov::byte_t*>(p);
    real_buf_size_ = capacity;
}

void MappedBuffer::spill(size_t capacity)
{
    std::string path = working_dir_ + "/orvmb_XXXXXX";
    const int   fd   = ::mkstemp(&path[0]);
    if (fd < 0) {
        const int err = errno;
        ov_throw_error(err) << "mkstemp(" << working_dir_ << "/orvmb_XXXXXX) failed";
    }
    file_ = path;
    fd_   = fd;

    // From here a failure leaves nothing behind: the heap bytes go too, so the buffer
    // is never half on the heap and half in a file.
    auto release = [this]() {
        ::close(fd_);
        ::unlink(file_.c_str());
        fd_ = -1;
        clear();
    };

    if (::ftruncate(fd_, static_cast<off_t>(capacity)) != 0) {
        const int err = errno;
        release();
        ov_throw_error(err) << "ftruncate() failed";
    }
    void* const m = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) {
        const int err = errno;
        release();
        ov_throw_error(err) << "mmap() failed";
    }
    if (buf_size_ > 0) std::memcpy(m, buf_, buf_size_);
    std::free(buf_);
    buf_ = static_cast<ov::byte_t*>(m);
}

void MappedBuffer::grow_file(size_t capacity)
{
    if (::munmap(buf_, real_buf_size_) != 0) {
        const int err = errno;
        ov_throw_error(err) << "munmap() failed";
    }
    // The mapping is shared, so every byte written so far is in the file and comes
    // back unchanged in the new mapping.
    buf_ = nullptr;

    if (::ftruncate(fd_, static_cast<off_t>(capacity)) != 0) {
        const int err = errno;
        clear();
        ov_throw_error(err) << "fruncate() failed";
    }
    void* const m = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) {
        const int err = errno;
        clear();
        ov_throw_error(err) << "mmap() failed";
    }
    buf_ = static_cast<ov::byte_t*>(m);
}

} // namespace orvane
