// Construction, destruction, reset and the pool-size queries of the write-set cache.

#include "trovel.hpp"

#include "ov_lock.hpp"
#include "ov_logger.hpp"

namespace trovel {

namespace {

// The page store is the only storage when the other two have no room at all: it then
// keeps its last page instead of recreating it for every buffer.
bool keep_last_page(const Trovel::Params& params)
{
    return params.keep_pages_count() != 0 ||
           (params.mem_size() == 0 && params.rb_size() == 0);
}

seqno_t highest_indexed(const seqno2ptr_t& index)
{
    return index.empty() ? SEQNO_NONE : index.index_back();
}

} // namespace

Trovel::Trovel(ov::Config& conf, const std::string& data_dir)
    : config(conf),
      params(conf, data_dir),
      mtx(XELT_PFS_INSTR_TAG_TROVEL_MUTEX),
      seqno2ptr(SEQNO_NONE),
      gid(),
      seqno_locked(SEQNO_MAX),
      seqno_locked_count(0),
      mem(params.mem_size(), seqno2ptr, params.debug(), seqno_locked),
      rb(params.rb_name(), params.rb_size(), seqno2ptr, gid, params.debug(),
         params.recover(), seqno_locked),
      ps(params.dir_name(), params.keep_pages_size(), params.page_size(), params.debug(),
         keep_last_page(params)),
      mallocs(0),
      reallocs(0),
      frees(0),
      seqno_max(highest_indexed(seqno2ptr)),
      seqno_released(seqno_max)
{}

Trovel::~Trovel()
{
    try {
        ov::Lock lock(mtx);
        log_debug << "\nTrovel mallocs : " << mallocs << "\nTrovel reallocs: " << reallocs
                  << "\nTrovel frees   : " << frees;
        // Page files are scratch space: the write sets the index still holds there die
        // with the cache, and their pages can go with the page store instead of being
        // left on disk as if still in use.
        discard_page_buffers();
    } catch (const std::exception& e) {
        log_error << "Trovel::~Trovel(): " << e.what();
    }
}

void Trovel::reset()
{
    mem.reset();
    rb.reset();
    ps.reset();

    mallocs            = 0;
    reallocs           = 0;
    frees              = 0;
    seqno_max          = SEQNO_NONE;
    seqno_locked       = SEQNO_MAX;
    seqno_locked_count = 0;
    gid                = ov::UUID();
    seqno_released     = SEQNO_NONE;
    seqno2ptr.clear(SEQNO_NONE);
}

size_t Trovel::allocated_pool_size()
{
    ov::Lock lock(mtx);
    return mem.allocated_pool_size() + rb.allocated_pool_size() + ps.allocated_pool_size();
}

bool Trovel::cleanup_required() const
{
    size_t const keep_size  = params.keep_pages_size();
    size_t const keep_count = params.keep_pages_count();
    return (keep_size != 0 && ps.total_size() > keep_size) ||
           (keep_count != 0 && ps.total_pages() > keep_count);
}

seqno_t Trovel::seqno_min()
{
    ov::Lock lock(mtx);
    return seqno2ptr.empty() ? SEQNO_ILL : seqno2ptr.index_begin();
}

} // namespace trovel
