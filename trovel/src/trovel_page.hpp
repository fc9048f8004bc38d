// One page file of the page store: a preallocated file, mapped whole, from which
// buffers are carved front to back by moving a pointer.
//
// The page owns its file descriptor and its mapping (the file itself stays on disk when
// the page is destroyed; the page store removes it).  It is the ctx of every buffer in
// it and counts the buffers handed out and not given back.  Bytes given back are not
// reused, except that the last buffer can shrink in place.  Thread safety: none; the
// page store calls it under the cache mutex.
#ifndef TROVEL_PAGE_HPP
#define TROVEL_PAGE_HPP

#include "trovel_memops.hpp"

#include "ov_fdesc.hpp"
#include "ov_mmap.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace trovel {

class Page : public MemOps {
public:
    // Creates (or reuses) the file `name` at `size` bytes with its space reserved, maps
    // it and clears its first header.  Throws ov::Exception when the file cannot be
    // opened, sized or mapped.  `ps` is the page store, given back by parent().
    Page(void* ps, const std::string& name, size_t size, int dbg);
    // Unmaps, then closes the file; the file stays.
    ~Page() override;

    void* malloc(size_type size) override;
    // One buffer fewer in use.
    void  free(BufferHeader* bh) override;
    void* realloc(void* ptr, size_type size) override;
    // Nothing: the page store gives page buffers back through free.
    void  discard(BufferHeader*) override {}
    // Rewinds an idle page to empty; a page with buffers in use is a fatal stop.
    void  reset() override;

    // The page's memory and the file's cached pages are not needed any more.
    void   drop_fs_cache() const;
    // Starts an idle page over as a new page of the same size whose file has been
    // renamed to `name`: empty, first header cleared, high-water mark reset, logged as
    // created.  The file's pages stay in memory and mapped, so writing them takes no
    // page faults.
    void recycle(const std::string& name);
    // High-water mark of bytes handed out.
    size_t allocated_pool_size() const { return mmap_.size - min_space_; }

    // "page file: <name>, size: <n>, used: <n>", plus one line per buffer in debug mode.
    void print(std::ostream& os) const;
    void set_debug(int dbg) { debug_ = dbg; }

    const std::string& name() const { return fd_.name(); }
    size_t             size() const { return size_; }
    size_t             used() const { return used_; }
    const void*        parent() const { return ps_; }

private:
    uint8_t* start() const { return static_cast<uint8_t*>(mmap_.ptr); }

    ov::FileDescriptor fd_;
    ov::MMap           mmap_;
    const void* const  ps_;
    uint8_t*           next_;
    size_t             size_;
    size_t             space_;
    size_t             used_;
    size_t             min_space_;
    int                debug_;
};

inline std::ostream& operator<<(std::ostream& os, const Page& page)
{
    page.print(os);
    return os;
}

} // namespace trovel

#endif // TROVEL_PAGE_HPP
