// Page creation, allocation across pages, and deletion of idle pages with their files.

#include "trovel_page_store.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_pfs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace trovel {

// The file `name` is removed, or, with `reuse_as` set, renamed to it.  A removal's job
// belongs to the thread, which frees it; a renaming's stays the store's, which reads
// `error` (0 or the errno of the failed rename) after the join.
struct PageRemoval {
    std::string name;
    std::string reuse_as;
    int         error;
};

namespace {

const char* const BASE_NAME = "trovel.page.";

std::string make_base_name(const std::string& dir)
{
    if (dir.empty()) return BASE_NAME;
    if (dir.back() == '/') return dir + BASE_NAME;
    return dir + '/' + BASE_NAME;
}

void check_page_size(size_t const size)
{
    if (size > PageStore::MAX_PAGE_SIZE) {
        ov_throw_error(EINVAL) << "Page size " << size << " is too large: it must be below "
                               << PageStore::MAX_PAGE_SIZE + 1 << " bytes";
    }
}

void remove_page_file(const std::string& name)
{
    if (::remove(name.c_str()) != 0) {
        int const err = errno;
        log_error << "Failed to remove page file '" << name << "': " << err << " ("
                  << ::strerror(err) << ")";
    } else {
        log_info << "Deleted page " << name;
    }
}

void report_thread(xelt_pfs_instr_ops_t const op)
{
    ov_pfs_instr_cb_t const cb = pfs_instr_callback.load(std::memory_order_relaxed);
    if (cb != nullptr) {
        cb(XELT_PFS_INSTR_TYPE_THREAD, op, XELT_PFS_INSTR_TAG_TROVEL_REMOVEFILE_THREAD,
           nullptr, nullptr, nullptr);
    }
}

// The file goes under its old name either way: renamed for recycling, or removed.
void run_removal(PageRemoval& job)
{
    if (job.reuse_as.empty()) {
        remove_page_file(job.name);
        return;
    }
    job.error = ::rename(job.name.c_str(), job.reuse_as.c_str()) == 0 ? 0 : errno;
    if (job.error != 0) {
        log_error << "Failed to remove page file '" << job.name << "': " << job.error << " ("
                  << ::strerror(job.error) << ")";
    } else {
        log_info << "Deleted page " << job.name;
    }
}

// The removal thread.
void* remove_file(void* const arg)
{
    report_thread(XELT_PFS_INSTR_OPS_INIT);
    PageRemoval* const job = static_cast<PageRemoval*>(arg);
    if (job == nullptr) {
        log_error << "Null file name in remove_file";
    } else {
        bool const owned = job->reuse_as.empty();
        run_removal(*job);
        if (owned) delete job;
    }
    report_thread(XELT_PFS_INSTR_OPS_DESTROY);
    return nullptr;
}

} // namespace

PageStore::PageStore(const std::string& dir_name, size_t const keep_size,
                     size_t const page_size, int const dbg, bool const keep_page,
                     ThreadStarter const start_thread)
    : base_name_(make_base_name(dir_name)),
      keep_size_(keep_size),
      page_size_(page_size),
      keep_page_(keep_page ? 1 : 0),
      count_(0),
      pages_(),
      current_(nullptr),
      total_size_(0),
      total_pages_(0),
      delete_page_attr_(),
      debug_(dbg & DEBUG),
      delete_thr_(),
      delete_thr_running_(false),
      start_thread_(start_thread),
      spare_(),
      recycle_(),
      closing_(false)
{
    check_page_size(page_size);
    int const err = ::pthread_attr_init(&delete_page_attr_);
    if (err != 0) {
        ov_throw_error(err) << "Failed to initialize page file deletion thread attributes";
    }
}

PageStore::~PageStore()
{
    closing_ = true; // nothing is recycled on the way out
    try {
        while (!pages_.empty() && delete_page()) {}
        join_delete_thread();
    } catch (const std::exception& e) {
        log_error << e.what() << " in ~PageStore()";
    }
    if (spare_) {
        join_delete_thread(); // its renaming is over (when a failure above skipped that)
        // Not a page of the store's any more: its file goes without a word, unless it
        // never got its new name.
        std::string const file = recycle_->error == 0 ? recycle_->reuse_as : recycle_->name;
        spare_.reset();
        if (recycle_->error == 0) ::remove(file.c_str());
    }

    if (!pages_.empty()) {
        log_error << "Could not delete " << pages_.size()
                  << " page files: some buffers are still \"mmapped\".";
        if (debug_) {
            for (const auto& page : pages_) log_error << *page;
        }
        // Buffers in these pages are still in use: unmapping them would pull the memory
        // from under their owners.  The pages stay mapped, open and on disk; whoever
        // holds such a buffer reaches the page through the header's ctx.
        for (auto& page : pages_) page.release();
    }

    ::pthread_attr_destroy(&delete_page_attr_);
}

std::string PageStore::page_name(size_t const n) const
{
    std::ostringstream name;
    name << base_name_ << std::setw(6) << std::setfill('0') << n;
    return name.str();
}

std::unique_ptr<Page> PageStore::take_spare(const std::string& name, size_t const size)
{
    if (!spare_) return nullptr;
    join_delete_thread(); // the renaming is done
    std::unique_ptr<Page> page(std::move(spare_));
    bool const renamed = recycle_->error == 0 && recycle_->reuse_as == name;
    recycle_.reset();
    if (!renamed || page->size() != size) {
        // Of no use: unmapped and closed.  A file that got the new name is taken over
        // (and resized) by the page created under that name next.
        return nullptr;
    }
    page->set_debug(debug_);
    page->recycle(name);
    return page;
}

void PageStore::new_page(size_type const size)
{
    size_type const page_size =
        std::max(static_cast<size_type>(page_size_), size); // page_size_ fits: checked

    std::string const     name = page_name(count_);
    std::unique_ptr<Page> page(take_spare(name, page_size));
    if (!page) page.reset(new Page(this, name, page_size, debug_));
    try {
        pages_.push_back(std::move(page));
    } catch (...) {
        // The page was never entered: its file must not outlive it.
        page.reset();
        ::remove(name.c_str());
        throw;
    }
    current_ = pages_.back().get();
    total_size_.fetch_add(current_->size(), std::memory_order_relaxed);
    total_pages_.fetch_add(1, std::memory_order_relaxed);
    ++count_;
}

void* PageStore::malloc_new(size_type const size)
{
    try {
        new_page(size);
    } catch (const std::exception& e) {
        log_error << "Cannot create new cache page: " << e.what();
        return nullptr;
    }
    void* const ret = current_->malloc(size); // the page is at least that big
    cleanup();
    return ret;
}

void* PageStore::malloc(size_type const size)
{
    if (current_ != nullptr) {
        void* const ret = current_->malloc(size);
        if (ret != nullptr) return ret;
        // Nothing new will be written there, unless it comes back as the spare once it
        // is deleted (the new page takes any spare of its size first): then its memory
        // is what saves the faults.
        size_t const new_size     = std::max(page_size_, size_t(size));
        bool const   spare_stays  = spare_ && spare_->size() != new_size;
        if (spare_stays || current_->size() != page_size_) current_->drop_fs_cache();
    }
    return malloc_new(size);
}

void* PageStore::realloc(void* const ptr, size_type const size)
{
    BufferHeader* const bh   = ptr2BH(ptr);
    Page* const         page = static_cast<Page*>(bh->ctx);

    void* ret = page->realloc(ptr, size);
    if (ret != nullptr) return ret;

    ret = malloc_new(size);
    if (ret == nullptr) return nullptr;

    size_t const old_payload = bh->size - sizeof(BufferHeader);
    size_t const new_payload = size - sizeof(BufferHeader);
    std::memcpy(ret, ptr, std::min(old_payload, new_payload));
    free_page_ptr(page, bh);
    return ret;
}

void PageStore::discard(BufferHeader* const bh)
{
    free_page_ptr(static_cast<Page*>(bh->ctx), bh);
}

void PageStore::free_page_ptr(Page* const page, BufferHeader* const bh)
{
    page->free(bh);
    if (page->used() == 0) cleanup();
}

void PageStore::reset()
{
    try {
        while (!pages_.empty() && delete_page()) {}
    } catch (const std::exception& e) {
        log_error << "Failed to delete page: " << e.what();
    }
}

bool PageStore::deletion_due() const
{
    return (keep_size_ != 0 && total_size() > keep_size_) ||
           (keep_page_ != 0 && pages_.size() > keep_page_) ||
           (keep_size_ == 0 && keep_page_ == 0);
}

void PageStore::cleanup() noexcept
{
    // Runs inside allocation and release: an error here must not lose the caller's
    // buffer nor escape through the cache's C interface.
    try {
        while (deletion_due() && delete_page()) {}
    } catch (const std::exception& e) {
        log_error << "Page store cleanup failed: " << e.what();
    }
}

void PageStore::join_delete_thread()
{
    if (!delete_thr_running_) return;
    delete_thr_running_ = false;
    int const err = ::pthread_join(delete_thr_, nullptr);
    if (err != 0) {
        log_error << "Failed to join page file deletion thread: " << err << " ("
                  << ::strerror(err) << ")";
    }
}

bool PageStore::delete_page()
{
    if (pages_.empty() || pages_.front()->used() > 0) return false;

    // Made before anything changes, so that a failed allocation leaves the page in place.
    std::unique_ptr<PageRemoval> job(new PageRemoval{pages_.front()->name(), std::string(), 0});
    // A page that filled up and was replaced is kept for recycling when there is no
    // spare yet and it has the size of a new page.
    bool const recycle = !closing_ && !spare_ && pages_.front().get() != current_ &&
                         pages_.front()->size() == page_size_;
    if (recycle) job->reuse_as = page_name(count_);

    std::unique_ptr<Page> page(std::move(pages_.front()));
    pages_.pop_front();
    total_size_.fetch_sub(page->size(), std::memory_order_relaxed);
    total_pages_.fetch_sub(1, std::memory_order_relaxed);
    if (current_ == page.get()) current_ = nullptr;
    if (recycle) {
        spare_ = std::move(page); // stays mapped: only its file is renamed
    } else {
        page.reset(); // unmapped and closed before its file goes
    }

    start_removal(std::move(job));
    return true;
}

void PageStore::start_removal(std::unique_ptr<PageRemoval> job)
{
    join_delete_thread();

    bool const owned_by_thread = job->reuse_as.empty();
    PageRemoval* const j       = job.get();
    if (!owned_by_thread) recycle_ = std::move(job);

    pthread_t thr;
    int const err = start_thread_(&thr, &delete_page_attr_, remove_file, j);
    if (err == 0) {
        if (owned_by_thread) job.release(); // the thread frees it
        delete_thr_         = thr;
        delete_thr_running_ = true;
    } else {
        log_error << "Failed to create page file deletion thread: " << err << " ("
                  << ::strerror(err) << "); removing '" << j->name << "' in place";
        run_removal(*j);
    }
}

void PageStore::set_page_size(size_t const size)
{
    check_page_size(size);
    page_size_ = size;
    cleanup();
}

void PageStore::set_keep_size(size_t const size)
{
    keep_size_ = size;
    cleanup();
}

void PageStore::set_keep_count(size_t const count)
{
    keep_page_ = count;
    cleanup();
}

size_t PageStore::allocated_pool_size() const
{
    size_t size = 0;
    for (const auto& page : pages_) size += page->allocated_pool_size();
    return size;
}

void PageStore::set_debug(int const dbg)
{
    debug_ = dbg & DEBUG;
    for (auto& page : pages_) page->set_debug(debug_);
}

} // namespace trovel
