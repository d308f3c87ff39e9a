// Re-attach after a daemon restart, exit watch and stop against the real
// engine: the runtime objects of one "daemon" are dropped without stopping the
// containers, and a second one recovers them from the store.
#include <gtest/gtest.h>

#include <random>

#include "database/database.hpp"
#include "support/runtime_setup.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/recovery.hpp"
#include "gameserver/server.hpp"
#include "support/docker_fixture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace std::chrono_literals;
namespace gs = korvane::gameserver;
namespace dk = korvane::gameserver::docker;
using json = nlohmann::json;

namespace {

constexpr const char* kImage = ktest::kBusyboxImage;
// How long a condition that the engine brings about may take on a loaded
// host: its console echo, its first statistics sample (the engine answers a
// stats request after its own sampling interval, later under load) and
// the heartbeat loop behind it (30 s). Only the bound, never the pace.
constexpr auto kEngineBound = 180s;

class Lifecycle : public ktest::DockerTest<> {
protected:
    void SetUp() override {
        DockerTest::SetUp();
        if (!Ready()) return;
        auto db = database::Database::New(tmp_ / "korvane.db");
        ASSERT_TRUE(db) << db.error().text();
        db_ = std::shared_ptr<database::Database>(std::move(*db));
        std::mt19937_64 rng{std::random_device{}()};
        sid_ = fmt::format("r{:08x}", static_cast<unsigned>(rng()));
        removeContainerAtEnd("kx-" + sid_);
    }

    // A "daemon": manager with the engine, the store and an event recorder.
    std::unique_ptr<gs::Manager> daemon() {
        auto rt = std::make_shared<gs::Runtime>();
        ktest::connectTestDocker(*rt, engine_, tmp_ / "volumes", "bridge");
        rt->store = gs::storeOf(db_);
        rt->events->Bind([this](const Context&, const std::string&, const std::string& action, const json& p) {
            std::lock_guard lk(events_mu_);
            events_.emplace_back(action, p);
            return ok();
        });
        return std::make_unique<gs::Manager>(rt);
    }

    // A running shell container of the server, as a start would leave it.
    std::string startContainer(gs::Manager& m) {
        auto vol = m.services().volumes->Create(sid_);
        EXPECT_TRUE(vol);
        dk::RuntimeSpec s;
        s.ServerID = sid_;
        s.Image = kImage;
        s.Cmd = {"/bin/sh"};
        s.ServerFilesDir = vol.value_or("");
        s.NetworkMode = "bridge";
        auto id = m.services().runtimeClient->Create(Context::background().with_timeout(30s), s);
        EXPECT_TRUE(id) << id.error().text();
        EXPECT_TRUE(m.services().runtimeClient->Start(Context::background().with_timeout(30s), *id));
        database::ServerState row;
        row.ServerID = sid_;
        row.Status = "running";
        row.MySQLID = 7;
        row.ConfigJSON = json{{"game_data", {{"runtime", {{"stop_mode", "console_command"}, {"stop_command", "exit"},
                                                          {"stop_timeout_sec", 10}}}}}}
                             .dump();
        EXPECT_TRUE(db_->SaveServerState(row));
        return *id;
    }

    bool historyHas(gs::Server& s, const std::string& text) {
        return ktest::eventually(
            [&] {
                for (auto& l : s.ConsoleBuffer().GetAll())
                    if (l.find(text) != std::string::npos) return true;
                return false;
            },
            kEngineBound);
    }

    std::string storedStatus() {
        auto rows = db_->GetAllServerStates();
        if (!rows) return "?";
        for (auto& r : *rows)
            if (r.ServerID == sid_) return r.Status;
        return "";
    }

    ktest::TempDir tmp_;
    std::shared_ptr<database::Database> db_;
    std::string sid_;
    std::mutex events_mu_;  // guards events_
    std::vector<std::pair<std::string, json>> events_;
};

TEST_F(Lifecycle, RestartReattachesConsoleFlowsStopByConsoleCommand) {
    auto first = daemon();
    auto cid = startContainer(*first);
    gs::recoverServerStates(*db_, *engine_, *first);
    auto s1 = first->Get(sid_);
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->Name(), "Server-7");
    auto con = s1->Console();
    ASSERT_TRUE(con);
    ASSERT_TRUE(con->SendCommand("echo one-$((40+2))"));
    ASSERT_TRUE(historyHas(*s1, "one-42"));

    // The daemon goes without stopping anything (as after kill -9).
    first->DestroyAll();
    first.reset();
    auto info = dk::InspectContainer(Context::background().with_timeout(kEngineBound), *engine_, cid);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->Running);

    auto second = daemon();
    gs::recoverServerStates(*db_, *engine_, *second);
    auto s2 = second->Get(sid_);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->State(), "running");
    EXPECT_EQ(s2->ContainerID(), cid);
    auto con2 = s2->Console();
    ASSERT_TRUE(con2);
    ASSERT_TRUE(con2->SendCommand("echo two-$((40+3))"));
    ASSERT_TRUE(historyHas(*s2, "two-43"));
    // The re-attached server's heartbeat reaches its row (from the
    // statistics reader's first sample, else from the heartbeat loop).
    ASSERT_TRUE(ktest::eventually(
        [&] {
            auto rows = db_->GetAllServerStates();
            if (!rows) return false;
            for (auto& r : *rows)
                if (r.ServerID == sid_ && r.LastHeartbeat.has_value()) return true;
            return false;
        },
        kEngineBound, 200ms))
        << "no heartbeat stored for " << sid_ << " within " << kEngineBound.count() << " s";

    // Stop by console command: the shell ends on "exit" within the time-out.
    ASSERT_TRUE(s2->Stop(Context::background()));
    EXPECT_EQ(s2->State(), "offline");
    EXPECT_EQ(s2->ContainerID(), "");
    EXPECT_EQ(s2->Console(), nullptr);
    auto gone = dk::InspectContainer(Context::background().with_timeout(kEngineBound), *engine_, cid);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(Errc::not_found));
    second->DestroyAll();
}

TEST_F(Lifecycle, CrashIsSeenByTheExitWatch) {
    auto m = daemon();
    startContainer(*m);
    gs::recoverServerStates(*db_, *engine_, *m);
    auto s = m->Get(sid_);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Console()->SendCommand("exit 3"));
    ASSERT_TRUE(ktest::eventually([&] { return s->State() == "crashed"; }, kEngineBound)) << s->State();
    // The state is set before the row is written and the event is sent.
    (void)ktest::eventually(
        [&] {
            std::lock_guard lk(events_mu_);
            return !events_.empty();
        },
        5s);
    EXPECT_EQ(storedStatus(), "crashed");
    std::lock_guard lk(events_mu_);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().first, "crashed");
    EXPECT_EQ(events_.back().second["exit_code"], 3);
    m->DestroyAll();

    // The next start-up finds the ended container: the row stays, nothing is registered.
    auto next = daemon();
    gs::recoverServerStates(*db_, *engine_, *next);
    EXPECT_EQ(next->Get(sid_), nullptr);
    EXPECT_EQ(storedStatus(), "crashed");
}

}  // namespace
