/*
 * Flattens datagrams to plain bytes, with which the in-memory socket records what it was asked to
 * send.
 */
#include "fake_socket.hpp"

namespace tessel {
namespace test {

std::vector<byte_t> linear_bytes(const Datagram& dg)
{
    std::vector<byte_t> out(dg.header() + dg.header_offset(), dg.header() + Datagram::header_size());
    out.insert(out.end(), dg.payload().begin(), dg.payload().end());
    // Returning here keeps the erase below within the vector; nothing is left to read.
    if (dg.offset() >= out.size()) return {};
    out.erase(out.begin(), out.begin() + static_cast<long>(dg.offset()));
    return out;
}

int FakeSocket::send(int segment, const Datagram& dg)
{
    if (send_result != 0) return send_result;
    sent.push_back(linear_bytes(dg));
    segments.push_back(segment);
    return 0;
}

} // namespace test
} // namespace tessel
