// Default operations of the transport base and the transport factory.

#include "tessel/transport.hpp"

#include <cerrno>

#include "pc.hpp"

namespace tessel {

// Gives transports their default operations and builds one from a URI. An operation a transport
// does not supply itself ends in an exception: EOPNOTSUPP with the scheme for the majority, a
// fatal error for connect(bool) and configured_listen_addr(). The scheme in those messages comes
// from the URI stored here.
Transport::Transport(Protonet& pnet, const ov::URI& uri)
    : Protolay(pnet.conf()), pstack_(), pnet_(pnet), uri_(uri), error_no_(0)
{}

std::string Transport::scheme() const
{
    // The error messages are built with this name, so a URI without a scheme must yield an empty
    // one; a NotSet thrown from here would replace the EOPNOTSUPP error.
    try {
        return uri_.get_scheme();
    } catch (const ov::NotSet&) {
        return std::string();
    }
}

// The result comes from a plain new, so the caller owns it.
Transport* Transport::create(Protonet& pnet, const ov::URI& uri)
{
    std::string scheme;
    // A missing scheme is held back here so that it ends in the same EINVAL as an unknown one.
    try {
        scheme = uri.get_scheme();
    } catch (const ov::NotSet&) {
    }
    if (scheme == Conf::PcScheme) return new PC(pnet, uri);
    ov_throw_error(EINVAL) << "scheme '" << scheme << "' not supported";
    return nullptr; // not reached
}

void Transport::connect(bool) { ov_throw_fatal << "connect(start_prim) not supported"; }

void Transport::close(const UUID&)
{
    ov_throw_error(EOPNOTSUPP) << "close(UUID) not supported by " << scheme();
}

std::string Transport::local_addr() const
{
    ov_throw_error(EOPNOTSUPP) << "local_addr() not supported by " << scheme();
    return std::string();
}

std::string Transport::remote_addr() const
{
    ov_throw_error(EOPNOTSUPP) << "remote_addr() not supported by " << scheme();
    return std::string();
}

void Transport::connect(const ov::URI&)
{
    ov_throw_error(EOPNOTSUPP) << "connect(URI) not supported by " << scheme();
}

void Transport::listen() { ov_throw_error(EOPNOTSUPP) << "listen() not supported by " << scheme(); }

std::string Transport::configured_listen_addr() const
{
    ov_throw_fatal << "not supported";
    return std::string();
}

std::string Transport::listen_addr() const
{
    ov_throw_error(EOPNOTSUPP) << "listen_addr() not supported by " << scheme();
    return std::string();
}

Transport* Transport::accept()
{
    ov_throw_error(EOPNOTSUPP) << "accept() not supported by " << scheme();
    return nullptr;
}

void Transport::handle_accept(Transport*)
{
    ov_throw_error(EOPNOTSUPP) << "handle_accept() not supported by" << scheme();
}

void Transport::handle_connect()
{
    ov_throw_error(EOPNOTSUPP) << "handle_connect() not supported by" << scheme();
}

} // namespace tessel
