// Certification of ordered write sets: appending to the map, the test and its version
// and interval checks, the key-part index of versions 3 and 4 with its conflict rules,
// and the dependency of preordered write sets.

#include "certification.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_uuid.hpp"

namespace orvane {

void KeyEntryNG::ref(xelt_key_type_t const slot, const KeySet::KeyPart& key, TrxHandle* const trx)
{
    refs_[slot]   = trx;
    seqnos_[slot] = trx->global_seqno();
    key_          = key;
    keep_hash_bytes();
}

// ---------------------------------------------------------------------- conflict rules

namespace {

bool same_source(const TrxHandle& a, const TrxHandle& b)
{
    return std::memcmp(a.source_id().data, b.source_id().data, sizeof(a.source_id().data)) == 0;
}

// Tests one reference slot of `found` for the key part `key` of type key_type that trx
// is being certified with; raises depends_seqno where the stored reference orders
// trx after it.  True on conflict (depends_seqno is then -1).
template <xelt_key_type_t REF_KEY_TYPE>
bool check_against(const KeyEntryNG* const found, const KeySet::KeyPart& key,
                   xelt_key_type_t const key_type, const TrxHandle* const trx,
                   bool const log_conflict, xelt_seqno_t& depends_seqno)
{
    static_assert(REF_KEY_TYPE == XELT_KEY_EXCLUSIVE || REF_KEY_TYPE == XELT_KEY_SEMI,
                  "only exclusive and semi-shared references can conflict");

    const TrxHandle* const ref = found->ref_trx(REF_KEY_TYPE);
    if (ref == nullptr) return false;

    bool const         ref_ex    = (REF_KEY_TYPE == XELT_KEY_EXCLUSIVE);
    bool const         key_ex    = (key_type == XELT_KEY_EXCLUSIVE);
    xelt_seqno_t const ref_seqno = found->ref_seqno(REF_KEY_TYPE);

    if (ref_seqno <= trx->last_seen_seqno()) {
        // Seen when trx executed: only an order to keep.
        if (ref_ex || key_ex) depends_seqno = std::max(depends_seqno, ref_seqno);
        return false;
    }

    bool conflict;
    if (ref_ex) {
        conflict = ref->is_toi() || !same_source(*ref, *trx);
        if (!conflict) depends_seqno = std::max(depends_seqno, ref_seqno);
    } else {
        conflict = !same_source(*ref, *trx);
        if (!conflict && key_ex) depends_seqno = std::max(depends_seqno, ref_seqno);
    }

    if (conflict) {
        if (log_conflict) {
            log_info << KeySet::type(key_type) << '-' << KeySet::type(REF_KEY_TYPE)
                     << " trx conflict for key " << key << ": " << *trx << " <---> " << *ref;
        }
        depends_seqno = XELT_SEQNO_UNDEFINED;
    }
    return conflict;
}

} // namespace

// -------------------------------------------------------------------------- appending

Certification::TestResult Certification::append_trx(TrxHandle* const trx)
{
    trx->ref(); // the map's reference

    TestResult res         = TEST_FAILED;
    bool       keys_stored = false;
    bool       in_map      = false;
    try {
        {
            ov::Lock lock(mutex_);

            // Refused before anything changes; the insert below then cannot fail.
            if (trx_map_.count(trx->global_seqno()) != 0) {
                ov_throw_fatal << "duplicate trx entry " << *trx;
            }

            xelt_seqno_t const pos = position_.load();
            if (trx->global_seqno() != pos + 1) {
                log_debug << "seqno gap, position: " << pos << " trx seqno "
                          << trx->global_seqno();
            }
            position_.store(trx->global_seqno());

            if ((uint32_t(trx->global_seqno()) & max_length_check_) == 0 &&
                int64_t(trx_map_.size()) > int64_t(max_length_)) {
                log_debug << "trx map size: " << trx_map_.size()
                          << " - check if status.last_committed is incrementing";

                xelt_seqno_t       trim = position_.load() - max_length_;
                xelt_seqno_t const stds = get_safe_to_discard_seqno_();
                if (trim > stds) {
                    log_warn << "Attempt to trim certification index at " << trim
                             << ", above safe-to-discard: " << stds;
                    trim = stds;
                }
                purge_trxs_upto_(trim, true);
            }
        }

        res = test_(trx, true, keys_stored);

        ov::Lock lock(mutex_);
        TrxEntry const entry = {trx, keys_stored};
        if (!trx_map_.insert(std::make_pair(trx->global_seqno(), entry)).second) {
            ov_throw_fatal << "duplicate trx entry " << *trx;
        }
        in_map = true;
        deps_set_.insert(trx->last_seen_seqno());
    } catch (...) {
        // Not in the map: the reference goes with the failure.  (A malformed key set
        // has had its index changes taken back by the test.)
        if (!in_map) trx->unref();
        throw;
    }

    trx->mark_certified();
    return res;
}

// ------------------------------------------------------------------------------ test

Certification::TestResult Certification::test(TrxHandle* const trx, bool const store_keys)
{
    bool keys_stored = false;
    return test_(trx, store_keys, keys_stored);
}

Certification::TestResult Certification::test_(TrxHandle* const trx, bool const store_keys,
                                               bool& keys_stored)
{
    TestResult res = TEST_FAILED;
    try {
        res = trx->preordered() ? do_test_preordered(trx) : do_test(trx, store_keys, keys_stored);
    } catch (...) {
        trx->set_depends_seqno(XELT_SEQNO_UNDEFINED);
        throw;
    }
    if (res != TEST_OK) trx->set_depends_seqno(XELT_SEQNO_UNDEFINED);
    return res;
}

Certification::TestResult Certification::do_test(TrxHandle* const trx, bool const store_keys,
                                                 bool& keys_stored)
{
    // Taken from the start: the version, the initial position and the old index size
    // read by the checks are changed by assign_initial_position in other threads.
    ov::Lock lock(mutex_);

    int const trx_ver = trx->version();
    bool const version_ok =
        (version_ > 3) ? (trx_ver > 2 && trx_ver <= version_) : (trx_ver == version_);
    if (!version_ok) {
        log_warn << "trx protocol version: " << trx_ver
                 << " does not match certification protocol version: " << version_;
        return TEST_FAILED;
    }

    xelt_seqno_t const interval = trx->global_seqno() - trx->last_seen_seqno();
    if (trx->last_seen_seqno() < initial_position_) {
        if (cert_index_.empty()) {
            log_debug << "last seen seqno below limit for trx " << *trx;
        } else {
            log_warn << "last seen seqno below limit for trx " << *trx;
        }
        if (interval > max_length_) {
            log_warn << "certification interval for trx " << *trx << " exceeds the limit of "
                     << max_length_;
        }
        return TEST_FAILED;
    }
    if (interval > max_length_) {
        log_warn << "certification interval for trx " << *trx << " exceeds the limit of "
                 << max_length_;
        return TEST_FAILED;
    }

    if (trx->is_toi() || trx->pa_unsafe() || trx_map_.empty()) {
        trx->set_depends_seqno(trx->global_seqno() - 1);
    } else {
        xelt_seqno_t d = trx_map_.begin()->first - 1;
        if (!optimistic_pa_.load()) d = std::max(d, trx->last_seen_seqno());
        trx->set_depends_seqno(d);
    }

    TestResult res = TEST_FAILED;
    switch (version_) {
    case 1:
    case 2: res = do_test_v1to2(trx, store_keys); break;
    case 3:
    case 4: res = do_test_v3to4(trx, store_keys); break;
    default: ov_throw_fatal << "certification test for version " << version_ << " not implemented";
    }

    if (res == TEST_OK && store_keys) {
        keys_stored = true;
        ++trx_count_;
        ov::Lock stats_lock(stats_mutex_);
        ++n_certified_;
        deps_dist_ += trx->global_seqno() - trx->depends_seqno();
        cert_interval_ += trx->global_seqno() - trx->last_seen_seqno() - 1;
        index_size_ = cert_index_.size() + cert_index_ng_.size();
    }

    // Counted whether the test passed or not: the bytes were looked at either way.
    byte_count_ += trx->size();
    return res;
}

// --------------------------------------------------------------- versions 3 and 4

std::exception_ptr Certification::read_key_parts(const TrxHandle* const trx)
{
    const KeySetIn& key_set = trx->write_set_in().keyset();
    long const      n       = key_set.count();
    key_parts_.clear();
    std::exception_ptr error;
    try {
        key_set.rewind();
        for (long i = 0; i < n; ++i) {
            KeySet::KeyPart const key = key_set.next();
            KeyEntryNG const      probe(key);
            size_t const          hash = CertIndexNG::hash_of(probe);
            key_parts_.push_back(KeyPartProbe{key, hash});
            cert_index_ng_.prefetch_slots(hash);
        }
    } catch (...) {
        error = std::current_exception();
    }
    for (const KeyPartProbe& kp : key_parts_) cert_index_ng_.prefetch_entry(kp.hash);
    return error;
}

Certification::TestResult Certification::do_test_v3to4(TrxHandle* const trx, bool const store_keys)
{
    long const n      = trx->write_set_in().keyset().count();
    int const  ws_ver = trx->version();
    bool const log    = log_conflicts_.load();

    // The parts are read and their index slots loaded first; a part that does not read
    // raises its error only where reading the parts one by one would have.
    std::exception_ptr const read_error = read_key_parts(trx);
    long const               readable   = long(key_parts_.size());
    // What the test found (or created) for each part, so that storing looks up nothing.
    found_.clear();

    long i        = 0;
    bool conflict = false;
    try {
        for (; i < n; ++i) {
            if (i == readable) std::rethrow_exception(read_error);
            KeySet::KeyPart const& key = key_parts_[size_t(i)].key;
            // Every key part's type is checked here, before anything is stored, so that
            // storing the references cannot fail halfway.
            xelt_key_type_t const type = key.xelt_type(ws_ver);

            KeyEntryNG const  probe(key);
            KeyEntryNG* const found = cert_index_ng_.find(probe, key_parts_[size_t(i)].hash);
            if (found == nullptr) {
                if (store_keys) found_.push_back(cert_index_ng_.insert(key));
                continue;
            }
            if (store_keys) found_.push_back(found);
            // A total-order-isolation action never fails the key test.
            if (trx->is_toi()) continue;

            xelt_seqno_t d = trx->depends_seqno();
            switch (type) {
            case XELT_KEY_SHARED:
            case XELT_KEY_SEMI:
                conflict = check_against<XELT_KEY_EXCLUSIVE>(found, key, type, trx, log, d);
                break;
            case XELT_KEY_EXCLUSIVE:
                conflict = check_against<XELT_KEY_EXCLUSIVE>(found, key, type, trx, log, d) ||
                           check_against<XELT_KEY_SEMI>(found, key, type, trx, log, d);
                if (!conflict) {
                    if (found->ref_trx(XELT_KEY_SHARED) != nullptr) {
                        d = std::max(d, found->ref_seqno(XELT_KEY_SHARED));
                    }
                }
                break;
            }
            if (conflict) break;
            trx->set_depends_seqno(std::max(trx->depends_seqno(), d));
        }
    } catch (...) {
        if (store_keys) undo_v3to4(trx, i);
        throw;
    }

    if (conflict) {
        if (store_keys) undo_v3to4(trx, i);
        return TEST_FAILED;
    }

    trx->set_depends_seqno(std::max(trx->depends_seqno(), last_pa_unsafe_));
    if (!store_keys) return TEST_OK;

    for (long j = 0; j < n; ++j) {
        KeySet::KeyPart const& key = key_parts_[size_t(j)].key;
        found_[size_t(j)]->ref(key.xelt_type(ws_ver), key, trx);
    }

    if (trx->pa_unsafe()) last_pa_unsafe_ = trx->global_seqno();
    key_count_ += size_t(n);
    return TEST_OK;
}

void Certification::undo_v3to4(TrxHandle* const trx, long const count)
{
    const KeySetIn& key_set = trx->write_set_in().keyset();
    int const       ws_ver  = trx->version();

    key_set.rewind();
    for (long j = 0; j < count; ++j) {
        KeySet::KeyPart const key = key_set.next();
        KeyEntryNG const      probe(key);
        KeyEntryNG* const     found = cert_index_ng_.find(probe);
        if (found == nullptr) {
            // A key part that repeats in the write set was taken back at its first place.
            if (key.xelt_type(ws_ver) == XELT_KEY_SHARED) {
                log_warn << "could not find shared key '" << key << "' from cert index";
            }
            continue;
        }
        if (!found->referenced()) cert_index_ng_.erase(found);
    }
}

void Certification::purge_for_trx_v3(TrxHandle* const trx)
{
    long const n      = trx->write_set_in().keyset().count();
    int const  ws_ver = trx->version();

    std::exception_ptr const read_error = read_key_parts(trx);
    for (long j = 0; j < n; ++j) {
        if (j == long(key_parts_.size())) std::rethrow_exception(read_error);
        const KeyPartProbe&   kp = key_parts_[size_t(j)];
        KeyEntryNG const      probe(kp.key);
        KeyEntryNG* const     found = cert_index_ng_.find(probe, kp.hash);
        if (found == nullptr) {
            log_warn << "Missing key";
            continue;
        }
        xelt_key_type_t const slot = kp.key.xelt_type(ws_ver);
        if (found->ref_trx(slot) == trx) {
            found->unref(slot, trx);
            if (!found->referenced()) cert_index_ng_.erase(found);
        }
    }
}

// ------------------------------------------------------------------------- preordered

Certification::TestResult Certification::do_test_preordered(TrxHandle* const trx)
{
    // May wait for the background checksum: done before the mutex is taken.
    trx->verify_checksum();

    ov::Lock lock(mutex_);

    if (last_preordered_id_ != 0 && trx->trx_id() != last_preordered_id_ + 1) {
        ov_uuid_t source;
        std::memcpy(source.data, trx->source_id().data, sizeof(source.data));
        log_warn << "Gap in preordered stream: source_id '" << source << "', trx_id "
                 << trx->trx_id() << ", previous id " << last_preordered_id_;
    }

    trx->set_depends_seqno(last_preordered_seqno_ -
                           xelt_seqno_t(trx->write_set_in().pa_range()) + 1);
    last_preordered_seqno_ = trx->global_seqno();
    last_preordered_id_    = trx->trx_id();
    return TEST_OK;
}

} // namespace orvane
