// The key-part index of certification for write sets of versions 3 and 4: one entry
// per distinct key part, naming for each of its three reference slots (shared,
// semi-shared, exclusive) the last transaction that stored the key part there.
// An entry owns no key bytes: key() views the record inside the write-set buffer of the
// transaction that stored a reference last, and it holds no reference count on the
// transactions it names (certification's transaction map keeps them alive).  The index
// owns its entries and frees them with itself.  Externally synchronized: certification
// uses it under its own mutex.
#ifndef ORVANE_CERTIFICATION_INDEX_HPP
#define ORVANE_CERTIFICATION_INDEX_HPP

#include <cstddef>
#include <unordered_set>

#include "key_set.hpp"
#include "xelt.h"

namespace orvane {

class TrxHandle;

class KeyEntryNG {
public:
    static constexpr int SLOTS = 3; // indexed like xelt_key_type_t

    explicit KeyEntryNG(const KeySet::KeyPart& key) : refs_{nullptr, nullptr, nullptr}, key_(key)
    {}

    KeyEntryNG(const KeyEntryNG&)            = delete;
    KeyEntryNG& operator=(const KeyEntryNG&) = delete;

    // Stores trx in the slot and moves the key view to trx's own record, so that the
    // entry stays valid when older referencing transactions are purged.
    void ref(xelt_key_type_t slot, const KeySet::KeyPart& key, TrxHandle* trx)
    {
        refs_[slot] = trx;
        key_        = key;
    }
    // Clears the slot if trx holds it; a slot a later transaction took over is kept.
    void unref(xelt_key_type_t slot, const TrxHandle* trx)
    {
        if (refs_[slot] == trx) refs_[slot] = nullptr;
    }

    bool referenced() const { return refs_[0] || refs_[1] || refs_[2]; }

    TrxHandle*             ref_trx(xelt_key_type_t slot) const { return refs_[slot]; }
    const KeySet::KeyPart& key() const { return key_; }

private:
    TrxHandle*      refs_[SLOTS];
    KeySet::KeyPart key_;
};

struct KeyEntryPtrHashNG {
    size_t operator()(const KeyEntryNG* ke) const { return static_cast<size_t>(ke->key().hash()); }
};

struct KeyEntryPtrEqualNG {
    bool operator()(const KeyEntryNG* left, const KeyEntryNG* right) const
    {
        return left->key().matches(right->key());
    }
};

// The set of entries, owning them.
class CertIndexNG {
public:
    typedef std::unordered_set<KeyEntryNG*, KeyEntryPtrHashNG, KeyEntryPtrEqualNG> Set;
    typedef Set::const_iterator                                                 const_iterator;

    CertIndexNG() : set_() {}
    ~CertIndexNG() { clear(); }

    CertIndexNG(const CertIndexNG&)            = delete;
    CertIndexNG& operator=(const CertIndexNG&) = delete;

    // The entry whose key part matches the probe's, or null.  The probe may live on the
    // stack: nothing is allocated.
    KeyEntryNG* find(const KeyEntryNG& probe) const
    {
        Set::const_iterator const i = set_.find(const_cast<KeyEntryNG*>(&probe));
        return i == set_.end() ? nullptr : *i;
    }
    // A new entry for the key part with every slot empty; the caller has made sure that
    // no entry matches it yet.
    KeyEntryNG* insert(const KeySet::KeyPart& key);
    // Removes the entry and frees it.
    void erase(KeyEntryNG* entry);
    // Frees every entry.
    void clear();

    size_t         size() const { return set_.size(); }
    bool           empty() const { return set_.empty(); }
    size_t         bucket_count() const { return set_.bucket_count(); }
    const_iterator begin() const { return set_.begin(); }
    const_iterator end() const { return set_.end(); }

private:
    Set set_;
};

} // namespace orvane

#endif // ORVANE_CERTIFICATION_INDEX_HPP
