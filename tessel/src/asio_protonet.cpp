// The Asio event loop: construction with the checksum and SSL decisions, sockets by
// scheme, timed runs and the timer handler.

#include "asio_protonet.hpp"

#include <sched.h>

#include <chrono>

#include <asio/post.hpp>

#include "asio_tcp.hpp"
#include "asio_udp.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_spin.hpp"
#include "tessel/conf.hpp"

namespace tessel {

Protonet* Protonet::create(ov::Config& conf) { return new AsioProtonet(conf, 0); }

namespace {

NetHeader::checksum_t read_checksum(ov::Config& conf)
{
    const int value = conf.is_set(Conf::SocketChecksum) ? conf.get<int>(Conf::SocketChecksum)
                                                        : NetHeader::CS_CRC32C;
    const NetHeader::checksum_t cs = NetHeader::checksum_type(value);
    conf.set(Conf::SocketChecksum, static_cast<int>(cs));
    return cs;
}

bool ssl_wanted(const ov::Config& conf)
{
    bool on = conf.is_set(ov::conf::ssl_key) || conf.is_set(ov::conf::ssl_cert);
    if (conf.is_set(ov::conf::use_ssl)) on = conf.get<bool>(ov::conf::use_ssl);
    return on;
}

} // namespace

AsioProtonet::AsioProtonet(ov::Config& conf, int version)
    : Protonet(conf, "asio", version), poll_until_(ov::datetime::Date::max()), io_service_(),
      timer_(io_service_), ssl_context_(asio::ssl::context::tls), mtu_(1 << 15),
      checksum_(read_checksum(conf)), depth_(0), deferred_()
{
    if (ssl_wanted(conf)) {
        conf.set(ov::conf::use_ssl, "YES");
        log_info << "initializing ssl context";
        ov::ssl_prepare_context(conf, ssl_context_, true);
    }
}

AsioProtonet::~AsioProtonet() = default;

SocketPtr AsioProtonet::socket(const ov::URI& uri)
{
    const std::string& scheme = uri.get_scheme();
    if (scheme == ov::scheme::tcp || scheme == ov::scheme::ssl) {
        return std::make_shared<AsioTcpSocket>(*this, uri);
    }
    if (scheme == ov::scheme::udp) return std::make_shared<AsioUdpSocket>(*this, uri);
    ov_throw_fatal << "scheme '" << scheme << "' not implemented";
    return SocketPtr(); // not reached
}

Acceptor* AsioProtonet::acceptor(const ov::URI& uri) { return new AsioTcpAcceptor(*this, uri); }

ov::datetime::Period AsioProtonet::handle_timers_helper(const ov::datetime::Period& period)
{
    const ov::datetime::Date now  = ov::datetime::Date::monotonic();
    const ov::datetime::Date next = handle_timers();
    ov::datetime::Period     ret  = period;
    if (next != ov::datetime::Date::max() && next - now < ret) ret = next - now;
    return ret < ov::datetime::Period(0) ? ov::datetime::Period(0) : ret;
}

void AsioProtonet::arm(const ov::datetime::Period& delay)
{
    timer_.expires_after(std::chrono::nanoseconds(delay.get_nsecs()));
    timer_.async_wait([this](const asio::error_code& ec) { handle_wait(ec); });
}

void AsioProtonet::enter()
{
    // The holder is mostly done within tens of microseconds.  Sleeping on the mutex
    // instead costs a wake-up as long, and the holder pays for it when it leaves.
    bool taken = mutex_.try_lock();
    for (int n = 0; !taken && n < enter_spins; ++n) {
        ov::cpu_relax();
        taken = mutex_.try_lock();
    }
    if (!taken) mutex_.lock();
    ++depth_;
}

void AsioProtonet::leave()
{
    if (depth_ > 1 || deferred_.empty()) {
        --depth_;
        mutex_.unlock();
        return;
    }
    // The last leave of a thread that queued writes: post them once the mutex is free,
    // so that the loop they wake finds it free.
    std::vector<std::shared_ptr<AsioTcpSocket>> sockets;
    sockets.swap(deferred_);
    depth_ = 0;
    mutex_.unlock();
    for (const std::shared_ptr<AsioTcpSocket>& s : sockets) {
        asio::post(io_service_, [s] { s->post_for_send(); });
    }
}

void AsioProtonet::post_for_send(const std::shared_ptr<AsioTcpSocket>& socket)
{
    if (io_service_.get_executor().running_in_this_thread()) {
        asio::post(io_service_, [socket] { socket->post_for_send(); });
    } else {
        deferred_.push_back(socket);
    }
}

void AsioProtonet::post_deferred()
{
    std::vector<std::shared_ptr<AsioTcpSocket>> sockets;
    sockets.swap(deferred_);
    for (const std::shared_ptr<AsioTcpSocket>& s : sockets) {
        asio::post(io_service_, [s] { s->post_for_send(); });
    }
}

void AsioProtonet::event_loop(const ov::datetime::Period& period)
{
    io_service_.restart();
    poll_until_ = ov::datetime::Date::monotonic() + period;
    arm(handle_timers_helper(period));
    {
        // Writes this thread queued before the loop runs (a connect or close that holds
        // the mutex around its loop passes, the timers just run) start in this pass.
        Critical<AsioProtonet> crit(*this);
        post_deferred();
    }
    run_until_stopped();
}

void AsioProtonet::run_until_stopped()
{
    // A message that needs a reply from the peers is answered within tens of
    // microseconds; a thread that went to sleep in the meantime costs a wake-up of about
    // that much again, paid by the writer too.  Polling a little before sleeping reads
    // the reply at once; yielding between polls leaves the processor to any thread that
    // is ready to run.
    int idle = 0;
    while (!io_service_.stopped()) {
        if (io_service_.poll() > 0) {
            idle = 0;
        } else if (io_service_.stopped()) {
            break;
        } else if (idle < idle_polls) {
            ++idle;
            sched_yield();
        } else {
            io_service_.run_one();
            idle = 0;
        }
    }
}

void AsioProtonet::handle_wait(const asio::error_code& ec)
{
    // A wait is cancelled only when event_loop arms the timer anew; that call has a wait
    // of its own, so the cancelled one must neither run timers nor stop it.
    if (ec == asio::error::operation_aborted) return;
    const ov::datetime::Date   now = ov::datetime::Date::monotonic();
    const ov::datetime::Period d   = handle_timers_helper(poll_until_ - now);
    if (!ec && poll_until_ >= now) {
        arm(d);
    } else {
        io_service_.stop();
    }
}

void AsioProtonet::interrupt() { io_service_.stop(); }

} // namespace tessel
