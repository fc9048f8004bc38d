// The owning set of certification index entries, shared by the key-part index (write
// sets of versions 3 and 4) and the old-format key index (versions 1 and 2).
// Entries are looked up by a probe entry through the Hash and Equal functors, created
// by insert() and freed by erase(), clear() or the destructor.  Externally
// synchronized: certification uses it under its own mutex.
#ifndef ORVANE_CERT_INDEX_HPP
#define ORVANE_CERT_INDEX_HPP

#include <cstddef>
#include <memory>
#include <unordered_set>

#include "ov_exception.hpp"

namespace orvane {

template <typename Entry, typename Hash, typename Equal> class CertIndexOf {
public:
    typedef std::unordered_set<Entry*, Hash, Equal> Set;
    typedef typename Set::const_iterator             const_iterator;

    CertIndexOf() : set_() {}
    ~CertIndexOf() { clear(); }

    CertIndexOf(const CertIndexOf&)            = delete;
    CertIndexOf& operator=(const CertIndexOf&) = delete;

    // The entry that matches the probe, or null.  The probe may live on the stack:
    // nothing is allocated.
    Entry* find(const Entry& probe) const
    {
        const_iterator const i = set_.find(const_cast<Entry*>(&probe));
        return i == set_.end() ? nullptr : *i;
    }
    // A new entry for the key with every reference empty; the caller has made sure that
    // no entry matches it yet.
    template <typename Key> Entry* insert(const Key& key)
    {
        std::unique_ptr<Entry> entry(new Entry(key));
        if (!set_.insert(entry.get()).second) ov_throw_fatal << "key indexed twice: " << key;
        return entry.release();
    }
    // Removes the entry and frees it.
    void erase(Entry* const entry)
    {
        set_.erase(entry);
        delete entry;
    }
    // Frees every entry.
    void clear()
    {
        for (Entry* const entry : set_) delete entry;
        set_.clear();
    }

    size_t         size() const { return set_.size(); }
    bool           empty() const { return set_.empty(); }
    size_t         bucket_count() const { return set_.bucket_count(); }
    const_iterator begin() const { return set_.begin(); }
    const_iterator end() const { return set_.end(); }

private:
    Set set_;
};

} // namespace orvane

#endif
