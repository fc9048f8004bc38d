// The old-format key index of certification (protocol versions 1 and 2): one entry per
// distinct byte string of key parts, naming the last transactions that stored it
// exclusively or shared, as a full key and as a prefix of a longer key.
// An entry owns a copy of its key; it holds no reference count on the transactions it
// names (certification's transaction map keeps them alive).  The index owns its entries
// and frees them with itself.  Externally synchronized: certification uses it under its
// own mutex.
#ifndef ORVANE_KEY_ENTRY_OS_HPP
#define ORVANE_KEY_ENTRY_OS_HPP

#include <cstddef>
#include <unordered_set>

#include "cert_index.hpp"

#include "key_os.hpp"
#include "trx_handle.hpp"

namespace orvane {

class KeyEntryOS {
public:
    explicit KeyEntryOS(const KeyOS& key)
        : key_(key), ref_trx_(nullptr), ref_full_trx_(nullptr), ref_shared_trx_(nullptr),
          ref_full_shared_trx_(nullptr)
    {}

    KeyEntryOS(const KeyEntryOS&)            = delete;
    KeyEntryOS& operator=(const KeyEntryOS&) = delete;

    const KeyOS& get_key() const { return key_; }

    void ref(TrxHandle* trx, bool full)
    {
        ref_trx_ = trx;
        if (full) ref_full_trx_ = trx;
    }
    void unref(const TrxHandle* trx, bool full)
    {
        if (ref_trx_ == trx) ref_trx_ = nullptr;
        if (full && ref_full_trx_ == trx) ref_full_trx_ = nullptr;
    }
    void ref_shared(TrxHandle* trx, bool full)
    {
        ref_shared_trx_ = trx;
        if (full) ref_full_shared_trx_ = trx;
    }
    void unref_shared(const TrxHandle* trx, bool full)
    {
        if (ref_shared_trx_ == trx) ref_shared_trx_ = nullptr;
        if (full && ref_full_shared_trx_ == trx) ref_full_shared_trx_ = nullptr;
    }

    TrxHandle* ref_trx() const { return ref_trx_; }
    TrxHandle* ref_full_trx() const { return ref_full_trx_; }
    TrxHandle* ref_shared_trx() const { return ref_shared_trx_; }
    TrxHandle* ref_full_shared_trx() const { return ref_full_shared_trx_; }

    // An entry stays indexed while one of these is set: every full reference comes with
    // the plain one, and purging in seqno order clears the full one no later.
    bool referenced() const { return ref_trx_ != nullptr || ref_shared_trx_ != nullptr; }

private:
    KeyOS      key_;
    TrxHandle* ref_trx_;
    TrxHandle* ref_full_trx_;
    TrxHandle* ref_shared_trx_;
    TrxHandle* ref_full_shared_trx_;
};

// KeyEntryPtrHash (the parts' fast hash) and KeyEntryPtrEqualAll (version, flags and
// parts) are declared with the transaction handle, whose key map uses them.

// The parts alone: the index holds one entry per parts byte string.
struct KeyEntryPtrEqual {
    bool operator()(const KeyEntryOS* left, const KeyEntryOS* right) const
    {
        return left->get_key().keys() == right->get_key().keys();
    }
};

// The set of entries, owning them.
typedef CertIndexOf<KeyEntryOS, KeyEntryPtrHash, KeyEntryPtrEqual> CertIndex;

} // namespace orvane

#endif // ORVANE_KEY_ENTRY_OS_HPP
