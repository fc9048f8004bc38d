// tessel::Transport: a protocol layer that owns a protocol stack and talks to the
// network through the event loop (tessel::Protonet).
//
// The base gives the default answers of transports that do not support an operation;
// it neither pops nor deletes the layers of its stack (derived transports do).  Owned by
// whoever created it (Transport::create hands ownership to the caller); the event loop
// must outlive it.  Externally synchronized: called with the network mutex held.
#ifndef TESSEL_TRANSPORT_HPP
#define TESSEL_TRANSPORT_HPP

#include <cstddef>
#include <string>

#include "ov_uri.hpp"
#include "tessel/protolay.hpp"
#include "tessel/protonet.hpp"

namespace tessel {

class Transport : public Protolay {
public:
    ~Transport() override = default;

    // A new transport for uri's scheme, owned by the caller: the primary-component
    // stack (tessel::PC) for "pc"; any other scheme is refused with EINVAL.
    static Transport* create(Protonet& pnet, const ov::URI& uri);

    // Fatal "connect(start_prim) not supported".
    void connect(bool start_prim) override;
    // EOPNOTSUPP "close(UUID) not supported by <scheme>".
    void close(const UUID& uuid) override;
    void close(bool force = false) override { Protolay::close(force); }
    void handle_stable_view(const View&) override {}

    virtual size_t      mtu() const  = 0;
    virtual const UUID& uuid() const = 0;
    // EOPNOTSUPP unless a transport has addresses.
    virtual std::string local_addr() const;
    virtual std::string remote_addr() const;
    // connect(false).
    virtual void connect() { connect(false); }
    // EOPNOTSUPP.
    virtual void connect(const ov::URI& uri);
    virtual void listen();
    // Fatal "not supported".
    virtual std::string configured_listen_addr() const;
    // EOPNOTSUPP.
    virtual std::string listen_addr() const;
    virtual Transport*  accept();
    // EOPNOTSUPP "handle_accept() not supported by<scheme>" (no blank before the
    // scheme, unlike the close(UUID) text).
    virtual void handle_accept(Transport* t);
    // EOPNOTSUPP "handle_connect() not supported by<scheme>".
    virtual void handle_connect();

    Protonet&      pnet() { return pnet_; }
    const ov::URI& uri() const { return uri_; }
    int            error_no() const { return error_no_; }

protected:
    // conf_ is the event loop's registry.
    Transport(Protonet& pnet, const ov::URI& uri);

    Protostack pstack_;
    Protonet&  pnet_;
    ov::URI    uri_;
    int        error_no_;

private:
    std::string scheme() const;
};

} // namespace tessel

#endif // TESSEL_TRANSPORT_HPP
