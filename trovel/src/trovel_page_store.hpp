// The page store: the cache's store of last resort, which carves buffers out of page
// files ("<dir>/trovel.page.000000", ...) created on demand and deletes idle pages,
// oldest first, as far as its byte and page-count keep limits allow.
//
// The store owns its pages; each deleted page's file is removed by a short-lived thread
// of the store (at most one at a time; the next deletion and the destructor join it).
// One deleted page may instead be recycled: a page that filled up and was replaced,
// deleted as the limits say (off the books, its name gone), is kept mapped as the spare
// while the removal thread renames its file to the next page's name; the next new page
// of that size is the spare, started over, so that it costs no file creation, no page
// faults, no writeback and no removal.  The spare is the one page file on disk that the
// limits do not count; the destructor removes it.
// Thread safety: externally synchronized (every call under the cache mutex), except
// total_size() and total_pages(), which are safe to read from any thread.
#ifndef TROVEL_PAGE_STORE_HPP
#define TROVEL_PAGE_STORE_HPP

#include "trovel_memops.hpp"
#include "trovel_page.hpp"
#include "ov_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <string>

namespace trovel {

// A removal thread's job (defined with the store).
struct PageRemoval;

class PageStore : public MemOps {
public:
    static constexpr int DEBUG = 4;

    // Pages are addressed with the store interface's 32-bit sizes.
    static constexpr size_t MAX_PAGE_SIZE = std::numeric_limits<size_type>::max();

    // Starts a thread as pthread_create does; a seam for the removal threads.
    typedef ov::ThreadStarter ThreadStarter;

    // `keep_page` true keeps up to one idle page by count.  Throws ov::Exception with
    // EINVAL for a page size above MAX_PAGE_SIZE, and with the system's error number
    // when the removal threads' attributes cannot be initialised.
    PageStore(const std::string& dir_name, size_t keep_size, size_t page_size, int dbg,
              bool keep_page, ThreadStarter start_thread = ::pthread_create);
    // Deletes every page it can and waits for the last file removal; pages with
    // buffers still in use are logged and left mapped, open and on disk.
    ~PageStore() override;

    void* malloc(size_type size) override;
    // Nothing: page buffers come back through discard.
    void  free(BufferHeader*) override {}
    void* realloc(void* ptr, size_type size) override;
    // Gives the buffer back to its page; the cleanup runs when the page becomes idle.
    void  discard(BufferHeader* bh) override;
    // Deletes idle pages from the front, whatever the limits.
    void  reset() override;

    // Each setter applies the new limit at once.  set_page_size throws ov::Exception
    // with EINVAL, changing nothing, for a size above MAX_PAGE_SIZE.
    void set_page_size(size_t size);
    void set_keep_size(size_t size);
    void set_keep_count(size_t count);

    size_t allocated_pool_size() const;
    void   set_debug(int dbg);

    size_t count() const { return count_; }
    size_t total_pages() const { return total_pages_.load(std::memory_order_relaxed); }
    size_t total_size() const { return total_size_.load(std::memory_order_relaxed); }

    static PageStore* page_store(const Page* page)
    {
        return static_cast<PageStore*>(const_cast<void*>(page->parent()));
    }

private:
    typedef std::deque<std::unique_ptr<Page>> PageQueue;

    void  new_page(size_type size);
    std::string page_name(size_t n) const;
    // The spare started over as page `name` of `size` bytes, or null when it cannot be.
    std::unique_ptr<Page> take_spare(const std::string& name, size_t size);
    void  start_removal(std::unique_ptr<PageRemoval> job);
    bool  delete_page();
    // Never throws: a failure is logged and the pages concerned stay.
    void  cleanup() noexcept;
    bool  deletion_due() const;
    void* malloc_new(size_type size);
    void  free_page_ptr(Page* page, BufferHeader* bh);
    void  join_delete_thread();

    const std::string   base_name_;
    size_t              keep_size_;
    size_t              page_size_;
    size_t              keep_page_;
    size_t              count_;
    PageQueue           pages_;
    Page*               current_;    // the back of pages_, or null
    std::atomic<size_t> total_size_; // sum of the sizes of pages_
    std::atomic<size_t> total_pages_; // pages_.size()
    pthread_attr_t      delete_page_attr_;
    int                 debug_;
    pthread_t           delete_thr_;
    bool                delete_thr_running_; // delete_thr_ started and not yet joined
    const ThreadStarter start_thread_;
    std::unique_ptr<Page>    spare_;   // deleted, kept mapped for recycling; or null
    std::unique_ptr<PageRemoval> recycle_; // the renaming of spare_'s file
    bool                         closing_; // in the destructor
};

} // namespace trovel

#endif // TROVEL_PAGE_STORE_HPP
