// Option strings come from the server's configuration: any bytes must either apply
// completely (recognised keys) or fail before anything is applied.

#include "ov_config.hpp"
#include "ov_exception.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Parses the input once into pairs to get a verdict and the key names, then again into a config
// that holds those keys. The two verdicts must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string const text(reinterpret_cast<const char*>(data), size);

    std::vector<std::pair<std::string, std::string> > pv;
    bool                                              malformed = false;
    try {
        ov::Config::parse(pv, text);
    } catch (const ov::Exception&) {
        malformed = true;
    }

    ov::Config c;
    c.add("a", "0");
    c.add("b");
    for (const auto& kv : pv) c.add(kv.first);
    // Taken after the keys are added, so the later comparison shows only what the second parse
    // changed.
    std::ostringstream before;
    c.print(before, true);

    try {
        c.parse(text);
        if (malformed) std::abort();
    } catch (const ov::Exception&) {
        std::ostringstream after;
        c.print(after, true);
        // A throw on text the first parse accepted aborts even if the config is unchanged.
        if (!malformed || after.str() != before.str()) std::abort();
    } catch (const ov::NotFound&) {
        std::abort(); // every key was registered above
    }

    // Each value is tried as both number types, whatever its key; ov::Exception counts as a normal
    // refusal.
    for (const auto& kv : pv) {
        try {
            (void)ov::Config::from_config<long>(kv.second);
        } catch (const ov::Exception&) {
        }
        try {
            (void)ov::Config::from_config<double>(kv.second);
        } catch (const ov::Exception&) {
        }
    }
    return 0;
}
