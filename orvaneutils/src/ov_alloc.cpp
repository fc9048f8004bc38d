// Page allocator: caller's buffer, heap pages, spill-file pages.

#include "ov_alloc.hpp"

#include "ov_abort.h"
#include "ov_exception.hpp"

#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace ov {

const Allocator::BaseNameDefault Allocator::BASE_NAME_DEFAULT;

Allocator::HeapPage::HeapPage(page_size_type const size)
    : Page(static_cast<byte_t*>(::malloc(size)), size)
{
    if (base_ptr_ == nullptr) {
        ov_throw_error(ENOMEM) << "";
    }
}

Allocator::HeapPage::~HeapPage() { ::free(base_ptr_); }

namespace {

// A page whose file cannot be mapped must not leave the file behind: nothing would
// ever remove it.
MMap map_spill_file(const FileDescriptor& fd)
{
    try {
        return MMap(fd, true);
    } catch (...) {
        fd.unlink();
        throw;
    }
}

} // namespace

Allocator::FilePage::FilePage(const std::string& name, page_size_type const size)
    : Page(nullptr, 0), fd_(name, size, false, false), mmap_(map_spill_file(fd_))
{
    base_ptr_ = ptr_ = static_cast<byte_t*>(mmap_.ptr);
    left_            = static_cast<page_size_type>(mmap_.size);
}

Allocator::FilePage::~FilePage()
{
    // The name goes first; mmap_ then unmaps and fd_ closes as members are destroyed.
    fd_.unlink();
}

namespace {

Allocator::page_size_type min_heap_page()
{
    static Allocator::page_size_type const size = [] {
        size_t const page = ov_page_size();
        size_t const min  = (65536 / page) * page;
        return static_cast<Allocator::page_size_type>(min > page ? min : page);
    }();
    return size;
}

} // namespace

std::unique_ptr<Allocator::Page> Allocator::HeapStore::my_new_page(page_size_type const size)
{
    if (left_ < size) {
        ov_throw_error(ENOMEM) << "out of memory in RAM pool";
    }
    page_size_type const want      = size > min_heap_page() ? size : min_heap_page();
    page_size_type const page_size = want < left_ ? want : left_;
    std::unique_ptr<Page> page(new HeapPage(page_size));
    left_ -= page_size;
    return page;
}

std::unique_ptr<Allocator::Page> Allocator::FileStore::my_new_page(page_size_type const size)
{
    std::ostringstream name;
    base_name_.print(name);
    name << '.' << std::dec << std::setfill('0') << std::setw(6) << n_;
    std::unique_ptr<Page> page;
    try {
        page.reset(new FilePage(name.str(), size > page_size_ ? size : page_size_));
    } catch (const std::exception& e) {
        ov_throw_error(ENOMEM) << e.what();
    }
    ++n_; // only after success: a failed attempt reuses its number
    return page;
}

Allocator::Allocator(const BaseName& base_name, byte_t* const reserved,
                     page_size_type const reserved_size, heap_size_type const max_ram,
                     page_size_type const disk_page_size)
    : first_page_(reserved, reserved != nullptr ? reserved_size : 0),
      current_page_(&first_page_),
      heap_store_(max_ram),
      file_store_(base_name, disk_page_size),
      current_store_(&heap_store_),
      pages_(),
      size_(0)
{}

Allocator::~Allocator()
{
    // Newest first; the caller's buffer is never touched.
    while (pages_->size() > 0) pages_->pop_back();
}

byte_t* Allocator::alloc(page_size_type const size, bool& new_page)
{
    new_page = false;
    if (size == 0) return nullptr;

    byte_t* ret = current_page_->alloc(size);
    if (ret == nullptr) {
        std::unique_ptr<Page> page;
        try {
            page = current_store_->new_page(size);
        } catch (const Exception&) {
            if (current_store_ != &heap_store_) throw;
            // The heap budget is spent for good, even for smaller requests later.
            current_store_ = &file_store_;
            page           = current_store_->new_page(size);
        }
        pages_->push_back(std::move(page));
        current_page_ = pages_->back().get();
        new_page      = true;
        ret           = current_page_->alloc(size);
    }
    size_ += size;
    return ret;
}

} // namespace ov
