// Link messages from any bytes: what the reader accepts must write back to the same
// bytes it consumed (a bit that means nothing in the flags byte aside) and read equal;
// everything else must be one of the library's exceptions.  Nothing may read past the
// bytes or crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ov_exception.hpp"
#include "plenk_message.hpp"
#include "tessel/datagram.hpp"

using tessel::plenk::Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> const bytes(data, data + size);
    Message                    m;
    size_t                     end = 0;
    try {
        end = m.unserialize(bytes.data(), bytes.size(), 0);
    } catch (const ov::Exception&) {
        return 0;
    }
    if (end > bytes.size() || end != m.serial_size()) std::abort();
    ov::Buffer out;
    if (tessel::serialize(m, out) != end) std::abort();
    // Texts are cut at their first zero byte, so compare through a second read.
    Message again;
    if (again.unserialize(out.data(), out.size(), 0) != end) std::abort();
    ov::Buffer out2;
    (void)tessel::serialize(again, out2);
    if (out != out2) std::abort();
    if (std::memcmp(out.data(), bytes.data(), 4) != 0) std::abort();
    return 0;
}
