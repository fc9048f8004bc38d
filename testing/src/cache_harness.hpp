// Test helper for the write-set cache facade: a registry with the cache's keys over a
// private directory, a way to build caches on it, and a white-box view of the cache's
// counters, index and stores.
//
// A CacheEnv owns its registry and directory, which must outlive the caches built on
// them.  The inspector borrows its cache; its readers take the cache mutex, so they may
// run beside other threads that use the cache.  Header-only: it needs the cache's
// headers, which the shared test library does not build against.
#ifndef ORV_TESTING_CACHE_HARNESS_HPP
#define ORV_TESTING_CACHE_HARNESS_HPP

#include "trovel.hpp"

#include "ov_config.hpp"
#include "ov_lock.hpp"

#include "temp_dir.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace trovel {

class TrovelInspector {
public:
    explicit TrovelInspector(Trovel& cache) : c_(cache) {}

    seqno_t seqno_max() const { return read(&Trovel::seqno_max); }
    seqno_t seqno_released() const { return read(&Trovel::seqno_released); }
    seqno_t seqno_locked() const { return read(&Trovel::seqno_locked); }
    int32_t seqno_locked_count() const { return read(&Trovel::seqno_locked_count); }
    int64_t mallocs() const { return read(&Trovel::mallocs); }
    int64_t reallocs() const { return read(&Trovel::reallocs); }
    int64_t frees() const { return read(&Trovel::frees); }
    ov::UUID gid() const { return read(&Trovel::gid); }

    seqno_t index_begin() const
    {
        ov::Lock lock(c_.mtx);
        return c_.seqno2ptr.index_begin();
    }
    seqno_t index_end() const
    {
        ov::Lock lock(c_.mtx);
        return c_.seqno2ptr.index_end();
    }
    // The slot's pointer, null for a gap or outside the range.
    const void* slot(seqno_t s) const
    {
        ov::Lock lock(c_.mtx);
        return c_.seqno_present(s) ? c_.seqno2ptr[s] : nullptr;
    }

    bool discard_seqno(seqno_t s)
    {
        ov::Lock lock(c_.mtx);
        return c_.discard_seqno(s);
    }
    // Sets only the record's freeze point, as a configured one at start-up is.
    void freeze_in_record(seqno_t s)
    {
        ov::Lock lock(c_.mtx);
        c_.params.freeze_purge_at_seqno(s);
    }

    // The caller serialises with other users of the cache.
    MemStore&       mem() { return c_.mem; }
    RingBuffer&     rb() { return c_.rb; }
    PageStore&      ps() { return c_.ps; }
    Trovel::Params& params() { return c_.params; }

private:
    template <typename T> T read(T Trovel::*member) const
    {
        ov::Lock lock(c_.mtx);
        return c_.*member;
    }

    Trovel& c_;
};

} // namespace trovel

namespace trovel_testing {

// A registry with the cache's keys; "trovel.dir" is the private directory, and the
// ring is small unless a test says otherwise.
class CacheEnv {
public:
    typedef std::pair<std::string, std::string> Setting;

    CacheEnv(std::initializer_list<Setting> overrides = {})
    {
        trovel::Trovel::Params::register_params(conf_);
        conf_.set("trovel.dir", dir_.path());
        conf_.set("trovel.size", "64K");
        conf_.set("trovel.page_size", "64K");
        for (const auto& kv : overrides) conf_.set(kv.first, kv.second);
    }

    std::unique_ptr<trovel::Trovel> open(const std::string& data_dir = "")
    {
        return std::unique_ptr<trovel::Trovel>(new trovel::Trovel(conf_, data_dir));
    }

    ov::Config&        conf() { return conf_; }
    const std::string& dir() const { return dir_.path(); }
    std::string        rb_file() const { return dir_.file("orvane.cache"); }

private:
    orv_testing::TempDir dir_;
    ov::Config           conf_;
};

inline trovel::BufferHeader* header(const void* payload) { return trovel::ptr2BH(payload); }

} // namespace trovel_testing

#endif // ORV_TESTING_CACHE_HARNESS_HPP
