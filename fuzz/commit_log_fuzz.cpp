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
    std::string back;
    // Each record carries its own digest: re-encode them one by one, each read alone.
    std::size_t off = 0;
    for (std::size_t i = 0; i < d.commits.size(); ++i) {
        std::size_t const len = standin::kRecordHeaderSize +
                                (std::size_t(data[off]) | std::size_t(data[off + 1]) << 8 |
                                 std::size_t(data[off + 2]) << 16 |
                                 std::size_t(data[off + 3]) << 24);
        standin::Decoded const one = standin::decode_records(data + off, len);
        if (one.commits.size() != 1 || one.good != len) std::abort();
        back += standin::encode_record(one.uuid, one.commits[0], one.digest);
        off += len;
    }
    if (back.size() != d.good || std::memcmp(back.data(), data, d.good) != 0) std::abort();
    return 0;
}
