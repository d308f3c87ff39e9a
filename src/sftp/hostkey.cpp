/*
 * Provides the SSH host key kept in a file, generating an Ed25519 key there when none exists, and
 * derives a key's SHA-256 fingerprint. A new key takes the same path as an old one: it is written
 * out, then read back and parsed, so the caller gets what the file holds. HostKey frees the key
 * handles, while libssh's text and hash buffers are freed by hand.
 */
#include "sftp/hostkey.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <libssh/libssh.h>

#include "common/fs.hpp"
#include "common/log.hpp"

namespace korvane::sftp {

void KeyFree::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

// A space or tab after the prefix selects the default: "SSH-2.0-Foo_1" is returned unchanged,
// "SSH-2.0-Foo 1" becomes "SSH-2.0-Korvane".
std::string sshKennung(const std::string& text) {
    constexpr std::string_view prefix = "SSH-2.0-";
    if (text.rfind(prefix, 0) == 0 && text.find_first_of(" \t", prefix.size()) == std::string::npos) return text;
    return "SSH-2.0-Korvane";
}

Status erzeugeHostKey(const std::string& path) {
    std::error_code ec;
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        if (auto st = make_dirs(dir, 0700); !st) return fail_wrap("verzeichnis fuer den Host-Key nicht anlegbar", st.error());
    }
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || !key)
        return fail("host-key nicht erzeugbar: ed25519 generation failed");
    // Owns the key from here on, so every later return frees it.
    HostKey owned(key);
    char* b64 = nullptr;
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
        return fail("host-key nicht kodierbar: export failed");
    std::string pem(b64);
    ssh_string_free_char(b64);
    if (pem.empty() || pem.back() != '\n') pem.push_back('\n');

    // O_EXCL refuses an existing path, even a symlink, so a key already there is not overwritten.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failf("host-key nicht anlegbar: open {}: {}", path, std::strerror(errno));
    size_t off = 0;
    while (off < pem.size()) {
        ssize_t n = ::write(fd.get(), pem.data() + off, pem.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first because unlink may change errno. The partial file must go, or the next
            // start would find it and fail to parse it.
            int e = errno;
            ::unlink(path.c_str());
            return failf("host-key nicht schreibbar: write {}: {}", path, std::strerror(e));
        }
        off += static_cast<size_t>(n);
    }
    // release() runs only after a successful fsync and gives up ownership, so the descriptor is
    // not closed twice.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return failf("host-key nicht schreibbar: {}: {}", path, std::strerror(e));
    }
    log::linef("🔑 [SFTP] Host-Key erzeugt: {}", path);
    return ok();
}

Result<HostKey> LadeOderErzeugeHostKey(const std::string& path) {
    if (path.empty()) return fail("kein Pfad fuer den Host-Key angegeben");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a missing file leads to a new key; on other errors a replacement could change the
        // identity clients remember.
        if (errno != ENOENT) return failf("host-key nicht lesbar: stat {}: {}", path, std::strerror(errno));
        if (auto s = erzeugeHostKey(path); !s) return fail(s.error());
    } else if ((st.st_mode & 0077) != 0) {
        // Mode 0640 leaves 0040 under the mask and is refused; 0600 leaves 0.
        return failf("host-key {} ist fuer andere lesbar ({:04o}) — bitte auf 0600 setzen", path, st.st_mode & 0777);
    }
    auto text = read_file(path);
    if (!text) return fail_wrap("host-key nicht lesbar", text.error());
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key);
    if (rc != SSH_OK || !key) return fail("invalid host key: not a private key that the SSH layer reads");
    return HostKey(key);
}

Result<std::string> Fingerabdruck(const HostKey& key) {
    ssh_key pub = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key.get(), &pub) != SSH_OK) return fail("public key not derivable");
    HostKey owned(pub);
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return fail("hash failed");
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    // Freed before fp is checked, so the failure path releases it too.
    ssh_clean_pubkey_hash(&hash);
    if (!fp) return fail("fingerprint failed");
    std::string out(fp);
    ssh_string_free_char(fp);
    return out;
}

}  // namespace korvane::sftp
