// The owning set of certification index entries, shared by the key-part index (write
// sets of versions 3 and 4) and the old-format key index (versions 1 and 2).
// Entries are looked up by a probe entry through the Hash and Equal functors, created
// by insert() and freed by erase(), clear() or the destructor.  Externally
// synchronized: certification uses it under its own mutex.
//
// A flat open-addressing table with linear probing: each slot keeps the entry's hash
// beside the pointer, so a probe reads an entry (and whatever Equal reads of it) only
// when the hashes are the same, and a lookup that misses touches one or two adjacent
// cache lines of slots.  Erasing shifts the following slots back, so there are no
// tombstones and probe sequences stay short.  Entries are separate objects from a pool of
// the index's own: their addresses stay valid while the table grows and others are
// erased.  Large tables and entry blocks sit on huge pages where the system has them.
#ifndef ORVANE_CERT_INDEX_HPP
#define ORVANE_CERT_INDEX_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ov_exception.hpp"

namespace orvane {

namespace cert_index_detail {
// Zeroed memory of at least `bytes`; blocks of 2 MiB and more are whole, aligned
// 2 MiB pages that the kernel is asked to back with transparent huge pages, so that
// reads scattered over a large index do not each miss the TLB.  Throws std::bad_alloc.
void* alloc_zeroed(size_t bytes);
void  free_zeroed(void* p, size_t bytes);

// An array of trivially copyable T, zero-filled, on that memory.
template <typename T> class ZeroedArray {
public:
    ZeroedArray() : data_(nullptr), size_(0) {}
    explicit ZeroedArray(size_t n)
        : data_(static_cast<T*>(alloc_zeroed(n * sizeof(T)))), size_(n)
    {}
    ~ZeroedArray()
    {
        if (data_ != nullptr) free_zeroed(data_, size_ * sizeof(T));
    }
    ZeroedArray(const ZeroedArray&)            = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    void         swap(ZeroedArray& other)
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

    T&       operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T*       data() { return data_; }
    const T* data() const { return data_; }
    size_t   size() const { return size_; }
    bool     empty() const { return size_ == 0; }
    T*       begin() { return data_; }
    T*       end() { return data_ + size_; }

private:
    T*     data_;
    size_t size_;
};

// AddressSanitizer must see every entry freed on its own (a pooled block would hide a
// use of an entry after it was erased): there the pool hands out heap objects.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool POOLED = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool POOLED = false;
#else
constexpr bool POOLED = true;
#endif
#else
constexpr bool POOLED = true;
#endif

// Storage for objects of one size: carved from blocks that double up to 2 MiB (the
// same memory as above), reused through a free list, returned with the pool.
class ObjectPool {
public:
    explicit ObjectPool(size_t object_size);
    ~ObjectPool();
    ObjectPool(const ObjectPool&)            = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    void* get()
    {
        if (!POOLED) return ::operator new(size_);
        if (free_ != nullptr) {
            void* const p = free_;
            free_         = *static_cast<void**>(p);
            return p;
        }
        if (next_ == end_) add_block();
        void* const p = next_;
        next_ += size_;
        return p;
    }
    void put(void* const p)
    {
        if (!POOLED) {
            ::operator delete(p);
            return;
        }
        *static_cast<void**>(p) = free_;
        free_                   = p;
    }

private:
    void add_block();

    size_t                               size_;
    std::vector<std::pair<void*, size_t>> blocks_;
    void*                                free_;
    char*                                next_;
    char*                                end_;
};
} // namespace cert_index_detail

template <typename Entry, typename Hash, typename Equal> class CertIndexOf {
    static_assert(alignof(Entry) <= alignof(std::max_align_t), "pooled entries");
    struct Slot {
        size_t hash;
        Entry* entry; // null: free; all bits zero is a free slot
    };

public:
    // Visits the entries (as Entry*) in no particular order.
    class const_iterator {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef Entry*                    value_type;
        typedef std::ptrdiff_t            difference_type;
        typedef Entry* const*             pointer;
        typedef Entry* const&             reference;

        reference       operator*() const { return pos_->entry; }
        const_iterator& operator++()
        {
            ++pos_;
            skip();
            return *this;
        }
        bool operator==(const const_iterator& other) const { return pos_ == other.pos_; }
        bool operator!=(const const_iterator& other) const { return pos_ != other.pos_; }

    private:
        friend class CertIndexOf;
        const_iterator(const Slot* pos, const Slot* end) : pos_(pos), end_(end) { skip(); }
        void skip()
        {
            while (pos_ != end_ && pos_->entry == nullptr) ++pos_;
        }
        const Slot* pos_;
        const Slot* end_;
    };

    // Starts with a small table, so that there are always slots (as bucket_count() says).
    CertIndexOf() : slots_(), mask_(0), size_(0), pool_(sizeof(Entry)) { grow(); }
    ~CertIndexOf() { clear(); }

    CertIndexOf(const CertIndexOf&)            = delete;
    CertIndexOf& operator=(const CertIndexOf&) = delete;

    // The hash the index files the probe under.
    static size_t hash_of(const Entry& probe) { return Hash()(&probe); }

    // The entry that matches the probe, or null.  The probe may live on the stack:
    // nothing is allocated.
    Entry* find(const Entry& probe) const { return find(probe, hash_of(probe)); }
    // The same, with the probe's hash_of() already computed.
    Entry* find(const Entry& probe, size_t const hash) const
    {
        if (size_ == 0) return nullptr;
        for (size_t i = home(hash);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.entry == nullptr) return nullptr;
            if (s.hash == hash && Equal()(s.entry, &probe)) return s.entry;
        }
    }

    // Hints for a caller about to look up many keys: start loading the slots a lookup of
    // the hash reads first, and (once those are in) the first entry filed under it.
    // Lookups issued after both hints for all keys overlap their cache misses instead of
    // taking them one after another.
    void prefetch_slots(size_t const hash) const
    {
        if (size_ != 0) prefetch_line(&slots_[home(hash)]);
    }
    void prefetch_entry(size_t const hash) const
    {
        if (size_ == 0) return;
        for (size_t i = home(hash);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.entry == nullptr) return;
            if (s.hash == hash) {
                const char* const p = reinterpret_cast<const char*>(s.entry);
                prefetch_line(p);
                prefetch_line(p + sizeof(Entry) - 1);
                return;
            }
        }
    }

    // A new entry for the key with every reference empty; the caller has made sure that
    // no entry matches it yet.
    template <typename Key> Entry* insert(const Key& key)
    {
        std::unique_ptr<Entry, Deleter> entry(make_entry(key), Deleter{this});
        size_t const                    hash = hash_of(*entry);
        if (size_ + 1 > max_size()) grow();
        size_t i = home(hash);
        for (; slots_[i].entry != nullptr; i = (i + 1) & mask_) {
            if (slots_[i].hash == hash && Equal()(slots_[i].entry, entry.get())) {
                ov_throw_fatal << "key indexed twice: " << key;
            }
        }
        slots_[i] = Slot{hash, entry.get()};
        ++size_;
        return entry.release();
    }
    // Removes the entry (which must be in the index) and frees it.
    void erase(Entry* const entry)
    {
        std::unique_ptr<Entry, Deleter> const owned(entry, Deleter{this});
        if (size_ == 0) return;
        size_t i = home(hash_of(*entry));
        for (; slots_[i].entry != entry; i = (i + 1) & mask_) {
            if (slots_[i].entry == nullptr) return; // not indexed: only freed
        }
        // Every later slot of the run whose home is not within (i, j] may fill the hole.
        for (size_t j = (i + 1) & mask_; slots_[j].entry != nullptr; j = (j + 1) & mask_) {
            size_t const k = home(slots_[j].hash);
            if (((j - k) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i         = j;
            }
        }
        slots_[i] = Slot{0, nullptr};
        --size_;
    }
    // Frees every entry; the table keeps its size.
    void clear()
    {
        for (Slot& s : slots_) {
            if (s.entry != nullptr) destroy(s.entry);
            s = Slot{0, nullptr};
        }
        size_ = 0;
    }

    size_t         size() const { return size_; }
    bool           empty() const { return size_ == 0; }
    size_t         bucket_count() const { return slots_.size(); }
    const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
    const_iterator end() const
    {
        return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
    }

private:
    static constexpr size_t MIN_SLOTS = 64;

    // The compiler drops a __builtin_prefetch that sits in a branch; this one stays.
    static void prefetch_line(const void* const p)
    {
#if defined(__x86_64__)
        __asm__ volatile("prefetcht0 (%0)" : : "r"(p));
#else
        __builtin_prefetch(p);
#endif
    }

    // At most three quarters full: linear probing stays at a slot or two per lookup.
    size_t max_size() const { return slots_.size() - slots_.size() / 4; }

    // Fibonacci hashing: the top bits of the product, so that the home slot depends on
    // every bit of the hash.
    size_t home(size_t const hash) const
    {
        return size_t((uint64_t(hash) * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_;
    }

    void grow()
    {
        size_t const                         n = slots_.empty() ? MIN_SLOTS : 2 * slots_.size();
        cert_index_detail::ZeroedArray<Slot> old(n); // every slot free
        old.swap(slots_);
        mask_  = n - 1;
        shift_ = 64;
        for (size_t m = n; m > 1; m >>= 1) --shift_;
        for (const Slot& s : old) {
            if (s.entry == nullptr) continue;
            size_t i = home(s.hash);
            while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    // Entries live in the pool: created here, destroyed and given back by erase(),
    // clear() and the destructor.
    template <typename Key> Entry* make_entry(const Key& key)
    {
        void* const p = pool_.get();
        try {
            return new (p) Entry(key);
        } catch (...) {
            pool_.put(p);
            throw;
        }
    }
    void destroy(Entry* const entry)
    {
        entry->~Entry();
        pool_.put(entry);
    }
    struct Deleter {
        CertIndexOf* index;
        void         operator()(Entry* e) const { index->destroy(e); }
    };

    cert_index_detail::ZeroedArray<Slot> slots_;
    size_t                               mask_;
    unsigned                             shift_ = 64;
    size_t                               size_;
    cert_index_detail::ObjectPool        pool_;
};

} // namespace orvane

#endif
