#pragma once
// bcrypt password hashes through the system's crypt library.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane::security {

// A "$2b$" hash of password at the given cost. bcrypt reads at most 72 bytes,
// so a longer password is refused rather than cut.
Result<std::string> BcryptHash(const std::string& password, int cost = 10);

// Whether password matches the bcrypt hash; false for anything that is not
// a bcrypt hash. The comparison takes the same time for every mismatch.
bool BcryptVerify(const std::string& hash, const std::string& password);

// The form "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$",
// then 53 characters of bcrypt's Base64 alphabet.
bool IsBcryptHash(std::string_view hash);

}  // namespace korvane::security
