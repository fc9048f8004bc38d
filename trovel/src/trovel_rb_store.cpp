// Allocation, reclamation, resizing and resets in the ring-buffer file, and its preamble.
// Recovery of the buffers at start-up is in trovel_rb_recover.cpp.

#include "trovel_rb_store.hpp"

#include "trovel_discard.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

namespace trovel {

const std::string RingBuffer::PR_KEY_VERSION("Version:");
const std::string RingBuffer::PR_KEY_GID("GID:");
const std::string RingBuffer::PR_KEY_SEQNO_MAX("seqno_max:");
const std::string RingBuffer::PR_KEY_SEQNO_MIN("seqno_min:");
const std::string RingBuffer::PR_KEY_OFFSET("offset:");
const std::string RingBuffer::PR_KEY_SYNCED("synced:");

namespace {

// Preamble, reserved words and the clear header behind the last buffer.
constexpr size_t AREA_OFFSET = RingBuffer::PREAMBLE_LEN + RingBuffer::HEADER_LEN * 8;
constexpr size_t FILE_OVERHEAD = AREA_OFFSET + sizeof(BufferHeader);

static_assert(AREA_OFFSET == 1280, "the buffer area starts at file offset 1280");
static_assert(FILE_OVERHEAD == 1320, "the file is 1320 bytes longer than the ring");
static_assert(AREA_OFFSET % MemOps::ALIGNMENT == 0, "buffers start aligned in the file");

// Versions a reader accepts as such; anything else is taken as 0.
constexpr int MAX_VERSION = 16;

// A value that cannot be read counts as 0.
template <typename T> T read_value(std::istream& is)
{
    T value = 0;
    if (!(is >> value)) value = 0;
    return value;
}

} // namespace

size_t RingBuffer::check_size(size_t const size)
{
    constexpr size_t max_size =
        static_cast<size_t>(std::numeric_limits<off_t>::max()) - FILE_OVERHEAD;
    if (size > max_size) {
        // Adding the overhead would wrap around to a tiny file.
        ov_throw_error(EINVAL) << "Ring buffer size " << size << " is too large";
    }
    return size + FILE_OVERHEAD;
}

RingBuffer::RingBuffer(const std::string& name, size_t const size, seqno2ptr_t& seqno2ptr,
                       ov::UUID& gid, int /* dbg: nothing here depends on it */,
                       bool const recover,
                       const seqno_t& seqno_locked)
    : fd_(name, XELT_PFS_INSTR_TAG_RINGBUFFER_FILE, check_size(size), true, true),
      mmap_(fd_, false),
      preamble_(static_cast<char*>(mmap_.ptr)),
      start_(reinterpret_cast<uint8_t*>(preamble_) + AREA_OFFSET),
      end_(reinterpret_cast<uint8_t*>(preamble_) + mmap_.size),
      first_(start_),
      next_(start_),
      max_used_(FILE_OVERHEAD),
      seqno2ptr_(seqno2ptr),
      gid_(gid),
      freeze_purge_at_seqno_(SEQNO_ILL),
      size_cache_(mmap_.size - FILE_OVERHEAD),
      size_free_(size_cache_),
      size_used_(0),
      size_trail_(0),
      open_(true),
      seqno_locked_(seqno_locked)
{
    open_preamble(recover);
    BH_clear(BH(next_));
}

RingBuffer::~RingBuffer()
{
    try {
        close_preamble();
    } catch (const std::exception& e) {
        log_error << "Failed to write the closing preamble of '" << fd_.name()
                  << "': " << e.what();
    }
    open_ = false;
    try {
        mmap_.sync();
    } catch (const std::exception& e) {
        log_error << "Failed to flush '" << fd_.name() << "': " << e.what();
    }
    // The members unmap the file, then sync and close it.
}

void* RingBuffer::malloc(size_type const size)
{
    if (size > size_cache_ / 2) return nullptr;
    if (size_used_ > size_cache_ || size > size_cache_ - size_used_) return nullptr;

    BufferHeader* const bh = get_new_buffer(size);
    return bh != nullptr ? bh + 1 : nullptr;
}

BufferHeader* RingBuffer::get_new_buffer(size_type const size)
{
    // Room for the buffer and the clear header that will follow it.
    size_t const need = static_cast<size_t>(size) + sizeof(BufferHeader);
    uint8_t*     ret  = next_;

    bool placed = false;
    if (next_ >= first_) {
        if (static_cast<size_t>(end_ - next_) >= need) {
            placed = true;
        } else {
            // A buffer never straddles the end: leave the rest of the area empty.
            size_trail_ = end_ - next_;
            ret         = start_;
        }
    }

    while (!placed && static_cast<size_t>(first_ - ret) < need) {
        BufferHeader* const bh = BH(first_);
        // Also stops at the clear header when the tail has caught up with the head.
        bool const reclaimable =
            BH_is_released(bh) && (bh->seqno_g <= 0 || discard_seqno(bh->seqno_g));
        if (!reclaimable) {
            // Reclamation done so far stays done.
            if (next_ >= first_) size_trail_ = 0;
            return nullptr;
        }

        first_ += bh->size;

        if (BH(first_)->size == 0) { // the wrap point
            first_ = start_;
            if (static_cast<size_t>(end_ - ret) >= need) {
                size_trail_ = 0;
                placed      = true;
            } else {
                size_trail_ = end_ - ret;
                ret         = start_;
            }
        }
    }

    size_used_ += size;
    size_free_ -= size;

    BufferHeader* const bh = BH(ret);
    bh->seqno_g = SEQNO_NONE;
    bh->seqno_d = SEQNO_ILL;
    bh->size    = size;
    bh->ctx     = this;
    bh->flags   = 0;
    bh->store   = BUFFER_IN_RB;

    next_ = ret + size;
    size_t const reach = static_cast<size_t>(file_offset(next_)) + sizeof(BufferHeader);
    max_used_ = std::max(max_used_, reach);
    BH_clear(BH(next_));

    return bh;
}

bool RingBuffer::discard_seqno(seqno_t const seqno)
{
    if (seqno2ptr_.empty()) return true;
    seqno2ptr_t::iterator i_end;
    if (seqno < seqno2ptr_.index_begin()) {
        i_end = seqno2ptr_.begin(); // nothing that old is indexed
    } else if (seqno >= seqno2ptr_.index_back()) {
        i_end = seqno2ptr_.end();
    } else {
        i_end = seqno2ptr_.find(seqno + 1);
    }
    return discard_seqnos(seqno2ptr_.begin(), i_end);
}

bool RingBuffer::discard_seqnos(seqno2ptr_t::iterator const i_begin,
                                seqno2ptr_t::iterator const i_end)
{
    // Removing entries changes the map's ends and may invalidate its end iterator, so
    // the walk goes by seqno.
    seqno_t s = seqno2ptr_.index(i_begin);
    seqno_t const e =
        (i_end == seqno2ptr_.end()) ? seqno2ptr_.index_end() : seqno2ptr_.index(i_end);

    while (s < e) {
        // Pinned payloads are read after the cache mutex is released: never discard one.
        if (skip_purge(s) || s >= seqno_locked_) return false;

        const void* const ptr  = seqno2ptr_[s];
        seqno_t const     next = std::min(seqno2ptr_.upper_bound(s), e);
        if (ptr == nullptr) { // a gap
            s = next;
            continue;
        }

        BufferHeader* const bh = ptr2BH(ptr);
        if (!BH_is_released(bh)) return false;

        seqno2ptr_.erase(seqno2ptr_.find(s));
        bh->seqno_g = SEQNO_ILL;
        discard_to_store(bh);
        s = next;
    }
    return true;
}

void RingBuffer::free(BufferHeader* const bh)
{
    size_used_ -= bh->size;
    if (bh->seqno_g == SEQNO_NONE) {
        bh->seqno_g = SEQNO_ILL;
        discard(bh);
    }
}

void* RingBuffer::realloc(void* const ptr, size_type const size)
{
    if (size > size_cache_ / 2) return nullptr;

    BufferHeader* const bh = ptr2BH(ptr);
    diff_type const growth = static_cast<diff_type>(size - static_cast<size_type>(bh->size));
    if (growth <= 0) return ptr; // a buffer never shrinks

    uint8_t* const old_next = reinterpret_cast<uint8_t*>(bh) + bh->size;
    if (old_next == next_) {
        size_t const        trail = size_trail_;
        BufferHeader* const grown = get_new_buffer(static_cast<size_type>(growth));
        if (reinterpret_cast<uint8_t*>(grown) == old_next) {
            bh->size = next_ - reinterpret_cast<uint8_t*>(bh);
            return ptr;
        }
        // The growth landed elsewhere or nowhere: take the attempt back.
        next_ = old_next;
        BH_clear(BH(next_));
        if (grown != nullptr) {
            size_used_ -= growth;
            size_free_ += growth;
        }
        if (next_ < first_) size_trail_ = trail;
    }

    void* const ret = malloc(size);
    if (ret == nullptr) return nullptr;
    std::memcpy(ret, ptr, bh->size - sizeof(BufferHeader));
    BH_release(bh);
    free(bh); // unordered: discarded at once
    return ret;
}

void RingBuffer::reset()
{
    write_preamble(false);
    first_ = next_ = start_;
    BH_clear(BH(start_));
    size_used_  = 0;
    size_trail_ = 0;
    size_free_  = size_cache_;
}

void RingBuffer::estimate_space()
{
    if (first_ == next_) {
        // Nothing between the tail and the head.
        size_trail_ = 0;
        size_used_  = 0;
        size_free_  = size_cache_;
    } else if (first_ < next_) {
        size_trail_ = 0;
        size_used_  = next_ - first_;
        size_free_  = size_cache_ - size_used_;
    } else {
        size_free_ = (first_ - next_) + size_trail_ - sizeof(BufferHeader);
        size_used_ = size_cache_ - size_free_;
    }
}

void RingBuffer::seqno_reset()
{
    write_preamble(false);

    if (size_free_ == size_cache_) return;
    size_t const old_free = size_free_;

    BufferHeader* last = nullptr;
    for (seqno_t s = seqno2ptr_.index_begin(); s < seqno2ptr_.index_end(); ++s) {
        const void* const ptr = seqno2ptr_[s];
        if (ptr == nullptr) continue;
        BufferHeader* const bh = ptr2BH(ptr);
        if (bh->store != BUFFER_IN_RB) continue;
        bh->seqno_g = SEQNO_NONE;
        bh->seqno_d = SEQNO_NONE;
        last        = bh;
    }
    if (last == nullptr) return;

    // Everything up to the last indexed buffer goes, except a buffer that its owner still
    // holds (an action still being reassembled or handled): the tail stays in front of
    // it, or the head would later write over it.
    uint8_t* const last_p = reinterpret_cast<uint8_t*>(last);
    uint8_t*       held   = first_;
    while (held != last_p && held != next_ && BH_is_released(BH(held))) {
        held += BH(held)->size;
        if (BH(held)->size == 0 && held != next_) held = start_; // the wrap point
    }

    first_ = (held == last_p || held == next_) ? last_p : held;
    while (BH_is_released(BH(first_))) {
        first_ += BH(first_)->size;
        if (BH(first_)->size == 0 && first_ != next_) first_ = start_; // the wrap point
    }

    if (first_ == next_) {
        log_info << "Trovel DEBUG: RingBuffer::seqno_reset(): full reset";
        reset();
        return;
    }

    estimate_space();
    log_info << "Trovel DEBUG: RingBuffer::seqno_reset(): discarded "
             << (static_cast<long long>(size_free_) - static_cast<long long>(old_free))
             << " bytes";

    long total  = 1; // the buffer at first_
    long locked = 0;
    uint8_t* p = first_ + BH(first_)->size;
    while (p != next_) {
        BufferHeader* const bh = BH(p);
        if (bh->size == 0) {
            if (p == start_) break; // no buffer anywhere up to the head: corrupt
            p = start_;
            continue;
        }
        ++total;
        if (bh->seqno_g != SEQNO_NONE) {
            bh->seqno_g = SEQNO_ILL;
            discard(bh);
            ++locked;
        }
        p += bh->size;
    }
    log_info << "Trovel DEBUG: RingBuffer::seqno_reset(): found " << locked << "/" << total
             << " locked buffers";

    if (start_ < first_ && first_ < next_) BH_clear(BH(start_));
}

void RingBuffer::print(std::ostream& os) const
{
    os << "\nstart_ : " << static_cast<const void*>(start_)
       << "\nend_   : " << static_cast<const void*>(end_)
       << "\nfirst  : " << (first_ - start_)
       << "\nnext   : " << (next_ - start_)
       << "\nsize   : " << size_cache_
       << "\nfree   : " << size_free_
       << "\nused   : " << size_used_;
}

void RingBuffer::write_preamble(bool const synced)
{
    std::ostringstream os;
    os << PR_KEY_VERSION << ' ' << VERSION << '\n';
    os << PR_KEY_GID << ' ' << gid_ << '\n';
    if (synced) {
        if (seqno2ptr_.empty()) {
            os << PR_KEY_SEQNO_MIN << ' ' << SEQNO_ILL << '\n';
            os << PR_KEY_SEQNO_MAX << ' ' << SEQNO_ILL << '\n';
        } else {
            os << PR_KEY_SEQNO_MIN << ' ' << seqno2ptr_.index_begin() << '\n';
            os << PR_KEY_SEQNO_MAX << ' ' << seqno2ptr_.index_back() << '\n';
            os << PR_KEY_OFFSET << ' ' << file_offset(first_) << '\n';
        }
    }
    os << PR_KEY_SYNCED << ' ' << (synced ? 1 : 0) << '\n';
    os << '\n';

    std::string const text(os.str());
    size_t const      len = std::min(text.size(), PREAMBLE_LEN - 1); // keep one zero byte

    std::memset(preamble_, 0, PREAMBLE_LEN);
    std::memcpy(preamble_, text.data(), len);
    mmap_.sync(preamble_, len);
}

void RingBuffer::open_preamble(bool const recover)
{
    int     version   = 0;
    seqno_t seqno_min = SEQNO_ILL;
    seqno_t seqno_max = SEQNO_ILL;
    off_t   offset    = -1;
    bool    synced    = false;

    std::istringstream is(std::string(preamble_, ::strnlen(preamble_, PREAMBLE_LEN)));
    if (!is) {
        ov_throw_error(EINVAL) << "Failed to open preamble.";
    }

    std::string line;
    while (std::getline(is, line)) {
        if (is.eof()) break; // a line counts only when a line feed ends it

        std::istringstream ls(line);
        std::string        key;
        ls >> key;
        if (key.empty() || key[0] == '#') continue;

        if (key == PR_KEY_VERSION) {
            version = read_value<int32_t>(ls);
        } else if (key == PR_KEY_GID) {
            ls >> gid_; // a text that is not a UUID throws ov::UUIDScanException
        } else if (key == PR_KEY_SEQNO_MAX) {
            seqno_max = read_value<int64_t>(ls);
        } else if (key == PR_KEY_SEQNO_MIN) {
            seqno_min = read_value<int64_t>(ls);
        } else if (key == PR_KEY_OFFSET) {
            offset = read_value<int64_t>(ls);
        } else if (key == PR_KEY_SYNCED) {
            synced = read_value<int>(ls) != 0;
        }
    }

    log_debug << "Ring buffer preamble: version " << version << ", GID " << gid_
              << ", seqno_min " << seqno_min << ", seqno_max " << seqno_max << ", offset "
              << offset << ", synced " << synced;

    if (version < 0 || version > MAX_VERSION) {
        log_warn << "Bogus version in Trovel ring buffer preamble: " << version
                 << ". Assuming 0.";
        version = 0;
    }

    off_t const file_len = static_cast<off_t>(mmap_.size);
    if (offset < -1 || offset > file_len - static_cast<off_t>(sizeof(BufferHeader)) ||
        (version >= 2 && offset != -1 && offset % 8 != 0)) {
        log_warn << "Bogus offset in Trovel ring buffer preamble: " << offset
                 << ". Assuming unknown.";
        offset = -1;
    }

    if (recover) {
        if (gid_ == ov::UUID()) {
            log_info << "Skipped Trovel ring buffer recovery: could not determine "
                        "history UUID.";
        } else {
            log_info << "Recovering Trovel ring buffer: version: " << version
                     << ", UUID: " << gid_ << ", offset: " << offset;
            try {
                this->recover(offset - static_cast<off_t>(AREA_OFFSET), version);
            } catch (const ov::Exception& e) {
                log_warn << "Failed to recover Trovel ring buffer: " << e.what();
                seqno2ptr_.clear(SEQNO_NONE); // it must not point into a reset ring
                reset();
            }
        }
    }

    write_preamble(false);
}

} // namespace trovel
