// Memory of the certification index: zeroed arrays and entry blocks, on transparent huge
// pages when they are 2 MiB or more.

#include "cert_index.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace orvane {
namespace cert_index_detail {

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

// Entry blocks start small (an index of a few keys stays small) and double up to this.
constexpr size_t FIRST_BLOCK = 4096;

size_t rounded(size_t const bytes)
{
    return bytes >= HUGE_PAGE ? (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE : bytes;
}

} // namespace

void* alloc_zeroed(size_t const bytes)
{
    size_t const n = rounded(bytes);
    if (n < HUGE_PAGE) {
        void* const p = std::calloc(n == 0 ? 1 : n, 1);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    void* const p = std::aligned_alloc(HUGE_PAGE, n);
    if (p == nullptr) throw std::bad_alloc();
    // Only a hint: without it (or without transparent huge pages) the memory works the
    // same on small pages.
    (void)::madvise(p, n, MADV_HUGEPAGE);
    std::memset(p, 0, n);
    return p;
}

void free_zeroed(void* const p, size_t) { std::free(p); }

ObjectPool::ObjectPool(size_t const object_size)
    : size_((object_size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
            alignof(std::max_align_t)),
      blocks_(),
      free_(nullptr),
      next_(nullptr),
      end_(nullptr)
{}

ObjectPool::~ObjectPool()
{
    for (const std::pair<void*, size_t>& b : blocks_) free_zeroed(b.first, b.second);
}

void ObjectPool::add_block()
{
    size_t bytes = blocks_.empty() ? FIRST_BLOCK : 2 * blocks_.back().second;
    if (bytes > HUGE_PAGE) bytes = HUGE_PAGE;
    if (bytes < size_) bytes = size_;
    blocks_.reserve(blocks_.size() + 1);
    void* const p = alloc_zeroed(bytes);
    blocks_.emplace_back(p, bytes);
    next_ = static_cast<char*>(p);
    end_  = next_ + bytes / size_ * size_;
}

} // namespace cert_index_detail
} // namespace orvane
