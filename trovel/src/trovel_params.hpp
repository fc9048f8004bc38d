// The write-set cache's configuration: the nine "trovel." keys with their defaults, and
// the parameter record the cache reads them into when it is built.  The cache facade
// names the record Trovel::Params.
//
// The key names and default texts are process-wide constants built at load time.  A
// record holds copies of its values; building it writes the directory in use and the
// full ring-buffer path back into the registry.  Run-time changes of the keys are
// Trovel::param_set (trovel.hpp), defined with the record.  Thread safety: externally
// synchronized (built at init; changed only under the cache mutex), except the two page
// keep limits, which are safe to read from any thread.
#ifndef TROVEL_PARAMS_HPP
#define TROVEL_PARAMS_HPP

#include "trovel_bufhead.hpp"

#include "ov_config.hpp"

#include <atomic>
#include <cstddef>
#include <string>

namespace trovel {

extern const std::string TROVEL_PARAMS_DIR;                 // "trovel.dir"
extern const std::string TROVEL_DEFAULT_DIR;                // ""
extern const std::string TROVEL_PARAMS_RB_NAME;             // "trovel.name"
extern const std::string TROVEL_DEFAULT_RB_NAME;            // "orvane.cache"
extern const std::string TROVEL_PARAMS_MEM_SIZE;            // "trovel.mem_size"
extern const std::string TROVEL_DEFAULT_MEM_SIZE;           // "0"
extern const std::string TROVEL_PARAMS_RB_SIZE;             // "trovel.size"
extern const std::string TROVEL_DEFAULT_RB_SIZE;            // "128M"
extern const std::string TROVEL_PARAMS_PAGE_SIZE;           // "trovel.page_size"
extern const std::string TROVEL_DEFAULT_PAGE_SIZE;          // "128M"
extern const std::string TROVEL_PARAMS_KEEP_PAGES_SIZE;     // "trovel.keep_pages_size"
extern const std::string TROVEL_DEFAULT_KEEP_PAGES_SIZE;    // "0"
extern const std::string TROVEL_PARAMS_KEEP_PAGES_COUNT;    // "trovel.keep_pages_count"
extern const std::string TROVEL_DEFAULT_KEEP_PAGES_COUNT;   // "0"
extern const std::string TROVEL_PARAMS_RECOVER;             // "trovel.recover"
extern const std::string TROVEL_DEFAULT_RECOVER;            // "no"
extern const std::string TROVEL_PARAMS_FREEZE_PURGE_SEQNO;  // "trovel.freeze_purge_at_seqno"
extern const std::string TROVEL_DEFAULT_FREEZE_PURGE_SEQNO; // "-1"

class TrovelParams {
public:
    // Adds the nine keys with their defaults, in the order above; keys already
    // registered keep their entries.
    static void register_params(ov::Config& config);

    // Reads every key (ov::NotFound / ov::NotSet for a missing one, ov::Exception with
    // EINVAL for a value that does not convert or a page size outside the range of
    // parse_page_size).  An empty "trovel.dir" becomes `data_dir`, and a relative
    // "trovel.name" is put under the directory; both are written back to `config`.
    TrovelParams(ov::Config& config, const std::string& data_dir);

    // An integer text (with K/M/G/T suffix) as a page size.  Pages use 32-bit sizes:
    // negative values and values of 4 GiB or more are refused with EINVAL.
    static size_t parse_page_size(const std::string& value);

    const std::string& rb_name() const { return rb_name_; }
    const std::string& dir_name() const { return dir_name_; }
    size_t             mem_size() const { return mem_size_; }
    size_t             rb_size() const { return rb_size_; }
    size_t             page_size() const { return page_size_; }
    // Read without the cache mutex by the purge check.
    size_t keep_pages_size() const { return keep_pages_size_.load(std::memory_order_relaxed); }
    size_t keep_pages_count() const { return keep_pages_count_.load(std::memory_order_relaxed); }
    int                debug() const { return debug_; }
    bool               recover() const { return recover_; }
    seqno_t            freeze_purge_at_seqno() const { return freeze_purge_at_seqno_; }

    void mem_size(size_t size) { mem_size_ = size; }
    // Throws ov::Exception with EINVAL, changing nothing, for 4 GiB or more.
    void page_size(size_t size);
    void keep_pages_size(size_t size) { keep_pages_size_.store(size, std::memory_order_relaxed); }
    void keep_pages_count(size_t count)
    {
        keep_pages_count_.store(count, std::memory_order_relaxed);
    }
    void freeze_purge_at_seqno(seqno_t seqno) { freeze_purge_at_seqno_ = seqno; }

    // Purging stops at the freeze seqno, when one is set.
    bool skip_purge(seqno_t seqno) const
    {
        return freeze_purge_at_seqno_ != SEQNO_ILL && seqno >= freeze_purge_at_seqno_;
    }

private:
    const std::string rb_name_;
    const std::string dir_name_;
    size_t            mem_size_;
    const size_t      rb_size_;
    size_t            page_size_;
    std::atomic<size_t> keep_pages_size_;
    std::atomic<size_t> keep_pages_count_;
    int               debug_;
    const bool        recover_;
    seqno_t           freeze_purge_at_seqno_;
};

} // namespace trovel

#endif // TROVEL_PARAMS_HPP
