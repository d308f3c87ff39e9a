#pragma once
// SHA-256 digests as 64 lower-case hexadecimal characters.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane::security {

std::string Sha256Hex(std::string_view data);
// Streams the file from its current offset to its end with a fixed buffer;
// the error is the read's cause, unwrapped.
Result<std::string> Sha256HexOfFd(int fd);

// The same digest over data fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    bool ok() const;  // false when the digest could not be set up
    void update(std::string_view piece);
    std::string hex();  // ends the digest

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

}  // namespace korvane::security
