// orvane::Certification: decides for every ordered write set whether its transaction may
// commit and which earlier seqno it must wait for when applied in parallel; tracks
// commits and purges the key indexes up to the point every node may discard.
// Owns its two key indexes (with their entries) and one reference on every transaction
// in its map; borrows the registry, the service thread and the write-set cache, which
// must outlive it.  Thread safety: safe for concurrent use; every member is guarded by
// `mutex_` except the statistics (under `stats_mutex_`, taken after `mutex_`) and the
// atomics `position_`, `log_conflicts_` and `optimistic_pa_`.
#ifndef ORVANE_CERTIFICATION_HPP
#define ORVANE_CERTIFICATION_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "certification_index.hpp"
#include "key_entry_os.hpp"
#include "orvane_service_thd.hpp"
#include "ov_config.hpp"
#include "ov_mutex.hpp"
#include "ov_thread_annotations.hpp"
#include "trovel.hpp"
#include "trx_handle.hpp"
#include "xelt.h"

namespace orvane {

class Certification {
public:
    static const std::string PARAM_LOG_CONFLICTS; // "cert.log_conflicts"
    static const std::string PARAM_OPTIMISTIC_PA; // "cert.optimistic_pa"

    enum TestResult { TEST_OK = 0, TEST_FAILED = 1 };

    // Purge triggers of index_purge_required(), each compared with "greater than".
    static constexpr uint32_t KEYS_THRESHOLD  = 1 << 10;
    static constexpr uint32_t BYTES_THRESHOLD = 128 << 20;
    static constexpr uint32_t TRXS_THRESHOLD  = 127;

    // Registers the four "cert." keys that are not there yet; the two integer keys
    // without value, their defaults applying when the constructor reads them.
    static void register_params(ov::Config& conf);

    // Reads the keys (ov::NotFound for one that is not registered, the registry's error
    // for a value that does not convert).  The three references must outlive the object.
    Certification(ov::Config& conf, ServiceThd& thd, trovel::Trovel& cache);
    // Purges everything, has the cache released up to position() and waits for the
    // service thread to carry that out.
    ~Certification();

    Certification(const Certification&)            = delete;
    Certification& operator=(const Certification&) = delete;

    // Certifies a write set in delivery order: its global seqno must be above position().
    // The transaction enters the map (which takes one reference) pass or fail and is
    // marked certified.  A malformed key set throws its reader's error; the index and
    // the map are then as before the call.
    [[nodiscard]] TestResult append_trx(TrxHandle* trx);
    // The certification test alone; without store_keys nothing but the tested byte count
    // changes.  depends_seqno_ is -1 after a failure.
    [[nodiscard]] TestResult test(TrxHandle* trx, bool store_keys);

    // The global seqno of the last appended write set; read without the mutex.
    xelt_seqno_t position() const { return position_.load(); }

    // Marks a transaction committed (after its commit, or at once after a failed test);
    // returns the seqno up to which the group may purge when a purge is due, else -1.
    [[nodiscard]] xelt_seqno_t set_trx_committed(TrxHandle* trx);
    // Purges every transaction up to the lower of seqno and the safe-to-discard seqno,
    // then, with handle_trovel, has the cache released up to that point.  Returns it.
    xelt_seqno_t purge_trxs_upto(xelt_seqno_t seqno, bool handle_trovel);
    // Restarts at seqno with a protocol version of -1 or 1 to 4 (a fatal ov::Exception
    // for any other, before anything changes).  Empties the map and both indexes.
    void assign_initial_position(xelt_seqno_t seqno, int version);

    // The transaction with exactly that seqno with one more reference for the caller
    // (drop it with unref()), or null.
    [[nodiscard]] TrxHandle* get_trx(xelt_seqno_t seqno);

    // Run-time change of "cert.log_conflicts" or "cert.optimistic_pa" (stored in the
    // registry as well); EINVAL for a value that is not a boolean, ov::NotFound for any
    // other key.  Nothing changes when it throws.
    void param_set(const std::string& key, const std::string& value);

    void   stats_get(double& avg_cert_interval, double& avg_deps_dist, size_t& index_size) const;
    void   stats_reset();
    size_t bucket_count() const;

private:
    friend class CertificationInspector; // white-box view for tests

    // One transaction of the map, with whether its test stored key references.
    struct TrxEntry {
        TrxHandle* trx;
        bool       keys_stored;
    };
    typedef std::map<xelt_seqno_t, TrxEntry> TrxMap;
    typedef std::multiset<xelt_seqno_t>      DepsSet;

    // A key part read for a lookup, with its hash in the key-part index.
    struct KeyPartProbe {
        KeySet::KeyPart key;
        size_t          hash;
    };

    TestResult do_test(TrxHandle* trx, bool store_keys, bool& keys_stored) OV_EXCLUDES(mutex_);
    TestResult do_test_v1to2(TrxHandle* trx, bool store_keys) OV_REQUIRES(mutex_);
    TestResult do_test_v3to4(TrxHandle* trx, bool store_keys) OV_REQUIRES(mutex_);
    // Reads trx's key parts into key_parts_ and starts loading what looking them up in
    // the key-part index reads; stops at a part that does not read and returns its error.
    std::exception_ptr read_key_parts(const TrxHandle* trx) OV_REQUIRES(mutex_);
    TestResult do_test_preordered(TrxHandle* trx) OV_EXCLUDES(mutex_);
    TestResult test_(TrxHandle* trx, bool store_keys, bool& keys_stored) OV_EXCLUDES(mutex_);

    // Takes back what pass 1 of a key-storing test of versions 3 and 4 added for the
    // first `count` key parts.
    void undo_v3to4(TrxHandle* trx, long count) OV_REQUIRES(mutex_);
    // Takes back the records of a failed key-storing old-format test.
    void undo_v1to2(TrxHandle* trx) OV_REQUIRES(mutex_);

    bool         index_purge_required() const OV_REQUIRES(mutex_);
    xelt_seqno_t get_safe_to_discard_seqno_() const OV_REQUIRES(mutex_);
    xelt_seqno_t purge_trxs_upto_(xelt_seqno_t seqno, bool handle_trovel) OV_REQUIRES(mutex_);
    void         purge_and_discard(const TrxEntry& entry) OV_REQUIRES(mutex_);
    void         purge_for_trx(TrxHandle* trx) OV_REQUIRES(mutex_);
    void         purge_for_trx_v3(TrxHandle* trx) OV_REQUIRES(mutex_);
    void         purge_for_trx_v1to2(TrxHandle* trx) OV_REQUIRES(mutex_);
    // Frees the old-format records that are not index entries and empties the map.
    void         drop_cert_keys(TrxHandle* trx) OV_REQUIRES(mutex_);

    void set_boolean_parameter(std::atomic<bool>& param, const std::string& value,
                               const std::string& param_name, const std::string& change_msg);

    int32_t             version_ OV_GUARDED_BY(mutex_);
    ov::Config&         conf_;
    TrxMap              trx_map_ OV_GUARDED_BY(mutex_);
    CertIndex           cert_index_ OV_GUARDED_BY(mutex_);
    CertIndexNG         cert_index_ng_ OV_GUARDED_BY(mutex_);
    DepsSet             deps_set_ OV_GUARDED_BY(mutex_);
    // Scratch of the key-part lookups, kept to reuse their storage.
    std::vector<KeyPartProbe> key_parts_ OV_GUARDED_BY(mutex_);
    std::vector<KeyEntryNG*>  found_ OV_GUARDED_BY(mutex_);
    ServiceThd&         service_thd_;
    trovel::Trovel&     trovel_;
    ov::MutexWithPFS    mutex_;
    xelt_seqno_t        initial_position_ OV_GUARDED_BY(mutex_);
    std::atomic<xelt_seqno_t> position_;
    xelt_seqno_t        safe_to_discard_seqno_ OV_GUARDED_BY(mutex_);
    xelt_seqno_t        last_pa_unsafe_ OV_GUARDED_BY(mutex_);
    xelt_seqno_t        last_preordered_seqno_ OV_GUARDED_BY(mutex_);
    xelt_trx_id_t       last_preordered_id_ OV_GUARDED_BY(mutex_);
    ov::MutexWithPFS    stats_mutex_ OV_ACQUIRED_AFTER(mutex_);
    size_t              n_certified_ OV_GUARDED_BY(stats_mutex_);
    xelt_seqno_t        deps_dist_ OV_GUARDED_BY(stats_mutex_);
    xelt_seqno_t        cert_interval_ OV_GUARDED_BY(stats_mutex_);
    size_t              index_size_ OV_GUARDED_BY(stats_mutex_);
    size_t              key_count_ OV_GUARDED_BY(mutex_);
    size_t              byte_count_ OV_GUARDED_BY(mutex_);
    size_t              trx_count_ OV_GUARDED_BY(mutex_);
    const int32_t       max_length_;
    const uint32_t      max_length_check_;
    std::atomic<bool>   log_conflicts_;
    std::atomic<bool>   optimistic_pa_;
};

} // namespace orvane

#endif // ORVANE_CERTIFICATION_HPP
