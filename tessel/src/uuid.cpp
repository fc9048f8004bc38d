// Printed forms of tessel::UUID.

#include "tessel/uuid.hpp"

#include <iomanip>
#include <ostream>
#include <sstream>

namespace tessel {

// Prints UUIDs, either whole through ov_uuid_print or as the first four bytes in hex; both string
// forms go through to_stream.
const UUID UUID::uuid_nil_;

void UUID::no_room(size_t buflen, size_t offset)
{
    // An offset past the end reports 0 bytes left, not a wrapped difference: buflen 10 with offset
    // 12 gives 0.
    throw ov::UUIDSerializeException(sizeof(ov_uuid_t), offset > buflen ? 0 : buflen - offset);
}

std::ostream& UUID::to_stream(std::ostream& os, bool full) const
{
    if (full) {
        char buf[OV_UUID_STR_LEN + 1];
        ov_uuid_print(&uuid_, buf, sizeof(buf));
        return os << buf;
    }
    // Hex and fill stick to the caller's stream, so both are put back afterwards.
    const std::ios_base::fmtflags flags(os.flags());
    const char                    fill(os.fill());
    os << std::hex << std::setfill('0');
    for (int i = 0; i < 4; ++i) os << std::setw(2) << static_cast<unsigned>(uuid_.data[i]);
    os.flags(flags);
    os.fill(fill);
    return os;
}

std::string UUID::full_str() const
{
    std::ostringstream os;
    to_stream(os, true);
    return os.str();
}

std::string UUID::short_str() const
{
    std::ostringstream os;
    to_stream(os, false);
    return os.str();
}

} // namespace tessel
