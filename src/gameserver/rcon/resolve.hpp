#pragma once
// Name lookup for the console drivers within the command's deadline. An
// address needs no lookup; a name is looked up on a task of its own, so a
// resolver that hangs costs the caller no more than the time left.
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "gameserver/rcon/driver.hpp"

namespace korvane::gameserver::rcon {

// The endpoints of host and port; an Errc::timeout error when the deadline
// passes first (the lookup's task then ends on its own).
Result<std::vector<boost::asio::ip::tcp::endpoint>> ResolveWithin(const std::string& host, const std::string& port,
                                                                  Deadline deadline);

}  // namespace korvane::gameserver::rcon
