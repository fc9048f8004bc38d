// tessel::Protonet: the network event loop as the protocol stacks see it, and the scoped
// tessel::Critical over it.
//
// The base holds the registered stacks (not owned) and distributes what reaches them:
// received datagrams (dispatch), timer passes (handle_timers) and run-time parameters
// (set_param).  An implementation supplies socket, acceptor and event_loop; the
// network mutex (enter/leave) is a recursive mutex of the base unless an
// implementation brings its own.  Thread safety: every call into a stack is made with
// the network mutex held: dispatch and set_param expect the caller to hold it,
// handle_timers takes it itself; insert and erase are made under it by their callers.
#ifndef TESSEL_PROTONET_HPP
#define TESSEL_PROTONET_HPP

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "ov_config.hpp"
#include "ov_date.hpp"
#include "ov_mutex.hpp"
#include "ov_uri.hpp"
#include "tessel/protolay.hpp"

namespace tessel {

class Socket;
class Acceptor;
typedef std::shared_ptr<Socket> SocketPtr;

class Protonet {
public:
    virtual ~Protonet() = default;
    Protonet(const Protonet&)            = delete;
    Protonet& operator=(const Protonet&) = delete;

    // The event loop over conf with protocol version 0 (defined with the event loop).
    static Protonet* create(ov::Config& conf);

    virtual SocketPtr socket(const ov::URI& uri)   = 0;
    virtual Acceptor* acceptor(const ov::URI& uri) = 0;
    // Runs the loop in the calling thread for about period.
    virtual void event_loop(const ov::datetime::Period& period) = 0;
    // Makes a running event_loop return; callable from any thread.
    virtual void interrupt() {}
    // The network mutex (recursive).
    virtual void enter() OV_ACQUIRE(mutex_) { mutex_.lock(); }
    virtual void leave() OV_RELEASE(mutex_) { mutex_.unlock(); }
    // The largest datagram the sockets carry.
    virtual size_t mtu() const { return 1 << 15; }

    // Registers a stack at the end; dispatch, handle_timers and set_param reach it.
    void insert(Protostack* pstack);
    // Unregisters a stack; nothing when it is not registered.
    void erase(Protostack* pstack);
    // Every stack's due timers (under the network mutex); the earliest next expiry,
    // Date::max() without stacks.
    ov::datetime::Date handle_timers();
    // Offers the key to every stack; true when any layer took it.  Caller holds the
    // network mutex and runs sync_cb after leaving it.
    bool set_param(const std::string& key, const std::string& value, sync_param_cb_t& sync_cb);
    // Gives a received datagram to every stack, in registration order.  Caller holds the
    // network mutex.
    void dispatch(const void* id, const Datagram& dg, const ProtoUpMeta& um);

    ov::Config&        conf() { return conf_; }
    const std::string& type() const { return type_; }
    int                version() const { return version_; }
    const std::deque<Protostack*>& protos() const { return protos_; }

protected:
    Protonet(ov::Config& conf, const std::string& type, int version)
        : protos_(), version_(version), conf_(conf), type_(type), mutex_()
    {}

    std::deque<Protostack*> protos_;
    int                     version_;
    static const int        max_version_ = 4;
    ov::Config&             conf_;

private:
    std::string        type_;
    ov::RecursiveMutex mutex_;
};

// Holds M's critical section (enter ... leave) for its lifetime:
//   tessel::Critical<> crit(pnet);
template <class M = Protonet> class Critical {
public:
    explicit Critical(M& m) : m_(m) { m_.enter(); }
    ~Critical() { m_.leave(); }
    Critical(const Critical&)            = delete;
    Critical& operator=(const Critical&) = delete;

private:
    M& m_;
};

} // namespace tessel

#endif // TESSEL_PROTONET_HPP
