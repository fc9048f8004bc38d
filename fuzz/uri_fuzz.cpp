// Addresses reach the parser from the server, the configuration and peers: any bytes
// must parse or fail with the parser's own exceptions, without reading past the text.
// (Recomposition always writes "//", so the text of an address without an authority is
// not expected to parse back the same way.)

#include "ov_exception.hpp"
#include "ov_uri.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string const text(reinterpret_cast<const char*>(data), size);
    for (bool const strict : { true, false }) {
        try {
            ov::URI u(text, strict);
            (void)u.to_string();
            for (const auto& a : u.get_authority_list()) {
                try {
                    (void)a.host();
                    (void)a.port();
                } catch (const ov::NotSet&) {
                }
            }
            try {
                (void)u.get_authority();
            } catch (const ov::NotSet&) {
            }
            u.set_option("k", "v");
            u.append_option("k", "w");
            (void)u.to_string();
        } catch (const ov::Exception&) {
        } catch (const ov::NotFound&) {
        }
    }
    return 0;
}
