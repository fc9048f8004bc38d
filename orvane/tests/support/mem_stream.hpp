// Test helper: an in-memory duplex byte stream with the synchronous read_some /
// write_some that asio::read and asio::write use, so protocol code written for sockets
// runs over it unchanged.
//
// mem_stream_pair() gives two connected ends.  Each direction is a pipe under its own
// mutex: the ends may be used from two threads (one thread per end).  close() ends both
// directions: the peer reads what is buffered, then asio::error::eof; writes after a
// close fail with broken_pipe.  A read that waits longer than the bound fails with
// timed_out instead of hanging the test.
#ifndef ORVANE_TESTS_MEM_STREAM_HPP
#define ORVANE_TESTS_MEM_STREAM_HPP

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ist_test {

class MemStream {
public:
    struct Pipe {
        std::mutex              m;
        std::condition_variable cv;
        std::deque<uint8_t>     bytes;
        bool                    closed = false;
    };

    MemStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
        : in_(std::move(in)), out_(std::move(out))
    {}

    template <class MB> size_t read_some(const MB& bufs, asio::error_code& ec)
    {
        std::unique_lock<std::mutex> lock(in_->m);
        if (!in_->cv.wait_for(lock, std::chrono::seconds(20),
                              [&] { return !in_->bytes.empty() || in_->closed; })) {
            ec = asio::error::timed_out;
            return 0;
        }
        size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::mutable_buffer b = *it;
            uint8_t* const       p = static_cast<uint8_t*>(b.data());
            size_t               i = 0;
            for (; i < b.size() && !in_->bytes.empty(); ++i) {
                p[i] = in_->bytes.front();
                in_->bytes.pop_front();
            }
            n += i;
            if (in_->bytes.empty()) break;
        }
        ec = (n == 0 && asio::buffer_size(bufs) > 0) ? asio::error_code(asio::error::eof)
                                                      : asio::error_code();
        return n;
    }

    template <class CB> size_t write_some(const CB& bufs, asio::error_code& ec)
    {
        std::lock_guard<std::mutex> lock(out_->m);
        if (out_->closed) {
            ec = asio::error::broken_pipe;
            return 0;
        }
        size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer  b = *it;
            const uint8_t* const p = static_cast<const uint8_t*>(b.data());
            out_->bytes.insert(out_->bytes.end(), p, p + b.size());
            n += b.size();
        }
        out_->cv.notify_all();
        ec = asio::error_code();
        return n;
    }

    template <class MB> size_t read_some(const MB& bufs)
    {
        asio::error_code ec;
        size_t const     n = read_some(bufs, ec);
        if (ec) throw asio::system_error(ec);
        return n;
    }
    template <class CB> size_t write_some(const CB& bufs)
    {
        asio::error_code ec;
        size_t const     n = write_some(bufs, ec);
        if (ec) throw asio::system_error(ec);
        return n;
    }

    void close()
    {
        for (Pipe* p : {in_.get(), out_.get()}) {
            std::lock_guard<std::mutex> lock(p->m);
            p->closed = true;
            p->cv.notify_all();
        }
    }

    // Test access: what this end wrote and the peer has not read yet, and feeding bytes
    // as if the peer had written them.
    std::vector<uint8_t> pending_out() const
    {
        std::lock_guard<std::mutex> lock(out_->m);
        return std::vector<uint8_t>(out_->bytes.begin(), out_->bytes.end());
    }
    void feed(const std::vector<uint8_t>& b)
    {
        std::lock_guard<std::mutex> lock(in_->m);
        in_->bytes.insert(in_->bytes.end(), b.begin(), b.end());
        in_->cv.notify_all();
    }
    // Closes the direction towards this end once what is buffered is read.
    void close_input()
    {
        std::lock_guard<std::mutex> lock(in_->m);
        in_->closed = true;
        in_->cv.notify_all();
    }

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
};

inline std::pair<MemStream, MemStream> mem_stream_pair()
{
    auto a = std::make_shared<MemStream::Pipe>();
    auto b = std::make_shared<MemStream::Pipe>();
    return {MemStream(a, b), MemStream(b, a)};
}

} // namespace ist_test

#endif
