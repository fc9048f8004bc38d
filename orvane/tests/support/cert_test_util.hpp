// Test helpers for certification: delivered write sets of every protocol version built
// from a short description (the shared WriteSetBuilder), the write-set cache and the
// service thread that certification works with (a fake group service behind it), and a
// white-box view of certification's map, indexes and counters.
// A Harness owns every buffer, pool and object it builds; handles it returns hold one
// reference each.  The inspector borrows its certification and takes its mutex, so it
// may be used while other threads call certification.
#ifndef ORVANE_TESTS_CERT_TEST_UTIL_HPP
#define ORVANE_TESTS_CERT_TEST_UTIL_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "certification.hpp"
#include "orvane_service_thd.hpp"
#include "ov_config.hpp"
#include "ov_lock.hpp"
#include "fake_vexa.hpp"
#include "support/trx_test_util.hpp"
#include "trx_handle.hpp"
#include "ws_builder.hpp"

#include "cache_harness.hpp"

namespace orvane {

class CertificationInspector {
public:
    // A slot's transaction as its global seqno; NONE for an empty slot.
    static constexpr xelt_seqno_t NONE = -100;

    // Key-part entry: (key hash, shared, semi-shared, exclusive).
    typedef std::array<int64_t, 4> NGEntry;
    // Old-format entry: (parts, exclusive, exclusive full, shared, shared full).
    typedef std::tuple<std::string, int64_t, int64_t, int64_t, int64_t> OSEntry;

    explicit CertificationInspector(Certification& cert) : c_(cert) {}

    static int64_t seqno_of(const TrxHandle* trx) { return trx ? trx->global_seqno() : NONE; }

    // Sorted, so that two snapshots of one index compare equal.
    std::vector<NGEntry> ng_index() const
    {
        ov::Lock             lock(c_.mutex_);
        std::vector<NGEntry> v;
        for (const KeyEntryNG* e : c_.cert_index_ng_) {
            v.push_back(NGEntry{{int64_t(e->key().hash()), seqno_of(e->ref_trx(XELT_KEY_SHARED)),
                                 seqno_of(e->ref_trx(XELT_KEY_SEMI)),
                                 seqno_of(e->ref_trx(XELT_KEY_EXCLUSIVE))}});
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<OSEntry> os_index() const
    {
        ov::Lock             lock(c_.mutex_);
        std::vector<OSEntry> v;
        for (const KeyEntryOS* e : c_.cert_index_) {
            const ov::Buffer& k = e->get_key().keys();
            v.push_back(OSEntry(std::string(k.begin(), k.end()), seqno_of(e->ref_trx()),
                                seqno_of(e->ref_full_trx()), seqno_of(e->ref_shared_trx()),
                                seqno_of(e->ref_full_shared_trx())));
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    // The entry of the key part `part` of trx's key set: (shared, semi, exclusive) slots
    // as seqnos, or all -2 when the index has none.
    std::array<int64_t, 3> slots(const TrxHandle& trx, int part) const
    {
        ov::Lock        lock(c_.mutex_);
        const KeySetIn& ks = trx.write_set_in().keyset();
        ks.rewind();
        KeySet::KeyPart kp;
        for (int i = 0; i <= part; ++i) kp = ks.next();
        KeyEntryNG const        probe(kp);
        const KeyEntryNG* const e = c_.cert_index_ng_.find(probe);
        if (!e) return {{-2, -2, -2}};
        return {{seqno_of(e->ref_trx(XELT_KEY_SHARED)), seqno_of(e->ref_trx(XELT_KEY_SEMI)),
                 seqno_of(e->ref_trx(XELT_KEY_EXCLUSIVE))}};
    }

    // Records of trx's old-format key map that are objects of their own rather than
    // index entries.
    size_t own_records(TrxHandle& trx) const
    {
        ov::Lock lock(c_.mutex_);
        size_t   n = 0;
        for (const auto& r : trx.cert_keys()) n += (c_.cert_index_.find(*r.first) != r.first);
        return n;
    }

    std::vector<xelt_seqno_t> trx_map() const
    {
        ov::Lock                  lock(c_.mutex_);
        std::vector<xelt_seqno_t> v;
        for (const auto& t : c_.trx_map_) v.push_back(t.first);
        return v;
    }
    std::vector<xelt_seqno_t> deps() const
    {
        ov::Lock lock(c_.mutex_);
        return std::vector<xelt_seqno_t>(c_.deps_set_.begin(), c_.deps_set_.end());
    }
    bool keys_stored(xelt_seqno_t s) const
    {
        ov::Lock lock(c_.mutex_);
        return c_.trx_map_.at(s).keys_stored;
    }
    xelt_seqno_t safe_to_discard() const
    {
        ov::Lock lock(c_.mutex_);
        return c_.get_safe_to_discard_seqno_();
    }
    size_t key_count() const
    {
        ov::Lock lock(c_.mutex_);
        return c_.key_count_;
    }
    size_t byte_count() const
    {
        ov::Lock lock(c_.mutex_);
        return c_.byte_count_;
    }
    size_t trx_count() const
    {
        ov::Lock lock(c_.mutex_);
        return c_.trx_count_;
    }
    int    max_length() const { return c_.max_length_; }
    bool   log_conflicts() const { return c_.log_conflicts_.load(); }
    bool   optimistic_pa() const { return c_.optimistic_pa_.load(); }

private:
    Certification& c_;
};

} // namespace orvane

namespace cert_test {

using orvane::Certification;
using orvane::TrxHandle;
using trx_test::HandlePtr;
using ws_test::Bytes;

using orv_testing::KeyDesc;
using orv_testing::TrxDesc;
using orv_testing::ex;
using orv_testing::sh;
using orv_testing::ss;

class Harness {
public:
    explicit Harness(std::initializer_list<trovel_testing::CacheEnv::Setting> settings = {})
        : builder_(), cache_env_(settings), cache_(), vexa_(), thd_()
    {
        Certification::register_params(cache_env_.conf());
        cache_ = cache_env_.open();
        thd_.reset(new orvane::ServiceThd(vexa_, *cache_));
    }

    ov::Config&          conf() { return cache_env_.conf(); }
    trovel::Trovel&      cache() { return *cache_; }
    orvane::ServiceThd&  thd() { return *thd_; }
    orv_testing::FakeVexa& vexa() { return vexa_; }

    std::unique_ptr<Certification> cert(int version = 4, xelt_seqno_t position = 0)
    {
        std::unique_ptr<Certification> c(new Certification(conf(), *thd_, *cache_));
        c->assign_initial_position(position, version);
        return c;
    }

    // The bytes a sender of that protocol version replicates.
    Bytes serialize(const TrxDesc& s) { return builder_.serialize(s); }

    // A received handle over a copy of the write set that lives as long as the harness;
    // with in_cache the copy is a cache buffer entered in the cache's index.
    HandlePtr make(const TrxDesc& s, bool in_cache = false)
    {
        if (!in_cache) return HandlePtr(builder_.make(s));
        Bytes const       bytes = serialize(s);
        ov::byte_t* const buf   = static_cast<ov::byte_t*>(cache_->malloc(int(bytes.size())));
        if (buf == nullptr) throw std::runtime_error("cache allocation failed");
        std::memcpy(buf, bytes.data(), bytes.size());
        cache_->seqno_assign(buf, s.seqno, -1);
        return HandlePtr(builder_.parse(buf, bytes.size(), s.seqno));
    }

    // Overwrites the heap buffer trx was parsed from, as the cache may reuse a released
    // buffer: whatever still points into it reads garbage.
    void scribble(const TrxHandle& trx)
    {
        Bytes& b = builder_.buffer_of(trx);
        std::memset(b.data(), 0xA5, b.size());
    }

private:
    orv_testing::WriteSetBuilder    builder_;
    trovel_testing::CacheEnv        cache_env_;
    std::unique_ptr<trovel::Trovel> cache_;
    orv_testing::FakeVexa        vexa_;
    std::unique_ptr<orvane::ServiceThd> thd_;
};

} // namespace cert_test

#endif // ORVANE_TESTS_CERT_TEST_UTIL_HPP
