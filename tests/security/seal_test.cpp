/*
 * Checks the sealing of text under a key file, and the random password generator. Encrypt makes
 * the key file on first use while Decrypt never does, so the tests seal something before they
 * touch the key. The key path is set through a free function and shared by those calls, which is
 * why the fixture sets it for each test and clears it afterwards.
 */
#include "security/seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "common/fs.hpp"
#include "support/support.hpp"

namespace sec = korvane::security;

namespace {

class SealTest : public ::testing::Test {
protected:
    void SetUp() override { sec::SetSealKeyPath(dir_ / "seal.key"); }
    void TearDown() override { sec::SetSealKeyPath({}); }
    std::filesystem::path key_path() const { return dir_ / "seal.key"; }
    ktest::TempDir dir_;
};

TEST_F(SealTest, RoundTripAndSizes) {
    ASSERT_FALSE(std::filesystem::exists(key_path()));
    const std::string texts[] = {"", "a", "geheim-passwort", "Grüße 🚀", std::string(1000, 'x'), std::string("\0nul", 4)};
    for (const auto& t : texts) {
        auto sealed = sec::Encrypt(t);
        ASSERT_TRUE(sealed) << sealed.error().text();
        // Sealing adds 28 bytes, and padded Base64 turns each started group of three into four
        // characters. For "geheim-passwort" that is 15 + 28 = 43 bytes, 15 groups, 60 characters.
        EXPECT_EQ(sealed->size(), 4 * ((t.size() + 28 + 2) / 3)) << t.size();
        auto again = sec::Encrypt(t);
        ASSERT_TRUE(again);
        EXPECT_NE(*sealed, *again) << "fresh nonce every time";
        auto opened = sec::Decrypt(*sealed);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(*opened, t);
    }
    EXPECT_EQ(sec::Encrypt("")->size(), 40u);
    // The first seal made the key file: 32 bytes, mode 0600.
    struct stat st{};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
}

TEST_F(SealTest, RefusesBadKeysAndTamperedValues) {
    auto sealed = sec::Encrypt("registry-pass");
    ASSERT_TRUE(sealed);
    // Saved now because the steps below overwrite and then delete the file, and the last one needs
    // these bytes back.
    auto good_key = korvane::read_file(key_path());
    ASSERT_TRUE(good_key);

    // Tampering with any byte of nonce, ciphertext or tag fails authentication.
    auto raw = *sealed;
    // The 13-character text seals to 41 bytes, or 56 characters, so positions 0, 28 and 53 are
    // changed. The last stays clear of the closing "=" and of the character before it, whose spare
    // bits carry no data.
    for (std::size_t pos : {std::size_t{0}, raw.size() / 2, raw.size() - 3}) {
        std::string t = raw;
        // A and B are both Base64 characters, so the value still decodes and the failure comes
        // from authentication.
        t[pos] = t[pos] == 'A' ? 'B' : 'A';
        auto r = sec::Decrypt(t);
        ASSERT_FALSE(r) << pos;
        EXPECT_EQ(r.error().text(), "cipher: message authentication failed") << pos;
    }
    // Fewer than 12 bytes after decoding; not Base64 at all.
    auto short_r = sec::Decrypt("AAAAAAAA");
    ASSERT_FALSE(short_r);
    EXPECT_EQ(short_r.error().text(), "ciphertext too short");
    EXPECT_FALSE(sec::Decrypt("nicht base64!"));
    EXPECT_FALSE(sec::Decrypt("QUJD"  "="));  // wrong length

    // Another key opens nothing.
    std::string other(32, '\x42');
    auto other_r = sec::DecryptWithKey(other, *sealed);
    ASSERT_FALSE(other_r);
    EXPECT_EQ(other_r.error().text(), "cipher: message authentication failed");

    // A key file that is readable by others or has the wrong size is refused.
    ::chmod(key_path().c_str(), 0644);
    auto wide = sec::Decrypt(*sealed);
    ASSERT_FALSE(wide);
    EXPECT_NE(wide.error().text().find("Modus 0644"), std::string::npos) << wide.error().text();
    EXPECT_FALSE(sec::Encrypt("x")) << "sealing refuses it too";

    // This write sets mode 0600 again, so the size of 16 bytes is the one thing wrong.
    ASSERT_TRUE(korvane::write_file_atomic(key_path(), good_key->substr(0, 16), {.mode = 0600}));
    auto small = sec::Decrypt(*sealed);
    ASSERT_FALSE(small);
    EXPECT_NE(small.error().text().find("16 Bytes, erwartet 32"), std::string::npos) << small.error().text();

    // Opening never makes a key: a missing file is an error and stays missing.
    std::filesystem::remove(key_path());
    auto missing = sec::Decrypt(*sealed);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(std::filesystem::exists(key_path()));

    // The original key opens the value again.
    ASSERT_TRUE(korvane::write_file_atomic(key_path(), *good_key, {.mode = 0600}));
    EXPECT_EQ(sec::Decrypt(*sealed).value_or("?"), "registry-pass");
}

TEST(NeuesPasswort, LengthsAndAlphabet) {
    // Requests below 16, negative ones included, are raised to 16; the larger ones here get the
    // length they ask for.
    const std::pair<std::int64_t, std::size_t> cases[] = {{-1, 16}, {0, 16}, {15, 16}, {16, 16}, {32, 32}, {100, 100}};
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<char> seen;
    for (auto [want, len] : cases) {
        auto p = sec::NeuesPasswort(want);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(p->size(), len) << want;
        for (char c : *p) {
            EXPECT_NE(alphabet.find(c), std::string::npos) << c;
            seen.insert(c);
        }
    }
    // The cases above give just 196 characters, too few to count on seeing all 62. With 20000 even
    // draws, missing one is practically impossible.
    auto big = sec::NeuesPasswort(20000);
    ASSERT_TRUE(big);
    for (char c : *big) seen.insert(c);
    EXPECT_EQ(seen.size(), 62u) << "every character of the alphabet turns up";
    EXPECT_NE(*sec::NeuesPasswort(32), *sec::NeuesPasswort(32));
}

}  // namespace
