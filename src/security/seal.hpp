#pragma once
// Sealing of the credentials stored in daemon.yaml (AES-256-GCM) and random
// passwords. The 32-byte sealing key is a setting of the installation: a key
// file of mode 0600, by default "seal.key" in the executable's directory,
// created from the cryptographic random source the first time a value is
// sealed. The same key file serves the daemon and its dialogues.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane::security {

inline constexpr const char* kSealKeyFileName = "seal.key";
inline constexpr std::size_t kSealKeySize = 32;

// Where the key file lives. Without an override: kSealKeyFileName in the
// directory of the running executable.
std::filesystem::path SealKeyPath();
// Overrides the key file (tests, or an installation that keeps it elsewhere).
// An empty path restores the default.
void SetSealKeyPath(std::filesystem::path path);

// Reads the key file: it must be a regular file of exactly 32 bytes whose mode
// gives nothing to group or others. With create, a missing file is made
// (mode 0600, random bytes) first.
Result<std::string> LoadSealKey(bool create);

// Fills out from the system's cryptographic random source.
Status RandomBytes(std::span<unsigned char> out);

// Base64(nonce | ciphertext | tag) of text under the sealing key; creates the
// key file when it is missing.
Result<std::string> Encrypt(std::string_view text);
// Opens a value made by Encrypt. A missing key file is an error here.
Result<std::string> Decrypt(std::string_view sealed);

// The same with an explicit 32-byte key (no key file involved).
Result<std::string> EncryptWithKey(std::string_view key, std::string_view text);
Result<std::string> DecryptWithKey(std::string_view key, std::string_view sealed);

// A random password of max(length, 16) letters and digits, each drawn
// uniformly from the cryptographic random source.
Result<std::string> NeuesPasswort(std::int64_t length);

// Standard Base64 with "=" padding, no line breaks; the decoder accepts
// nothing else (no whitespace, no missing padding).
std::string Base64Encode(std::string_view in);
Result<std::string> Base64Decode(std::string_view in);

}  // namespace korvane::security
