// Containers whose first elements live inside the owning object.
//
// ov::ReservedAllocator hands out a fixed in-object array first and the heap after it;
// ov::ReservedContainer pairs such an array with a standard container that reserves it
// whole, and ov::Vector<T, N> is a std::vector of T with room for N elements inside the
// object, so short lists (gather lists, page lists) cost no heap allocation.  The
// object owns its in-object storage and whatever heap block the vector grew into; it
// cannot be moved (copying copies the elements).  Externally synchronized.
#ifndef OV_VECTOR_HPP
#define OV_VECTOR_HPP

#include "ov_logger.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace ov {

// `reserved` elements of T at `buffer_` are handed out from its start and taken back
// only from its end, like a stack; anything else comes from malloc.  With `diagnostic`
// a request that has to go to the heap is logged.
template <typename T, size_t reserved, bool diagnostic = false>
class ReservedAllocator {
public:
    typedef T         value_type;
    typedef T*        pointer;
    typedef const T*  const_pointer;
    typedef T&        reference;
    typedef const T&  const_reference;
    typedef size_t    size_type;
    typedef ptrdiff_t difference_type;

    template <typename U> struct rebind {
        typedef ReservedAllocator<U, reserved, diagnostic> other;
    };

    // `buf` must hold `reserved` elements and outlive every container using it; null
    // makes a heap-only allocator.
    explicit ReservedAllocator(T* buf) noexcept : buffer_(buf), used_(0) {}
    ReservedAllocator(const ReservedAllocator&) noexcept = default;
    ReservedAllocator& operator=(const ReservedAllocator&) = delete;

    // Another element type cannot share the storage: such a copy uses the heap only.
    template <typename U>
    ReservedAllocator(const ReservedAllocator<U, reserved, diagnostic>&) noexcept
        : buffer_(nullptr), used_(0)
    {}

    // A container copied from one over this storage must not allocate from it.
    ReservedAllocator select_on_container_copy_construction() const
    {
        return ReservedAllocator(nullptr);
    }

    T* allocate(size_type n)
    {
        if (buffer_ != nullptr && reserved - used_ >= n) {
            T* const ret = buffer_ + used_;
            used_ += n;
            return ret;
        }
        if (n > std::numeric_limits<size_type>::max() / sizeof(T)) throw std::bad_alloc();
        if (diagnostic) {
            log_warn << "ReservedAllocator: " << n << " elements of " << sizeof(T)
                     << " bytes go to the heap (" << used_ << "/" << reserved << " used)";
        }
        void* const ret = ::malloc(n * sizeof(T));
        if (ret == nullptr) throw std::bad_alloc();
        return static_cast<T*>(ret);
    }

    void deallocate(T* p, size_type n) noexcept
    {
        uintptr_t const dist =
            reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(buffer_);
        if (buffer_ == nullptr || dist >= reserved * sizeof(T)) {
            ::free(p);
        } else if (p + n == buffer_ + used_) {
            used_ -= n;
        }
    }

    size_type max_size() const noexcept
    {
        return std::numeric_limits<size_type>::max() / sizeof(T);
    }

    T*     buffer() const noexcept { return buffer_; }
    size_t used() const noexcept { return used_; }

private:
    T*     buffer_;
    size_t used_;
};

template <typename T, typename U, size_t r, bool d>
bool operator==(const ReservedAllocator<T, r, d>& a, const ReservedAllocator<U, r, d>& b)
{
    return static_cast<const void*>(a.buffer()) == static_cast<const void*>(b.buffer());
}

template <typename T, typename U, size_t r, bool d>
bool operator!=(const ReservedAllocator<T, r, d>& a, const ReservedAllocator<U, r, d>& b)
{
    return !(a == b);
}

// A container C whose allocator is constructible from a pointer to in-object storage
// of `reserved` elements; the storage is zero-filled and reserved whole at once.
template <typename C, size_t reserved>
class ReservedContainer {
public:
    typedef typename C::value_type     value_type;
    typedef typename C::allocator_type allocator_type;

    ReservedContainer() : buffer_(), container_(allocator_type(reserved_buffer()))
    {
        container_.reserve(reserved);
    }

    ReservedContainer(const ReservedContainer&)            = delete;
    ReservedContainer& operator=(const ReservedContainer&) = delete;

    C&       container() { return container_; }
    const C& container() const { return container_; }
    C&       operator()() { return container_; }
    const C& operator()() const { return container_; }
    C*       operator->() { return &container_; }
    const C* operator->() const { return &container_; }

    value_type* reserved_buffer() { return reinterpret_cast<value_type*>(buffer_.data); }
    const value_type* reserved_buffer() const
    {
        return reinterpret_cast<const value_type*>(buffer_.data);
    }

private:
    struct Storage {
        alignas(value_type) unsigned char data[sizeof(value_type) * reserved];
    };

    Storage buffer_; // must precede container_, which is built over it
    C       container_;
};

template <typename T, size_t capacity>
class Vector {
public:
    typedef ReservedAllocator<T, capacity> allocator_type;
    typedef std::vector<T, allocator_type> container_type;

    Vector() : rv_() {}
    Vector(const Vector& other) : rv_() { rv_().assign(other().begin(), other().end()); }
    Vector& operator=(const Vector& other)
    {
        // Element-wise: the allocators differ, so each side keeps its own storage.
        if (this != &other) rv_().assign(other().begin(), other().end());
        return *this;
    }

    container_type&       operator()() { return rv_(); }
    const container_type& operator()() const { return rv_(); }
    container_type*       operator->() { return rv_.operator->(); }
    const container_type* operator->() const { return rv_.operator->(); }

    T&       operator[](size_t i) { return rv_()[i]; }
    const T& operator[](size_t i) const { return rv_()[i]; }

    size_t size() const { return rv_().size(); }
    void   reserve(size_t n) { rv_().reserve(n); }
    void   resize(size_t n, const T& value = T()) { rv_().resize(n, value); }

    // True once the elements have moved out of the in-object storage.
    bool in_heap() const { return rv_().data() != rv_.reserved_buffer(); }

private:
    ReservedContainer<container_type, capacity> rv_;
};

} // namespace ov

#endif // OV_VECTOR_HPP
