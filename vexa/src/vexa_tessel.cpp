// The "tessel" backend: connection object, receive buffer, backend thread and the ten
// table functions (see vexa_tessel.hpp).
#include "vexa_tessel.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ov_barrier.hpp"
#include "ov_cond.hpp"
#include "ov_config.hpp"
#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_mutex.hpp"
#include "ov_pfs.hpp"
#include "ov_spin.hpp"
#include "ov_thread.hpp"
#include "ov_uri.hpp"
#include "tessel/conf.hpp"
#include "tessel/view.hpp"
#include "vexa_backend.hpp"
#include "vexa_comp_msg.hpp"

namespace vexa_tessel {

namespace {

tessel::Transport* default_maker(tessel::Protonet& pnet, const ov::URI& uri)
{
    return tessel::Transport::create(pnet, uri);
}

FacadeMaker facade_maker = default_maker;

const char* const THREAD_PRIO_KEY = "tessel.thread_prio";

#if defined(__SANITIZE_THREAD__)
#define VEXA_TESSEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXA_TESSEL_TSAN 1
#endif
#endif
#ifndef VEXA_TESSEL_TSAN
#define VEXA_TESSEL_TSAN 0
#endif

// Messages up to this size are copied into a reused buffer (see keep_spare).
constexpr size_t SPARE_MAX = 4096;

// The error a caught exception stands for, with its text; never 0.
int error_of(std::exception_ptr ep, std::string& text)
{
    try {
        std::rethrow_exception(ep);
    } catch (const ov::Exception& e) {
        text = e.what();
        return e.get_errno() != 0 ? e.get_errno() : ENOTRECOVERABLE;
    } catch (const ov::NotFound&) {
        text = "key not found";
        return EINVAL;
    } catch (const ov::NotSet&) {
        text = "value not set";
        return EINVAL;
    } catch (const std::exception& e) {
        text = e.what();
        return ENOTRECOVERABLE;
    } catch (...) {
        text = "unknown exception";
        return ENOTRECOVERABLE;
    }
}

// The first-in first-out queue between the stack and the receive thread.  Producers
// (under the network mutex) append to `queue_`; the one consumer takes everything
// queued into `taken_` with one lock and then serves from there without locking, so an
// item handed out by front() stays valid, and stays first, until pop_front().  Items are
// made in place in vectors that keep their room (up to ROOM_MAX items): once the three
// have grown to the usual backlog, handing an item over allocates nothing.
//
// The payloads were allocated by the stack in the producer's thread, and that is where
// they are let go of: the consumer hands a served batch back as `spent_`, and the next
// producer destroys it outside the lock.  Freed in the thread that allocated them, they
// cost no contention on the allocator between the two threads.
class RecvBuf {
public:
    RecvBuf()
        : mutex_(XELT_PFS_INSTR_TAG_RECVBUF_MUTEX), cond_(XELT_PFS_INSTR_TAG_RECVBUF_CONDVAR),
          queue_(), spent_(), waiting_(false), trash_(), taken_(), next_(0)
    {}

    // Appends Item(args...).
    template <typename... Args> void emplace_back(Args&&... args)
    {
        {
            ov::Lock lock(mutex_);
            // The consumer polls batches_ and takes everything queued at once, so only
            // the first item of a batch needs to tell it: the rest add to what it takes.
            if (queue_.empty()) batches_.fetch_add(1, std::memory_order_release);
            queue_.emplace_back(std::in_place, std::forward<Args>(args)...);
            // The condition counts its waiters under the mutex: signalled under it.
            if (waiting_) {
                waiting_ = false;
                cond_.signal();
            }
            if (!spent_.empty() && trash_.empty()) trash_.swap(spent_);
        }
        trash_.clear();
    }

    // The first item, still queued; throws ov::Exception (ETIMEDOUT) once the deadline
    // (ns of the real-time clock, VEXA_TIME_ETERNITY for none) has passed.  Consumer only.
    const Item& front(long long deadline)
    {
        if (next_ < taken_.size()) return *taken_[next_];
        // Polls before it sleeps, so that an item that comes soon is taken without the
        // producer's wake-up, which the stack's event loop would otherwise pay for.
        (void)ov::poll_for([&] { return batches_.load(std::memory_order_acquire) != consumed_; },
                           POLL_ROUNDS, POLL_YIELD);
        std::vector<std::optional<Item>> large; // destroyed after the lock is left
        ov::Lock                         lock(mutex_);
        while (queue_.empty()) {
            waiting_ = true;
            if (deadline == VEXA_TIME_ETERNITY) {
                lock.wait(cond_);
            } else {
                lock.wait(cond_, ov::datetime::Date(deadline));
            }
            waiting_ = false;
            if (queue_.empty() && ov::datetime::Date::calendar().get_utc() >= deadline) {
                ov_throw_error(ETIMEDOUT) << "receive timed out";
            }
        }
        // The served batch goes back to the producers to be destroyed (they take every
        // spent batch with their next item, so the last one is gone by now), unless a
        // burst made it large: then it is destroyed here and its room let go of.
        if (spent_.empty() && taken_.capacity() <= ROOM_MAX) {
            spent_.swap(taken_);
        } else {
            large.swap(taken_);
        }
        taken_.swap(queue_);
        next_     = 0;
        consumed_ = batches_.load(std::memory_order_relaxed);
        return *taken_[0];
    }

    // Removes the item front() handed out; its payload is let go of with its batch.
    // Consumer only.
    void pop_front() { ++next_; }

private:
    static constexpr size_t ROOM_MAX = 1024; // items
    // The consumer's poll on an empty queue: some 150-200 us, yielding every 16 rounds.
    static constexpr int POLL_ROUNDS = 3000;
    static constexpr int POLL_YIELD  = 16;

    // The consumer's poll reads batches_ alone on its line, and the two sides' own
    // fields lie apart from what they share, so that neither's writes take away the
    // lines the other one works on.
    static constexpr size_t LINE = 64;

    alignas(LINE) ov::MutexWithPFS   mutex_;
    ov::CondWithPFS                  cond_;
    std::vector<std::optional<Item>> queue_; // under mutex_
    std::vector<std::optional<Item>> spent_;  // under mutex_: a served batch, or empty
    bool                             waiting_; // under mutex_: the consumer sleeps on cond_
    // Batches begun (items queued into an empty queue_), written under mutex_.
    alignas(LINE) std::atomic<unsigned long> batches_{0};
    alignas(LINE) std::vector<std::optional<Item>> trash_; // the producers' (network mutex)
    alignas(LINE) std::vector<std::optional<Item>> taken_; // the consumer's, served from next_
    size_t                           next_;
    unsigned long                    consumed_{0}; // batches_ at the consumer's last take
};

class TesselConn : public tessel::Toplay {
public:
    TesselConn(const ov::URI& uri, ov::Config& conf)
        : tessel::Toplay(conf), uuid_(), thd_(), thd_running_(false),
          schedparam_(conf.get(THREAD_PRIO_KEY)), barrier_(2), uri_(uri),
          net_(tessel::Protonet::create(conf)), tp_(nullptr),
          mutex_(XELT_PFS_INSTR_TAG_TESSELCONN_MUTEX), terminated_(false), error_(0),
          recv_buf_(), current_view_()
    {
        log_debug << "backend: " << net_->type();
    }

    ~TesselConn() override
    {
        // A backend destroyed while its thread still runs (never closed): stop it first.
        if (thd_running_ && !pthread_equal(pthread_self(), thd_)) {
            {
                ov::Lock lock(mutex_);
                terminated_ = true;
                net_->interrupt();
            }
            join();
        }
        delete net_;
    }

    TesselConn(const TesselConn&)            = delete;
    TesselConn& operator=(const TesselConn&) = delete;

    void connect(bool) override {}

    void connect(const std::string& channel, bool bootstrap)
    {
        if (tp_ != nullptr) ov_throw_fatal << "backend connection already open";
        error_ = ENOTCONN;
        terminated_ = false;
        const int err = pthread_create(&thd_, nullptr, run_fn, this);
        if (err != 0) ov_throw_error(err) << "Failed to create thread";
        thd_running_ = true;
        try {
            connect_stack(channel, bootstrap);
        } catch (...) {
            // Release the thread with error_ still set: it ends at once.
            barrier_.wait();
            join();
            drop_facade();
            throw;
        }
        barrier_.wait();
    }

    void close(bool force) override
    {
        {
            tessel::Critical<tessel::Protonet> crit(*net_);
            if (tp_ == nullptr) {
                log_warn << "tessel: backend already closed";
                join(); // after the error path the thread has ended without being joined
                return;
            }
            log_info << "tessel: terminating thread";
            ov::Lock lock(mutex_);
            terminated_ = true;
            net_->interrupt();
        }
        log_info << "tessel: joining thread";
        join();
        {
            tessel::Critical<tessel::Protonet> crit(*net_);
            if (tp_ == nullptr) {
                log_info << "tessel: backend closed already";
            } else {
                log_info << "tessel: closing backend";
                tp_->close(force || error_ != 0);
                drop_facade();
            }
        }
        log_info << "tessel: closed";
    }

    void handle_up(const void*, const tessel::Datagram& dg, const tessel::ProtoUpMeta& um) override
    {
        if (um.err_no() != 0) {
            error_ = um.err_no();
            close(true);
            recv_buf_.emplace_back(SIZE_MAX, -1, dg, um);
        } else if (um.has_view()) {
            const tessel::View& view = um.view();
            current_view_            = view;
            int own                  = -1;
            if (!view.is_empty()) {
                own = NOT_A_MEMBER;
                int n = 0;
                for (const auto& m : view.members()) {
                    if (m.first == self()) own = n;
                    ++n;
                }
            }
            recv_buf_.emplace_back(SIZE_MAX, own, dg, um);
            if (view.is_empty()) log_debug << "handle_up: self leave";
        } else {
            size_t idx = 0;
            bool   found = false;
            for (const auto& m : current_view_.members()) {
                if (m.first == um.source()) {
                    found = true;
                    break;
                }
                ++idx;
            }
            if (!found) return;
            if (!accept_user_type(um.user_type(), um.source() == self())) return;
            recv_buf_.emplace_back(idx, -1, dg, um);
        }
    }

    // The error up-meta of the backend thread's failure path and of a failed close.
    void deliver_error(int err)
    {
        tessel::Critical<tessel::Protonet> crit(*net_);
        const tessel::ProtoUpMeta um(tessel::UUID::nil(),
                                     tessel::ViewId(tessel::V_NON_PRIM, tessel::UUID::nil(), 0),
                                     nullptr, 0xff, tessel::O_DROP, -1, err);
        handle_up(this, tessel::Datagram(), um);
    }

    [[nodiscard]] ssize_t send(const void* buf, size_t len, vexa_msg_type_t type)
    {
        const ov::byte_t* const bytes = static_cast<const ov::byte_t*>(buf);
        // A large message is copied before the network mutex is taken; a small one into
        // the spare buffer, under it.
        ov::SharedBuffer payload;
        if (len > SPARE_MAX) payload = std::make_shared<ov::Buffer>(bytes, bytes + len);
        bool              switched = false;
        ov::ThreadSchedparam saved;
        if (schedparam_ != ov::ThreadSchedparam::system_default) {
            try {
                saved = ov::thread_get_schedparam(pthread_self());
                ov::thread_set_schedparam(pthread_self(), schedparam_);
                switched = true;
            } catch (...) {
            }
        }
        int result;
        {
            tessel::Critical<tessel::Protonet> crit(*net_);
            if (error_ != 0) {
                result = ECONNABORTED;
            } else {
                const tessel::ProtoDownMeta dm(
                    static_cast<uint8_t>(type),
                    type == VEXA_MSG_CAUSAL ? tessel::O_LOCAL_CAUSAL : tessel::O_SAFE);
                if (!payload) {
                    payload = spare_ ? std::move(spare_) : std::make_shared<ov::Buffer>();
                    payload->assign(bytes, bytes + len);
                }
                tessel::Datagram dg(std::move(payload));
                result = send_down(dg, dm);
                keep_spare(std::move(dg).release_payload());
            }
        }
        if (switched) {
            try {
                ov::thread_set_schedparam(pthread_self(), saved);
            } catch (const ov::Exception& e) {
                result = e.get_errno() != 0 ? e.get_errno() : ENOTRECOVERABLE;
            }
        }
        return result != 0 ? -static_cast<ssize_t>(result) : static_cast<ssize_t>(len);
    }

    // Keeps a small payload buffer that the stack let go of (it copied the bytes into
    // a message of its own, or dropped them) for the next send, so that a send costs
    // no allocation.  Under the network mutex.
    void keep_spare(ov::SharedBuffer&& used)
    {
        if (used.use_count() != 1 || used->capacity() > SPARE_MAX) return;
        // The last other holder may have let go in another thread: its reads of the
        // bytes must come before the next send rewrites them.
#if VEXA_TESSEL_TSAN
        // The thread sanitizer does not model fences: the same order through the count.
        { const ov::SharedBuffer probe(used); }
#else
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
        spare_ = std::move(used);
    }

    [[nodiscard]] long param_set(const std::string& key, const std::string& value)
    {
        tessel::sync_param_cb_t sync_cb;
        {
            tessel::Critical<tessel::Protonet> crit(*net_);
            if (error_ != 0) return -ECONNABORTED;
            if (!net_->set_param(key, value, sync_cb)) {
                log_debug << "param " << key << " not recognized";
                return 1;
            }
        }
        if (sync_cb) sync_cb();
        return 0;
    }

    void get_status(ov::Status& status) const
    {
        if (tp_ != nullptr) tp_->get_status(status);
    }

    [[nodiscard]] size_t get_mtu() const
    {
        tessel::Critical<tessel::Protonet> crit(*net_);
        if (tp_ == nullptr) {
            ov_throw_fatal << "TesselConn::get_mtu(): " << "backend connection not open";
        }
        return tp_->mtu();
    }

    tessel::Protonet& pnet() { return *net_; }
    RecvBuf&          recv_buf() { return recv_buf_; }

private:
    const tessel::UUID& self() const { return tp_ != nullptr ? tp_->uuid() : uuid_; }

    void connect_stack(const std::string& channel, bool bootstrap)
    {
        ov::thread_set_schedparam(thd_, schedparam_);
        log_info << "tessel thread scheduling priority set to "
                 << ov::thread_get_schedparam(thd_) << " ";
        uri_.set_option("plenk.group", channel);
        tp_ = facade_maker(*net_, uri_);
        if (tp_ == nullptr) ov_throw_error(ENOTCONN) << "no stack facade for " << uri_;
        tp_->set_up_context(this);
        set_down_context(tp_);
        if (bootstrap) {
            log_info << "tessel: bootstrapping new group '" << channel << "'";
        } else {
            std::string peers;
            bool        first = true;
            for (const ov::URI::Authority& a : uri_.get_authority_list()) {
                if (!first) peers += ",";
                first = false;
                try {
                    peers += a.host() + ":";
                } catch (const ov::NotSet&) {
                    continue; // an authority without host gives an empty text
                }
                try {
                    peers += a.port();
                } catch (const ov::NotSet&) {
                }
            }
            log_info << "tessel: connecting to group '" << channel << "', peer '" << peers << "'";
        }
        tp_->connect(bootstrap);
        uuid_  = tp_->uuid();
        error_ = 0;
        log_info << "tessel: connected";
    }

    // Unlinks and deletes the facade, if any.  Under the network mutex or before the
    // backend thread runs.
    void drop_facade()
    {
        if (tp_ == nullptr) return;
        tessel::Transport* const tp = tp_;
        tp_                         = nullptr;
        if (!down_context().empty()) unset_down_context(tp);
        if (!tp->up_context().empty()) tp->unset_up_context(this);
        delete tp;
    }

    // Waits for the backend thread once; never from the thread itself.
    void join()
    {
        if (pthread_equal(pthread_self(), thd_) || !thd_running_) return;
        thd_running_ = false;
        pthread_join(thd_, nullptr);
    }

    static void* run_fn(void* arg)
    {
        TesselConn* const self = static_cast<TesselConn*>(arg);
        try {
            ov::PfsThreadScope pfs(XELT_PFS_INSTR_TAG_TESSELCONN_THREAD);
            self->run();
        } catch (...) {
            std::string text;
            const int   err = error_of(std::current_exception(), text);
            log_error << "tessel backend thread: " << err << ": " << text;
        }
        return nullptr;
    }

    void run()
    {
        barrier_.wait();
        if (error_ != 0) return;
        for (;;) {
            {
                ov::Lock lock(mutex_);
                if (terminated_) return;
            }
            try {
                net_->event_loop(ov::datetime::Period(1000000000LL));
            } catch (...) {
                std::string text;
                const int   err = error_of(std::current_exception(), text);
                log_error << "exception from tessel, backend must be restarted: " << text;
                deliver_error(err);
                return;
            }
        }
    }

    tessel::UUID         uuid_;
    pthread_t            thd_;
    bool                 thd_running_; // started and not yet joined
    ov::ThreadSchedparam schedparam_;
    ov::Barrier          barrier_;
    ov::URI              uri_;
    tessel::Protonet*    net_;
    tessel::Transport*   tp_;
    ov::MutexWithPFS     mutex_;
    bool                 terminated_;
    int                  error_;
    RecvBuf              recv_buf_;
    tessel::View         current_view_;
    ov::SharedBuffer     spare_; // under the network mutex; see keep_spare
};

TesselConn* conn_of(vexa_backend* b)
{
    return b != nullptr ? reinterpret_cast<TesselConn*>(b->conn) : nullptr;
}

// Maps whatever a table function caught to minus an error number, logging it.
long caught(const char* what)
{
    std::string text;
    const int   err = error_of(std::current_exception(), text);
    log_error << what << err << ": " << text;
    return -err;
}

long tessel_open(vexa_backend* b, const char* channel, bool bootstrap)
{
    TesselConn* const c = conn_of(b);
    if (c == nullptr) return -EBADFD;
    try {
        tessel::Critical<tessel::Protonet> crit(c->pnet());
        c->connect(channel != nullptr ? channel : "", bootstrap);
        return 0;
    } catch (...) {
        return caught("failed to open tessel backend connection: ");
    }
}

long tessel_close(vexa_backend* b)
{
    TesselConn* const c = conn_of(b);
    if (c == nullptr) return -EBADFD;
    try {
        c->close(false);
    } catch (...) {
        std::string text;
        const int   err = error_of(std::current_exception(), text);
        log_error << "failed to close tessel backend connection: " << err << ": " << text;
        try {
            c->deliver_error(err);
        } catch (...) {
            (void)caught("failed to deliver the close failure: ");
        }
    }
    return 0;
}

long tessel_destroy(vexa_backend* b)
{
    TesselConn* const c = conn_of(b);
    if (c == nullptr) {
        log_warn << "could not get reference to backend conn";
        return -EBADFD;
    }
    b->conn = nullptr;
    try {
        delete c;
    } catch (...) {
        std::string text;
        const int   err = error_of(std::current_exception(), text);
        log_warn << "conn destroy failed: " << err;
        return -err;
    }
    return 0;
}

ssize_t tessel_send(vexa_backend* b, const void* buf, size_t len, vexa_msg_type_t type)
{
    TesselConn* const c = conn_of(b);
    if (c == nullptr) return -EBADFD;
    try {
        return c->send(buf, len, type);
    } catch (...) {
        return caught("tessel send: ");
    }
}

ssize_t tessel_recv(vexa_backend* b, vexa_recv_msg* msg, long long deadline)
{
    TesselConn* const c = conn_of(b);
    if (c == nullptr) return -EBADFD;
    try {
        const Item& item     = c->recv_buf().front(deadline);
        bool        consumed = false;
        const ssize_t r      = convert(item, msg, &consumed);
        if (consumed) c->recv_buf().pop_front();
        return r;
    } catch (const ov::Exception& e) {
        if (e.get_errno() != ETIMEDOUT) log_error << e.what();
        return -(e.get_errno() != 0 ? e.get_errno() : ENOTRECOVERABLE);
    } catch (...) {
        return caught("tessel recv: ");
    }
}

long tessel_msg_size(vexa_backend* b, long)
{
    TesselConn* const c = conn_of(b);
    if (c == nullptr) return -1;
    try {
        const size_t mtu = c->get_mtu();
        return mtu > LONG_MAX ? LONG_MAX : static_cast<long>(mtu);
    } catch (...) {
        return caught("tessel msg size: ");
    }
}

long tessel_param_set(vexa_backend* b, const char* key, const char* value)
{
    TesselConn* const c = conn_of(b);
    if (c == nullptr) return -EBADFD;
    const std::string k(key != nullptr ? key : "");
    const std::string v(value != nullptr ? value : "");
    try {
        return c->param_set(k, v);
    } catch (const ov::Exception& e) {
        log_warn << "error setting param " << k << " to value " << v << ": " << e.what();
        return -(e.get_errno() != 0 ? e.get_errno() : ENOTRECOVERABLE);
    } catch (const ov::NotFound&) {
        log_warn << "error setting param " << k << " to value " << v;
        return -EINVAL;
    } catch (const ov::NotSet&) {
        log_warn << "error setting param " << k << " to value " << v;
        return -EINVAL;
    } catch (...) {
        log_fatal << "tessel param set: caught unknown exception";
        return -ENOTRECOVERABLE;
    }
}

const char* tessel_param_get(vexa_backend*, const char*) { return nullptr; }

void tessel_status_get(vexa_backend* b, ov::Status& status)
{
    TesselConn* const c = conn_of(b);
    if (c == nullptr) ov_throw_error(EBADFD) << "could not get reference to backend conn";
    tessel::Critical<tessel::Protonet> crit(c->pnet());
    c->get_status(status);
}

// Fills msg with a component message when it fits; the message is freed.
ssize_t put_comp(vexa_comp_msg* comp, vexa_recv_msg* msg, bool* consumed)
{
    const size_t size = vexa_comp_msg_size(comp);
    msg->size         = static_cast<int>(size);
    if (msg->buf_len < 0 || static_cast<size_t>(msg->buf_len) < size) {
        msg->type = VEXA_MSG_ERROR;
    } else {
        std::memcpy(msg->buf, comp, size);
        msg->type = VEXA_MSG_COMPONENT;
        *consumed = true;
    }
    vexa_comp_msg_delete(comp);
    return msg->size;
}

} // namespace

void set_facade_maker(FacadeMaker maker) { facade_maker = maker != nullptr ? maker : default_maker; }

bool accept_user_type(uint8_t type, bool from_self)
{
    if (type == VEXA_MSG_ERROR || type == VEXA_MSG_COMPONENT || type >= VEXA_MSG_MAX) {
        log_warn << "dropped a message of type " << int(type) << " that no member sends";
        return false;
    }
    if (type == VEXA_MSG_CAUSAL && !from_self) {
        log_warn << "dropped a causal message from another member";
        return false;
    }
    return true;
}

ssize_t convert(const Item& item, vexa_recv_msg* msg, bool* consumed)
{
    *consumed       = false;
    msg->sender_idx = item.source_idx_ == SIZE_MAX ? -1 : static_cast<int>(item.source_idx_);
    const tessel::Datagram& dg = item.dgram_;
    const size_t total = item.len();
    if (total == 0 && item.um_.err_no() != 0) {
        vexa_comp_msg* const comp = vexa_comp_msg_leave(ECONNABORTED);
        if (comp == nullptr) return -ENOMEM;
        return put_comp(comp, msg, consumed);
    }
    if (total == 0 && item.um_.has_view()) {
        const tessel::View& view = item.um_.view();
        if (item.own_idx_ == NOT_A_MEMBER) {
            log_error << "view " << view.id() << " does not list this node: leaving";
            vexa_comp_msg* const comp = vexa_comp_msg_leave(ECONNABORTED);
            if (comp == nullptr) return -ENOMEM;
            return put_comp(comp, msg, consumed);
        }
        const int      num  = static_cast<int>(view.members().size());
        vexa_comp_msg* comp = vexa_comp_msg_new(view.type() == tessel::V_PRIM, view.is_bootstrap(),
                                                item.own_idx_, num, 0);
        if (comp == nullptr) return -ENOMEM;
        if (item.own_idx_ == -1) log_debug << "tessel recv: self leave";
        const size_t size = vexa_comp_msg_size(comp);
        if (msg->buf_len < 0 || static_cast<size_t>(msg->buf_len) < size) {
            return put_comp(comp, msg, consumed);
        }
        int n = 0;
        for (const auto& m : view.members()) {
            log_debug << "member: " << n << " uuid: " << m.first << " segment: "
                      << int(m.second.segment());
            const int r = vexa_comp_msg_add(comp, m.first.full_str().c_str(), m.second.segment());
            if (r < 0) {
                vexa_comp_msg_delete(comp);
                ov_throw_error(-r) << "Failed to add member '" << m.first
                                   << "' to component message.";
            }
            if (n == item.own_idx_) log_debug << "my index " << n;
            ++n;
        }
        return put_comp(comp, msg, consumed);
    }
    if (total == 0) {
        ov_throw_error(EPROTO) << "empty item that is neither a view nor an error";
    }
    // User data: everything from the read offset to the datagram's end.
    const size_t hl    = dg.header_len();
    const size_t off   = dg.offset();
    const size_t len   = off < total ? total - off : 0;
    if (len > static_cast<size_t>(INT_MAX)) ov_throw_error(EMSGSIZE) << "message of " << len << " bytes";
    msg->size = static_cast<int>(len);
    if (msg->buf_len < 0 || static_cast<size_t>(msg->buf_len) < len) {
        msg->type = VEXA_MSG_ERROR;
        return msg->size;
    }
    uint8_t* out = static_cast<uint8_t*>(msg->buf);
    size_t   pos = off;
    if (pos < hl) {
        const size_t n = hl - pos;
        std::memcpy(out, dg.header() + dg.header_offset() + pos, n);
        out += n;
        pos = hl;
    }
    if (pos < total) std::memcpy(out, item.payload_.data() + (pos - hl), total - pos);
    msg->type = static_cast<vexa_msg_type_t>(item.um_.user_type());
    *consumed = true;
    return msg->size;
}

} // namespace vexa_tessel

long vexa_tessel_register(ov_config_t* config)
{
    if (config == nullptr) return 1;
    try {
        ov::Config& conf = *reinterpret_cast<ov::Config*>(config);
        if (!conf.has(vexa_tessel::THREAD_PRIO_KEY)) conf.add(vexa_tessel::THREAD_PRIO_KEY, "");
        tessel::Conf::register_params(conf);
        return 0;
    } catch (...) {
        return 1;
    }
}

long vexa_tessel_create(vexa_backend* backend, const char* address, ov_config_t* config)
{
    using namespace vexa_tessel;
    if (config == nullptr) {
        log_error << "Null config object passed to constructor.";
        return -EINVAL;
    }
    try {
        const ov::URI uri(std::string("pc://") + (address != nullptr ? address : ""));
        TesselConn* const c = new TesselConn(uri, *reinterpret_cast<ov::Config*>(config));
        backend->conn       = reinterpret_cast<vexa_backend_conn*>(c);
        backend->open       = tessel_open;
        backend->close      = tessel_close;
        backend->destroy    = tessel_destroy;
        backend->send       = tessel_send;
        backend->recv       = tessel_recv;
        backend->name       = "tessel";
        backend->msg_size   = tessel_msg_size;
        backend->param_set  = tessel_param_set;
        backend->param_get  = tessel_param_get;
        backend->status_get = tessel_status_get;
        return 0;
    } catch (...) {
        return caught("failed to create tessel backend connection: ");
    }
}
