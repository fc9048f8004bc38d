// Opening, sizing, flushing and closing of fixed-size files.

#include "ov_fdesc.hpp"

#include "ov_abort.h"
#include "ov_exception.hpp"
#include "ov_logger.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ov {

namespace {

constexpr int OPEN_FLAGS = O_RDWR | O_NOATIME | O_CLOEXEC;
constexpr int CREATE_MODE = 0666;
// Room left free on the file system for everyone else.
constexpr unsigned long long STORAGE_RESERVE = 1 << 20;

// The file untagged constructors stand for: a spill page of a record set.
constexpr xelt_pfs_instr_tag_t UNTAGGED = XELT_PFS_INSTR_TAG_RECORDSET_FILE;

} // namespace

FileDescriptor::FileDescriptor(const std::string& fname, bool sync)
    : name_(fname), fd_(-1), size_(0), sync_(sync), tag_(UNTAGGED), created_(false)
{
    open_existing();
}

FileDescriptor::FileDescriptor(const std::string& fname, xelt_pfs_instr_tag_t tag, bool sync)
    : name_(fname), fd_(-1), size_(0), sync_(sync), tag_(tag), created_(false)
{
    open_existing();
}

FileDescriptor::FileDescriptor(const std::string& fname, size_t size, bool allocate, bool sync)
    : name_(fname), fd_(-1), size_(static_cast<off_t>(size)), sync_(sync), tag_(UNTAGGED),
      created_(false)
{
    create(size, allocate);
}

FileDescriptor::FileDescriptor(const std::string& fname, xelt_pfs_instr_tag_t tag, size_t size,
                               bool allocate, bool sync)
    : name_(fname), fd_(-1), size_(static_cast<off_t>(size)), sync_(sync), tag_(tag),
      created_(false)
{
    create(size, allocate);
}

void FileDescriptor::open_existing()
{
    fd_ = ::open(name_.c_str(), OPEN_FLAGS);
    int const err = errno;
    size_ = fd_ < 0 ? 0 : ::lseek(fd_, 0, SEEK_END);
    errno = err;
    constructor_common();
}

void FileDescriptor::create(size_t const size, bool const allocate)
{
    // O_EXCL tells whether this call creates the file, so that a failure below removes
    // only a name it made itself.
    fd_ = ::open(name_.c_str(), OPEN_FLAGS | O_CREAT | O_EXCL, CREATE_MODE);
    if (fd_ >= 0) {
        created_ = true;
    } else if (errno == EEXIST) {
        fd_ = ::open(name_.c_str(), OPEN_FLAGS);
        // Gone in between, or a dangling link: create it the ordinary way and claim
        // nothing about who made it.
        if (fd_ < 0 && errno == ENOENT) {
            fd_ = ::open(name_.c_str(), OPEN_FLAGS | O_CREAT, CREATE_MODE);
        }
    }
    constructor_common();

    try {
        off_t const cur = ::lseek(fd_, 0, SEEK_END);
        if (cur < 0) {
            ov_throw_error(errno) << "lseek() failed on '" << name_ << "'";
        }
        // Compared as the caller's unsigned size: a size beyond off_t's range is then
        // refused by the space check instead of wrapping to a negative length.
        uint64_t const cur_u = static_cast<uint64_t>(cur);
        if (cur_u < size) {
            available_storage(size);
            if (allocate) {
                prealloc(cur);
            } else {
                write_byte(size_ - 1); // sparse: only the last byte lands on disk
            }
        } else if (cur_u > size) {
            log_debug << "Truncating '" << name_ << "' to " << size_ << " bytes.";
            if (::ftruncate(fd_, size_) != 0) {
                ov_throw_error(errno) << "Failed to truncate '" << name_ << "' to " << size_
                                      << " bytes.";
            }
        } else {
            log_debug << "Reusing existing '" << name_ << "'.";
        }
    } catch (...) {
        // The destructor will not run: release what the open took.
        abandon();
        throw;
    }
}

void FileDescriptor::constructor_common()
{
    if (fd_ < 0) {
        ov_throw_error(errno) << "Failed to open file '" << name_ << "'";
    }
    log_debug << "Opened file '" << name_ << "', size: " << size_;
    log_debug << "File descriptor: " << fd_;
}

void FileDescriptor::abandon() noexcept
{
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (created_) ::unlink(name_.c_str());
}

void FileDescriptor::available_storage(size_t const size)
{
    struct statvfs st;
    if (::statvfs(name_.c_str(), &st) != 0) {
        int const err = errno;
        log_warn << "statvfs() failed on '" << name_ << "' partition: " << err << " ("
                 << ::strerror(err) << "). Proceeding anyway.";
        return;
    }
    unsigned long long const avail =
        static_cast<unsigned long long>(st.f_bavail) * st.f_bsize;
    unsigned long long const usable = avail > STORAGE_RESERVE ? avail - STORAGE_RESERVE : 0;
    if (size > usable) {
        // The caller (create) closes the file and removes a name it created.
        ov_throw_error(ENOSPC) << "Requested size " << size << " for '" << name_
                               << "' exceeds available storage space " << usable;
    }
}

void FileDescriptor::prealloc(off_t const start)
{
    off_t const diff = size_ - start;
    log_debug << "Preallocating " << diff << "/" << size_ << " bytes in '" << name_ << "'...";
    int const err = ::posix_fallocate(fd_, start, diff);
    if (err == 0) return;
    if ((err == EINVAL || err == ENOSYS) && start >= 0 && diff > 0) {
        // The file system cannot reserve space natively.
        write_file(start);
        return;
    }
    ov_throw_error(err) << "File preallocation failed";
}

void FileDescriptor::write_file(off_t const start)
{
    off_t const page = static_cast<off_t>(ov_page_size());
    log_info << "Preallocating " << (size_ - start) << "/" << size_ << " bytes in '" << name_
             << "'...";
    // One byte per page allocates the page without writing all of it.
    for (off_t offset = (start / page) * page + page - 1; offset < size_; offset += page) {
        write_byte(offset);
    }
    write_byte(size_ - 1);
    sync();
}

bool FileDescriptor::write_byte(off_t const offset)
{
    if (::lseek(fd_, offset, SEEK_SET) != offset) {
        ov_throw_error(errno) << "lseek() failed on '" << name_ << "'";
    }
    unsigned char const zero = 0;
    if (::write(fd_, &zero, 1) != 1) {
        ov_throw_error(errno) << "write() failed on '" << name_ << "'";
    }
    return true;
}

void FileDescriptor::sync() const
{
    log_debug << "Flushing file '" << name_ << "'";
    if (::fsync(fd_) < 0) {
        ov_throw_error(errno) << "fsync() failed on '" << name_ << "'";
    }
    log_debug << "Flushed file '" << name_ << "'";
}

void FileDescriptor::unlink() const { ::unlink(name_.c_str()); }

FileDescriptor::~FileDescriptor()
{
    if (sync_) {
        try {
            sync();
        } catch (const Exception& e) {
            log_error << e.what();
        }
    }
    if (::close(fd_) != 0) {
        int const err = errno;
        log_error << "Failed to close file '" << name_ << "': " << err << " ("
                  << ::strerror(err) << ")";
    } else {
        log_debug << "Closed  file '" << name_ << "'";
    }
}

} // namespace ov
