// View ids, maps of UUID to Node, 64-byte strings and the saved view file read from any
// bytes: what is accepted writes back to the bytes it was read from (or reads back
// equal), everything else is a library exception or a refusal; nothing reads past the
// bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessel/map.hpp"
#include "tessel/types.hpp"
#include "tessel/view.hpp"

namespace {

template <typename T> void round_trip(const std::vector<uint8_t>& bytes, size_t offset)
{
    T v;
    size_t end = 0;
    try {
        end = v.unserialize(bytes.data(), bytes.size(), offset);
    } catch (const ov::Exception&) {
        return;
    }
    if (end > bytes.size() || end - offset != v.serial_size()) std::abort();
    std::vector<uint8_t> back(end);
    if (v.serialize(back.data(), back.size(), offset) != end) std::abort();
    T again;
    if (again.unserialize(back.data(), back.size(), offset) != end || !(again == v)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const size_t         offset = data[0] % 8;
    std::vector<uint8_t> bytes(data + 1, data + size);

    round_trip<tessel::ViewId>(bytes, offset);
    round_trip<tessel::Map<tessel::UUID, tessel::Node> >(bytes, offset);
    round_trip<tessel::String<64> >(bytes, offset);

    // A view id that is accepted writes back to the very bytes.
    tessel::ViewId vi;
    try {
        vi.unserialize(bytes.data(), bytes.size(), offset);
        std::vector<uint8_t> back(offset + 20);
        vi.serialize(back.data(), back.size(), offset);
        if (std::memcmp(back.data() + offset, bytes.data() + offset, 20) != 0) std::abort();
    } catch (const ov::Exception&) {
    }

    tessel::UUID uuid;
    tessel::View view;
    if (tessel::ViewState::decode(bytes.data(), bytes.size(), uuid, view)) {
        const ov::Buffer again = tessel::ViewState::encode(uuid, view);
        if (again.size() != bytes.size() || std::memcmp(again.data(), bytes.data(), bytes.size()) != 0) {
            std::abort();
        }
    }
    return 0;
}
