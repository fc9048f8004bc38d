// Text parsers of configuration values: durations, size-suffixed integers,
// boolean words and the escaped tokenizer must accept any bytes without reading
// past them or overflowing.

#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_string.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string const text(reinterpret_cast<const char*>(data), size);

    try {
        ov::datetime::Period const p(text);
        (void)ov::to_string(p);
    } catch (const ov::Exception&) {
    } catch (const ov::NotFound&) {
    }
    try {
        (void)ov::from_string<ov::datetime::Period>(text);
    } catch (const ov::NotFound&) {
    }

    long long ll;
    (void)ov_str2ll(text.c_str(), &ll);
    bool b;
    (void)ov_str2bool(text.c_str(), &b);

    for (const std::string& piece : ov::tokenize(text, ';', '\\', false)) {
        std::vector<std::string> kv = ov::tokenize(piece, '=', '\\', true);
        for (std::string& s : kv) ov::trim(s);
    }
    (void)ov::strsplit(text, ',');
    return 0;
}
