// Carving buffers out of one mapped page file.

#include "trovel_page.hpp"

#include "ov_abort.h"
#include "ov_logger.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace trovel {

// The initializers depend on the declaration order of the members: the mapping needs the open
// file, and next_ and the sizes need the mapping. Destruction runs the other way, unmapping before
// the file is closed.
Page::Page(void* const ps, const std::string& name, size_t const size, int const dbg)
    : fd_(name, XELT_PFS_INSTR_TAG_TROVEL_PAGE_FILE, size, true, false),
      mmap_(fd_, false),
      ps_(ps),
      next_(start()),
      size_(mmap_.size),
      space_(mmap_.size),
      used_(0),
      min_space_(mmap_.size),
      debug_(dbg)
{
    log_info << "Created page " << name << " of size " << space_ << " bytes";
    // The minimum keeps the write inside a mapping smaller than one header.
    std::memset(next_, 0, std::min(sizeof(BufferHeader), size_));
}

Page::~Page() = default;

// The size must already be aligned and include the header, because the next header is placed right
// behind it. In a 1024-byte page a first buffer of 128 moves next_ to offset 128 and leaves space_
// at 896; a request for exactly the remaining space still succeeds.
void* Page::malloc(size_type const size)
{
    if (size > space_) {
        log_debug << "Failed to allocate " << size << " bytes, space left: " << space_
                  << " bytes, total allocated: " << (next_ - start());
        return nullptr;
    }

    BufferHeader* const bh = reinterpret_cast<BufferHeader*>(next_);
    bh->seqno_g = SEQNO_NONE;
    bh->seqno_d = SEQNO_ILL;
    bh->size    = size;
    bh->ctx     = this;
    bh->flags   = 0;
    bh->store   = BUFFER_IN_PAGE;

    ++used_;
    space_ -= size;
    next_ += size;
    min_space_ = std::min(min_space_, space_);

    return bh + 1;
}

// The count has no lower guard, so each buffer may be given back only once. Its bytes return only
// when the whole page is rewound.
void Page::free(BufferHeader*) { --used_; }

void* Page::realloc(void* const ptr, size_type const size)
{
    BufferHeader* const bh = ptr2BH(ptr);

    // Only the buffer that ends at next_ has free space behind it, so only it can change size
    // without moving.
    if (reinterpret_cast<uint8_t*>(bh) + bh->size == next_) {
        // The last buffer grows or shrinks in place; growth must leave some space over.
        diff_type const diff = static_cast<diff_type>(size - static_cast<size_type>(bh->size));
        if (diff >= 0 && static_cast<size_t>(diff) >= space_) return nullptr;

        // A negative diff works through the same three lines: from 256 to 128 bytes, space_ gains
        // 128 and next_ moves back 128. min_space_ keeps its low mark.
        bh->size += diff;
        space_ -= diff;
        next_ += diff;
        min_space_ = std::min(min_space_, space_);
        return ptr;
    }

    if (size > bh->size) {
        void* const ret = malloc(size);
        if (ret == nullptr) return nullptr;
        // Only the old payload is copied, 88 bytes for a 128-byte buffer. malloc has counted the
        // new buffer, so the decrement below leaves used_ as it was.
        std::memcpy(ret, ptr, bh->size - sizeof(BufferHeader));
        // The old buffer counts as given back; its bytes are not reused.
        --used_;
        return ret;
    }

    // The header keeps its old size when a buffer in the middle shrinks, since print() steps by
    // that size to find the next header.
    return ptr;
}

void Page::reset()
{
    // Rewinding under a live buffer would let the next malloc overwrite its payload.
    if (used_ != 0) {
        log_fatal << "Attempt to reset a page '" << name() << "' used by " << used_
                  << " buffers. Aborting.";
        ov_abort();
    }
    // min_space_ is left alone, so the high-water mark outlives a reset, unlike in recycle().
    space_ = mmap_.size;
    next_  = start();
    std::memset(next_, 0, std::min(sizeof(BufferHeader), size_));
}

void Page::recycle(const std::string& name)
{
    // Unlike reset(), nothing here checks used_; the caller must pass an idle page.
    fd_.renamed(name);
    next_      = start();
    space_     = size_;
    used_      = 0;
    min_space_ = size_;
    log_info << "Created page " << name << " of size " << space_ << " bytes";
    std::memset(next_, 0, std::min(sizeof(BufferHeader), size_));
}

void Page::drop_fs_cache() const
{
    mmap_.dont_need();
    // posix_fadvise returns the error number instead of setting errno. The call is only advice, so
    // a failure is logged and the page stays usable.
    int const err = ::posix_fadvise(fd_.get(), 0, static_cast<off_t>(size_),
                                    POSIX_FADV_DONTNEED);
    if (err != 0) {
        log_warn << "Failed to set POSIX_FADV_DONTNEED on " << name() << ": " << err << " ("
                 << ::strerror(err) << ")";
    }
}

void Page::print(std::ostream& os) const
{
    os << "page file: " << name() << ", size: " << size_ << ", used: " << used_;
    if (used_ == 0 || debug_ <= 0) return;

    bool prev_released = true; // the first buffer follows nothing
    for (uint8_t* p = start(); p < next_;) {
        const BufferHeader* const bh = reinterpret_cast<const BufferHeader*>(p);
        // A zero size would also keep the walk on the same spot forever.
        if (bh->size == 0) break; // never handed out: nothing more to walk
        uint8_t* const following = p + bh->size;
        if (!BH_is_released(bh)) {
            os << "\noff: " << (p - start()) << ", " << bh;
            prev_released = false;
        } else {
            // A run of released buffers after a live one prints a single "..." line; a released
            // buffer that ends at next_ prints none.
            if (!prev_released && following != next_) os << "\n...";
            prev_released = true;
        }
        p = following;
    }
}

} // namespace trovel
