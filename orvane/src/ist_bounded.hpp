// Bounded socket operations for incremental state transfer: every accept, connect, TLS
// handshake, read and write runs as one asynchronous operation on the caller's I/O
// context and is cut off when its bound passes or the owner's stop flag is set, so
// that neither side of a transfer waits on a silent peer for ever.
//
// Bounded wraps a stream (a TCP socket or a TLS stream over one) as a synchronous
// stream that the protocol object reads and writes.  One thread runs an I/O context
// at a time (the one that owns the connection); the stop flag may be set from any.
#ifndef ORVANE_IST_BOUNDED_HPP
#define ORVANE_IST_BOUNDED_HPP

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>

namespace orvane {
namespace ist {

typedef std::chrono::steady_clock::time_point Deadline;
typedef std::function<void(const asio::error_code&, size_t)> BoundedHandler;

// No deadline: only the stop flag (or the peer) ends the operation.
inline Deadline no_deadline() { return Deadline::max(); }

inline Deadline deadline_after(std::chrono::nanoseconds const bound)
{
    return bound.count() <= 0 ? no_deadline() : std::chrono::steady_clock::now() + bound;
}

// Runs the operation that `start` begins until it completes, `deadline` passes
// (asio::error::timed_out) or `*stop` is set (asio::error::operation_aborted); a cut
// operation is cancelled through `cancel` and waited for, so that nothing of it runs
// after the return.  Returns the bytes the operation moved.
inline size_t run_bounded(asio::io_context& io, const std::function<void(BoundedHandler)>& start,
                          const std::function<void()>& cancel, const std::atomic<bool>* const stop,
                          Deadline const deadline, asio::error_code& ec)
{
    bool             done = false;
    size_t           got  = 0;
    asio::error_code result;
    asio::error_code cut;
    io.restart();
    start([&](const asio::error_code& e, size_t const n) {
        done   = true;
        result = e;
        got    = n;
    });
    // A stop is looked at between slices of the run: it is set by another thread,
    // which does not touch this context.
    auto const slice = std::chrono::milliseconds(20);
    while (!done) {
        io.run_for(slice);
        if (done) break;
        if (!cut) {
            if (stop != nullptr && stop->load()) {
                cut = asio::error::operation_aborted;
            } else if (deadline != no_deadline() && std::chrono::steady_clock::now() >= deadline) {
                cut = asio::error::timed_out;
            }
            if (cut) cancel();
        }
        if (io.stopped()) io.restart();
    }
    ec = cut && result ? cut : result;
    return got;
}

// run_bounded() for an operation whose handler takes only an error code (accept,
// connect, handshake); returns that code.
template <class Start>
asio::error_code run_bounded_op(asio::io_context& io, Start const& start,
                                const std::function<void()>& cancel,
                                const std::atomic<bool>* const stop, Deadline const deadline)
{
    asio::error_code ec;
    run_bounded(io,
                [&](BoundedHandler h) { start([h](const asio::error_code& e) { h(e, 0); }); },
                cancel, stop, deadline, ec);
    return ec;
}

// A stream whose every read and write is bounded by `bound` from its start (0: no
// bound) and ends at the stop flag.
template <class S> class Bounded {
public:
    Bounded(S& s, asio::io_context& io, const std::atomic<bool>& stop, std::chrono::nanoseconds bound)
        : s_(s), io_(io), stop_(stop), bound_(bound)
    {}

    void set_bound(std::chrono::nanoseconds const b) { bound_ = b; }

    template <class B> size_t read_some(const B& b, asio::error_code& ec)
    {
        return run_bounded(io_, [&](BoundedHandler h) { s_.async_read_some(b, h); },
                           [&] { cancel(); }, &stop_, deadline_after(bound_), ec);
    }
    template <class B> size_t read_some(const B& b) { return thrown(read_some(b, ec_), "read"); }
    template <class B> size_t write_some(const B& b, asio::error_code& ec)
    {
        return run_bounded(io_, [&](BoundedHandler h) { s_.async_write_some(b, h); },
                           [&] { cancel(); }, &stop_, deadline_after(bound_), ec);
    }
    template <class B> size_t write_some(const B& b) { return thrown(write_some(b, ec_), "write"); }

private:
    size_t thrown(size_t const n, const char* const what) const
    {
        if (ec_) throw asio::system_error(ec_, what);
        return n;
    }
    void cancel()
    {
        asio::error_code ignore;
        s_.lowest_layer().cancel(ignore);
    }

    S&                       s_;
    asio::io_context&        io_;
    const std::atomic<bool>& stop_;
    std::chrono::nanoseconds bound_;
    asio::error_code         ec_; // of the last throwing call
};

// The TLS handshake of `s` in `type`, bounded as above; throws asio::system_error.
template <class S>
void bounded_handshake(S& s, typename S::handshake_type const type, asio::io_context& io,
                       const std::atomic<bool>& stop, Deadline const deadline)
{
    asio::error_code const ec = run_bounded_op(
        io, [&](const std::function<void(const asio::error_code&)>& h) { s.async_handshake(type, h); },
        [&] {
            asio::error_code ignore;
            s.lowest_layer().cancel(ignore);
        },
        &stop, deadline);
    if (ec) throw asio::system_error(ec, "handshake");
}

} // namespace ist
} // namespace orvane

#endif // ORVANE_IST_BOUNDED_HPP
