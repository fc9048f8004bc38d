// The saved-state file is read back after any crash: any bytes must parse without
// reading past them, and whatever values come out must survive a save and a re-read.

#include "saved_state.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    std::vector<char> bytes(data, data + size);

    orvane::SavedState::Values v{XELT_UUID_UNDEFINED, -1, true};
    orvane::SavedState::parse(bytes.data(), bytes.size(), v);

    char         buf[orvane::SavedState::MAX_SIZE];
    size_t const n = orvane::SavedState::format(v.uuid, v.seqno, v.safe_to_bootstrap, buf);
    orvane::SavedState::Values back{XELT_UUID_UNDEFINED, 12345, !v.safe_to_bootstrap};
    orvane::SavedState::parse(buf, n, back);
    if (std::memcmp(back.uuid.data, v.uuid.data, sizeof(v.uuid.data)) != 0 ||
        back.seqno != v.seqno || back.safe_to_bootstrap != v.safe_to_bootstrap)
        std::abort();
    return 0;
}
