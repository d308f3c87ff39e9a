#pragma once
// SHA-256 digests as 64 lower-case hexadecimal characters.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane::security {

std::string Sha256Hex(std::string_view data);
// Streams the file from its current offset to its end with a fixed buffer;
// the error is the read's cause, unwrapped.
Result<std::string> Sha256HexOfFd(int fd);

}  // namespace korvane::security
