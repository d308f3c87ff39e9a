// SIGTERM while the dashboard holds an HTTP transfer, through the daemon
// binary: the transfer is cut and its command answered, a failure that says
// why, before the link closes; the daemon exits promptly and a download
// leaves no partial file.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Fake = ktest::FakeDashboard;

using TransferShutdownE2E = ktest::DaemonTest<>;

// Each case gets its own daemon and fake dashboard, so nothing carries over. The signal is sent
// only once the transfer is known to be in flight; exit status, folder, log and reply are then
// checked after the process has ended.
TEST_F(TransferShutdownE2E, SigtermDuringAHeldTransferExitsPromptly) {
    struct Case {
        const char* name;
        bool upload;
    } cases[] = {{"download held after part of its body", false}, {"upload held before its answer", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktest::FilesDaemon d("95");
        // Answers that never come; gone before the fake.
        std::mutex mu;  // guards unanswered
        std::vector<std::function<void(Fake::HttpReply)>> unanswered;
        d.fake.on_http_async([&](const Fake::HttpRequest& r, std::function<void(Fake::HttpReply)> reply) {
            if (r.method == "GET") {
                Fake::HttpReply rep;
                rep.body = std::string(300'000, 'x');
                // The length promises 104,857,600 bytes while the body has 300,000, so the
                // download cannot finish by itself.
                rep.content_length = 100u << 20;
                rep.hold = true;
                reply(rep);
                return;
            }
            std::lock_guard lk(mu);
            // Stored without being called, which leaves the upload waiting for its answer.
            unanswered.push_back(std::move(reply));
        });
        ASSERT_TRUE(d.start()) << d.daemon->output();
        const fs::path dir = d.dir.path() / "volumes" / "incoming";
        // The scans below need the folder even if nothing was written, because directory_iterator
        // throws on a missing one.
        fs::create_directories(dir);
        std::string id;
        if (c.upload) {
            d.dir.write("volumes/incoming/out.tar.gz", std::string(1 << 20, 'y'));
            id = d.send("gameserver.migrate.upload_http",
                        {{"backup_path", (dir / "out.tar.gz").string()}, {"upload_path", "/api/up"}, {"token", "tok"}});
        } else {
            id = d.send("gameserver.migrate.download_http",
                        {{"download_path", "/api/down"}, {"target_path", (dir / "in.tar.gz").string()}, {"token", "tok"}});
        }
        // The command's reply is not awaited here, as it comes only with the shutdown; the
        // recorded request shows that the transfer has reached the fake.
        ASSERT_TRUE(ktest::eventually([&] { return d.fake.http_requests().size() == 1; }, 20s)) << d.daemon->output();
        if (!c.upload) {  // the body has begun to arrive
            ASSERT_TRUE(ktest::eventually(
                [&] {
                    // Any non-empty file counts, so the check does not depend on the name the
                    // daemon gives an unfinished download.
                    for (const auto& e : fs::directory_iterator(dir))
                        if (fs::is_regular_file(e.path()) && fs::file_size(e.path()) > 0) return true;
                    return false;
                },
                20s));
        }
        // Lets the transfer come to rest on the held answer before the signal.
        std::this_thread::sleep_for(300ms);

        const auto t0 = std::chrono::steady_clock::now();
        d.daemon->signal(SIGTERM);
        auto status = d.daemon->wait(30s);
        ASSERT_TRUE(status) << "no exit within 30 s\n" << d.daemon->output();
        EXPECT_EQ(*status, 0) << d.daemon->output();
        // The time is only printed; the 30 s limit above is what fails a slow exit.
        std::cerr << c.name << ": exited after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        // The whole listing is compared, so a leftover under any name fails the download case, and
        // the upload case also proves that its source archive was kept.
        EXPECT_EQ(left, c.upload ? std::vector<std::string>{"out.tar.gz"} : std::vector<std::string>{});
        const std::string out = d.daemon->output();
        EXPECT_NE(out.find(c.upload ? "Upload-HTTP fehlgeschlagen: abgebrochen" : "Schreiben fehlgeschlagen: abgebrochen"),
                  std::string::npos)
            << out;
        // Answered on the link before it closed, not kept for a connection that never comes.
        auto reply = d.fake.wait_response(id, 5s);
        ASSERT_TRUE(reply) << out;
        EXPECT_EQ((*reply)["payload"]["success"], false) << reply->dump();
        EXPECT_EQ((*reply)["payload"]["error"], "daemon wird beendet") << reply->dump();
        EXPECT_EQ(out.find("für die nächste Verbindung"), std::string::npos) << out;
        std::lock_guard lk(mu);
        // The handler shares this vector, hence the lock.
        unanswered.clear();
    }
}

}  // namespace
