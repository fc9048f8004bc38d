// Socket URI option names.

#include "tessel/socket.hpp"

namespace tessel {

const std::string Socket::OptIfAddr("socket.if_addr");
const std::string Socket::OptMcastTTL("socket.mcast_ttl");
const std::string Socket::OptNonBlocking("socket.non_blocking");

} // namespace tessel
