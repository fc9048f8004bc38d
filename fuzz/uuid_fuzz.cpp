// UUID text: the scanner takes any bytes of any length without reading past them, and
// whatever it accepts prints back as the lowercase form of the 36 characters it read.

#include "ov_uuid.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* const text = reinterpret_cast<const char*>(data);
    ov_uuid_t         u;
    if (ov_uuid_scan(text, size, &u) == 16) {
        char printed[37];
        if (ov_uuid_print(&u, printed, sizeof(printed)) != 36) std::abort();
        for (size_t i = 0; i < 36; ++i)
            if (printed[i] != std::tolower(static_cast<unsigned char>(text[i]))) std::abort();
    }

    std::istringstream is(std::string(text, size));
    try {
        is >> u;
    } catch (const ov::UUIDScanException&) {
    }
    return 0;
}
