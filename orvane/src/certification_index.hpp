// The key-part index of certification for write sets of versions 3 and 4: one entry
// per distinct key part, naming for each of its three reference slots (shared,
// semi-shared, exclusive) the last transaction that stored the key part there.
// An entry owns no key bytes: key() views the record inside the write-set buffer of the
// transaction that stored a reference last, and it holds no reference count on the
// transactions it names (certification's transaction map keeps them alive).  The index
// owns its entries and frees them with itself.  Each entry also keeps a copy of the
// hash bytes of that record, which is all that hashing and matching read, so a lookup
// reads the entry but not the write set it came from.  Externally synchronized:
// certification uses it under its own mutex.
#ifndef ORVANE_CERTIFICATION_INDEX_HPP
#define ORVANE_CERTIFICATION_INDEX_HPP

#include <cstddef>
#include <cstring>

#include "cert_index.hpp"

#include "key_set.hpp"
#include "xelt.h"

namespace orvane {

class TrxHandle;

class KeyEntryNG {
public:
    static constexpr int SLOTS = 3; // indexed like xelt_key_type_t

    explicit KeyEntryNG(const KeySet::KeyPart& key)
        : refs_{nullptr, nullptr, nullptr}, seqnos_{0, 0, 0}, key_(key)
    {
        keep_hash_bytes();
    }

    KeyEntryNG(const KeyEntryNG&)            = delete;
    KeyEntryNG& operator=(const KeyEntryNG&) = delete;

    // Stores trx (and its global seqno) in the slot and moves the key view to trx's own
    // record, so that the entry stays valid when older referencing transactions are
    // purged.
    void ref(xelt_key_type_t slot, const KeySet::KeyPart& key, TrxHandle* trx);
    // Clears the slot if trx holds it; a slot a later transaction took over is kept.
    void unref(xelt_key_type_t slot, const TrxHandle* trx)
    {
        if (refs_[slot] == trx) refs_[slot] = nullptr;
    }

    bool referenced() const { return refs_[0] || refs_[1] || refs_[2]; }

    TrxHandle*             ref_trx(xelt_key_type_t slot) const { return refs_[slot]; }
    // The global seqno of ref_trx(slot), kept here so that the common checks need not
    // read the transaction; meaningless while the slot is empty.
    xelt_seqno_t           ref_seqno(xelt_key_type_t slot) const { return seqnos_[slot]; }
    const KeySet::KeyPart& key() const { return key_; }
    // A view of the entry's own copy of key()'s hash bytes: the same hash() and
    // matches() as key() (and nothing else of the record).
    KeySet::KeyPart hash_key() const
    {
        KeySet::KeyPart k;
        if (key_.ptr() != nullptr) k.update_ptr(hash_bytes_);
        return k;
    }

private:
    void keep_hash_bytes()
    {
        std::memset(hash_bytes_, 0, sizeof(hash_bytes_));
        if (key_.ptr() != nullptr) {
            std::memcpy(hash_bytes_, key_.ptr(), size_t(KeySet::hash_size(key_.version())));
        }
    }

    TrxHandle*      refs_[SLOTS];
    xelt_seqno_t    seqnos_[SLOTS];
    KeySet::KeyPart key_;
    byte_t          hash_bytes_[16];
};

struct KeyEntryPtrHashNG {
    size_t operator()(const KeyEntryNG* ke) const
    {
        return static_cast<size_t>(ke->hash_key().hash());
    }
};

struct KeyEntryPtrEqualNG {
    bool operator()(const KeyEntryNG* left, const KeyEntryNG* right) const
    {
        return left->hash_key().matches(right->hash_key());
    }
};

// The set of entries, owning them.
typedef CertIndexOf<KeyEntryNG, KeyEntryPtrHashNG, KeyEntryPtrEqualNG> CertIndexNG;

} // namespace orvane

#endif // ORVANE_CERTIFICATION_INDEX_HPP
