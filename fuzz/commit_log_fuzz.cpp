// The stand-in server's commit log as read back from disk (and the snapshot stream,
// which carries the same records): decoding any bytes stays inside them, stops at the
// first record that is not whole, and the whole records encode back to the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    standin::Decoded const d = standin::decode_records(data, size);
    if (d.good > size) std::abort();
    std::string   back;
    std::uint64_t digest = 0;
    // Each record carries its own digest; re-encoding needs it, so read them one by one.
    std::size_t off = 0;
    for (std::size_t i = 0; i < d.commits.size(); ++i) {
        standin::Decoded const one = standin::decode_records(data + off, size - off);
        if (one.commits.empty()) std::abort();
        digest = one.digest;
        std::string const rec = standin::encode_record(one.uuid, one.commits[0], digest);
        off += rec.size();
        back += rec;
    }
    if (back.size() != d.good || std::memcmp(back.data(), data, d.good) != 0) std::abort();
    return 0;
}
