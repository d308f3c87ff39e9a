/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for data in memory or step by step
 * through the Sha256 class, which Sha256HexOfFd uses for files. Both ways end in the same hex
 * helper.
 */
#include "security/digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace korvane::security {

namespace {
std::string hex(const unsigned char* md, unsigned len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0xa7 becomes "a7".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}
struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

std::string Sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

// The descriptor stays open and is left at the end of the file.
Result<std::string> Sha256HexOfFd(int fd) {
    Sha256 sum;
    if (!sum.ok()) return fail("sha256 nicht verfügbar");
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A read interrupted by a signal has taken no data, so it is simply repeated.
            if (errno == EINTR) continue;
            return fail(std::strerror(errno), Errc::io);
        }
        if (n == 0) break;
        sum.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return sum.hex();
}

struct Sha256::Ctx {
    std::unique_ptr<EVP_MD_CTX, MdDeleter> md{EVP_MD_CTX_new()};
};

// A failed set-up leaves md null; ok() then gives false, update() does nothing and hex() returns
// an empty string.
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) ctx_->md.reset();
}

Sha256::~Sha256() = default;

bool Sha256::ok() const { return ctx_->md != nullptr; }

void Sha256::update(std::string_view piece) {
    if (ctx_->md) EVP_DigestUpdate(ctx_->md.get(), piece.data(), piece.size());
}

// Finalising closes the context, so call this once, after the last update().
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ctx_->md || EVP_DigestFinal_ex(ctx_->md.get(), md, &len) != 1) return {};
    // Qualified because the member hex() hides the free function.
    return security::hex(md, len);
}

}  // namespace korvane::security
