// The receive paths of the sockets over any bytes: a stream cut into frames in any
// chunking delivers exactly the frames that were sent, or stops at one EPROTO and
// delivers nothing after it; a UDP datagram is accepted only when it is one whole valid
// frame.  Buffers are exact-size copies, so a read past them is caught.
//
// Input: byte 0 picks the mode (even: the rest is raw stream bytes; odd: the rest
// describes frames that are built and sent), byte 1 seeds the chunk sizes, byte 2 the
// checksum type.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame.hpp"
#include "tessel/datagram.hpp"

using tessel::Datagram;
using tessel::FrameReader;
using tessel::NetHeader;

namespace {

const size_t mtu = 1024;

struct Result {
    std::vector<std::string> frames;
    int                      err = 0;
};

Result feed(const std::vector<uint8_t>& stream, uint32_t seed, NetHeader::checksum_t cs)
{
    FrameReader r(mtu);
    Result      res;
    size_t      at = 0;
    while (at < stream.size() && r.free_size() > 0) {
        seed        = seed * 1103515245u + 12345u;
        size_t n    = 1 + (seed >> 16) % 300;
        n           = std::min({n, stream.size() - at, r.free_size()});
        std::copy(stream.begin() + at, stream.begin() + at + n, r.free_begin());
        at += n;
        res.err = r.consume(n, cs, [&](const Datagram& dg) {
            if (dg.len() > mtu) std::abort();
            res.frames.emplace_back(dg.payload().begin(), dg.payload().end());
            return true;
        });
        if (res.err != 0) {
            if (res.err != EPROTO) std::abort();
            break;
        }
    }
    return res;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const bool                  build = data[0] & 1;
    const uint32_t              seed  = data[1];
    const NetHeader::checksum_t cs    = NetHeader::checksum_type(data[2] % 3);
    const std::vector<uint8_t>  rest(data + 3, data + size);

    if (!build) {
        (void)feed(rest, seed, cs);
        Datagram dg;
        if (tessel::read_datagram_frame(rest.data(), rest.size(), cs, dg) &&
            dg.len() + NetHeader::serial_size() != rest.size()) {
            std::abort();
        }
        return 0;
    }

    // Frames from the rest: a length byte, then that many payload bytes.
    std::vector<std::string> sent;
    std::vector<uint8_t>     stream;
    for (size_t i = 0; i < rest.size();) {
        const size_t      len = std::min<size_t>(rest[i] * 4u, rest.size() - i - 1);
        const std::string p(rest.begin() + i + 1, rest.begin() + i + 1 + len);
        i += 1 + len;
        const Datagram  dg(std::make_shared<ov::Buffer>(p.begin(), p.end()));
        const NetHeader hdr = tessel::make_frame_header(dg, 0, cs);
        uint8_t         h[8];
        (void)tessel::serialize(hdr, h, sizeof(h), 0);
        stream.insert(stream.end(), h, h + sizeof(h));
        stream.insert(stream.end(), p.begin(), p.end());
        sent.push_back(p);
        // The same frame alone is one valid datagram.
        const std::vector<uint8_t> one(stream.end() - 8 - p.size(), stream.end());
        Datagram                   out;
        if (!tessel::read_datagram_frame(one.data(), one.size(), cs, out)) std::abort();
        if (std::string(out.payload().begin(), out.payload().end()) != p) std::abort();
    }
    const Result res = feed(stream, seed, cs);
    if (res.err != 0 || res.frames != sent) std::abort();
    return 0;
}
