/*
 * Seals texts with AES-256-GCM under a key kept in a file, and draws random passwords. Encrypt and
 * Decrypt load the key through LoadSealKey on each call and hand it to EncryptWithKey and
 * DecryptWithKey, which do the cipher work and also accept a key from elsewhere. A sealed value is
 * the Base64 form of nonce, ciphertext and tag, in that order. The key path override is shared by
 * all threads and guarded by a mutex. A missing key file is created on sealing, not on opening.
 */
#include "security/seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/ranges.h>

#include "common/fs.hpp"

namespace korvane::security {
namespace {

// Both sizes fix the layout of sealed values; changing either makes values sealed earlier
// unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Mutex and path are function-local statics, built on first use, so they work even when called
// during static initialisation of another file.
std::mutex& key_path_mu() {
    static std::mutex m;
    return m;
}
std::filesystem::path& key_path_override() {
    static std::filesystem::path p;
    return p;
}

// Reports the oldest entry of the thread's OpenSSL error queue and drops the rest, so a later
// failure does not show a stale cause.
std::string openssl_error(std::string_view what) {
    unsigned long e = ERR_get_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return fmt::format("{}: {}", what, buf);
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

std::string base64_encode(std::string_view in) {
    // Four characters for each started group of three bytes: 29 bytes give 4 * (31 / 3) = 40.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Standard alphabet with padding; no whitespace, no missing padding.
Result<std::string> base64_decode(std::string_view in) {
    if (in.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4", Errc::invalid);
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    // EVP_DecodeBlock tolerates surrounding whitespace, so the characters are checked here first.
    // An '=' ahead of the counted padding fails as well, since it is not in the alphabet.
    for (std::size_t i = 0; i + pad < in.size(); ++i) {
        char c = in[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alpha) return failf("illegal base64 data at input byte {}", i);
    }
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return fail("illegal base64 data", Errc::invalid);
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3 bytes, of which 3 - 2 = 1
    // is real.
    len -= pad;
    out.resize(len);
    return out;
}

// The key file is expected beside the running executable; if the link cannot be read, the bare
// file name is resolved against the working directory.
std::filesystem::path default_key_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kSealKeyFileName;
    return exe.parent_path() / kSealKeyFileName;
}

// The checks use fstat on the opened descriptor, so they apply to the very file that is read. A
// missing file alone yields not_found, the code on which LoadSealKey decides to create a key.
Result<std::string> read_key(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return fail(fmt::format("Schlüsseldatei {} nicht lesbar: {}", path.string(), std::strerror(e)),
                    e == ENOENT ? Errc::not_found : Errc::io);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return failf("Schlüsseldatei {}: {}", path.string(), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return failf("Schlüsseldatei {} ist keine reguläre Datei", path.string());
    // Any right for group or others is refused: 0640 & 077 leaves 040, while 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0)
        return failf("Schlüsseldatei {} hat Modus {:04o}, erlaubt ist höchstens 0600", path.string(), st.st_mode & 07777);
    if (st.st_size != static_cast<off_t>(kSealKeySize))
        return failf("Schlüsseldatei {} hat {} Bytes, erwartet {}", path.string(), st.st_size, kSealKeySize);
    std::string key(kSealKeySize, '\0');
    std::size_t off = 0;
    while (off < key.size()) {
        ssize_t n = ::read(fd.get(), key.data() + off, key.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes here means the file shrank after the size check.
        if (n <= 0) return failf("Schlüsseldatei {} nicht lesbar", path.string());
        off += static_cast<std::size_t>(n);
    }
    return key;
}

// Writes a fresh key under a temporary name and links it into place, so that
// concurrent first uses agree on one key and nobody reads a half-written file.
Status create_key(const std::filesystem::path& path) {
    unsigned char key[kSealKeySize];
    if (auto st = RandomBytes(key); !st) return st;
    // These bytes only make the temporary name unique; they have no part in the key.
    unsigned char salt[8];
    if (auto st = RandomBytes(salt); !st) return st;
    auto tmp = path;
    tmp += fmt::format(".tmp-{:02x}", fmt::join(salt, ""));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failf("Schlüsseldatei {} konnte nicht angelegt werden: {}", path.string(), std::strerror(errno));
    // fchmod sets the exact mode whatever the umask removed at creation. The fsync comes before
    // the link, so the final name is not given to data still waiting to be written.
    bool good = ::fchmod(fd.get(), 0600) == 0 && ::write(fd.get(), key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
                ::fsync(fd.get()) == 0;
    OPENSSL_cleanse(key, sizeof key);
    int e = errno;
    fd = UniqueFd();
    if (!good) {
        ::unlink(tmp.c_str());
        return failf("Schlüsseldatei {} konnte nicht geschrieben werden: {}", path.string(), std::strerror(e));
    }
    // Unlike rename, link fails when the target exists, so a key that another process has just
    // placed is not overwritten.
    int rc = ::link(tmp.c_str(), path.c_str());
    e = errno;
    ::unlink(tmp.c_str());
    // EEXIST counts as success: someone else's key is in place, and LoadSealKey reads that one.
    if (rc != 0 && e != EEXIST)
        return failf("Schlüsseldatei {} konnte nicht angelegt werden: {}", path.string(), std::strerror(e));
    return ok();
}

}  // namespace

std::string Base64Encode(std::string_view in) { return base64_encode(in); }
Result<std::string> Base64Decode(std::string_view in) { return base64_decode(in); }

std::filesystem::path SealKeyPath() {
    std::lock_guard lk(key_path_mu());
    if (!key_path_override().empty()) return key_path_override();
    return default_key_path();
}

// An empty path brings back the default. The change takes effect with the next key load, as no key
// is cached.
void SetSealKeyPath(std::filesystem::path path) {
    std::lock_guard lk(key_path_mu());
    key_path_override() = std::move(path);
}

Result<std::string> LoadSealKey(bool create) {
    auto path = SealKeyPath();
    auto key = read_key(path);
    // A key file that exists but is unreadable or has the wrong mode or size is reported, not
    // replaced: a new key could not open values sealed under the old one.
    if (key || !create || key.error().code() != Errc::not_found) return key;
    if (auto st = create_key(path); !st) return fail(st.error());
    // Read back from disk rather than returned by create_key, so that the loser of a creation race
    // uses the winner's key.
    return read_key(path);
}

Status RandomBytes(std::span<unsigned char> out) {
    if (out.empty()) return ok();
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail(openssl_error("RAND_bytes"));
    return ok();
}

// The result is longer than the text: 5 bytes become 12 + 5 + 16 = 33 raw bytes, then 44
// characters. The fresh nonce makes two seals of the same text differ, so sealed values cannot be
// compared for equality.
Result<std::string> EncryptWithKey(std::string_view key, std::string_view text) {
    if (key.size() != kSealKeySize) return failf("crypto/aes: invalid key size {}", key.size());
    unsigned char nonce[kNonceSize];
    if (auto st = RandomBytes(nonce); !st) return fail(st.error());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("EVP_CIPHER_CTX_new"));
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    // The order matters: cipher first, then nonce length, then key and nonce, since the length
    // decides how many nonce bytes are read.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, nonce) != 1)
        return fail(openssl_error("aes-256-gcm init"));
    std::string raw(kNonceSize + text.size() + kTagSize, '\0');
    std::memcpy(raw.data(), nonce, kNonceSize);
    auto* ct = reinterpret_cast<unsigned char*>(raw.data() + kNonceSize);
    int len = 0;
    // An empty text skips this step, but still gets a tag that authenticates it.
    if (!text.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(text.data()),
                                           static_cast<int>(text.size())) != 1)
        return fail(openssl_error("aes-256-gcm seal"));
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1) return fail(openssl_error("aes-256-gcm seal"));
    // GCM does not pad, so the ciphertext is as long as the text and the tag follows directly.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + text.size()) != 1)
        return fail(openssl_error("aes-256-gcm tag"));
    return base64_encode(raw);
}

Result<std::string> DecryptWithKey(std::string_view key, std::string_view sealed) {
    auto raw = base64_decode(sealed);
    if (!raw) return fail(raw.error());
    if (key.size() != kSealKeySize) return failf("crypto/aes: invalid key size {}", key.size());
    if (raw->size() < kNonceSize) return fail("ciphertext too short", Errc::invalid);
    // From 28 bytes on, nonce and tag fit and the subtraction below cannot wrap; exactly 28 is a
    // sealed empty text.
    if (raw->size() < kNonceSize + kTagSize) return fail("cipher: message authentication failed", Errc::invalid);
    auto* data = reinterpret_cast<const unsigned char*>(raw->data());
    std::size_t ct_len = raw->size() - kNonceSize - kTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("EVP_CIPHER_CTX_new"));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), data) != 1)
        return fail(openssl_error("aes-256-gcm init"));
    std::string out(ct_len, '\0');
    int len = 0;
    if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                        data + kNonceSize, static_cast<int>(ct_len)) != 1)
        return fail("cipher: message authentication failed", Errc::invalid);
    // Copied because the ctrl call takes a non-const pointer. The tag has to be set before the
    // final step, which compares it.
    std::string tag(raw->data() + kNonceSize + ct_len, kTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        return fail(openssl_error("aes-256-gcm tag"));
    int fin = 0;
    // Until this succeeds, out holds unauthenticated plaintext, hence the wipe on failure. A wrong
    // key and an altered nonce, ciphertext or tag all end here with the same message.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(out.data(), out.size());
        return fail("cipher: message authentication failed", Errc::invalid);
    }
    return out;
}

Result<std::string> Encrypt(std::string_view text) {
    auto key = LoadSealKey(true);
    if (!key) return fail(key.error());
    auto r = EncryptWithKey(*key, text);
    // The local key copy is wiped whether or not sealing worked.
    OPENSSL_cleanse(key->data(), key->size());
    return r;
}

Result<std::string> Decrypt(std::string_view sealed) {
    // The text is looked at before the key, so a malformed value says so.
    if (auto raw = base64_decode(sealed); !raw) return fail(raw.error());
    // No key is created here, as a new one could not open an existing value.
    auto key = LoadSealKey(false);
    if (!key) return fail(key.error());
    auto r = DecryptWithKey(*key, sealed);
    OPENSSL_cleanse(key->data(), key->size());
    return r;
}

Result<std::string> NeuesPasswort(std::int64_t length) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static_assert(alphabet.size() == 62);
    // Bytes below 248 (= 4 * 62) map onto the alphabet without bias; the rest are drawn again.
    constexpr unsigned limit = 248;
    // Lengths below 16, including zero and negative ones, are raised to 16.
    std::size_t n = length < 16 ? 16 : static_cast<std::size_t>(length);
    std::string out;
    out.reserve(n);
    std::vector<unsigned char> buf(64);
    while (out.size() < n) {
        if (auto st = RandomBytes(buf); !st) return fail_wrap("zufall nicht verfuegbar", st.error());
        for (unsigned char b : buf) {
            if (b >= limit) continue;
            // For example, 247 % 62 = 61 picks '9', the last character; each character is reached
            // by exactly four byte values.
            out.push_back(alphabet[b % 62]);
            if (out.size() == n) break;
        }
    }
    return out;
}

}  // namespace korvane::security
