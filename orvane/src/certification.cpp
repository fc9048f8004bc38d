// Certification: construction and parameters, commit tracking, the purge of the map
// and the indexes, the initial position, statistics and tear-down.

#include "certification.hpp"

#include <cerrno>
#include <utility>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"

namespace orvane {

namespace {

// Dynamic initialization within one translation unit runs in order of definition, so this prefix
// must stay above the names that are built from it.
const std::string CERT_PARAM_PREFIX("cert.");

const std::string CERT_PARAM_LOG_CONFLICTS_DEFAULT("no");
const std::string CERT_PARAM_OPTIMISTIC_PA_DEFAULT("yes");

const std::string CERT_PARAM_MAX_LENGTH(CERT_PARAM_PREFIX + "max_length");
const std::string CERT_PARAM_LENGTH_CHECK(CERT_PARAM_PREFIX + "length_check");

// These two defaults are kept as text because int_param() passes them through the same parser as a
// configured value.
const std::string CERT_PARAM_MAX_LENGTH_DEFAULT("16384");
const std::string CERT_PARAM_LENGTH_CHECK_DEFAULT("127");

// Keys registered without value get their default text here.
int int_param(const ov::Config& conf, const std::string& key, const std::string& def)
{
    // A key can be registered and still have no value, so the test is is_set() and not has().
    return conf.is_set(key) ? conf.get<int>(key) : ov::Config::from_config<int>(def);
}

} // namespace

const std::string Certification::PARAM_LOG_CONFLICTS(CERT_PARAM_PREFIX + "log_conflicts");
const std::string Certification::PARAM_OPTIMISTIC_PA(CERT_PARAM_PREFIX + "optimistic_pa");

// Before C++17 a static constexpr member needs a definition outside the class once it is odr-used,
// for example bound to a reference.
constexpr uint32_t Certification::KEYS_THRESHOLD;
constexpr uint32_t Certification::BYTES_THRESHOLD;
constexpr uint32_t Certification::TRXS_THRESHOLD;

// Must run before the constructor, which reads the two boolean keys without a fallback. A key that
// is already registered is left alone, so a value set earlier survives.
void Certification::register_params(ov::Config& conf)
{
    if (!conf.has(PARAM_LOG_CONFLICTS)) conf.add(PARAM_LOG_CONFLICTS, CERT_PARAM_LOG_CONFLICTS_DEFAULT);
    if (!conf.has(PARAM_OPTIMISTIC_PA)) conf.add(PARAM_OPTIMISTIC_PA, CERT_PARAM_OPTIMISTIC_PA_DEFAULT);
    // Added without a value: the constructor then takes 16384 and 127 through int_param().
    if (!conf.has(CERT_PARAM_MAX_LENGTH)) conf.add(CERT_PARAM_MAX_LENGTH);
    if (!conf.has(CERT_PARAM_LENGTH_CHECK)) conf.add(CERT_PARAM_LENGTH_CHECK);
}

// Version and positions stay undefined until assign_initial_position() sets them. The two length
// limits are read here once, and param_set() does not accept their keys later.
Certification::Certification(ov::Config& conf, ServiceThd& thd, trovel::Trovel& cache)
    : version_(-1),
      conf_(conf),
      trx_map_(),
      cert_index_(),
      cert_index_ng_(),
      deps_set_(),
      key_parts_(),
      found_(),
      service_thd_(thd),
      trovel_(cache),
      mutex_(XELT_PFS_INSTR_TAG_CERT_MUTEX),
      initial_position_(XELT_SEQNO_UNDEFINED),
      position_(XELT_SEQNO_UNDEFINED),
      safe_to_discard_seqno_(XELT_SEQNO_UNDEFINED),
      last_pa_unsafe_(XELT_SEQNO_UNDEFINED),
      last_preordered_seqno_(XELT_SEQNO_UNDEFINED),
      last_preordered_id_(0),
      stats_mutex_(XELT_PFS_INSTR_TAG_STATS_MUTEX),
      n_certified_(0),
      deps_dist_(0),
      cert_interval_(0),
      index_size_(0),
      key_count_(0),
      byte_count_(0),
      trx_count_(0),
      max_length_(int_param(conf, CERT_PARAM_MAX_LENGTH, CERT_PARAM_MAX_LENGTH_DEFAULT)),
      max_length_check_(
          uint32_t(int_param(conf, CERT_PARAM_LENGTH_CHECK, CERT_PARAM_LENGTH_CHECK_DEFAULT))),
      log_conflicts_(conf.get<bool>(PARAM_LOG_CONFLICTS)),
      optimistic_pa_(conf.get<bool>(PARAM_OPTIMISTIC_PA))
{}

// Empties the whole map, whatever the safe-to-discard position says. Everything runs inside a try
// block because an exception that left a destructor would terminate the process.
Certification::~Certification()
{
    try {
        size_t index = 0, map = 0, deps = 0;
        {
            // Held just long enough to copy the three sizes; the logging and stats_get(), which
            // takes stats_mutex_, run without it.
            ov::Lock lock(mutex_);
            index = cert_index_.size();
            map   = trx_map_.size();
            deps  = deps_set_.size();
        }
        log_debug << "cert index usage at exit " << index;
        log_debug << "cert trx map usage at exit " << map;
        log_debug << "deps set usage at exit " << deps;

        double avg_cert_interval = 0, avg_deps_dist = 0;
        size_t index_size        = 0;
        stats_get(avg_cert_interval, avg_deps_dist, index_size);
        log_debug << "avg deps dist " << avg_deps_dist;
        log_debug << "avg cert interval " << avg_cert_interval;
        log_debug << "cert index size " << index_size;

        ov::Lock lock(mutex_);
        while (!trx_map_.empty()) {
            // A copy, since the erase on the next line destroys the element while the handle is
            // still needed.
            TrxEntry const entry = trx_map_.begin()->second;
            trx_map_.erase(trx_map_.begin());
            purge_and_discard(entry);
        }
        service_thd_.release_seqno(position_.load());
        service_thd_.flush();
    } catch (const std::exception& e) {
        log_error << "Certification tear-down failed: " << e.what();
    }
}

// -------------------------------------------------------------------------- parameters

void Certification::set_boolean_parameter(std::atomic<bool>& param, const std::string& value,
                                          const std::string& param_name,
                                          const std::string& change_msg)
{
    bool b = false;
    try {
        b = ov::Config::from_config<bool>(value);
    } catch (const ov::Exception&) {
        ov_throw_error(EINVAL) << "Bad value '" << value << "' for boolean parameter '"
                               << param_name << "'";
    }

    // The value has been parsed by now, so a bad one leaves the parameter untouched. The exchange
    // returns the old value in the same atomic step, so setting the current value again logs
    // nothing.
    bool const old = param.exchange(b);
    if (old != b) log_info << (b ? "Enabled " : "Disabled ") << change_msg;
}

// Changes one of the two boolean switches at run time; any other key, the length limits included,
// ends in ov::NotFound.
void Certification::param_set(const std::string& key, const std::string& value)
{
    if (key == PARAM_LOG_CONFLICTS) {
        set_boolean_parameter(log_conflicts_, value, key, "logging of certification conflicts.");
    } else if (key == PARAM_OPTIMISTIC_PA) {
        set_boolean_parameter(optimistic_pa_, value, key, "\"optimistic\" parallel applying.");
    } else {
        throw ov::NotFound();
    }
    // Reached only after the value was accepted, so the stored text and the switch in use agree.
    conf_.set(key, value);
}

// ---------------------------------------------------------------------- commit tracking

bool Certification::index_purge_required() const
{
    // Any one counter above its threshold is enough; a counter exactly at it does not trigger yet.
    return key_count_ > KEYS_THRESHOLD || byte_count_ > BYTES_THRESHOLD ||
           trx_count_ > TRXS_THRESHOLD;
}

xelt_seqno_t Certification::get_safe_to_discard_seqno_() const
{
    // Needs mutex_ held. The first element is the lowest last seen seqno among uncommitted
    // transactions. With 5, 5 and 9 in the set the result is 4; once both fives have left it is 8;
    // when the 9 leaves too, set_trx_committed() has saved 9 and that is returned.
    return deps_set_.empty() ? safe_to_discard_seqno_ : *deps_set_.begin() - 1;
}

// Returns the seqno up to which a purge may go, or XELT_SEQNO_UNDEFINED when neither the cache nor
// the counters ask for one. It purges nothing itself. The caller needs a reference of its own:
// after the mutex is released a purge in another thread may drop the map's reference, and the
// handle is still used below.
xelt_seqno_t Certification::set_trx_committed(TrxHandle* const trx)
{
    xelt_seqno_t ret = XELT_SEQNO_UNDEFINED;
    {
        ov::Lock lock(mutex_);

        // A transaction that was not certified skips the deps_set_ bookkeeping but is still marked
        // committed below.
        if (trx->is_certified()) {
            // The element is this transaction's only while it has not been committed:
            // a second commit would take another transaction's element with it.
            if (trx->is_committed()) {
                log_warn << "trx committed twice, ignored: " << *trx;
            } else {
                DepsSet::iterator const i = deps_set_.find(trx->last_seen_seqno());
                if (i == deps_set_.end()) {
                    log_warn << "last seen seqno of trx not found in deps set: " << *trx;
                } else {
                    // Saved before the erase, which invalidates the iterator; an empty set can no
                    // longer supply the position.
                    if (deps_set_.size() == 1) safe_to_discard_seqno_ = *i;
                    // Erasing by iterator removes one element; erasing by value would also take
                    // the equal elements of other transactions.
                    deps_set_.erase(i);
                }
            }
        }

        if (trovel_.cleanup_required()) {
            ret = get_safe_to_discard_seqno_();
        } else if (index_purge_required()) {
            // The counters start again so that the next request waits for a threshold to be passed
            // anew. A request from the cache, handled above, leaves them as they are.
            key_count_  = 0;
            byte_count_ = 0;
            trx_count_  = 0;
            ret         = get_safe_to_discard_seqno_();
        }

        // Marked before the mutex goes: once its element has left deps_set_ a purge in
        // another thread may reach the handle, and must find it committed (as must a
        // second commit of it, which the check above turns away).
        trx->mark_committed();
    }

    trx->clear();
    return ret;
}

// ------------------------------------------------------------------------------ purge

xelt_seqno_t Certification::purge_trxs_upto(xelt_seqno_t const seqno, bool const handle_trovel)
{
    ov::Lock lock(mutex_);
    xelt_seqno_t const stds = get_safe_to_discard_seqno_();
    // The request is capped: asked for 100 with 80 safe to discard, it purges up to 80 and returns
    // 80.
    return purge_trxs_upto_(seqno < stds ? seqno : stds, handle_trovel);
}

// The caller holds mutex_ and has already capped seqno, which is returned unchanged even if
// nothing was in the map to purge.
xelt_seqno_t Certification::purge_trxs_upto_(xelt_seqno_t const seqno, bool const handle_trovel)
{
    log_debug << "purging index up to " << seqno;

    // One at a time, so that a failure leaves only purged transactions out of the map.
    while (!trx_map_.empty() && trx_map_.begin()->first <= seqno) {
        TrxEntry const entry = trx_map_.begin()->second;
        trx_map_.erase(trx_map_.begin());
        purge_and_discard(entry);
    }

    if (handle_trovel) {
        log_debug << "releasing seqno from trovel " << seqno;
        service_thd_.release_seqno(seqno);
    }

    // True at 9999 entries, 19999 and so on, so the map is not empty here and begin() may be
    // dereferenced.
    if ((trx_map_.size() + 1) % 10000 == 0) {
        log_debug << "trx map after purge: length: " << trx_map_.size()
                  << ", requested purge seqno: " << seqno
                  << ", real purge seqno: " << trx_map_.begin()->first - 1;
    }

    return seqno;
}

// Called with mutex_ held, so the lock order is mutex_ first, then the handle's lock. An
// uncommitted transaction is reported but purged all the same.
void Certification::purge_and_discard(const TrxEntry& entry)
{
    TrxHandle* const trx = entry.trx;
    {
        TrxHandleLock lock(*trx);
        if (!trx->is_committed()) log_warn << "trx not committed in purge and discard: " << *trx;
        // Without stored keys the indexes hold nothing of this transaction to remove.
        if (entry.keys_stored) purge_for_trx(trx);
        if (trx->refcnt() > 1) {
            log_debug << "trx " << int64_t(trx->trx_id()) << " refcnt " << trx->refcnt();
        }
    }
    // Outside the block above, because dropping the last reference may destroy the handle, and its
    // lock must be released before that.
    trx->unref();
}

void Certification::purge_for_trx(TrxHandle* const trx)
{
    // The two formats keep their keys in separate indexes, so each transaction has to be purged by
    // the routine of its own format.
    if (trx->new_version()) {
        purge_for_trx_v3(trx);
    } else {
        purge_for_trx_v1to2(trx);
    }
}

void Certification::assign_initial_position(xelt_seqno_t const seqno, int const version)
{
    // Checked before the lock and before any change, so an unsupported version leaves the state as
    // it was. The constructor's -1 is accepted too.
    switch (version) {
    case -1:
    case 1:
    case 2:
    case 3:
    case 4: break;
    default: ov_throw_fatal << "certification/trx version " << version << " not supported";
    }

    ov::Lock lock(mutex_);

    // With the position at 100, a move to 40 takes this branch and drops both indexes whole; a
    // move to 100 or beyond purges transaction by transaction.
    if (seqno < position_.load()) {
        log_warn << "moving position backwards: " << position_.load() << " -> " << seqno;
        // The old-format records of the transactions name index entries about to be
        // freed: drop them first, with the objects of their own.
        for (const TrxMap::value_type& t : trx_map_) drop_cert_keys(t.second.trx);
        cert_index_.clear();
        cert_index_ng_.clear();
        while (!trx_map_.empty()) {
            TrxHandle* const trx = trx_map_.begin()->second.trx;
            trx_map_.erase(trx_map_.begin());
            // Only the reference is dropped: purge_for_trx() would look for index entries that the
            // clear() calls have already freed.
            trx->unref();
        }
    } else {
        while (!trx_map_.empty()) {
            TrxEntry const entry = trx_map_.begin()->second;
            trx_map_.erase(trx_map_.begin());
            purge_and_discard(entry);
        }
    }

    log_info << "Assign initial position for certification: " << seqno
             << ", protocol version: " << version;

    initial_position_      = seqno;
    position_.store(seqno);
    // While deps_set_ is empty, this is what get_safe_to_discard_seqno_() returns.
    safe_to_discard_seqno_ = seqno;
    last_pa_unsafe_        = seqno;
    last_preordered_seqno_ = seqno;
    last_preordered_id_    = 0;
    version_               = version;
}

// Returns null for a seqno not in the map. The reference is taken under mutex_, so a concurrent
// purge cannot free the handle first; the caller must give it back with unref().
TrxHandle* Certification::get_trx(xelt_seqno_t const seqno)
{
    ov::Lock lock(mutex_);
    TrxMap::const_iterator const i = trx_map_.find(seqno);
    if (i == trx_map_.end()) return nullptr;
    i->second.trx->ref();
    return i->second.trx;
}

// ------------------------------------------------------------------------- statistics

void Certification::stats_get(double& avg_cert_interval, double& avg_deps_dist,
                              size_t& index_size) const
{
    ov::Lock lock(stats_mutex_);
    // Converted before dividing to keep the fraction, 7 over 2 giving 3.5; with nothing certified
    // the average is 0 rather than a division by zero.
    avg_cert_interval = n_certified_ ? double(cert_interval_) / double(n_certified_) : 0;
    avg_deps_dist     = n_certified_ ? double(deps_dist_) / double(n_certified_) : 0;
    index_size        = index_size_;
}

// All four are cleared under one lock, so stats_get() never divides old sums by a new count.
void Certification::stats_reset()
{
    ov::Lock lock(stats_mutex_);
    cert_interval_ = 0;
    deps_dist_     = 0;
    n_certified_   = 0;
    index_size_    = 0;
}

size_t Certification::bucket_count() const
{
    // An insert may replace a slot table while it grows, so both sizes are read under the mutex.
    ov::Lock lock(mutex_);
    return cert_index_.bucket_count() + cert_index_ng_.bucket_count();
}

} // namespace orvane
