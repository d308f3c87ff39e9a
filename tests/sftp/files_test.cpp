// The SFTP file service on its bytes: framing, refusals, and the bound on
// what it holds for a client that does not read its replies.
#include "sftp/files.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sftp/sftp_wire.hpp"
#include "support/support.hpp"

namespace korvane::sftp {
namespace {

namespace fs = std::filesystem;

using namespace ktest::sftp_wire;

std::string with_id(uint32_t id, const std::string& rest = "") {
    std::string b;
    u32(b, id);
    return b + rest;
}

struct Parsed {
    uint8_t type = 0;
    std::string body;
};
// Takes the whole reply packets out of `out`.
std::vector<Parsed> replies(std::string& out) {
    std::vector<Parsed> r;
    size_t pos = 0;
    while (out.size() - pos >= 4 && out.size() - pos - 4 >= get32(out, pos)) {
        uint32_t n = get32(out, pos);
        r.push_back({static_cast<uint8_t>(out[pos + 4]), out.substr(pos + 5, n - 1)});
        pos += 4 + n;
    }
    out.erase(0, pos);
    return r;
}
uint32_t status_code(const Parsed& p) { return p.type == 101 ? get32(p.body, 4) : 0xffffffff; }

class SftpBytes : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "root");
        std::mt19937 gen(3);
        big.resize(3 * kMaxSftpRead + 1234);
        for (auto& c : big) c = static_cast<char>(gen());
        std::ofstream(tmp / "root" / "big.bin", std::ios::binary) << big;
        SessionInfo s;
        s.RootPath = (tmp / "root").string();
        s.CanRead = true;
        auto opened = FileHandler().Open(s, 8);
        ASSERT_TRUE(opened) << opened.error().text();
        files = std::move(*opened);
    }
    // Sends the INIT and checks the VERSION.
    void init() {
        std::string body;
        u32(body, 3);
        in += packet(1, body);
        ASSERT_TRUE(files->Consume(in, out));
        auto r = replies(out);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, 2);
        EXPECT_EQ(get32(r[0].body, 0), 3u);
        EXPECT_NE(r[0].body.find("limits@openssh.com"), std::string::npos);
    }
    std::string open_big() {
        std::string rest;
        str(rest, "/big.bin");
        u32(rest, 1);  // read
        u32(rest, 0);  // no attributes
        in += packet(3, with_id(7, rest));
        EXPECT_TRUE(files->Consume(in, out));
        auto r = replies(out);
        EXPECT_EQ(r.size(), 1u);
        if (r.empty() || r[0].type != 102) return "";
        return r[0].body.substr(8, get32(r[0].body, 4));
    }

    ktest::TempDir tmp;
    std::string big, in, out;
    std::unique_ptr<SftpSession> files;
};

TEST_F(SftpBytes, ClientsThatBreakTheProtocolEndTheChannel) {
    struct Case {
        const char* what;
        std::string bytes;
        bool init_first;
    } cases[] = {
        {"a request before INIT", packet(16, with_id(1, std::string("\0\0\0\1/", 5))), false},
        {"a packet over the limit", std::string("\0\x04\0\x01", 4) + std::string(16, 'x'), true},
        {"an empty packet", std::string("\0\0\0\0", 4), true},
        {"a request cut short", packet(5, with_id(2, std::string("\0\0\0\x08", 4))), true},
        {"no id", packet(17, ""), true},
    };
    for (const auto& c : cases) {
        in.clear();
        out.clear();
        SetUp();
        if (c.init_first) init();
        in = c.bytes;
        EXPECT_FALSE(files->Consume(in, out)) << c.what;
    }
}

TEST_F(SftpBytes, APacketIsAnsweredOnceItIsWhole) {
    init();
    std::string rest;
    str(rest, "/a/../");
    const std::string p = packet(16, with_id(5, rest));
    for (size_t cut : {size_t{2}, size_t{4}, p.size() - 1}) {
        in = p.substr(0, cut);
        ASSERT_TRUE(files->Consume(in, out)) << cut;
        EXPECT_TRUE(out.empty()) << cut;
        EXPECT_EQ(in.size(), cut) << "a part waits for the rest";
        in += p.substr(cut);
        ASSERT_TRUE(files->Consume(in, out));
        auto r = replies(out);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, 104);
        EXPECT_TRUE(in.empty());
    }
}

TEST_F(SftpBytes, RefusalsAndExtensions) {
    init();
    std::string two;
    str(two, "big.bin");
    str(two, "moved.bin");
    std::string ext_rename;
    str(ext_rename, "posix-rename@openssh.com");
    ext_rename += two;
    std::string ext_other;
    str(ext_other, "home-directory");
    str(ext_other, "alice");
    std::string bad_handle;
    str(bad_handle, "nope");
    u64(bad_handle, 0);
    u32(bad_handle, 10);
    struct Case {
        const char* what;
        uint8_t type;
        std::string rest;
        uint32_t code;
    } cases[] = {
        {"rename", 18, two, 3},
        {"posix-rename", 200, ext_rename, 3},
        {"another extension", 200, ext_other, 8},
        {"an unknown request", 99, "", 8},
        {"a read of no handle", 5, bad_handle, 4},
    };
    uint32_t id = 100;
    for (const auto& c : cases) {
        in = packet(c.type, with_id(++id, c.rest));
        ASSERT_TRUE(files->Consume(in, out)) << c.what;
        auto r = replies(out);
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(get32(r[0].body, 0), id) << c.what;
        EXPECT_EQ(status_code(r[0]), c.code) << c.what;
    }
    std::string limits;
    str(limits, "limits@openssh.com");
    in = packet(200, with_id(9, limits));
    ASSERT_TRUE(files->Consume(in, out));
    auto r = replies(out);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 201);
    EXPECT_EQ(get32(r[0].body, 8), kMaxSftpPacket);
    EXPECT_EQ(get32(r[0].body, 16), kMaxSftpRead);
    EXPECT_EQ(get32(r[0].body, 32), 8u);  // open handles
}

// Many large reads at once: the service answers no more than one packet's
// worth past its bound per call; the rest of the requests wait in `in`
// until the caller has sent what is out. Nothing is dropped.
TEST_F(SftpBytes, ReadsBeyondTheBoundWaitForTheClient) {
    init();
    const std::string h = open_big();
    ASSERT_FALSE(h.empty());
    const uint32_t want = 1u << 20;  // more than one read answers
    uint32_t id = 0;
    for (uint64_t off = 0; off < big.size() + kMaxSftpRead; off += kMaxSftpRead) {
        std::string rest;
        str(rest, h);
        u64(rest, off);
        u32(rest, want);
        in += packet(5, with_id(++id, rest));
    }
    std::string got;
    int calls = 0, eofs = 0;
    while (!in.empty()) {
        ASSERT_TRUE(files->Consume(in, out));
        EXPECT_LE(out.size(), kMaxSftpPacket + kMaxSftpRead + 64) << "held past the bound";
        for (auto& p : replies(out)) {
            if (p.type == 103) got += p.body.substr(8, get32(p.body, 4));
            else if (status_code(p) == 1) ++eofs;
            else ADD_FAILURE() << "reply type " << int(p.type);
        }
        ASSERT_LT(++calls, 100);
    }
    EXPECT_GT(calls, 1) << "everything was answered in one go";
    EXPECT_TRUE(got == big) << got.size() << " of " << big.size();
    EXPECT_EQ(eofs, 1);
}

// A path is walked by the kernel below the root: links are followed where
// they lead ("link/.." climbs from the link's target), "file/" is no
// folder, ".." at the root stays there, and a link that leads outside is
// refused as such. READLINK shows every link's text.
TEST_F(SftpBytes, PathsAreWalkedAsTheKernelWalksThem) {
    const fs::path r = tmp / "root";
    fs::create_directories(r / "sub" / "deeper");
    fs::create_directories(tmp / "outside");
    std::ofstream(r / "sub" / "top.txt") << "top";
    std::ofstream(tmp / "outside" / "o.txt") << "o";
    fs::create_symlink("sub/deeper", r / "deep");
    fs::create_symlink("/home/container/server.jar", r / "abs");
    fs::create_symlink(tmp / "outside", r / "out");
    fs::create_symlink("../outside", r / "up");
    init();
    std::string climbs;  // each ".." costs the service a look: the length is bounded
    while (climbs.size() < 5000) climbs += "sub/../";
    enum : uint8_t { OPEN = 3, LSTAT = 7, OPENDIR = 11, REALPATH = 16, STAT = 17, READLINK = 19 };
    struct Case {
        uint8_t type;
        const char* path;
        uint32_t code;      // 0: answered, else the status code
        const char* shown;  // the name in a NAME reply, or the status text
    } cases[] = {
        {STAT, "deep/../top.txt", 0, nullptr},
        {OPEN, "deep/../top.txt", 0, nullptr},
        {STAT, "top.txt", 2, "no such file"},
        {STAT, "big.bin/", 2, "not a directory"},
        {OPEN, "big.bin/", 2, "not a directory"},
        {OPEN, "big.bin/.", 2, "not a directory"},
        {OPENDIR, "big.bin/", 2, "not a directory"},
        {STAT, "/../big.bin", 0, nullptr},
        {OPEN, "sub/../../big.bin", 0, nullptr},
        {STAT, "out/o.txt", 3, "link leads outside the server folder"},
        {OPEN, "up/o.txt", 3, "link leads outside the server folder"},
        {OPENDIR, "out", 3, "link leads outside the server folder"},
        {STAT, "abs", 3, "link leads outside the server folder"},
        {LSTAT, "abs", 0, nullptr},
        {LSTAT, "out", 0, nullptr},
        {READLINK, "abs", 0, "/home/container/server.jar"},
        {READLINK, "up", 0, "../outside"},
        {READLINK, "deep", 0, "sub/deeper"},
        {READLINK, "big.bin", 4, "not a link"},
        {REALPATH, "deep/..", 0, "/sub"},
        {REALPATH, "deep", 0, "/sub/deeper"},
        {REALPATH, "/../../sub/./deeper/", 0, "/sub/deeper"},
        {REALPATH, "sub/missing", 0, "/sub/missing"},
        {REALPATH, "big.bin/", 0, "/big.bin"},
        {REALPATH, "..", 0, "/"},
        {STAT, climbs.c_str(), 5, "name too long"},
    };
    uint32_t id = 1000;
    for (const auto& c : cases) {
        std::string rest;
        str(rest, c.path);
        if (c.type == OPEN) {
            u32(rest, 1);
            u32(rest, 0);
        }
        in = packet(c.type, with_id(++id, rest));
        ASSERT_TRUE(files->Consume(in, out)) << c.path;
        auto got = replies(out);
        ASSERT_EQ(got.size(), 1u) << c.path;
        const Parsed& p = got[0];
        const std::string what = std::to_string(c.type) + " " + c.path;
        ASSERT_EQ(get32(p.body, 0), id) << what;
        if (c.code) {
            ASSERT_EQ(p.type, 101) << what;
            EXPECT_EQ(status_code(p), c.code) << what;
            EXPECT_EQ(p.body.substr(12, get32(p.body, 8)), c.shown) << what;
            continue;
        }
        EXPECT_NE(p.type, 101) << what << ": " << p.body.substr(12);
        if (c.shown && p.type == 104) {
            ASSERT_EQ(get32(p.body, 4), 1u) << what;
            EXPECT_EQ(p.body.substr(12, get32(p.body, 8)), c.shown) << what;
        }
    }
}

// statvfs@openssh.com (and its handle form) shows the file system of the
// server folder; both are offered in the version reply.
TEST_F(SftpBytes, StatvfsShowsTheServerFoldersFileSystem) {
    std::string body;
    u32(body, 3);
    in = packet(1, body);
    ASSERT_TRUE(files->Consume(in, out));
    auto v = replies(out);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].body.find("statvfs@openssh.com"), std::string::npos);
    EXPECT_NE(v[0].body.find("fstatvfs@openssh.com"), std::string::npos);
    const std::string h = open_big();
    ASSERT_FALSE(h.empty());
    struct statvfs want{};
    ASSERT_EQ(::statvfs((tmp / "root").c_str(), &want), 0);
    std::string by_path, by_handle;
    str(by_path, "statvfs@openssh.com");
    str(by_path, "/");
    str(by_handle, "fstatvfs@openssh.com");
    str(by_handle, h);
    for (const std::string& rest : {by_path, by_handle}) {
        in = packet(200, with_id(77, rest));
        ASSERT_TRUE(files->Consume(in, out));
        auto r = replies(out);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].type, 201) << "status " << status_code(r[0]);
        ASSERT_EQ(r[0].body.size(), 4u + 11 * 8);
        auto field = [&](int i) {
            return (uint64_t{get32(r[0].body, 4 + 8 * i)} << 32) | get32(r[0].body, 8 + 8 * i);
        };
        EXPECT_EQ(field(1), want.f_frsize);
        EXPECT_EQ(field(2), want.f_blocks) << "the folder's file system, not a made-up size";
        EXPECT_EQ(field(9) & 1, 1u) << "a read-only session says so";
        EXPECT_EQ(field(10), want.f_namemax);
    }
}

// A project quota bounds the figures: its limit is the total, and what is
// free is what it leaves, never more than the file system has.
TEST(SftpStatvfs, AQuotaBoundsTheFigures) {
    struct statvfs fs{};
    fs.f_bsize = fs.f_frsize = 4096;
    fs.f_blocks = 1'000'000;
    fs.f_bfree = 600'000;
    fs.f_bavail = 500'000;
    fs.f_files = 100'000;
    fs.f_ffree = fs.f_favail = 90'000;
    fs.f_namemax = 255;
    constexpr uint64_t GiB = 1ull << 30;
    struct Case {
        const char* what;
        std::optional<ProjectQuota> quota;
        uint64_t blocks, bfree, bavail, files, ffree;
    } cases[] = {
        {"no quota", std::nullopt, 1'000'000, 600'000, 500'000, 100'000, 90'000},
        {"no limits set", ProjectQuota{}, 1'000'000, 600'000, 500'000, 100'000, 90'000},
        {"1 GiB, a quarter used", ProjectQuota{GiB, GiB / 4, 0, 0}, 262'144, 196'608, 196'608, 100'000, 90'000},
        {"more left than the disk has", ProjectQuota{8 * GiB, 0, 0, 0}, 2'097'152, 600'000, 500'000, 100'000, 90'000},
        {"used past the limit", ProjectQuota{GiB, 2 * GiB, 0, 0}, 262'144, 0, 0, 100'000, 90'000},
        {"files limited", ProjectQuota{0, 0, 1000, 400}, 1'000'000, 600'000, 500'000, 1000, 600},
    };
    for (const auto& c : cases) {
        auto r = statvfs_reply(fs, c.quota, false);
        EXPECT_EQ(r[1], 4096u) << c.what;
        EXPECT_EQ(r[2], c.blocks) << c.what;
        EXPECT_EQ(r[3], c.bfree) << c.what;
        EXPECT_EQ(r[4], c.bavail) << c.what;
        EXPECT_EQ(r[5], c.files) << c.what;
        EXPECT_EQ(r[6], c.ffree) << c.what;
        EXPECT_EQ(r[9], 0u) << c.what;
        EXPECT_EQ(r[10], 255u) << c.what;
    }
    EXPECT_EQ(statvfs_reply(fs, std::nullopt, true)[9], 1u) << "read-only";
}

}  // namespace
}  // namespace korvane::sftp
