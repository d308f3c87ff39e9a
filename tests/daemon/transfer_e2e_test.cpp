// Migration transfers through the daemon binary: a round trip through frames
// and over HTTPS keeps every byte, transfers of many servers wait in places of
// their own while a flood for one server is refused beyond the shared ones,
// and a download over the size limit leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Fake = ktest::FakeDashboard;

int entries(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// A daemon on its own base folder with one server the dashboard knows.
struct Daemon : ktest::FilesDaemon {
    Daemon() : FilesDaemon("93") {}
    const fs::path base = dir.path() / "volumes";
    bool start(std::string* why) {
        if (FilesDaemon::start()) return true;
        *why = daemon->output();
        return false;
    }
    json wait(const std::string& id, std::chrono::milliseconds timeout = 60s) { return FilesDaemon::wait(id, timeout); }
    json call(const std::string& name, const json& payload) { return wait(send(name, payload)); }
};

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

using TransferE2E = ktest::DaemonTest<>;

TEST_F(TransferE2E, RoundTripThroughFramesAndHTTPSKeepsEveryByte) {
    Daemon d;
    std::string why;
    ASSERT_TRUE(d.start(&why)) << "daemon not up: " << why;
    // Incompressible, so that the archive spans many read and decode pieces.
    d.dir.write("volumes/" + d.sid + "/serverfiles/world.bin", noise(3'000'000, 7));
    d.dir.write("volumes/" + d.sid + "/serverfiles/cfg/server.ini", "port=1\n");
    const fs::path arc = d.base / "migration" / "out.tar.gz";
    auto made = d.call("gameserver.migrate.backup", {{"server_id", d.sid}, {"backup_path", arc.string()}});
    ASSERT_EQ(made["success"], true) << made;
    const std::string bytes = korvane::read_file(arc).value();
    const std::string sum = made["checksum"];

    auto down = d.call("gameserver.migrate.download", {{"backup_path", arc.string()}});
    ASSERT_EQ(down["success"], true) << down["error"];
    EXPECT_EQ(down["checksum"], sum);
    const std::string content = down["content"];
    EXPECT_EQ(content, korvane::base64_encode(bytes));

    // Line breaks inside the text, as a mail-style encoder writes them.
    std::string wrapped;
    for (std::size_t at = 0; at < content.size(); at += 76) wrapped += content.substr(at, 76) + "\r\n";
    const fs::path in = d.base / "incoming" / "in.tar.gz";
    auto up = d.call("gameserver.migrate.upload", {{"backup_content", wrapped}, {"target_path", in.string()}});
    ASSERT_EQ(up["success"], true) << up;
    EXPECT_EQ(up["checksum"], sum);
    EXPECT_EQ(korvane::read_file(in).value(), bytes);
    EXPECT_EQ(entries(in.parent_path()), 1);  // no temporary file left

    auto bad = d.call("gameserver.migrate.upload",
                      {{"backup_content", content.substr(0, 400000) + "!" + content.substr(400000)},
                       {"target_path", (d.base / "never" / "x.tar.gz").string()}});
    EXPECT_EQ(bad["success"], false);
    EXPECT_EQ(bad["error"], "base64 dekodieren fehlgeschlagen: illegal base64 data at input byte 400000");
    EXPECT_FALSE(fs::exists(d.base / "never"));

    std::mutex mu;  // guards stored
    std::string stored;
    d.fake.on_http([&](const Fake::HttpRequest& r) {
        Fake::HttpReply rep;
        std::lock_guard lk(mu);
        if (r.method == "PUT") stored = r.body;
        else rep.body = stored;
        return rep;
    });
    auto sent = d.call("gameserver.migrate.upload_http",
                       {{"backup_path", arc.string()}, {"upload_path", "/api/up"}, {"token", "tok"}});
    ASSERT_EQ(sent["success"], true) << sent;
    EXPECT_EQ(sent["uploaded_bytes"], bytes.size());
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(stored, bytes);
    }
    const fs::path back = d.base / "incoming" / "back.tar.gz";
    auto got = d.call("gameserver.migrate.download_http",
                      {{"download_path", "/api/down"}, {"target_path", back.string()}, {"token", "tok"}});
    ASSERT_EQ(got["success"], true) << got;
    EXPECT_EQ(got["downloaded_bytes"], bytes.size());
    EXPECT_EQ(korvane::read_file(back).value(), bytes);
}

TEST_F(TransferE2E, TransfersWaitInPlacesOfTheirOwnAFloodForOneServerIsRefusedAndOversizedDownloadsLeaveNothing) {
    Daemon d;
    std::string why;
    ASSERT_TRUE(d.start(&why)) << "daemon not up: " << why;
    fs::create_directories(d.base / "incoming");

    // The dashboard holds every transfer until the test lets it go.
    std::mutex mu;  // guards held and most
    std::vector<std::pair<std::string, std::function<void(Fake::HttpReply)>>> held;
    std::size_t most = 0;
    d.fake.on_http_async([&](const Fake::HttpRequest& r, std::function<void(Fake::HttpReply)> reply) {
        if (r.target == "/api/huge") {
            Fake::HttpReply rep;
            rep.body = "x";
            rep.content_length = 200ull << 30;
            reply(rep);
            return;
        }
        std::lock_guard lk(mu);
        held.emplace_back(r.target, std::move(reply));
        most = std::max(most, held.size());
    });

    const fs::path huge = d.base / "incoming" / "huge.tar.gz";
    auto over = d.call("gameserver.migrate.download_http",
                       {{"download_path", "/api/huge"}, {"target_path", huge.string()}, {"token", "tok"}});
    EXPECT_EQ(over["success"], false);
    EXPECT_EQ(over["error"],
              "Download fehlgeschlagen: Archiv größer als die Download-Grenze von 137438953472 Bytes "
              "(angekündigt: 214748364800 Bytes)");
    EXPECT_EQ(entries(d.base / "incoming"), 0);

    auto heldCount = [&] {
        std::lock_guard lk(mu);
        return held.size();
    };
    // Lets the held transfers go as they come until n were answered; never more than four at once.
    auto release = [&](int n) {
        int answered = 0;
        return ktest::eventually(
            [&] {
                std::vector<std::pair<std::string, std::function<void(Fake::HttpReply)>>> now;
                {
                    std::lock_guard lk(mu);
                    now.swap(held);
                }
                for (auto& [target, reply] : now) {
                    Fake::HttpReply rep;
                    rep.body = "body of " + target;
                    reply(rep);
                    ++answered;
                }
                return answered == n;
            },
            120s);
    };

    // Thirty transfers into a folder of no server: each waits in a place of
    // its own, four run at once, none is refused.
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i)
        ids.push_back(d.send("gameserver.migrate.download_http",
                             {{"download_path", "/api/t" + std::to_string(i)},
                              {"target_path", (d.base / "incoming" / (std::to_string(i) + ".bin")).string()},
                              {"token", "tok"}}));
    ASSERT_TRUE(ktest::eventually([&] { return heldCount() == 4; }, 20s)) << d.daemon->output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(heldCount(), 4u);
    EXPECT_TRUE(d.daemon->output().find("⏳ [Hintergrund] HTTP-Transfers: 4 laufen") != std::string::npos);
    ASSERT_TRUE(release(30)) << d.daemon->output();
    for (int i = 0; i < 30; ++i) {
        auto r = d.wait(ids[static_cast<std::size_t>(i)], 60s);
        EXPECT_EQ(r["success"], true) << i << " " << r;
        EXPECT_EQ(r["server_id"], "");
        EXPECT_EQ(korvane::read_file(d.base / "incoming" / (std::to_string(i) + ".bin")).value(),
                  "body of /api/t" + std::to_string(i));
    }

    // A flood into one server's folder: four run, its own place and the
    // sixteen shared ones wait, the next is refused at once.
    const fs::path into = d.base / d.sid / "incoming";
    fs::create_directories(into);
    ids.clear();
    for (int i = 0; i < 22; ++i)
        ids.push_back(d.send("gameserver.migrate.download_http",
                             {{"download_path", "/api/s" + std::to_string(i)},
                              {"target_path", (into / (std::to_string(i) + ".bin")).string()},
                              {"token", "tok"}}));
    auto refused = d.wait(ids.back(), 20s);
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["server_id"], "");
    EXPECT_EQ(refused["error"], "zu viele gleichzeitige HTTP-Transfers: 4 laufen, 17 warten bereits — später erneut "
                                "versuchen");
    ASSERT_TRUE(release(21)) << d.daemon->output();
    for (int i = 0; i < 21; ++i) {
        auto r = d.wait(ids[static_cast<std::size_t>(i)], 60s);
        EXPECT_EQ(r["success"], true) << i << " " << r;
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(most, 4u);
    EXPECT_FALSE(fs::exists(into / "21.bin"));
}

}  // namespace
