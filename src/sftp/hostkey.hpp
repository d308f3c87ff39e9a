#pragma once
// The service's ed25519 host key: made once, kept in a 0600 file, refused
// when others may read it.
#include <memory>
#include <string>

#include "common/error.hpp"

struct ssh_key_struct;

namespace korvane::sftp {

struct KeyFree {
    void operator()(ssh_key_struct* k) const;
};
using HostKey = std::unique_ptr<ssh_key_struct, KeyFree>;

// Loads the key file, or makes a new ed25519 key there when it is missing.
Result<HostKey> LadeOderErzeugeHostKey(const std::string& path);
// Writes a new ed25519 key in the OpenSSH format (folder 0700, file 0600, O_EXCL).
Status erzeugeHostKey(const std::string& path);
// "SHA256:" + unpadded Base64 of the SHA-256 of the public key blob.
Result<std::string> Fingerabdruck(const HostKey& key);
// text when it begins with "SSH-2.0-" and holds no blank or tab after that,
// else "SSH-2.0-Korvane".
std::string sshKennung(const std::string& text);

}  // namespace korvane::sftp
