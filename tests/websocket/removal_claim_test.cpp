// The claim of a tree removal through the fake dashboard: it is the server's
// mark in the manager, so the file manager's removals and the server's own
// work (a start, a config apply) keep each other out.
#include <gtest/gtest.h>

#include <filesystem>

#include "gameserver/install_guard.hpp"
#include "harness.hpp"
#include "websocket/handlers_config.hpp"
#include "websocket/handlers_files.hpp"

namespace {

using namespace wstest;
namespace fs = std::filesystem;
namespace gs = korvane::gameserver;

TEST(RemovalClaim, TheFileManagersRemovalAndTheServersWorkKeepEachOtherOut) {
    Harness h;
    h.services->config = std::make_shared<korvane::config::Config>(h.cfg);
    const fs::path root = fs::path(h.cfg.Filesystem.BaseDirectory) / "s1" / "serverfiles";
    fs::create_directories(root / "maps");
    h.make();
    h.add<ws::FileHandlers>(*h.client, h.manager);
    h.add<ws::ConfigHandlers>(*h.client, h.manager);
    h.start();
    ASSERT_TRUE(h.wait_connected());
    int n = 0;
    auto err = [&](const std::string& name, json payload) -> std::string {
        const std::string id = "c" + std::to_string(++n);
        EXPECT_TRUE(h.fake.send_command(id, name, payload));
        auto r = h.fake.wait_response(id, kWait);
        if (!r) return "no reply";
        const json& p = (*r)["payload"];
        return p["success"].get<bool>() ? "" : p.value("error", "");
    };
    const json rmdir = {{"server_id", "s1"}, {"path", "maps"}};
    const json apply = {{"server_id", "s1"}, {"config_files", {{"a.cfg", {{"find", {{"a", "b"}}}}}}}};

    // While a start of the server runs, its folders are not removed.
    {
        auto start = gs::WorkGuard::Take(h.services->installs, "s1");
        ASSERT_TRUE(start);
        EXPECT_EQ(err("gameserver.files.rmdir", rmdir),
                  "auf Server s1 läuft gerade ein Start, ein Stopp, eine Migration oder eine Config-Anwendung — "
                  "Löschung später erneut versuchen");
        EXPECT_TRUE(fs::exists(root / "maps"));
    }
    // While a removal holds the server, a config apply and a start are refused.
    {
        auto removal = gs::claimRemoval(h.services->installs, "s1");
        ASSERT_TRUE(removal);
        const std::string busy = "auf Server s1 läuft bereits eine Löschung — später erneut versuchen";
        EXPECT_EQ(err("gameserver.apply_config", apply), busy);
        EXPECT_EQ(err("gameserver.files.rmdir", rmdir), busy);
        auto s = h.manager.GetOrCreate("s1").server;
        ASSERT_TRUE(s);
        auto st = s->Start(korvane::Context::background());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "start abgelehnt: " + busy);
    }
    // Free again: the removal goes through.
    EXPECT_EQ(err("gameserver.files.rmdir", rmdir), "");
    EXPECT_FALSE(fs::exists(root / "maps"));
}

}  // namespace
