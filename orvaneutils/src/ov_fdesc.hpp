// A file of fixed size held open for its owner's lifetime.
//
// ov::FileDescriptor opens an existing file, or creates one and brings it to the
// requested size (sparse, or allocated on disk after a free-space check).  It owns the
// descriptor: the destructor flushes (when asked to at construction) and closes it.
// A constructor that fails leaves nothing open and no file it created behind.
// Not thread-safe: one owner uses the object (externally synchronized).
#ifndef OV_FDESC_HPP
#define OV_FDESC_HPP

#include "xelt.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ov {

class FileDescriptor {
public:
    // Opens an existing file read-write.
    FileDescriptor(const std::string& fname, bool sync);
    FileDescriptor(const std::string& fname, xelt_pfs_instr_tag_t tag, bool sync);

    // Opens or creates fname and makes it exactly `size` bytes long: a shorter file is
    // extended (allocated on disk with `allocate`, sparse without), a longer one is
    // truncated; bytes within `size` keep their values.
    FileDescriptor(const std::string& fname, size_t size, bool allocate, bool sync);
    FileDescriptor(const std::string& fname, xelt_pfs_instr_tag_t tag, size_t size,
                   bool allocate, bool sync);

    ~FileDescriptor();

    FileDescriptor(const FileDescriptor&)            = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int                get() const { return fd_; }
    const std::string& name() const { return name_; }
    off_t              size() const { return size_; }
    xelt_pfs_instr_tag_t tag() const { return tag_; }

    // Flushes the file's data to disk; throws ov::Exception on failure.
    void sync() const;
    // Removes the file's name; the descriptor stays open and usable.
    void unlink() const;
    // The file was renamed (by whoever): name() gives the new name from now on.
    void renamed(const std::string& name) { name_ = name; }

private:
    void open_existing();
    void create(size_t size, bool allocate);
    void constructor_common();
    // Closes the descriptor and, when this object created the file, removes its name.
    void abandon() noexcept;
    void available_storage(size_t size);
    void prealloc(off_t start);
    void write_file(off_t start);
    bool write_byte(off_t offset);

    std::string          name_;
    int                  fd_;
    off_t                size_;
    bool                 sync_;
    xelt_pfs_instr_tag_t tag_;
    bool                 created_; // this object created the file (open with O_EXCL won)
};

} // namespace ov

#endif // OV_FDESC_HPP
