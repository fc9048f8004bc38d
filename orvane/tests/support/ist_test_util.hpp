// Test helpers for incremental state transfer: cache buffer records over test bytes,
// write sets as the donor's cache holds them (certified: seqno and parallel-applying
// range in the header), and raw message headers.  Plain functions; each test owns what
// it builds.
#ifndef ORVANE_TESTS_IST_TEST_UTIL_HPP
#define ORVANE_TESTS_IST_TEST_UTIL_HPP

#include "ist_proto.hpp"
#include "trovel.hpp"
#include "write_set_ng.hpp"

#include "support/trx_test_util.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ist_test {

using Bytes = std::vector<uint8_t>;

// A cache record pointing at `b` (which must outlive it).
class BufferRecord : public trovel::Trovel::Buffer {
public:
    BufferRecord(int64_t g, int64_t d, const Bytes& b)
    {
        set_ptr(b.empty() ? nullptr : b.data());
        set_other(g, d, trovel::Trovel::ssize_type(b.size()));
    }
};

// A version 3/4 write set as replicated and certified: header seqno g, range g - d
// (0 for d == -1).
inline Bytes certified_ws(trx_test::Env& env, int ver, int64_t g, int64_t d,
                          const std::vector<std::string>& data = {"row one", "row two"})
{
    Bytes ws = env.ws_ng(ver, data);
    orvane::WriteSetIn in;
    in.read_buf(ov_buf{ws.data(), ssize_t(ws.size())}, 0);
    in.set_seqno(g, d < 0 ? 0 : g - d);
    return ws;
}

inline Bytes header(int ver, uint32_t type, int8_t ctrl = 0, uint64_t len = 0)
{
    orvane::ist::Message const m(ver, orvane::ist::Message::Type(type), ctrl, len);
    Bytes b(m.serial_size());
    m.serialize(b.data(), b.size(), 0);
    return b;
}

inline Bytes trx_meta(int64_t g, int64_t d)
{
    Bytes b(16);
    ov::serialize8(g, b.data(), b.size(), 0);
    ov::serialize8(d, b.data(), b.size(), 8);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

} // namespace ist_test

#endif
