// Registration, start-up reading and run-time changes of the cache's configuration
// keys.

#include "trovel_params.hpp"

#include "trovel.hpp"
#include "trovel_memops.hpp"

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"

#include <cerrno>
#include <limits>

namespace trovel {

// Turns the registry's text settings into typed values and keeps the registry entry, the parameter
// record and the store acting on the value in step. At start-up the keys must be registered before
// the record is built, because building it reads them and writes the resolved directory and
// ring-buffer path back. At run time the key selects a branch, which parses the text and, under
// the cache mutex, updates registry, record and store in that order. Page sizes from both routes
// pass through one parser and so obey one range.
const std::string TROVEL_PARAMS_DIR("trovel.dir");
const std::string TROVEL_DEFAULT_DIR("");
const std::string TROVEL_PARAMS_RB_NAME("trovel.name");
const std::string TROVEL_DEFAULT_RB_NAME("orvane.cache");
const std::string TROVEL_PARAMS_MEM_SIZE("trovel.mem_size");
const std::string TROVEL_DEFAULT_MEM_SIZE("0");
const std::string TROVEL_PARAMS_RB_SIZE("trovel.size");
const std::string TROVEL_DEFAULT_RB_SIZE("128M");
const std::string TROVEL_PARAMS_PAGE_SIZE("trovel.page_size");
// Copies the string defined above, so it must stay below it: constants in one source file are
// constructed from top to bottom.
const std::string TROVEL_DEFAULT_PAGE_SIZE(TROVEL_DEFAULT_RB_SIZE);
const std::string TROVEL_PARAMS_KEEP_PAGES_SIZE("trovel.keep_pages_size");
const std::string TROVEL_DEFAULT_KEEP_PAGES_SIZE("0");
const std::string TROVEL_PARAMS_KEEP_PAGES_COUNT("trovel.keep_pages_count");
const std::string TROVEL_DEFAULT_KEEP_PAGES_COUNT("0");
const std::string TROVEL_PARAMS_RECOVER("trovel.recover");
const std::string TROVEL_DEFAULT_RECOVER("no");
const std::string TROVEL_PARAMS_FREEZE_PURGE_SEQNO("trovel.freeze_purge_at_seqno");
const std::string TROVEL_DEFAULT_FREEZE_PURGE_SEQNO("-1");

namespace {

// Held as a signed 64-bit value so that parsed numbers, negative ones included, compare with it
// without conversion.
constexpr long long MAX_PAGE_SIZE = std::numeric_limits<MemOps::size_type>::max();

size_t get_size(const ov::Config& config, const std::string& key)
{
    return static_cast<size_t>(config.get<long long>(key));
}

// Steps of the directory and the ring-buffer name, in this order; returns the name.
std::string prepare_names(ov::Config& config, const std::string& data_dir)
{
    std::string dir(config.get(TROVEL_PARAMS_DIR));
    // The directory is settled before the name, which may be prefixed with it below.
    if (dir == TROVEL_DEFAULT_DIR && !data_dir.empty()) {
        dir = data_dir;
        config.set(TROVEL_PARAMS_DIR, dir);
    }

    std::string const name(config.get(TROVEL_PARAMS_RB_NAME));
    // With directory "/data", "orvane.cache" becomes "/data/orvane.cache", while a name that
    // starts with '/' is left as it is.
    if ((name.empty() || name[0] != '/') && !dir.empty()) {
        config.set(TROVEL_PARAMS_RB_NAME, dir + '/' + name);
    }

    return config.get(TROVEL_PARAMS_RB_NAME);
}

// Takes the signed number, because a negative one cast to size_t first would look like a huge
// size. Zero passes; "4G" is 4294967296, one more than the limit, and is refused.
void check_page_size(long long const size, const std::string& text)
{
    if (size < 0 || size > MAX_PAGE_SIZE) {
        ov_throw_error(EINVAL) << "Invalid value '" << text << "' for "
                               << TROVEL_PARAMS_PAGE_SIZE << ": a page size must lie between 0 and "
                               << MAX_PAGE_SIZE << " bytes";
    }
}

} // namespace

void TrovelParams::register_params(ov::Config& config)
{
    config.add(TROVEL_PARAMS_DIR, TROVEL_DEFAULT_DIR);
    config.add(TROVEL_PARAMS_RB_NAME, TROVEL_DEFAULT_RB_NAME);
    config.add(TROVEL_PARAMS_MEM_SIZE, TROVEL_DEFAULT_MEM_SIZE);
    config.add(TROVEL_PARAMS_RB_SIZE, TROVEL_DEFAULT_RB_SIZE);
    config.add(TROVEL_PARAMS_PAGE_SIZE, TROVEL_DEFAULT_PAGE_SIZE);
    config.add(TROVEL_PARAMS_KEEP_PAGES_SIZE, TROVEL_DEFAULT_KEEP_PAGES_SIZE);
    config.add(TROVEL_PARAMS_KEEP_PAGES_COUNT, TROVEL_DEFAULT_KEEP_PAGES_COUNT);
    config.add(TROVEL_PARAMS_RECOVER, TROVEL_DEFAULT_RECOVER);
    config.add(TROVEL_PARAMS_FREEZE_PURGE_SEQNO, TROVEL_DEFAULT_FREEZE_PURGE_SEQNO);
}

size_t TrovelParams::parse_page_size(const std::string& value)
{
    long long const size = ov::Config::from_config<long long>(value);
    check_page_size(size, value);
    return static_cast<size_t>(size);
}

// Members are initialised in the order the class declares them, so rb_name_ must stay declared
// before dir_name_: prepare_names may replace the directory in `config`, and dir_name_ has to read
// the result. The page size is fetched as text so that an error can quote what was entered.
TrovelParams::TrovelParams(ov::Config& config, const std::string& data_dir)
    : rb_name_(prepare_names(config, data_dir)),
      dir_name_(config.get(TROVEL_PARAMS_DIR)),
      mem_size_(get_size(config, TROVEL_PARAMS_MEM_SIZE)),
      rb_size_(get_size(config, TROVEL_PARAMS_RB_SIZE)),
      page_size_(parse_page_size(config.get(TROVEL_PARAMS_PAGE_SIZE))),
      keep_pages_size_(get_size(config, TROVEL_PARAMS_KEEP_PAGES_SIZE)),
      keep_pages_count_(get_size(config, TROVEL_PARAMS_KEEP_PAGES_COUNT)),
      debug_(0),
      recover_(config.get<bool>(TROVEL_PARAMS_RECOVER)),
      freeze_purge_at_seqno_(config.get<long long>(TROVEL_PARAMS_FREEZE_PURGE_SEQNO))
{}

// Repeats the range check for callers that did not get their number from parse_page_size; there is
// no negative case here, as the argument is unsigned.
void TrovelParams::page_size(size_t const size)
{
    if (size > static_cast<size_t>(MAX_PAGE_SIZE)) {
        ov_throw_error(EINVAL) << "Invalid " << TROVEL_PARAMS_PAGE_SIZE << " " << size
                               << ": a page size must lie between 0 and " << MAX_PAGE_SIZE
                               << " bytes";
    }
    page_size_ = size;
}

namespace {

// A run-time size: an integer that is not negative.  Stored unsigned, a negative value
// would lift the limit altogether.
size_t parse_runtime_size(const std::string& key, const std::string& value)
{
    long long const n = ov::Config::from_config<long long>(value);
    if (n < 0) {
        ov_throw_error(EINVAL) << "Invalid value '" << value << "' for " << key
                               << ": a size cannot be negative";
    }
    return static_cast<size_t>(n);
}

} // namespace

// The size branches parse before they take the mutex, so a rejected text leaves registry, record
// and store as they were.
void Trovel::param_set(const std::string& key, const std::string& value)
{
    if (key == TROVEL_PARAMS_RB_NAME) {
        ov_throw_error(EPERM) << "Can't change ring buffer name in runtime.";
    } else if (key == TROVEL_PARAMS_DIR) {
        ov_throw_error(EPERM) << "Can't change data dir in runtime.";
    } else if (key == TROVEL_PARAMS_RB_SIZE) {
        ov_throw_error(EPERM) << "Can't change ring buffer size in runtime.";
    } else if (key == TROVEL_PARAMS_RECOVER) {
        ov_throw_error(EINVAL) << "'" << TROVEL_PARAMS_RECOVER
                               << "' has a meaning only on startup.";
    } else if (key == TROVEL_PARAMS_MEM_SIZE) {
        size_t const size = parse_runtime_size(key, value);
        if (size != 0) {
            log_warn << TROVEL_PARAMS_MEM_SIZE
                     << " parameter is buggy and DEPRECATED, use it with care.";
        }
        ov::Lock lock(mtx);
        config.set_longlong(key, static_cast<long long>(size));
        params.mem_size(size);
        mem.set_max_size(size);
    } else if (key == TROVEL_PARAMS_PAGE_SIZE) {
        size_t const size = Params::parse_page_size(value);
        ov::Lock lock(mtx);
        config.set_longlong(key, static_cast<long long>(size));
        params.page_size(size);
        // The store runs its cleanup inside this call, so idle pages may be deleted while the
        // mutex is held.
        ps.set_page_size(size);
    } else if (key == TROVEL_PARAMS_KEEP_PAGES_SIZE) {
        size_t const size = parse_runtime_size(key, value);
        ov::Lock lock(mtx);
        config.set_longlong(key, static_cast<long long>(size));
        params.keep_pages_size(size);
        ps.set_keep_size(size);
    } else if (key == TROVEL_PARAMS_KEEP_PAGES_COUNT) {
        size_t const count = parse_runtime_size(key, value);
        ov::Lock lock(mtx);
        config.set_longlong(key, static_cast<long long>(count));
        params.keep_pages_count(count);
        // Without a memory store and a ring the last page is kept anyway.
        bool const pages_only = params.mem_size() == 0 && params.rb_size() == 0;
        // The record keeps the 0 that was asked for while the store gets 1. With both of its keep
        // limits at 0 the store deletes each page that falls idle at the front of its queue, the
        // last one included. A count of 3 is passed on unchanged.
        ps.set_keep_count(count != 0 ? count : (pages_only ? 1 : 0));
    } else if (key == TROVEL_PARAMS_FREEZE_PURGE_SEQNO) {
        // Locked before parsing, unlike the sizes: both "now" and the range check read the seqno
        // index, which must not change before the freeze point is stored.
        ov::Lock lock(mtx);
        seqno_t seqno;
        if (value == "now") {
            // Freezing at the lowest indexed seqno makes skip_purge hold for everything cached;
            // with an empty index, 1 does so for all positive seqnos to come.
            seqno = seqno2ptr.empty() ? 1 : seqno2ptr.index_begin();
        } else {
            seqno = ov::Config::from_config<long long>(value);
            // SEQNO_ILL skips the range check because it lifts the freeze. With seqnos 100 to 200
            // indexed, 100 and 200 are accepted, 99 and 201 refused.
            if (seqno != SEQNO_ILL &&
                (seqno2ptr.empty() || seqno < seqno2ptr.index_begin() ||
                 seqno > seqno2ptr.index_back())) {
                log_info << "Freezing trovel purge failed  (seqno not found in trovel)";
                // Thrown before anything is stored, so an earlier freeze point stays in force.
                throw ov::NotFound();
            }
        }
        log_info << "Freezing trovel purge at " << seqno;
        // The registry receives the resolved number, so "now" reads back as the seqno it stood
        // for.
        config.set_longlong(key, seqno);
        params.freeze_purge_at_seqno(seqno);
        rb.set_freeze_purge_at_seqno(seqno);
    } else {
        throw ov::NotFound();
    }
}

} // namespace trovel
