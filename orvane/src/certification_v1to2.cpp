// Certification of old-format keys (protocol versions 1 and 2): every prefix of every
// key is tested against and stored in the old index; a shorter prefix conflicts only
// with earlier write sets whose full key it is.  The callers hold Certification's mutex.
//
// A transaction's records (cert_keys()) name either the index entry with the prefix's
// parts or, when that entry carries another version or other flags, an object of their
// own.  Index entries are freed only after a whole record map has been walked, so that
// every lookup in the walk still finds them and tells the two kinds apart.

#include "certification.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "write_set.hpp"

namespace orvane {

namespace {

// The parts of a decoded key.  Its bytes come from another node: each length is checked
// against the block before the part is taken.
void key_parts(const KeyOS& key, std::vector<xelt_buf_t>& parts)
{
    const ov::Buffer& b   = key.keys();
    size_t            off = 0;
    parts.clear();
    while (off < b.size()) {
        size_t const len = b[off];
        size_t const end = off + 1 + len;
        if (end > b.size()) {
            ov_throw_error(EINVAL) << "Keys buffer overflow by " << end - b.size()
                                   << " bytes: " << end << "/" << b.size();
        }
        parts.push_back(xelt_buf_t{b.data() + off + 1, len});
        off = end;
    }
}

// True on conflict with the reference that `match` holds for a prefix of this kind;
// otherwise raises trx's dependency.
bool certify_and_depend_v1to2(const KeyEntryOS* const match, TrxHandle* const trx,
                              bool const full_key, bool const exclusive_key,
                              bool const log_conflict)
{
    const TrxHandle* const ref = full_key ? match->ref_trx() : match->ref_full_trx();

    if (ref != nullptr && ref->global_seqno() > trx->last_seen_seqno() &&
        (std::memcmp(ref->source_id().data, trx->source_id().data,
                     sizeof(ref->source_id().data)) != 0 ||
         ref->is_toi())) {
        if (log_conflict) {
            log_info << "trx conflict for key " << match->get_key() << ": " << *trx
                     << " <--X--> " << *ref;
        }
        return true;
    }

    xelt_seqno_t d = ref != nullptr ? ref->global_seqno() : XELT_SEQNO_UNDEFINED;
    if (exclusive_key) {
        const TrxHandle* const sh =
            full_key ? match->ref_shared_trx() : match->ref_full_shared_trx();
        if (sh != nullptr) d = std::max(d, sh->global_seqno());
    }
    trx->set_depends_seqno(std::max(trx->depends_seqno(), d));
    return false;
}

} // namespace

Certification::TestResult Certification::do_test_v1to2(TrxHandle* const trx, bool const store_keys)
{
    TrxHandle::CertKeySet& records  = trx->cert_keys();
    bool const             log      = log_conflicts_.load();
    int const              ver      = trx->version();
    size_t                 n_keys   = 0;
    bool                   conflict = false;

    try {
        std::pair<const ov::byte_t*, size_t> const ws = trx->write_set_buffer();
        std::vector<xelt_buf_t>                    parts;
        size_t                                     off = 0;

        while (!conflict && off < ws.second) {
            WriteSet::KeySequence keys;
            size_t const key_end = WriteSet::keys(ws.first, ws.second, off, ver, keys);
            std::pair<size_t, size_t> const data = WriteSet::segment(ws.first, ws.second, key_end);
            off = data.first + data.second;

            for (const KeyOS& key : keys) {
                key_parts(key, parts);
                bool const shared = key.flags() & KeyOS::F_SHARED;

                for (size_t i = 0; i <= parts.size(); ++i) {
                    bool const full = (i == parts.size());
                    KeyEntryOS probe(KeyOS(ver, parts.data(), i, key.flags()));
                    std::pair<bool, bool> const kind(full, shared);

                    if (store_keys && records.count(&probe) != 0) continue;

                    KeyEntryOS* const found = cert_index_.find(probe);
                    if (found == nullptr) {
                        if (store_keys) {
                            KeyEntryOS* const entry = cert_index_.insert(probe.get_key());
                            records.emplace(entry, kind);
                        }
                        continue;
                    }

                    if (!trx->is_toi() &&
                        certify_and_depend_v1to2(found, trx, full, !shared, log)) {
                        conflict = true;
                        break;
                    }

                    if (store_keys) {
                        const KeyOS& fk = found->get_key();
                        if (fk.version() == ver && fk.flags() == key.flags()) {
                            records.emplace(found, kind);
                        } else {
                            std::unique_ptr<KeyEntryOS> own(new KeyEntryOS(probe.get_key()));
                            if (records.emplace(own.get(), kind).second) own.release();
                        }
                    }
                }
                if (conflict) break;
                ++n_keys;
            }
        }
    } catch (...) {
        if (store_keys) undo_v1to2(trx);
        throw;
    }

    if (conflict) {
        if (store_keys) undo_v1to2(trx);
        return TEST_FAILED;
    }

    trx->set_depends_seqno(std::max(trx->depends_seqno(), last_pa_unsafe_));
    if (!store_keys) return TEST_OK;

    for (TrxHandle::CertKeySet::iterator i = records.begin(); i != records.end();) {
        KeyEntryOS* const rec    = i->first;
        bool const        full   = i->second.first;
        bool const        shared = i->second.second;

        KeyEntryOS* const entry = cert_index_.find(*rec);
        if (entry == nullptr) {
            ov_throw_fatal << "could not find key '" << rec->get_key() << "' from cert index";
        }

        const TrxHandle* const held =
            shared ? (full ? entry->ref_full_shared_trx() : entry->ref_shared_trx())
                   : (full ? entry->ref_full_trx() : entry->ref_trx());
        if (held == trx) {
            // Another record of this transaction with the same parts stored it already.
            i = records.erase(i);
            if (rec != entry) delete rec;
            continue;
        }
        if (shared) {
            entry->ref_shared(trx, full);
        } else {
            entry->ref(trx, full);
        }
        ++i;
    }

    if (trx->pa_unsafe()) last_pa_unsafe_ = trx->global_seqno();
    key_count_ += n_keys;
    return TEST_OK;
}

void Certification::undo_v1to2(TrxHandle* const trx)
{
    TrxHandle::CertKeySet&   records = trx->cert_keys();
    std::vector<KeyEntryOS*> unused;

    for (const TrxHandle::CertKeySet::value_type& r : records) {
        KeyEntryOS* const rec   = r.first;
        KeyEntryOS* const entry = cert_index_.find(*rec);
        if (entry == nullptr) {
            log_warn << "could not find key '" << rec->get_key() << "' from cert index";
        }
        if (rec == entry) {
            if (!entry->referenced()) unused.push_back(entry);
        } else {
            delete rec;
        }
    }
    for (KeyEntryOS* const entry : unused) cert_index_.erase(entry);
    // The records name freed objects now; nothing may look them up again.
    records.clear();
}

void Certification::purge_for_trx_v1to2(TrxHandle* const trx)
{
    TrxHandle::CertKeySet&   records = trx->cert_keys();
    std::vector<KeyEntryOS*> unused;

    for (const TrxHandle::CertKeySet::value_type& r : records) {
        KeyEntryOS* const rec    = r.first;
        bool const        full   = r.second.first;
        bool const        shared = r.second.second;

        KeyEntryOS* const entry = cert_index_.find(*rec);
        if (entry == nullptr) {
            log_warn << "Missing key";
        } else {
            if (shared) {
                entry->unref_shared(trx, full);
            } else {
                entry->unref(trx, full);
            }
            if (!entry->referenced() &&
                std::find(unused.begin(), unused.end(), entry) == unused.end()) {
                unused.push_back(entry);
            }
        }
        if (rec != entry) delete rec;
    }
    for (KeyEntryOS* const entry : unused) cert_index_.erase(entry);
    records.clear();
}

void Certification::drop_cert_keys(TrxHandle* const trx)
{
    TrxHandle::CertKeySet& records = trx->cert_keys();
    for (const TrxHandle::CertKeySet::value_type& r : records) {
        if (cert_index_.find(*r.first) != r.first) delete r.first;
    }
    records.clear();
}

} // namespace orvane
