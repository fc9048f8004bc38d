// libFuzzer target: what a joiner reads from a donor (handshake response, control
// messages and T_TRX in both header forms), what an interrupting connection reads, and
// the donor's readers of a state request and of its incremental text.
//
// The first byte picks the reader and the header form; the rest is the peer's bytes.
// Refusals must be ov::Exception (the UUID scanner's included) or the stream's error;
// anything else escapes and is reported.
#include "ist_proto.hpp"
#include "replicator_str.hpp"

#include "ov_exception.hpp"
#include "ov_log.h"

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

void quiet(int, const char*) {}

orvane::TrxHandle::SlavePool& pool()
{
    static bool const ready = [] {
        ov_conf_set_log_callback(quiet);
        return true;
    }();
    (void)ready;
    static orvane::TrxHandle::SlavePool p(int(sizeof(orvane::TrxHandle)), 4, "FuzzIst");
    return p;
}

// The peer's bytes as a stream: reads end with eof after the input, writes vanish.
class InputStream {
public:
    InputStream(const uint8_t* data, size_t size) : data_(data), size_(size), pos_(0) {}

    template <class MB> size_t read_some(const MB& bufs, asio::error_code& ec)
    {
        size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::mutable_buffer b    = *it;
            size_t const         take = std::min(b.size(), size_ - pos_);
            std::memcpy(b.data(), data_ + pos_, take);
            pos_ += take;
            n += take;
        }
        ec = (n == 0 && asio::buffer_size(bufs) > 0) ? asio::error_code(asio::error::eof)
                                                      : asio::error_code();
        return n;
    }
    template <class CB> size_t write_some(const CB& bufs, asio::error_code& ec)
    {
        ec = asio::error_code();
        return asio::buffer_size(bufs);
    }

private:
    const uint8_t* data_;
    size_t         size_;
    size_t         pos_;
};

struct Unref {
    void operator()(orvane::TrxHandle* t) const { t->unref(); }
};

void joiner(int ver, const uint8_t* data, size_t size)
{
    InputStream s(data, size);
    // No payload can be longer than the input: a larger length fails at the size check
    // instead of sizing a buffer the input cannot fill.
    orvane::ist::Proto p(pool(), ver, true, int64_t(size));
    p.recv_handshake_response(s);
    for (;;) {
        std::unique_ptr<orvane::TrxHandle, Unref> const t(p.recv_trx(s));
        if (!t) break;
        std::ostringstream os;
        os << *t;
    }
}

void interrupter(int ver, const uint8_t* data, size_t size)
{
    InputStream        s(data, size);
    orvane::ist::Proto p(pool(), ver, true);
    p.recv_handshake(s);
    (void)p.recv_ctrl(s);
}

void state_request(const uint8_t* data, size_t size)
{
    if (!orvane::is_state_request_v1(data, int64_t(size))) {
        orvane::StateRequest_v0 const r(data, int64_t(size));
        (void)r.sst_len();
    }
    orvane::StateRequest_v1 const r(data, int64_t(size));
    if (r.sst_len() > 0) {
        const uint8_t* const b = static_cast<const uint8_t*>(r.sst_req());
        volatile uint8_t     x = b[r.sst_len() - 1];
        (void)x;
    }
    orvane::IST_request istr;
    if (r.ist_len() > 0) orvane::get_ist_request(&r, &istr);
}

void ist_text(const uint8_t* data, size_t size)
{
    std::istringstream      is(std::string(reinterpret_cast<const char*>(data), size));
    orvane::IST_request     r;
    is >> r;
    std::ostringstream os;
    os << r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    uint8_t const  mode = data[0] % 6;
    const uint8_t* rest = data + 1;
    size_t const   n    = size - 1;
    pool();
    try {
        switch (mode) {
        case 0: joiner(10, rest, n); break;
        case 1: joiner(3, rest, n); break;
        case 2: interrupter(10, rest, n); break;
        case 3: interrupter(3, rest, n); break;
        case 4: state_request(rest, n); break;
        case 5: ist_text(rest, n); break;
        }
    } catch (const ov::Exception&) {
    } catch (const asio::system_error&) {
    }
    return 0;
}
