/*
 * Creates, recognises and checks bcrypt hashes with crypt_r. BcryptVerify lets IsBcryptHash vet
 * the stored text first, so crypt_r is not run with a setting of another hash scheme.
 */
#include "security/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace korvane::security {

Result<std::string> BcryptHash(const std::string& password, int cost) {
    if (password.size() > 72) return fail("bcrypt: password length exceeds 72 bytes");
    // crypt_r takes a C string, so whatever follows a NUL would be ignored.
    if (password.find('\0') != std::string::npos) return fail("bcrypt: password holds a NUL byte");
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    // With a null source and length 0 the library draws the random salt bytes itself.
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt.data(),
                          static_cast<int>(salt.size())))
        return fail(fmt::format("bcrypt: salt: {}", std::error_code(errno, std::generic_category()).message()));
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_r(password.c_str(), salt.data(), data.get());
    // Some crypt libraries report failure as a string starting with '*' rather than null.
    if (!h || h[0] == '*') return fail("bcrypt: hashing failed");
    return std::string(h);
}

bool IsBcryptHash(std::string_view h) {
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
    if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
    int cost = (h[4] - '0') * 10 + (h[5] - '0');
    if (cost < 4 || cost > 31) return false;
    // The remaining 60 - 7 = 53 characters hold salt and digest.
    for (char c : h.substr(7)) {
        bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
        if (!b64) return false;
    }
    return true;
}

bool BcryptVerify(const std::string& hash, const std::string& password) {
    if (!IsBcryptHash(hash) || password.find('\0') != std::string::npos) return false;
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: crypt_r takes variant, cost and salt from its front,
    // so a matching password reproduces the whole string.
    const char* h = crypt_r(password.c_str(), hash.c_str(), data.get());
    if (!h || h[0] == '*' || std::strlen(h) != hash.size()) return false;
    return CRYPTO_memcmp(h, hash.data(), hash.size()) == 0;
}

}  // namespace korvane::security
