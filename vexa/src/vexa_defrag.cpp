/*
 * Rebuilds one action at a time from numbered fragments, copied end to end into a buffer sized
 * from the first of them. vexa_defrag_handle_frag picks the case; a path that accepts a fragment
 * runs bad_size, then copy, which hands over the finished buffer, and start sets the counters when
 * an action begins. Zero received bytes mean that no action is under way, so only fragment 0 is
 * taken then. Checks come before changes, so a refused fragment leaves an action in progress as it
 * was.
 */
#include "vexa_defrag.hpp"

#include <cerrno>
#include <cstring>

#include "ov_log.h"
#include "vexa_cache.hpp"

namespace {

// Fragment data is peer bytes: print a bounded prefix of it, never past its end.
constexpr size_t CONTENTS_MAX = 256;

// The result is an int because the precision of "%.*s" takes one. With drop_last, 300 bytes still
// give 256, 10 give 9, and 0 stays 0 instead of wrapping to a huge size_t that would be capped at
// 256.
int contents_len(const vexa_act_frag* frag, bool drop_last)
{
    size_t len = frag->frag_len;
    if (drop_last && len > 0) --len;
    return static_cast<int>(len < CONTENTS_MAX ? len : CONTENTS_MAX);
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// Meant for an action under way, since it takes sent_id and frag_no as the last accepted position.
void log_unordered(const vexa_defrag* df, const vexa_act_frag* frag)
{
    ov_error("Unordered fragment received. Protocol error.");
    ov_error("Expected: %llu:%ld, received: %llu:%ld",
             static_cast<unsigned long long>(df->sent_id), static_cast<long>(df->frag_no + 1),
             static_cast<unsigned long long>(frag->act_id), static_cast<long>(frag->frag_no));
    ov_error("Contents: '%.*s'", contents_len(frag, false),
             static_cast<const char*>(frag->frag));
}

// Overwrites df->head even on failure, with null, so a caller that still needs the old buffer must
// save the pointer first.
bool allocate(vexa_defrag* df, size_t size)
{
    df->head = static_cast<uint8_t*>(vexa_cache_malloc(df->cache, size));
    if (df->head == nullptr) {
        ov_error("Could not allocate memory for new action of size: %zd",
                 static_cast<ssize_t>(size));
        return false;
    }
    return true;
}

// Needs df->head in place already. frag_no is left to the copy that follows.
void start(vexa_defrag* df, const vexa_act_frag* frag)
{
    df->reset    = false;
    df->size     = frag->act_size;
    df->sent_id  = frag->act_id;
    df->tail     = df->head;
    df->received = 0;
}

// Callers run bad_size first, since the memcpy has no bound of its own. For an action of 10 bytes,
// fragments of 4, 4 and 2 return 0, 0 and 10; act is written only on the last.
ssize_t copy(vexa_defrag* df, const vexa_act_frag* frag, vexa_act* act)
{
    std::memcpy(df->tail, frag->frag, frag->frag_len);
    df->tail += frag->frag_len;
    df->received += frag->frag_len;
    df->frag_no = frag->frag_no;
    if (df->received < df->size) return 0;

    act->buf     = df->head;
    act->buf_len = static_cast<ssize_t>(df->size);
    act->type    = vexa_act_proto_type(frag->act_type);
    // Saved before df->size is cleared below. Nulling head gives up ownership, so a later
    // vexa_defrag_free cannot release the caller's buffer.
    ssize_t const size = static_cast<ssize_t>(df->size);
    df->head     = nullptr;
    df->tail     = nullptr;
    df->size     = 0;
    df->received = 0;
    df->sent_id  = -1;
    return size;
}

// A fragment that would not fit into the action it belongs to, or an action of no
// bytes at all (nothing could ever complete it, and no buffer can be had for it).
bool bad_size(const vexa_act_frag* frag, size_t received, size_t size)
{
    if (size == 0) {
        ov_error("Action %lld of size 0 in fragment %ld. Protocol error.",
                 static_cast<long long>(frag->act_id), static_cast<long>(frag->frag_no));
        return true;
    }
    // Subtracting cannot wrap, as received never exceeds size, while received + frag_len could.
    // With 8 of 10 bytes in, a fragment of 3 fails because 3 > 2.
    if (frag->frag_len > size - received) {
        ov_error("Fragment %lld:%ld of %zu bytes overruns its action: %zu of %zu bytes "
                 "received. Protocol error.",
                 static_cast<long long>(frag->act_id), static_cast<long>(frag->frag_no),
                 frag->frag_len, received, size);
        return true;
    }
    return false;
}

} // namespace

void vexa_defrag_init(vexa_defrag* df, trovel_t* cache)
{
    df->cache    = cache;
    df->sent_id  = -1;
    df->head     = nullptr;
    df->tail     = nullptr;
    df->size     = 0;
    df->received = 0;
    df->frag_no  = 0;
    df->reset    = false;
}

// cache, frag_no and reset survive, so the buffer can take a new action without another
// vexa_defrag_init.
void vexa_defrag_free(vexa_defrag* df)
{
    vexa_cache_free(df->cache, df->head);
    df->sent_id  = -1;
    df->head     = nullptr;
    df->tail     = nullptr;
    df->size     = 0;
    df->received = 0;
}

ssize_t vexa_defrag_handle_frag(vexa_defrag* df, const vexa_act_frag* frag, vexa_act* act,
                                bool local)
{
    if (df->received == 0) {
        if (frag->frag_no == 0) {
            if (bad_size(frag, 0, frag->act_size)) return -EPROTO;
            // An empty first fragment leaves a buffer with nothing received: a new first
            // fragment starts over and gives that buffer back.
            vexa_cache_free(df->cache, df->head);
            df->head = nullptr;
            if (!allocate(df, frag->act_size)) return -ENOMEM;
            start(df, frag);
            return copy(df, frag, act);
        }
        // Another node's later fragments are skipped after a reset, until a fragment 0 clears the
        // flag through start. From the local node the same fragment is an error.
        if (df->reset && !local) {
            ov_debug("Ignoring fragment %lld:%ld (size %d) after reset",
                     static_cast<long long>(frag->act_id), static_cast<long>(frag->frag_no),
                     static_cast<int>(frag->frag_len));
            return 0;
        }
        ov_error("Unordered fragment received. Protocol error.");
        ov_error("Expected: any:0(first), received: %lld:%ld",
                 static_cast<long long>(frag->act_id), static_cast<long>(frag->frag_no));
        ov_error("Contents: '%.*s', local: %s, reset: %s", contents_len(frag, true),
                 static_cast<const char*>(frag->frag), yes_no(local), yes_no(df->reset));
        return -EPROTO;
    }

    // With fragment 2 taken last, 3 is expected: 3 is copied, 1 of the same action is skipped as a
    // duplicate, and 4 gives -EPROTO.
    unsigned long const expected = df->frag_no + 1;
    if (frag->act_id == df->sent_id && frag->frag_no == expected) {
        if (bad_size(frag, df->received, df->size)) return -EPROTO;
        return copy(df, frag, act);
    }
    // Must come before the duplicate test, which would otherwise swallow a restarted fragment 0
    // that carries the same id.
    if (local && df->reset && frag->frag_no == 0) {
        // This node resends an action begun before the new component: start over.
        ov_debug("Local action %lld, size %ld reset.", static_cast<long long>(frag->act_id),
                 static_cast<long>(frag->act_size));
        if (bad_size(frag, 0, frag->act_size)) return -EPROTO;
        // An equal size reuses the buffer, as start rewinds tail to its beginning. Otherwise the
        // old buffer is freed only once the new one exists, so -ENOMEM leaves the interrupted
        // action intact.
        if (frag->act_size != df->size) {
            uint8_t* const old = df->head;
            if (!allocate(df, frag->act_size)) {
                df->head = old;
                return -ENOMEM;
            }
            vexa_cache_free(df->cache, old);
        }
        start(df, frag);
        return copy(df, frag, act);
    }
    if (frag->act_id == df->sent_id && frag->frag_no < expected) {
        ov_warn("Duplicate fragment %lld:%ld, expected %lld:%ld. Skipping.",
                static_cast<long long>(frag->act_id), static_cast<long>(frag->frag_no),
                static_cast<long long>(df->sent_id), static_cast<long>(expected));
        return 0;
    }
    log_unordered(df, frag);
    return -EPROTO;
}
