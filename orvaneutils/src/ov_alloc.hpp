// Page allocator behind the record-set writers.
//
// ov::Allocator serves pointer-bump allocations first from a buffer its caller
// supplies, then from heap pages up to a byte budget, then (for good, once the budget
// refuses a request) from memory-mapped spill files named "<base name>.NNNNNN".
// Memory stays valid until the allocator is destroyed; nothing is freed individually.
// The allocator owns every page after the first; the first page's memory belongs to
// the caller, and the base-name printer is borrowed and must outlive the allocator.
// Externally synchronized: one thread at a time.
#ifndef OV_ALLOC_HPP
#define OV_ALLOC_HPP

#include "ov_buffer.hpp"
#include "ov_fdesc.hpp"
#include "ov_mmap.hpp"
#include "ov_vector.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace ov {

class Allocator {
public:
    typedef uint32_t       page_size_type;
    typedef page_size_type heap_size_type;

    static constexpr size_t INITIAL_VECTOR_SIZE = 4;

    // Writes the path prefix of this allocator's spill files.
    class BaseName {
    public:
        virtual void print(std::ostream& os) const = 0;
        virtual ~BaseName() {}
    };

    class BaseNameDefault : public BaseName {
    public:
        void print(std::ostream& os) const override { os << "alloc"; }
    };

    // Prints "alloc": spill files in the working directory.
    static const BaseNameDefault BASE_NAME_DEFAULT;

    class Page {
    public:
        Page(byte_t* ptr, page_size_type size) : base_ptr_(ptr), ptr_(ptr), left_(size) {}
        virtual ~Page() {}

        Page(const Page&)            = delete;
        Page& operator=(const Page&) = delete;

        // Null, changing nothing, when fewer than `size` bytes are left.  Consecutive
        // successful calls return adjacent memory.
        byte_t* alloc(page_size_type size)
        {
            if (left_ < size) return nullptr;
            byte_t* const ret = ptr_;
            ptr_ += size;
            left_ -= size;
            return ret;
        }

        byte_t* base() const { return base_ptr_; }
        ssize_t size() const { return ptr_ - base_ptr_; }
        page_size_type left() const { return left_; }

    protected:
        byte_t*        base_ptr_;
        byte_t*        ptr_;
        page_size_type left_;
    };

    class HeapPage : public Page {
    public:
        // Throws ov::Exception (ENOMEM) when the memory cannot be had.
        explicit HeapPage(page_size_type size);
        ~HeapPage() override;
    };

    // A spill file of `size` bytes mapped shared; its name is removed on destruction.
    class FilePage : public Page {
    public:
        FilePage(const std::string& name, page_size_type size);
        ~FilePage() override;

        const std::string& name() const { return fd_.name(); }

    private:
        FileDescriptor fd_;
        MMap           mmap_;
    };

    class PageStore {
    public:
        virtual ~PageStore() {}
        // A page of at least `size` bytes, owned by the caller.
        std::unique_ptr<Page> new_page(page_size_type size) { return my_new_page(size); }

    private:
        virtual std::unique_ptr<Page> my_new_page(page_size_type size) = 0;
    };

    class HeapStore : public PageStore {
    public:
        explicit HeapStore(heap_size_type max) : left_(max) {}
        heap_size_type left() const { return left_; }

    private:
        std::unique_ptr<Page> my_new_page(page_size_type size) override;
        heap_size_type        left_;
    };

    class FileStore : public PageStore {
    public:
        FileStore(const BaseName& base_name, page_size_type page_size)
            : base_name_(base_name), page_size_(page_size), n_(0)
        {}
        int next_number() const { return n_; }

    private:
        std::unique_ptr<Page> my_new_page(page_size_type size) override;
        const BaseName&       base_name_;
        page_size_type        page_size_;
        int                   n_;
    };

    // `reserved` (may be null with `reserved_size` 0) must outlive the allocator.
    Allocator(const BaseName& base_name, byte_t* reserved, page_size_type reserved_size,
              heap_size_type max_ram, page_size_type disk_page_size);
    ~Allocator();

    Allocator(const Allocator&)            = delete;
    Allocator& operator=(const Allocator&) = delete;

    // `size` bytes, null for 0.  `new_page` tells whether the block starts a new page;
    // while it stays false each block directly follows the previous one.  Throws
    // ov::Exception (ENOMEM) when no spill file can be made.
    byte_t* alloc(page_size_type size, bool& new_page);

    // Bytes requested through alloc since construction.
    size_t size() const { return size_; }
    // Pages, the caller's first page included.
    size_t count() const { return pages_.size() + 1; }

    // The page serving the next request (tests and diagnostics).
    const Page& current_page() const { return *current_page_; }
    bool        file_phase() const { return current_store_ == &file_store_; }

private:
    Page       first_page_;
    Page*      current_page_;
    HeapStore  heap_store_;
    FileStore  file_store_;
    PageStore* current_store_;
    // Pages after the first, in creation order.
    Vector<std::unique_ptr<Page>, INITIAL_VECTOR_SIZE> pages_;
    size_t                                             size_;
};

} // namespace ov

#endif // OV_ALLOC_HPP
