// Protocol layers and the protocol stack.
//
// Every protocol of the group communication stack is a tessel::Protolay linked to the
// layers above and below it by plain pointers (a layer owns none of its neighbours).  A
// datagram goes down by handle_down calls and up by handle_up calls, in the calling
// thread; a layer that pushes a header must pop it before it returns, which send_down
// checks.  tessel::Protostack holds one stack's layers, front = top, back = bottom, and
// owns none of them; push_proto/pop_proto link and unlink them.
//
// Thread safety: layers have no locks of their own.  Every call into a stack is made
// with the event loop's network mutex held (tessel::Protonet::enter); the stack's own
// mutex_ is held in addition during push_proto, pop_proto, handle_timers and dispatch.
// Time is read only through ov::datetime::Date::monotonic(), so a simulated clock
// drives eviction stamps and timers.
#ifndef TESSEL_PROTOLAY_HPP
#define TESSEL_PROTOLAY_HPP

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ov_config.hpp"
#include "ov_date.hpp"
#include "ov_mutex.hpp"
#include "ov_status.hpp"
#include "tessel/conf.hpp"
#include "tessel/datagram.hpp"
#include "tessel/map.hpp"
#include "tessel/uuid.hpp"
#include "tessel/view.hpp"

namespace tessel {

enum Order {
    O_DROP         = 0,
    O_UNRELIABLE   = 1,
    O_FIFO         = 2,
    O_AGREED       = 3,
    O_SAFE         = 4,
    O_LOCAL_CAUSAL = 8
};

// The meta data that travels up with a datagram; fixed at construction.  A view given
// by pointer is copied: the record owns its copy.
class ProtoUpMeta {
public:
    explicit ProtoUpMeta(int err_no)
        : source_(), source_view_id_(), user_type_(0), order_(O_DROP), to_seq_(0), err_no_(err_no),
          view_()
    {}
    ProtoUpMeta(const UUID& source = UUID::nil(), const ViewId& source_view_id = ViewId(),
                const View* view = nullptr, uint8_t user_type = 0xff, Order order = O_DROP,
                int64_t to_seq = -1, int err_no = 0)
        : source_(source), source_view_id_(source_view_id), user_type_(user_type), order_(order),
          to_seq_(to_seq), err_no_(err_no), view_(view ? new View(*view) : nullptr)
    {}
    ProtoUpMeta(const ProtoUpMeta& um)
        : source_(um.source_), source_view_id_(um.source_view_id_), user_type_(um.user_type_),
          order_(um.order_), to_seq_(um.to_seq_), err_no_(um.err_no_),
          view_(um.view_ ? new View(*um.view_) : nullptr)
    {}
    ProtoUpMeta& operator=(const ProtoUpMeta&) = delete;
    ~ProtoUpMeta() = default;

    const UUID&   source() const { return source_; }
    const ViewId& source_view_id() const { return source_view_id_; }
    uint8_t       user_type() const { return user_type_; }
    Order         order() const { return order_; }
    int64_t       to_seq() const { return to_seq_; }
    int           err_no() const { return err_no_; }
    bool          has_view() const { return view_ != nullptr; }
    // Only when has_view().
    const View& view() const { return *view_; }

private:
    const UUID                  source_;
    const ViewId                source_view_id_;
    const uint8_t               user_type_;
    const Order                 order_;
    const int64_t               to_seq_;
    const int                   err_no_;
    const std::unique_ptr<View> view_;
};

// The meta data that travels down with a datagram.  A nil target means every member.
class ProtoDownMeta {
public:
    explicit ProtoDownMeta(uint8_t user_type = 0xff, Order order = O_SAFE,
                           const UUID& source = UUID::nil(), int segment = 0)
        : user_type_(user_type), order_(order), source_(source), target_(UUID::nil()), segment_(segment)
    {}
    explicit ProtoDownMeta(const UUID& target)
        : user_type_(0xff), order_(O_SAFE), source_(UUID::nil()), target_(target), segment_(0)
    {}

    uint8_t     user_type() const { return user_type_; }
    Order       order() const { return order_; }
    const UUID& source() const { return source_; }
    const UUID& target() const { return target_; }
    int         segment() const { return segment_; }

private:
    const uint8_t user_type_;
    const Order   order_;
    const UUID    source_;
    const UUID    target_;
    const int     segment_;
};

// Work a layer leaves to run once a parameter call has returned and the network lock
// is released.
typedef std::function<void()> sync_param_cb_t;

class Protolay {
public:
    typedef std::vector<Protolay*>               CtxList; // in link order
    typedef Map<UUID, ov::datetime::Date>        EvictList;

    virtual ~Protolay() = default;
    Protolay(const Protolay&)            = delete;
    Protolay& operator=(const Protolay&) = delete;

    virtual void connect(bool /* start_prim */) {}
    virtual void close(bool /* force */ = false) {}
    virtual void close(const UUID& /* uuid */) {}

    // 0 or an error number.
    virtual int  handle_down(Datagram& dg, const ProtoDownMeta& dm) = 0;
    virtual void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) = 0;

    virtual void        handle_stable_view(const View& /* view */) {}
    virtual void        handle_evict(const UUID& /* uuid */) {}
    virtual void        handle_get_status(ov::Status& /* status */) const {}
    virtual std::string handle_get_address(const UUID& /* uuid */) const { return "(unknown)"; }
    // Runs the due timers; returns the next expiry, Date::max() for none.
    virtual ov::datetime::Date handle_timers() { return ov::datetime::Date::max(); }
    // True when this layer took the key.
    virtual bool set_param(const std::string& /* key */, const std::string& /* value */,
                           sync_param_cb_t& /* sync_cb */)
    {
        return false;
    }

    // Fatal "up/down context already exists" / "does not exist".
    void set_up_context(Protolay* up);
    void set_down_context(Protolay* down);
    void unset_up_context(Protolay* up);
    void unset_down_context(Protolay* down);

    // handle_up(id(), ...) of every layer above; fatal "<id> up context(s) not set"
    // when there is none.
    void send_up(const Datagram& dg, const ProtoUpMeta& um);
    // handle_down of every layer below; the last non-zero result, or 0.  Without a layer
    // below: a warning and ENOTCONN.  Fatal when a lower layer changed the header offset.
    // Inline for the usual single layer below, reached through one cached pointer: it runs
    // once per layer per message, and the load of the next layer is on the path of every
    // layer below.
    [[nodiscard]] int send_down(Datagram& dg, const ProtoDownMeta& dm)
    {
        Protolay* const down = only_down_;
        if (down == nullptr) return send_down_all(dg, dm);
        const size_t hdr_offset = dg.header_offset();
        const int    r          = down->handle_down(dg, dm);
        if (dg.header_offset() != hdr_offset) header_offset_changed();
        return r;
    }

    // handle_stable_view of every layer below (one level).
    void set_stable_view(const View& view);

    // Enters uuid (first time stamp kept) here, calls handle_evict, then evicts below.
    void evict(const UUID& uuid);
    // Removes uuid here and below; no hook.
    void unevict(const UUID& uuid);
    // Asked of the bottom layer (along the first layers below).
    [[nodiscard]] bool is_evicted(const UUID& uuid) const;
    const EvictList&   evict_list() const { return evict_list_; }

    // The lowest layers add their entries first.
    void get_status(ov::Status& status) const;
    // The bottom layer's handle_get_address.
    [[nodiscard]] std::string get_address(const UUID& uuid) const;

    const void* id() const { return this; }

    const CtxList& up_context() const { return up_context_; }
    const CtxList& down_context() const { return down_context_; }

protected:
    explicit Protolay(ov::Config& conf)
        : conf_(conf), up_context_(), down_context_(), evict_list_(), only_down_(nullptr)
    {}

    ov::Config& conf_;

private:
    const Protolay* bottom() const;
    int             send_down_all(Datagram& dg, const ProtoDownMeta& dm);
    [[noreturn]] static void header_offset_changed();

    CtxList   up_context_;
    CtxList   down_context_;
    EvictList evict_list_;
    // down_context_'s element when it has exactly one, else null; kept by
    // set_down_context and unset_down_context.
    Protolay* only_down_;
};

// The top layer of a stack: the configuration is checked before the layer exists, and
// nothing may be sent down into it.
class Toplay : protected Conf::Check, public Protolay {
public:
    explicit Toplay(ov::Config& conf) : Conf::Check(conf), Protolay(conf) {}
    ~Toplay() override = default;

    // Fatal "Toplay handle_down() called".
    int handle_down(Datagram& dg, const ProtoDownMeta& dm) override;
};

class Protostack {
public:
    Protostack();
    ~Protostack() = default;
    Protostack(const Protostack&)            = delete;
    Protostack& operator=(const Protostack&) = delete;

    // Pushes p on top and links it with the layer below.
    void push_proto(Protolay* p);
    // Unlinks and removes p, which must be on top (a warning and no change otherwise).
    void pop_proto(Protolay* p);
    // Runs every layer's timers, bottom first; the earliest next expiry.
    ov::datetime::Date handle_timers();
    // Gives the datagram to the bottom layer; an empty stack drops it.
    void dispatch(const void* id, const Datagram& dg, const ProtoUpMeta& um);
    // Offers the key to every layer, top first, and true when any took it.  Does not take
    // mutex_: callers hold the network mutex.
    bool set_param(const std::string& key, const std::string& value, sync_param_cb_t& sync_cb);

    void enter() OV_ACQUIRE(mutex_) { mutex_.lock(); }
    void leave() OV_RELEASE(mutex_) { mutex_.unlock(); }

    const std::deque<Protolay*>& protos() const { return protos_; }

private:
    std::deque<Protolay*> protos_;
    ov::MutexWithPFS      mutex_;
};

} // namespace tessel

#endif // TESSEL_PROTOLAY_HPP
