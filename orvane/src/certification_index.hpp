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

#include "cert_index.hpp"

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
typedef CertIndexOf<KeyEntryNG, KeyEntryPtrHashNG, KeyEntryPtrEqualNG> CertIndexNG;

} // namespace orvane

#endif // ORVANE_CERTIFICATION_INDEX_HPP
