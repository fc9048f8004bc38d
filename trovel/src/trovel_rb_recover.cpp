// Recovery of the ring-buffer file at start-up: the scan of the buffer area for the
// buffers a previous run left, their indexing by seqno, the positions of the ring, and
// the release of what the index no longer needs.

#include "trovel_rb_store.hpp"

#include "ov_exception.hpp"
#include "ov_hash.hpp"
#include "ov_logger.hpp"
#include "ov_progress.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <sstream>

namespace trovel {

namespace {

// Headers met while scanning may lie anywhere (a version-0 file steps by single bytes),
// so they are copied in and out rather than read in place.
BufferHeader load_bh(const uint8_t* p)
{
    BufferHeader h;
    std::memcpy(&h, p, sizeof(h));
    return h;
}

void store_bh(uint8_t* p, const BufferHeader& h) { std::memcpy(p, &h, sizeof(h)); }

void clear_bh(uint8_t* p) { std::memset(p, 0, sizeof(BufferHeader)); }

bool bh_is_clear(const BufferHeader& h)
{
    static const BufferHeader zero{};
    return std::memcmp(&h, &zero, sizeof(h)) == 0;
}

// What a buffer written by this store can look like.
bool bh_test(const BufferHeader& h)
{
    return h.seqno_g >= SEQNO_ILL && h.seqno_d >= SEQNO_ILL &&
           (h.seqno_g == SEQNO_ILL || h.seqno_d < h.seqno_g) &&
           h.size >= sizeof(BufferHeader) && h.flags <= BUFFER_FLAGS_MAX &&
           h.store == BUFFER_IN_RB;
}

void set_seqno_g(uint8_t* p, seqno_t const seqno)
{
    std::memcpy(p + offsetof(BufferHeader, seqno_g), &seqno, sizeof(seqno));
}

constexpr long SCAN_REPORT_BYTES = 4194304; // progress is looked at every 4 MiB

} // namespace

// The walks and the indexing of one recovery scan over the buffer area.
class RingScan {
public:
    RingScan(RingBuffer& rb, RingBuffer::ScanIndex& found)
        : rb_(rb),
          found_(found),
          progress_("Trovel::RingBuffer initial scan", " bytes",
                    static_cast<long>(rb.end_ - rb.start_), SCAN_REPORT_BYTES)
    {}

    // Accepts buffers from `p` while each is valid, ends within `limit` and is followed
    // by a clear or valid header.  `clean` tells whether the walk stopped at a clear
    // header.
    uint8_t* walk(uint8_t* p, const uint8_t* const limit, bool& clean)
    {
        // p never passes `limit`, which leaves room for a header behind it.
        while (p <= limit) {
            BufferHeader h = load_bh(p);
            if (!bh_test(h) || h.size > static_cast<size_t>(limit - p)) break;
            BufferHeader const next = load_bh(p + h.size);
            if (!bh_is_clear(next) && !bh_test(next)) break;
            accept(p, h);
            p += h.size;
        }
        clean = bh_is_clear(load_bh(p));
        return p;
    }

    // The first position from `from` on, `step` bytes apart, that looks like the start
    // of a buffer; null when there is none.
    uint8_t* search(uint8_t* const from, int const step)
    {
        size_t const area = rb_.end_ - rb_.start_;
        size_t const hdr  = sizeof(BufferHeader);
        for (size_t pos = from - rb_.start_; pos + hdr <= area; pos += step) {
            progress_.update(step);
            uint8_t* const     p = rb_.start_ + pos;
            BufferHeader const h = load_bh(p);
            if (!bh_test(h) || pos + hdr > area - hdr || h.size > area - hdr - pos) continue;
            BufferHeader const next = load_bh(p + h.size);
            if (bh_is_clear(next) || bh_test(next)) return p;
        }
        return nullptr;
    }

    void warn_last_segment() const
    {
        log_warn << "Failed to scan the last segment to the end. Last events may be missing. "
                    "Last recovered event: "
                 << rb_.gid_ << ':' << highest_;
    }

    seqno_t finish()
    {
        progress_.finish();
        return result_;
    }

private:
    void accept(uint8_t* const p, BufferHeader& h)
    {
        h.flags |= BUFFER_RELEASED;
        h.ctx = &rb_;
        store_bh(p, h);
        progress_.update(static_cast<long>(h.size));
        if (h.seqno_g > 0) index(p, h);
    }

    void index(uint8_t* const p, const BufferHeader& h)
    {
        seqno_t const  s       = h.seqno_g;
        uint8_t* const payload = p + sizeof(BufferHeader);

        if (s > highest_) {
            found_[s] = payload;
            highest_  = s;
            return;
        }
        auto const old = found_.find(s);
        if (old == found_.end()) {
            found_[s] = payload;
            return;
        }
        duplicate(old->second, p, h);
    }

    void duplicate(uint8_t* const old_payload, uint8_t* const p, const BufferHeader& h)
    {
        seqno_t const      s       = h.seqno_g;
        uint8_t* const     payload = p + sizeof(BufferHeader);
        uint8_t* const     old_p   = old_payload - sizeof(BufferHeader);
        BufferHeader const old     = load_bh(old_p);

        uint8_t new_cs[16] = {};
        uint8_t old_cs[16] = {};
        bool const same_meta = old.seqno_g == s && old.size == h.size && old.flags == h.flags;
        if (same_meta) {
            size_t const len = h.size - sizeof(BufferHeader);
            ov_fast_hash128(payload, len, new_cs);
            ov_fast_hash128(old_payload, len, old_cs);
        }
        bool const same = same_meta && std::memcmp(new_cs, old_cs, sizeof(new_cs)) == 0;

        std::ostringstream msg;
        msg << "Attempt to reuse the same seqno: " << s << ". New ptr = "
            << static_cast<const void*>(payload) << ", " << reinterpret_cast<BufferHeader*>(p)
            << ", cs: " << ov::Hexdump(new_cs, sizeof(new_cs), false)
            << ", previous ptr = " << static_cast<const void*>(old_payload) << ", "
            << reinterpret_cast<BufferHeader*>(old_p)
            << ", cs: " << ov::Hexdump(old_cs, sizeof(old_cs), false);

        set_seqno_g(p, SEQNO_ILL);
        if (!same) {
            set_seqno_g(old_p, SEQNO_ILL);
            result_ = std::max(result_, s);
        }

        log_info << msg.str();
        if (same) {
            log_info << "Contents are the same, discarding " << static_cast<const void*>(payload);
        } else {
            log_info << "Contents differ. Discarding both.";
        }
    }

    RingBuffer&            rb_;
    RingBuffer::ScanIndex& found_;
    ov::Progress<long>     progress_;
    seqno_t                highest_ = SEQNO_ILL; // highest seqno indexed so far
    seqno_t                result_  = SEQNO_ILL; // highest seqno whose copies differed
};

seqno_t RingBuffer::scan(off_t const offset, int const scan_step, ScanIndex& found)
{
    RingScan     scan(*this, found);
    off_t const  area  = end_ - start_;
    off_t const  hdr   = sizeof(BufferHeader);
    uint8_t*     limit = end_ - hdr;
    bool         clean = false;

    if (offset > 0 && offset + hdr < area - hdr) {
        // The tail is known: the older segment runs from it to the wrap point, the newer
        // one from the area's start up to it.
        uint8_t* const older_end = scan.walk(start_ + offset, limit, clean);
        if (!clean) clear_bh(older_end);
        first_      = start_ + offset;
        size_trail_ = end_ - older_end;

        // A clear header always fits between the head and the tail, so the newer
        // segment ends one header short of the tail at the latest.
        uint8_t* const newer_limit = first_ - std::min(offset, hdr);
        uint8_t* const newer_end   = scan.walk(start_, newer_limit, clean);
        if (!clean) scan.warn_last_segment();
        next_ = newer_end;
        if (first_ < next_) size_trail_ = 0;
    } else if (offset >= 0) {
        // The tail was at the area's start, or would lie beyond the area.
        uint8_t* const e = scan.walk(start_, limit, clean);
        if (!clean) {
            if (e != start_) scan.warn_last_segment();
            clear_bh(e);
        }
        first_ = start_;
        next_  = e;
        if (offset > 0) size_trail_ = 0;
    } else {
        // Unknown tail (a crash): the newer segment from the area's start, then look for
        // the older one behind it.
        uint8_t* const e = scan.walk(start_, limit, clean);
        if (!clean) {
            if (e != start_) scan.warn_last_segment();
            clear_bh(e);
        }
        next_ = e;

        // The clear header at the head leaves no room for the tail before its end.
        uint8_t* const older = scan.search(e + hdr, scan_step);
        if (older == nullptr) {
            first_ = start_;
        } else {
            first_ = older;
            uint8_t* const older_end = scan.walk(older, limit, clean);
            if (!clean) clear_bh(older_end);
            size_trail_ = end_ - older_end;
        }
    }

    return scan.finish();
}

void RingBuffer::recover(off_t const offset, int const version)
{
    ScanIndex     found;
    seqno_t const damaged  = scan(offset, version > 0 ? 8 : 1, found);
    seqno_t const lowest   = damaged + 1; // the run may not reach down to a differing copy

    auto header_seqno = [](const uint8_t* payload) {
        return load_bh(payload - sizeof(BufferHeader)).seqno_g;
    };

    bool keep = !found.empty();
    seqno_t const max = keep ? found.rbegin()->first : SEQNO_ILL;
    if (keep && (lowest == max || header_seqno(found.rbegin()->second) != max)) keep = false;

    // The gapless run that ends at the highest seqno.
    seqno_t i = max;
    auto    run = keep ? std::prev(found.end()) : found.end();
    while (keep && i > lowest && run != found.begin() && std::prev(run)->first == i - 1) {
        --run;
        if (header_seqno(run->second) != i - 1) keep = false;
        --i;
    }

    if (!keep) {
        log_info << "Recovering Trovel ring buffer: didn't recover any events.";
        seqno2ptr_.clear(SEQNO_NONE);
        reset();
        return;
    }

    log_info << "Recovering Trovel ring buffer: found gapless sequence " << i << '-' << max;
    if (found.begin()->first < i) {
        // The range names the seqnos actually discarded: it ends at the highest one
        // present below the run, not inside the gap that ends the run.
        log_info << "Recovering Trovel ring buffer: discarding seqnos " << found.begin()->first
                 << '-' << std::prev(run)->first;
        for (auto j = found.begin(); j != run; ++j) {
            set_seqno_g(j->second - sizeof(BufferHeader), SEQNO_ILL);
        }
    }

    for (auto j = run; j != found.end(); ++j) seqno2ptr_.insert(j->first, j->second);

    recover_positions(found.rbegin()->second - sizeof(BufferHeader));
    release_recovered();
}

void RingBuffer::recover_positions(uint8_t* const newest_indexed)
{
    // Every step moves along the buffers of the used area; more steps than the area
    // can hold buffers would mean the chain runs in a circle.
    size_t const max_steps = (end_ - start_) / sizeof(BufferHeader) + 2;

    // Tail: past the buffers that were discarded.
    for (size_t n = 0;; ++n) {
        if (n > max_steps) ov_throw_error(EINVAL) << "ring buffer tail does not lead to its head";
        if (first_ == next_) break;
        BufferHeader const h = load_bh(first_);
        if (h.size == 0) {
            // A tail left on an empty header (a stated tail that held no buffer) could
            // never be reclaimed: go on at the area's start as at a wrap point.
            first_ = start_;
            continue;
        }
        if (h.seqno_g != SEQNO_ILL) break;
        first_ += h.size;
        if (load_bh(first_).size == 0) first_ = start_;
    }

    // Head: right behind the newest ordered buffer; buffers never ordered after it go.
    uint8_t* newest = newest_indexed;
    uint8_t* p      = newest_indexed;
    for (size_t n = 0; p != next_; ++n) {
        if (n > max_steps) ov_throw_error(EINVAL) << "ring buffer head cannot be found";
        BufferHeader const h = load_bh(p);
        if (h.size == 0) {
            p = start_;
            continue;
        }
        if (h.seqno_g > 0) newest = p;
        p += h.size;
    }

    BufferHeader nh = load_bh(newest);
    next_ = newest + nh.size;
    size_t const misalign = static_cast<size_t>(file_offset(next_)) % ALIGNMENT;
    if (misalign != 0) {
        // Sizes may be unaligned in a version-0 file: the head must not be.
        size_t const   pad   = ALIGNMENT - misalign;
        uint8_t* const bound = next_ < first_ ? first_ : end_;
        if (static_cast<size_t>(bound - next_) < pad + sizeof(BufferHeader)) {
            ov_throw_error(EINVAL) << "no room for the ring buffer head at file offset "
                                   << file_offset(next_);
        }
        nh.size += pad;
        store_bh(newest, nh);
        next_ += pad;
    }

    if (first_ == next_) {
        // An empty ring would soon write over the buffers just indexed.
        ov_throw_error(EINVAL) << "ring buffer head meets its tail at file offset "
                               << file_offset(next_);
    }
    clear_bh(next_);
    if (first_ < next_) size_trail_ = 0;
    estimate_space();
}

void RingBuffer::release_recovered()
{
    ov::Progress<long> progress("Trovel::RingBuffer unused buffers scan", " bytes",
                                static_cast<long>(size_used_), SCAN_REPORT_BYTES);

    size_t const max_steps = (end_ - start_) / sizeof(BufferHeader) + 2;
    long         total     = 0;
    long         unused    = 0;
    uint8_t*     p         = first_;
    for (size_t n = 0; p != next_; ++n) {
        if (n > max_steps) ov_throw_error(EINVAL) << "ring buffer tail does not lead to its head";
        BufferHeader const h = load_bh(p);
        if (h.size == 0) {
            p = start_;
            continue;
        }
        ++total;
        // No recovered buffer is held by anyone: ordered ones stay cached, released;
        // the others are discarded.
        size_used_ -= std::min<size_t>(size_used_, h.size);
        if (h.seqno_g <= 0) {
            set_seqno_g(p, SEQNO_ILL);
            size_free_ += h.size;
            ++unused;
        }
        progress.update(static_cast<long>(h.size));
        p += h.size;
    }
    progress.finish();

    log_info << "Trovel DEBUG: RingBuffer::recover(): found " << unused << "/" << total
             << " locked buffers";
    log_info << "Trovel DEBUG: RingBuffer::recover(): free space: " << size_free_ << "/"
             << size_cache_;
}

} // namespace trovel
