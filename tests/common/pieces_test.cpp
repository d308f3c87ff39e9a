// Base64 and atomic files made in pieces: cut anywhere, the result (or the
// error, with its position) is that of the whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "common/pieces.hpp"
#include "common/text.hpp"
#include "support/support.hpp"

namespace {

using korvane::Base64Decoder;

// Every cut of the input into two pieces, and a cut into pieces of one byte.
std::string decodedInPieces(std::string_view in, bool skip, std::size_t cut, std::string* error) {
    // One decoder takes all the pieces, so a group of four characters split by a cut is completed
    // from what the earlier piece left behind.
    Base64Decoder d(skip);
    std::string out;
    auto feed = [&](std::string_view piece) {
        // The first error wins and later pieces are not fed, so the text compared with the whole
        // decode is that of the earliest failure.
        if (!error->empty()) return;
        if (auto st = d.feed(piece, out); !st) *error = st.error().text();
    };
    // Cut 0 is taken for the one-byte run, since an empty first piece would only feed the whole.
    // For empty input the loop feeds nothing and only finish() runs.
    if (cut == 0) {
        for (char c : in) feed(std::string_view(&c, 1));
    } else {
        feed(in.substr(0, cut));
        feed(in.substr(cut));
    }
    // An input that stops inside a group, such as "aGk", can only be told at the end: until then
    // more characters could still follow.
    if (error->empty())
        if (auto st = d.finish(); !st) *error = st.error().text();
    return out;
}

TEST(Pieces, Base64DecodesAsTheWholeWhereverCut) {
    struct Case {
        std::string in;
        bool skip;
    } cases[] = {
        {"", false},
        {"aGVsbG8=", false},
        {"aGVsbG8h", false},
        {"aGk=", false},
        {"aGVs\r\nbG8=", true},
        {"aGVs\r\nbG8=", false},  // line breaks refused without skip
        {"aGk=aGk=", false},      // data after the padding
        {"aGk", false},           // open quantum
        {"a===", false},
        {"aG!k", false},
        {"\n\naGVsbG8gd29ybGQ=\r\n", true},
    };
    for (const auto& c : cases) {
        auto whole = korvane::base64_decode(c.in, c.skip);
        // The bound is inclusive: the 8 characters of "aGVsbG8=" give 9 runs, one bytewise and
        // then first pieces of 1 to 8 bytes, the last followed by an empty piece.
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
            std::string error;
            std::string got = decodedInPieces(c.in, c.skip, cut, &error);
            if (whole) {
                EXPECT_EQ(error, "") << c.in << " cut " << cut;
                EXPECT_EQ(got, *whole) << c.in << " cut " << cut;
            } else {
                EXPECT_EQ(error, whole.error().text()) << c.in << " cut " << cut;
            }
        }
    }
}

TEST(Pieces, Base64AppendOfThreeBytePiecesIsTheWholeForm) {
    std::string data;
    // 37 is odd, so the values run through all 256 bytes before repeating. 1000 is 3 * 333 + 1, so
    // the encoding ends in padding.
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37));
    // Each size is a multiple of three: a full piece encodes to whole groups of four without
    // padding, and only the last, shorter piece may pad.
    for (std::size_t piece : {3u, 6u, 300u, 999u}) {
        std::string out = "prefix:";
        for (std::size_t at = 0; at < data.size(); at += piece) korvane::base64_append(out, std::string_view(data).substr(at, piece));
        EXPECT_EQ(out, "prefix:" + korvane::base64_encode(data)) << piece;
    }
}

TEST(Pieces, AtomicFillThatFailsLeavesTheOldFileAndNoTemporary) {
    ktest::TempDir dir;
    dir.write("a.bin", "old");
    korvane::UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d);
    auto st = korvane::fill_file_atomic_at(
        d.get(), "a.bin",
        [](int fd, const std::string& tmp) {
            EXPECT_TRUE(tmp.starts_with(".a.bin.tmp-")) << tmp;
            (void)korvane::write_fd(fd, "half", tmp);
            // The failure comes after bytes were written, so there is a partly filled temporary to
            // clear away.
            return korvane::Status(korvane::fail("abgebrochen"));
        },
        {}, (dir.path() / "a.bin").string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "abgebrochen");
    EXPECT_EQ(korvane::read_file(dir.path() / "a.bin").value(), "old");
    // The iterator lists dot files too, so a leftover ".a.bin.tmp-…" would make this 2.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);

    ASSERT_TRUE(korvane::fill_file_atomic_at(
        d.get(), "a.bin", [](int fd, const std::string& tmp) { return korvane::write_fd(fd, "new", tmp); }, {},
        (dir.path() / "a.bin").string()));
    EXPECT_EQ(korvane::read_file(dir.path() / "a.bin").value(), "new");
}

}  // namespace
