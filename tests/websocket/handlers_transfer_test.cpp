// The HTTPS download's size limit on a body that announces no length: cut off
// where it passes the limit, its temporary file removed; below it, whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/fs.hpp"
#include "config/config.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/transfer.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gs = korvane::gameserver;
using Fake = ktest::FakeDashboard;

TEST(TransferLimit, ChunkedBodyPastTheLimitIsCutOffAndLeavesNoFile) {
    ktest::TempDir tmp;
    Fake fake;
    auto cfg = std::make_shared<korvane::config::Config>();
    cfg->Filesystem.BaseDirectory = (tmp / "base").string();
    fs::create_directories(tmp / "base" / "in");
    std::shared_ptr<gs::Runtime> rt = std::make_shared<gs::Runtime>();
    gs::Manager m{rt};
    rt->config = cfg;
    fake.on_http([](const Fake::HttpRequest& r) {
        Fake::HttpReply rep;
        rep.chunked = true;
        rep.body = std::string(r.target == "/big" ? 300000 : 100000, 'b');
        return rep;
    });
    gs::TransferOptions opts;
    opts.ca_file = fake.ca_file().string();
    opts.timeout = 180s;  // bounds a hang only; busy hosts take seconds per handshake
    opts.max_download_bytes = 100000;

    // Exactly the limit is taken.
    const fs::path fits = tmp / "base" / "in" / "fits.bin";
    auto ok = gs::DownloadMigrationHTTP(m, korvane::Context::background(), fake.url(), "/fits", fits.string(), "tok", opts);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, 100000);
    EXPECT_EQ(fs::file_size(fits), 100000u);

    const fs::path big = tmp / "base" / "in" / "big.bin";
    auto cut = gs::DownloadMigrationHTTP(m, korvane::Context::background(), fake.url(), "/big", big.string(), "tok", opts);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "Schreiben fehlgeschlagen: Archiv größer als die Download-Grenze von 100000 Bytes");
    EXPECT_FALSE(fs::exists(big));
    int left = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp / "base" / "in")) ++left;
    EXPECT_EQ(left, 1);  // fits.bin only: no temporary file stays behind
}

}  // namespace
