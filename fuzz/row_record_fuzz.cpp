// The stand-in server's row record, as it arrives in a write set from another node:
// decoding any bytes stays inside them, and a decoded row encodes back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "standin_rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    standin::Row row;
    if (standin::decode_row(data, size, row)) {
        std::string const back = standin::encode_row(row);
        if (back.size() != size || std::memcmp(back.data(), data, size) != 0) std::abort();
    }
    return 0;
}
