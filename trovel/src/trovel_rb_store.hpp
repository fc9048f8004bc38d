// The ring-buffer store: one preallocated, mapped file whose buffers are allocated at the
// head and reclaimed at the tail once released (an ordered buffer leaves the index, with
// every older entry, when the tail passes it).  File: [0, 1024) text preamble carrying
// the history UUID across restarts; [1024, 1280) reserved; then the buffer area of
// size + 40 bytes, a clear header always behind the newest buffer.
// The store owns the file and its mapping and borrows the cache's index, history UUID
// and locked seqno, which must outlive it.  Thread safety: none; every call is made under
// the cache mutex or while only one thread uses the cache.
#ifndef TROVEL_RB_STORE_HPP
#define TROVEL_RB_STORE_HPP

#include "trovel_memops.hpp"

#include "ov_fdesc.hpp"
#include "ov_mmap.hpp"
#include "ov_uuid.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace trovel {

// The buffer was discarded.
inline bool buffer_is_empty(const BufferHeader* bh) { return bh->seqno_g == SEQNO_ILL; }

class RingBuffer : public MemOps {
public:
    static constexpr size_t PREAMBLE_LEN = 1024;
    static constexpr size_t HEADER_LEN   = 32; // 8-byte words reserved after the preamble
    static constexpr int    VERSION      = 2;
    static constexpr int    DEBUG        = 2;

    static const std::string PR_KEY_VERSION;   // "Version:"
    static const std::string PR_KEY_GID;       // "GID:"
    static const std::string PR_KEY_SEQNO_MAX; // "seqno_max:"
    static const std::string PR_KEY_SEQNO_MIN; // "seqno_min:"
    static const std::string PR_KEY_OFFSET;    // "offset:"
    static const std::string PR_KEY_SYNCED;    // "synced:"

    // Opens or creates `name` at size + 1320 bytes (space reserved, synced on close),
    // maps it, takes the history UUID from its preamble into `gid`, with `recover`
    // rebuilds the index from the buffers found in the file (the longest gapless run of
    // seqnos that ends at the highest, all released), and rewrites the preamble as
    // running.  `seqno_locked` is the cache's lowest pinned seqno
    // (SEQNO_MAX when none).  Throws ov::Exception when the file cannot be opened,
    // sized or mapped, or the size cannot be represented, and ov::UUIDScanException for
    // a preamble UUID that does not scan.
    RingBuffer(const std::string& name, size_t size, seqno2ptr_t& seqno2ptr, ov::UUID& gid,
               int dbg, bool recover, const seqno_t& seqno_locked);
    // Writes the closing preamble, flushes and closes the file.
    ~RingBuffer() override;

    void* malloc(size_type size) override;
    // The buffer no longer counts as used; one that was never ordered is discarded.
    void  free(BufferHeader* bh) override;
    // Grows an unordered buffer (in place when it is the newest); never shrinks.
    void* realloc(void* ptr, size_type size) override;
    // The buffer's bytes count as free; they are reused once the tail passes them.
    void  discard(BufferHeader* bh) override { size_free_ += bh->size; }
    void  reset() override;

    // The store's part of the cache's history reset, before the index is cleared.  The
    // tail passes released buffers only: a buffer still held keeps its place.
    void seqno_reset();

    // Discards the index entries in [i_begin, i_end), lowest first; false when an
    // unreleased buffer, the freeze point or the pinned seqno made it stop.
    bool discard_seqnos(seqno2ptr_t::iterator i_begin, seqno2ptr_t::iterator i_end);
    // discard_seqnos from the index's front through `seqno`.
    bool discard_seqno(seqno_t seqno);

    bool skip_purge(seqno_t seqno) const
    {
        return freeze_purge_at_seqno_ != SEQNO_ILL && seqno >= freeze_purge_at_seqno_;
    }

    // How far into the file the store has ever written; never shrinks.
    size_t allocated_pool_size() const { return max_used_; }
    void   set_freeze_purge_at_seqno(seqno_t seqno) { freeze_purge_at_seqno_ = seqno; }

    // Positions and counters, one "\n<label>: <value>" line each.
    void print(std::ostream& os) const;

private:
    friend class RingBufferInspector; // white-box view of positions for tests

    static size_t check_size(size_t size);

    BufferHeader* get_new_buffer(size_type size);
    void          estimate_space();

    // Seqno to payload of the buffers a recovery scan indexed.  Kept apart from the
    // cache's index until the run to keep is known: stale seqnos far from the others
    // would otherwise fill the index with gaps.
    typedef std::map<seqno_t, uint8_t*> ScanIndex;

    void    write_preamble(bool synced);
    void    open_preamble(bool recover);
    void    close_preamble() { write_preamble(true); }
    // `offset` is relative to the buffer area, negative when unknown; returns the
    // highest seqno whose copies differed, SEQNO_ILL when none did.
    seqno_t scan(off_t offset, int scan_step, ScanIndex& found);
    void    recover(off_t offset, int version);
    void    recover_positions(uint8_t* newest_indexed);
    void    release_recovered();

    friend class RingScan; // the walks of a recovery scan

    static BufferHeader* BH(uint8_t* p) { return reinterpret_cast<BufferHeader*>(p); }
    off_t file_offset(const uint8_t* p) const { return p - reinterpret_cast<uint8_t*>(preamble_); }

    ov::FileDescriptor   fd_;
    ov::MMap             mmap_;
    char* const          preamble_;
    uint8_t* const       start_;
    uint8_t* const       end_;
    uint8_t*             first_;
    uint8_t*             next_;
    size_t               max_used_;
    seqno2ptr_t&         seqno2ptr_;
    ov::UUID&            gid_;
    seqno_t              freeze_purge_at_seqno_;
    const size_t         size_cache_;
    size_t               size_free_;
    size_t               size_used_;
    size_t               size_trail_;
    bool                 open_;
    const seqno_t&       seqno_locked_;
};

} // namespace trovel

#endif // TROVEL_RB_STORE_HPP
