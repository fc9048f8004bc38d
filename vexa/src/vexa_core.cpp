// The service core: creation, sending, control messages, queries.  The receive path is
// in vexa_core_recv.cpp.
#include "vexa_core.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ov_abort.h"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_mutex.hpp"
#include "ov_sleep.hpp"
#include "vexa_act_proto.hpp"
#include "vexa_cache.hpp"

namespace {

// The pause after each -EAGAIN in both send loops of this file. It is slept with the send lock
// released, so other senders and state changes can go on meanwhile.
constexpr long long RETRY_NS = 10000000LL; // 10 ms

// A failed lock ends the process, so callers need no error path and can rely on holding the lock
// on return.
void core_lock(vexa_core_t* core)
{
    if (pthread_mutex_lock(&core->send_lock) != 0) {
        ov_fatal("Failed to lock send lock");
        ov_abort();
    }
}

void core_unlock(vexa_core_t* core) { pthread_mutex_unlock(&core->send_lock); }

// The send lock for a query that calls into the group and the backend, either of which
// may throw: left held, it would stop every sender and the receive thread.
class QueryLock {
public:
    explicit QueryLock(vexa_core_t* core) : core_(core)
    {
        // This throws where core_lock would abort. A constructor that throws gets no destructor
        // call, so a mutex that was not taken is not unlocked either.
        if (pthread_mutex_lock(&core->send_lock) != 0) ov_throw_fatal << "could not lock mutex";
    }
    ~QueryLock() { core_unlock(core_); }
    QueryLock(const QueryLock&)            = delete;
    QueryLock& operator=(const QueryLock&) = delete;

private:
    vexa_core_t* const core_;
};

long hdr_size(const vexa_core_t* core)
{
    int const v = core->proto_ver.load(std::memory_order_relaxed);
    // proto_ver is -1 until a configuration sets it, and the cast alone would turn that into 255,
    // so version 0 is used until then. A negative result is an error that callers must check
    // before using it as an offset.
    return vexa_act_proto_hdr_size(v < 0 ? 0 : static_cast<uint8_t>(v));
}

// One whole message: the backend's result, or core_error outside PRIMARY.
ssize_t core_msg_send(vexa_core_t* core, const void* buf, size_t len, vexa_msg_type_t type)
{
    // The state test and the send share one hold of the lock, so the state cannot change between
    // them and no message goes out in a state that forbids it.
    core_lock(core);
    int const s = core->state.load(std::memory_order_relaxed);
    ssize_t   ret;
    // A state message must pass during EXCHANGE, because the exchange ends only through such
    // messages. Other types get -EAGAIN then and are tried again by their callers.
    if (s == CORE_PRIMARY || (type == VEXA_MSG_STATE_MSG && s == CORE_EXCHANGE)) {
        ret = core->backend.send(&core->backend, buf, len, type);
        // A partly sent action is acceptable, since vexa_core_send_as sends the remainder as a
        // further fragment. A control message has no continuation, so anything short of its full
        // length becomes an error.
        if (ret > 0 && type != VEXA_MSG_ACTION && static_cast<size_t>(ret) != len) {
            ov_error("Failed to send complete message of %s type: sent %zd out of %zu bytes.",
                     vexa_msg_type_string[type], ret, len);
            ret = -EMSGSIZE;
        }
    } else {
        ret = core_error(s);
        // Callers read a result of 0 or more as bytes sent, so a state without a negative error
        // would look like a successful send.
        if (ret >= 0) {
            ov_fatal("VEXA internal state inconsistency: expected error condition.");
            ov_abort();
        }
    }
    core_unlock(core);
    return ret;
}

} // namespace

ssize_t vexa_core_msg_send_retry(vexa_core_t* core, const void* buf, size_t len, vexa_msg_type_t type)
{
    for (;;) {
        // The lock is taken anew in each round. Held across the sleep, it would keep the receive
        // thread from changing the state that this loop waits for. The number of rounds has no
        // limit.
        ssize_t const ret = core_msg_send(core, buf, len, type);
        if (ret != -EAGAIN) return ret;
        ov_debug("Backend requested wait");
        ov::sleep_for(ov::datetime::Period(RETRY_NS));
    }
}

namespace {

long send_seqno(vexa_core_t* core, vexa_seqno_t seqno, vexa_msg_type_t type)
{
    ssize_t const ret = vexa_core_msg_send_retry(core, &seqno, sizeof(seqno), type);
    // Callers want only success or an error, so a positive byte count becomes 0.
    return ret > 0 ? 0 : static_cast<long>(ret);
}

// A position inside a buffer vector.
struct VecPos {
    const ov_buf* buf;
    size_t        off;
};

// Copies n bytes from pos (advancing it) to dst.
void vec_copy(VecPos& pos, uint8_t* dst, size_t n)
{
    // The move to the next buffer happens only while bytes are still wanted, so pos never steps
    // past the last buffer, and empty buffers are passed over. The vector must hold n more bytes,
    // as no end is checked. With buffers of 3 and 5 bytes and n = 4, it copies 3, moves on, copies
    // 1 and leaves off at 1.
    while (n > 0) {
        size_t const avail = static_cast<size_t>(pos.buf->size) - pos.off;
        if (avail == 0) {
            ++pos.buf;
            pos.off = 0;
            continue;
        }
        size_t const c = n < avail ? n : avail;
        std::memcpy(dst, static_cast<const uint8_t*>(pos.buf->ptr) + pos.off, c);
        dst += c;
        n -= c;
        pos.off += c;
    }
}

// The same walk as vec_copy without the copying, under the same precondition; it repositions the
// reader after a partial send.
void vec_skip(VecPos& pos, size_t n)
{
    while (n > 0) {
        size_t const avail = static_cast<size_t>(pos.buf->size) - pos.off;
        if (avail == 0) {
            ++pos.buf;
            pos.off = 0;
            continue;
        }
        size_t const c = n < avail ? n : avail;
        n -= c;
        pos.off += c;
    }
}

} // namespace

long core_error(int state)
{
    switch (state) {
    // -EAGAIN is the one result that the send loops retry, because an exchange passes by itself;
    // the other states end the send at once.
    case CORE_EXCHANGE: return -EAGAIN;
    case CORE_NON_PRIMARY: return -ENOTCONN;
    case CORE_CLOSED: return -ECONNABORTED;
    case CORE_DESTROYED: return -EBADFD;
    default: return -ENOTRECOVERABLE;
    }
}

long vexa_core_register(ov_config_t* config) { return vexa_backend_register(config); }

vexa_core_t* vexa_core_create(ov_config_t* config, trovel_t* cache, const char* node_name,
                              const char* inc_addr, int repl_proto_ver, int appl_proto_ver)
{
    // The parentheses zero the plain members, so backend.conn starts null, which vexa_core_open
    // and vexa_core_destroy use to tell whether there is a backend to destroy.
    vexa_core_t* const core = new (std::nothrow) vexa_core_t();
    if (core == nullptr) return nullptr;
    core->config       = config;
    core->cache        = cache;
    core->recv_msg.buf = malloc(CORE_INIT_BUF_SIZE);
    core->send_buf     = static_cast<uint8_t*>(calloc(1, CORE_INIT_BUF_SIZE));
    core->fifo         = vexa_fifo_lite_create(CORE_FIFO_LEN, sizeof(core_act));
    // The three allocations are checked together: free accepts null, so only the FIFO needs its
    // own test before it is released.
    if (core->recv_msg.buf == nullptr || core->send_buf == nullptr || core->fifo == nullptr) {
        free(core->recv_msg.buf);
        free(core->send_buf);
        if (core->fifo != nullptr) (void)vexa_fifo_lite_destroy(core->fifo);
        delete core;
        return nullptr;
    }
    core->recv_msg.buf_len = static_cast<int>(CORE_INIT_BUF_SIZE);
    core->send_buf_len     = CORE_INIT_BUF_SIZE;
    (void)ov::init_spinning_mutex(&core->send_lock);
    core->proto_ver.store(-1);
    // The last step that can fail; by now the mutex exists as well, so this path has to destroy it
    // along with the buffers and the FIFO.
    if (vexa_group_init(&core->group, cache, node_name, inc_addr, 0, repl_proto_ver,
                        appl_proto_ver) != 0) {
        pthread_mutex_destroy(&core->send_lock);
        free(core->recv_msg.buf);
        free(core->send_buf);
        (void)vexa_fifo_lite_destroy(core->fifo);
        delete core;
        return nullptr;
    }
    // The zeroed state equals CORE_PRIMARY, so CLOSED must be stored before the core is handed
    // out; vexa_core_init and vexa_core_open both insist on it.
    core->state.store(CORE_CLOSED);
    core->send_act_no = 1;
    core->causal_next = 1;
    return core;
}

long vexa_core_init(vexa_core_t* core, vexa_seqno_t seqno, const ov_uuid_t* uuid)
{
    int const s = core->state.load();
    if (s == CORE_CLOSED) return vexa_group_init_history(&core->group, seqno, uuid);
    ov_error("State must be CLOSED");
    // States below CLOSED mean that the core is open, hence busy; the only one above it is
    // DESTROYED.
    return s < CORE_CLOSED ? -EBUSY : -EBADFD;
}

long vexa_core_open(vexa_core_t* core, const char* channel, const char* url, bool bootstrap)
{
    int const s = core->state.load();
    if (s != CORE_CLOSED) {
        ov_debug("vexa_core->state isn't CLOSED: %d", s);
        return -EBADFD;
    }
    // vexa_core_close closes the backend but does not destroy it, so one left from an earlier open
    // is destroyed here before the table is filled again.
    if (core->backend.conn != nullptr) {
        core->backend.destroy(&core->backend);
        std::memset(&core->backend, 0, sizeof(core->backend));
    }
    ov_debug("Initializing backend IO layer");
    long ret = vexa_backend_init(&core->backend, url, core->config);
    if (ret != 0) {
        ov_error("Failed to initialize backend using '%s': %ld (%s)", url, ret,
                 strerror(static_cast<int>(-ret)));
        return ret;
    }
    ret = core->backend.open(&core->backend, channel, bootstrap);
    if (ret != 0) {
        ov_error("Failed to open backend connection: %ld (%s)", ret, strerror(static_cast<int>(-ret)));
        core->backend.destroy(&core->backend);
        // Clearing the table resets conn to null, without which the next open or destroy would
        // destroy this backend a second time.
        std::memset(&core->backend, 0, sizeof(core->backend));
        return ret;
    }
    vexa_fifo_lite_open(core->fifo);
    // Opening gives only NON_PRIMARY; the step up to PRIMARY comes later from the receive path,
    // once a component message or a finished state exchange allows it.
    core->state.store(CORE_NON_PRIMARY);
    return 0;
}

// Closing asks the backend to close and leaves the state as it is. The core becomes CLOSED when
// the receive path handles a component message without this node in it, so receiving must go on
// after this call before vexa_core_destroy can succeed.
long vexa_core_close(vexa_core_t* core)
{
    if (core == nullptr) return -EBADFD;
    if (pthread_mutex_lock(&core->send_lock) != 0) return -EBADFD;
    int const s   = core->state.load();
    long      ret = (s == CORE_CLOSED || s == CORE_DESTROYED) ? -EBADFD
                                                              : core->backend.close(&core->backend);
    core_unlock(core);
    return ret;
}

long vexa_core_destroy(vexa_core_t* core)
{
    if (core == nullptr) return -EBADFD;
    if (pthread_mutex_lock(&core->send_lock) != 0) return -EBADFD;
    int const s = core->state.load();
    if (s != CORE_CLOSED) {
        if (s < CORE_CLOSED) ov_error("Calling destroy() before close().");
        core_unlock(core);
        return -EBADFD;
    }
    if (core->backend.conn != nullptr) {
        ov_debug("Calling backend.destroy()");
        core->backend.destroy(&core->backend);
    }
    // Stored under the lock, so a sender that was waiting for it finds DESTROYED and gets -EBADFD
    // instead of calling the destroyed backend.
    core->state.store(CORE_DESTROYED);
    core_unlock(core);
    // EBUSY means that another thread still holds the mutex; locking and unlocking waits for that
    // holder before the next attempt.
    while (pthread_mutex_destroy(&core->send_lock) == EBUSY) {
        pthread_mutex_lock(&core->send_lock);
        pthread_mutex_unlock(&core->send_lock);
    }
    while (vexa_fifo_lite_get_head(core->fifo) != nullptr) vexa_fifo_lite_pop_head(core->fifo);
    (void)vexa_fifo_lite_destroy(core->fifo);
    vexa_group_free(&core->group);
    free(core->recv_msg.buf);
    free(core->send_buf);
    delete core;
    return 0;
}

ssize_t vexa_core_send(vexa_core_t* core, const ov_buf* act, size_t act_size, vexa_act_type_t type)
{
    return vexa_core_send_as(core, act, act_size, type, act);
}

ssize_t vexa_core_send_as(vexa_core_t* core, const ov_buf* act, size_t act_size, vexa_act_type_t type,
                          const void* owner)
{
    // The type is checked before a send record exists, so a refusal leaves nothing to undo.
    if (type != VEXA_ACT_TORDERED && type != VEXA_ACT_STATE_REQ && type != VEXA_ACT_SERVICE) {
        ov_error("Refusing to send an action of type %s", vexa_act_type_to_str(type));
        return -EINVAL;
    }
    long const hdr = hdr_size(core);
    if (hdr < 0) return hdr;
    int const pv = core->proto_ver.load(std::memory_order_relaxed);
    vexa_act_frag frag{};
    // All fragments of one action carry the same act_id; only the fragment number in the header
    // changes, through vexa_act_proto_inc.
    frag.act_id    = core->send_act_no;
    frag.act_size  = act_size;
    frag.frag_no   = 0;
    frag.act_type  = type;
    frag.proto_ver = pv < 0 ? 0 : pv;
    if (vexa_act_proto_write(&frag, core->send_buf, core->send_buf_len) != 0) return -EMSGSIZE;

    // The record must be queued before the first fragment is sent. The receive thread may get the
    // action back before the send returns, and match_send_record treats an empty FIFO as fatal.
    core_act* const slot = static_cast<core_act*>(vexa_fifo_lite_get_tail(core->fifo));
    if (slot == nullptr) {
        long const err = core_error(core->state.load(std::memory_order_relaxed));
        ov_error("Failed to access core FIFO: %ld (%s)", err, strerror(static_cast<int>(-err)));
        return err;
    }
    slot->sent_act_id = core->send_act_no;
    slot->action      = owner;
    slot->action_size = act_size;
    vexa_fifo_lite_push_tail(core->fifo);

    uint8_t* const data     = core->send_buf + hdr;
    // The payload room in one message. With a 65536-byte buffer and a header of, say, 20 bytes it
    // is 65516, so an action of 150000 bytes goes out as 65516, 65516 and 18968.
    size_t         frag_len = core->send_buf_len - static_cast<size_t>(hdr);
    size_t         sent     = 0;
    VecPos         pos{act, 0};
    do {
        size_t const chunk = act_size - sent < frag_len ? act_size - sent : frag_len;
        // vec_copy moves pos past the whole chunk, so the start is kept in case the backend takes
        // only part of it.
        VecPos const start = pos;
        vec_copy(pos, data, chunk);
        ssize_t ret;
        for (;;) {
            ret = core_msg_send(core, core->send_buf, static_cast<size_t>(hdr) + chunk, VEXA_MSG_ACTION);
            if (ret != -EAGAIN) break;
            ov_debug("Backend requested wait");
            ov::sleep_for(ov::datetime::Period(RETRY_NS));
        }
        // Not one payload byte went out, so the loop could not advance. The action will not come
        // back whole, and its record is removed so that it does not stand in front of the next
        // action's.
        if (ret <= hdr) {
            if (ret >= 0) {
                ov_fatal("Cannot send message: header is too big");
                ret = -ENOTRECOVERABLE;
            }
            (void)vexa_fifo_lite_remove(core->fifo);
            return ret;
        }
        size_t const taken = static_cast<size_t>(ret - hdr);
        sent += taken;
        // After a partial send the rest becomes a new fragment, and later fragments keep to the
        // size that was accepted. With a 20-byte header, a chunk of 1000 and a result of 620,
        // taken is 600: frag_len drops to 600 and pos is set 600 bytes after start.
        if (taken < chunk) {
            frag_len = taken;
            pos      = start;
            vec_skip(pos, taken);
        }
        if (sent < act_size) vexa_act_proto_inc(core->send_buf);
    } while (sent < act_size);
    // The number moves on only after a complete send, so an action that failed leaves its number
    // to the next one.
    core->send_act_no += 1;
    return static_cast<ssize_t>(act_size);
}

long vexa_core_set_pkt_size(vexa_core_t* core, long pkt_size)
{
    int const s = core->state.load();
    if (s == CORE_CLOSED || s == CORE_DESTROYED) {
        ov_error("Attempt to set packet size on a closed connection.");
        return -EBADFD;
    }
    long const hdr = hdr_size(core);
    if (hdr < 0) return hdr;
    // The largest message that the backend can carry for this packet size, header included.
    long const max = core->backend.msg_size(&core->backend, pkt_size);
    long       msg_size;
    // A message needs room for the header and at least one payload byte, or vexa_core_send_as
    // could make no progress.
    if (max < hdr + 1) {
        ov_warn("Requested packet size %d is too small, using smallest possible: %d",
                static_cast<int>(pkt_size), static_cast<int>(pkt_size + hdr + 1 - max));
        msg_size = hdr + 1;
    } else {
        // The size is held between hdr + 1 and max. With a header of 20 and a max of 1400, a
        // request of 1500 gives 1400 and returns 1380, while a request of 10 gives 21 and returns
        // 1.
        msg_size = pkt_size < hdr + 1 ? hdr + 1 : pkt_size;
        if (msg_size > max) msg_size = max;
    }
    ov_debug("Changing maximum packet size to %d, resulting msg size: %d", static_cast<int>(pkt_size),
             static_cast<int>(msg_size));
    long ret = msg_size - hdr;
    if (static_cast<size_t>(msg_size) != core->send_buf_len) {
        core_lock(core);
        // The first test ran without the lock, so the core may have been destroyed since; only a
        // check under the lock counts for the buffer.
        if (core->state.load() == CORE_DESTROYED) {
            ret = -EBADFD;
        } else {
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // valid: send_buf and its length then still match.
            void* const nb = realloc(core->send_buf, static_cast<size_t>(msg_size));
            if (nb == nullptr) {
                ret = -ENOMEM;
            } else {
                core->send_buf = static_cast<uint8_t*>(nb);
                std::memset(core->send_buf, 0, static_cast<size_t>(hdr));
                core->send_buf_len = static_cast<size_t>(msg_size);
                ov_debug("Message payload (action fragment size): %d", static_cast<int>(ret));
            }
        }
        core_unlock(core);
    }
    return ret;
}

long vexa_core_set_last_applied(vexa_core_t* core, vexa_seqno_t seqno)
{
    return send_seqno(core, seqno, VEXA_MSG_LAST);
}

long vexa_core_send_join(vexa_core_t* core, vexa_seqno_t seqno)
{
    return send_seqno(core, seqno, VEXA_MSG_JOIN);
}

long vexa_core_send_sync(vexa_core_t* core, vexa_seqno_t seqno)
{
    return send_seqno(core, seqno, VEXA_MSG_SYNC);
}

long vexa_core_send_fc(vexa_core_t* core, const void* fc, size_t len)
{
    ssize_t const ret = vexa_core_msg_send_retry(core, fc, len, VEXA_MSG_FLOW);
    if (ret == static_cast<ssize_t>(len)) return 0;
    return static_cast<long>(ret);
}

long vexa_core_caused(vexa_core_t* core, vexa_seqno_t& seqno)
{
    // The receive thread writes into this stack object through causal_waiters, so the function
    // must not return while the table still points to it.
    core_causal_waiter w{-1, 0, false};
    uint64_t           token;
    {
        std::lock_guard<std::mutex> lock(core->causal_mtx);
        // The waiter is registered before the message is sent. Otherwise the message could be
        // delivered first, its token would be unknown, and the wait below would not end.
        token = core->causal_next++;
        core->causal_waiters[token] = &w;
    }
    // The token fills the first 8 bytes and the rest stays zero; the full length matters because
    // handle_causal refuses any other size.
    uint8_t msg[CORE_CAUSAL_LEN] = {};
    std::memcpy(msg, &token, sizeof(token));
    ssize_t const ret = vexa_core_msg_send_retry(core, msg, sizeof(msg), VEXA_MSG_CAUSAL);
    std::unique_lock<std::mutex> lock(core->causal_mtx);
    if (ret == static_cast<ssize_t>(sizeof(msg))) {
        // Each wake-up goes to all waiters, so done tells this one whether its own barrier has
        // ended, and it also covers spurious wake-ups.
        core->causal_cv.wait(lock, [&] { return w.done; });
    } else {
        // No answer is expected after a failed send, and the entry would soon point to a dead
        // stack frame. Erasing by token does no harm if fail_causal_waiters has already emptied
        // the table.
        core->causal_waiters.erase(token);
        w.error = ret < 0 ? static_cast<long>(ret) : -EMSGSIZE;
    }
    // On an error the caller's seqno keeps its old value.
    if (w.error == 0) seqno = w.seqno;
    return w.error;
}

long vexa_core_param_set(vexa_core_t* core, const char* key, const char* value)
{
    // The result 1 is neither success nor a negative errno: it reports that nothing here takes the
    // key, either because no backend exists yet or because it has no param_set.
    if (core->backend.conn == nullptr || core->backend.param_set == nullptr) return 1;
    return core->backend.param_set(&core->backend, key, value);
}

const char* vexa_core_param_get(vexa_core_t* core, const char* key)
{
    if (core->backend.conn == nullptr || core->backend.param_get == nullptr) return nullptr;
    return core->backend.param_get(&core->backend, key);
}

int vexa_core_group_protocol_version(const vexa_core_t* core) { return core->proto_ver.load(); }

void vexa_core_fetch_pfs_info(vexa_core_t* core, xelt_node_info_t* nodes, uint32_t size)
{
    // Component and state messages change the group under this same lock, so the query sees one
    // consistent membership. On a closed core the caller's array is left as it was.
    QueryLock const lock(core);
    int const       s = core->state.load();
    if (s != CORE_CLOSED && s != CORE_DESTROYED) vexa_group_fetch_pfs_info(&core->group, nodes, size);
}

void vexa_core_get_status(vexa_core_t* core, ov::Status& status)
{
    QueryLock const lock(core);
    int const       s = core->state.load();
    if (s != CORE_CLOSED && s != CORE_DESTROYED) {
        vexa_group_get_status(&core->group, status);
        // status_get is an optional entry of the backend table, so it is tested before the call.
        if (core->backend.status_get != nullptr) core->backend.status_get(&core->backend, status);
    }
}
