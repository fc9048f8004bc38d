// The stand-in server's row record, as it arrives in a write set from another node:
// decoding any bytes stays inside them, and decoded rows encode back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin_rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<standin::Row> rows;
    if (standin::decode_rows(data, size, rows)) {
        std::string back;
        for (const standin::Row& r : rows) back += standin::encode_row(r);
        if (back.size() != size || std::memcmp(back.data(), data, size) != 0) std::abort();
    }
    return 0;
}
