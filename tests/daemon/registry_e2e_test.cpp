// The registry reconciliation at registration, through the daemon binary: a
// registry the daemon reads only in part deletes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using RegistryE2E = ktest::DaemonTest<>;

// Counts matches that do not overlap, as each search resumes behind the last hit; text must not be
// empty, or the position would never advance.
std::size_t count(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

// First session: one readable entry, one with its id in an object, one under
// another key. Every folder stays (those of the unreadable entries and the
// plain orphan's). Second session, well-formed: the orphans go as always.
TEST_F(RegistryE2E, UnreadableEntriesKeepEveryFolderAWellFormedRegistryStillCleansUp) {
    const std::string n1 = ktest::pidName("61"), n2 = ktest::pidName("62"), n3 = ktest::pidName("63"),
                      orphan = ktest::pidName("64");
    ktest::TempDir dir;
    const fs::path base = dir.path() / "volumes";
    // A file in each folder lets the later checks tell an untouched folder from one emptied or
    // created anew.
    for (const auto& id : {n1, n2, n3, orphan}) dir.write("volumes/" + id + "/serverfiles/world.dat", "save");

    ktest::FakeDashboard fake;
    // The handler has to be in place before the daemon starts, since the first registration
    // decides which registry it gets.
    fake.on_register([&](const json&, int conn) {
        // Only n1 is readable in the first answer, so 2 of 3 entries fail; later connections get
        // n1 alone, which makes n2, n3 and orphan all unlisted.
        json reg = conn == 1 ? json::array({json{{"server_id", std::stoll(n1)}}, json{{"server_id", {{"id", n2}}}},
                                            json{{"serverId", n3}}})
                             : json::array({json{{"server_id", std::stoll(n1)}}});
        return std::optional<json>(json{{"type", "registered"}, {"serverRegistry", reg}});
    });
    dir.write("daemon.yaml", "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                             "  token: setup-token\ndashboard:\n  url: " +
                                 fake.url() + "\nfilesystem:\n  base_directory: " + base.string() +
                                 "\nsftp:\n  enabled: false\n");
    ktest::DaemonProcess daemon(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});

    ASSERT_TRUE(daemon.wait_for_output("✅ Server-Registry validiert", 60s)) << daemon.output();
    auto out = daemon.output();
    EXPECT_NE(out.find("Server-Registry unvollständig: 2 von 3 Einträgen nicht lesbar → keine Bereinigung"),
              std::string::npos)
        << out;
    // Entries are numbered from 1, so n2, second in the array, is entry 2.
    EXPECT_NE(out.find(R"(Registry-Eintrag 2 ohne lesbare server_id: {"server_id":{"id":")" + n2 + "\"}}"),
              std::string::npos)
        << out;
    // The output holds just the first session here, so one search covers all four ids.
    EXPECT_EQ(out.find("Orphan-Server"), std::string::npos) << out;
    for (const auto& id : {n1, n2, n3, orphan})
        EXPECT_TRUE(fs::exists(base / id / "serverfiles" / "world.dat")) << id;

    fake.drop();
    // The output accumulates and still holds the first session's line, so waiting for the text
    // alone would succeed at once; the second occurrence marks the new session.
    ASSERT_TRUE(ktest::eventually([&] { return count(daemon.output(), "✅ Server-Registry validiert") >= 2; }, 60s))
        << daemon.output();
    // The earlier copy predates the reconnect and lacks the cleanup lines.
    out = daemon.output();
    EXPECT_TRUE(fs::exists(base / n1 / "serverfiles" / "world.dat"));
    // The whole folder must be gone, not just its world.dat.
    for (const auto& id : {n2, n3, orphan}) {
        EXPECT_FALSE(fs::exists(base / id)) << id;
        EXPECT_NE(out.find("✅ [Cleanup] Orphan-Server " + id + " bereinigt"), std::string::npos) << out;
    }
}

}  // namespace
