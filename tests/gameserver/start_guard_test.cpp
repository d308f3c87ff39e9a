// What a start shares with the rest of the daemon: a tree removal of the
// server and its power work exclude each other, a shutdown either cancels a
// start or the start never begins, and the disk limit is set by the start
// itself, before its container is made, not where the settings arrive.
#include "gameserver/start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/quota.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server_spec.hpp"
#include "kxinit_image.hpp"
#include "pkgspec/paket.hpp"
#include "server_access.hpp"
#include "support/fake_engine.hpp"
#include "support/runtime_setup.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;

namespace {

// One list of what the engine and the quota service were asked, in order.
struct Asked {
    std::mutex mu;
    std::vector<std::string> what;
    void note(std::string w) {
        std::lock_guard lk(mu);
        what.push_back(std::move(w));
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return what;
    }
};

constexpr const char* kHeldContainer = "c0ffee0000000000000000000000000000000000000000000000000000000002";

// A host with network and image in place; the create waits while `hold`
// is set (or until the context of the request ends), as the engine finishes
// a create it has taken whatever becomes of the start that asked.
class HoldingEngine : public ktest::FakeEngine {
public:
    explicit HoldingEngine(Asked& a) : asked(a) {}
    Asked& asked;
    std::atomic<bool> hold{false};
    std::atomic<bool> inCreate{false};

    Result<std::string> ContainerCreate(const Context& ctx, const std::string&, const nlohmann::json&) override {
        asked.note("create");
        inCreate = true;
        for (int i = 0; hold && !ctx.done() && i < 3000; ++i) ctx.sleep_for(10ms);
        inCreate = false;
        if (ctx.done()) return fail(ctx.err());
        return std::string(kHeldContainer);
    }
    Status ContainerStart(const Context&, const std::string&) override {
        asked.note("start");
        return ok();
    }
    Status ContainerRemove(const Context&, const std::string& id, bool, bool) override {
        std::lock_guard lk(removedMu);
        removed.push_back(id);
        return ok();
    }
    std::vector<std::string> removedNow() {
        std::lock_guard lk(removedMu);
        return removed;
    }
    std::mutex removedMu;  // guards removed
    std::vector<std::string> removed;
    Result<std::unique_ptr<docker::Stream>> ContainerAttach(const Context& ctx, const std::string&,
                                                            const docker::AttachOptions&) override {
        return std::unique_ptr<docker::Stream>(std::make_unique<ktest::QuietStream>(ctx));
    }
};

class NotingQuotas : public filesystem::ProjectQuotas {
public:
    explicit NotingQuotas(Asked& a) : asked(a) {}
    Asked& asked;
    Result<std::uint32_t> ProjektIDAus(const std::string&) override { return 5u; }
    filesystem::QuotaPruefung PruefeProjektQuota(const std::string&) override {
        return {.Moeglich = true, .Dateisystem = "xfs"};
    }
    Status SetzeProjektQuota(const Context&, const std::string& folder, std::uint32_t, std::int64_t bytes) override {
        asked.note(fmt::format("quota {} {}", folder, bytes));
        return ok();
    }
};

struct StartHost {
    ktest::TempDir dir;
    Asked asked;
    std::shared_ptr<HoldingEngine> engine = std::make_shared<HoldingEngine>(asked);
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    std::mutex eventsMu;  // guards events
    std::vector<nlohmann::json> events;
    std::unique_ptr<Manager> mgr;

    StartHost() {
        ktest::connectTestDocker(*rt, engine, (dir.path() / "volumes").string(), "korvane");
        rt->quotas = std::make_shared<NotingQuotas>(asked);
        rt->events->Bind([this](const Context&, const std::string& ns, const std::string& action,
                                const nlohmann::json& p) {
            std::lock_guard lk(eventsMu);
            events.push_back({{"ns", ns}, {"action", action}, {"payload", p}});
            return ok();
        });
        mgr = std::make_unique<Manager>(rt);
    }
    // The settings of a start command: image, package, install folder, limits.
    ServerSpec vorgabe(const std::string& id, std::int64_t diskGB = 0) {
        auto p = pkgspec::Deute(ktest::kKxTestPackage);
        EXPECT_TRUE(p) << p.error().text();
        return ServerSpec{.id = id,
                          .installPath = (dir.path() / "volumes" / id).string(),
                          .paket = std::make_shared<const pkgspec::Paket>(std::move(*p)),
                          .limits = diskGB > 0 ? std::optional(ResourceLimits{}) : std::nullopt,
                          .diskGB = diskGB,
                          .image = "korvane-test/busybox:latest"};
    }
    std::shared_ptr<Server> prepared(const std::string& id, std::int64_t diskGB = 0) {
        return prepareStart(*mgr, vorgabe(id, diskGB), {"gameserver.start", "neu"});
    }
    // Starts s on a task of its own, held in the engine's create.
    std::future<Status> startHeld(Server& s) {
        engine->hold = true;
        auto f = std::async(std::launch::async, [&s] { return s.Start(Context::background()); });
        EXPECT_TRUE(ktest::eventually([&] { return engine->inCreate.load(); }, 10s));
        return f;
    }
};

}  // namespace

// The marks one server can hold, and which of them keep which other out.
TEST(ServerMarks, ATreeRemovalAndTheServersOtherWorkExcludeEachOther) {
    struct Case {
        std::string name;
        MarkKind first;   // held
        MarkKind second;  // wanted
        std::optional<MarkKind> refusedBy;
    };
    const std::vector<Case> cases = {
        {"work beside work", MarkKind::work, MarkKind::work, std::nullopt},
        {"install beside work", MarkKind::work, MarkKind::install, std::nullopt},
        {"removal behind work", MarkKind::work, MarkKind::removal, MarkKind::work},
        {"removal behind install", MarkKind::install, MarkKind::removal, MarkKind::install},
        {"removal behind restore", MarkKind::restore, MarkKind::removal, MarkKind::restore},
        {"removal behind removal", MarkKind::removal, MarkKind::removal, MarkKind::removal},
        {"work behind removal", MarkKind::removal, MarkKind::work, MarkKind::removal},
        {"install behind removal", MarkKind::removal, MarkKind::install, MarkKind::removal},
        {"restore behind removal", MarkKind::removal, MarkKind::restore, MarkKind::removal},
    };
    auto take = [](InstallMarks& m, MarkKind k) {
        return k == MarkKind::work ? m.BeginWork("5") : m.Begin("5", k);
    };
    auto drop = [](InstallMarks& m, MarkKind k) { k == MarkKind::work ? m.EndWork("5") : m.End("5"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallMarks m;
        ASSERT_FALSE(take(m, c.first));
        EXPECT_EQ(take(m, c.second), c.refusedBy);
        EXPECT_FALSE(m.Begin("6", c.second == MarkKind::work ? MarkKind::install : c.second));  // another server
        if (!c.refusedBy) drop(m, c.second);
        drop(m, c.first);
        // Free again once the first has ended.
        EXPECT_FALSE(take(m, c.second));
        EXPECT_EQ(m.Removing("5"), c.second == MarkKind::removal);
    }
}

// Through the server: a removal is refused while a start is under way, and
// once it holds the server, a start and a stop are refused before they touch
// anything.
TEST(ServerMarks, ARemovalAndAStartOfTheServerNeverRunSideBySide) {
    StartHost h;
    auto s = h.prepared("5");
    ASSERT_TRUE(s);
    auto started = h.startHeld(*s);
    auto early = claimRemoval(h.rt->installs, "5");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(),
              "auf Server 5 läuft gerade ein Start, ein Stopp, eine Migration oder eine Config-Anwendung — Löschung "
              "später erneut versuchen");
    h.engine->hold = false;
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(started.get());

    ASSERT_TRUE(s->Stop(Context::background().with_timeout(30s)));
    auto removal = claimRemoval(h.rt->installs, "5");
    ASSERT_TRUE(removal) << removal.error().text();
    const auto before = h.asked.all();
    const std::string busy = "auf Server 5 läuft bereits eine Löschung — später erneut versuchen";
    auto st = s->Start(Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "start abgelehnt: " + busy);
    EXPECT_EQ(startRefusalOf(Context::background(), st.error()), StartRefusal::notTried);
    st = s->Stop(Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "stop abgelehnt: " + busy);
    EXPECT_EQ(h.asked.all(), before);  // nothing was asked of the engine
    removal->reset();
    EXPECT_TRUE(claimRemoval(h.rt->installs, "5"));  // free again (and let go at once)
    s->Destroy();
}

// A shutdown before a start, or while the start is under way: the start ends
// as not tried, nothing runs, and the shutdown's stop needs none of its
// time-out.
TEST(StartShutdown, AShutdownCancelsTheStartOrTheStartNeverBegins) {
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "during the start" : "before the start");
        StartHost h;
        auto s = h.prepared("5");
        ASSERT_TRUE(s);
        std::future<Status> started;
        if (during) started = h.startHeld(*s);
        // The engine answers the create it has taken once the shutdown has
        // cancelled the start.
        std::jthread answer([&] {
            if (!during) return;
            while (!ServerTestAccess::startCancelled(*s)) std::this_thread::sleep_for(10ms);
            h.engine->hold = false;
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(h.mgr->StopAll(Context::background()));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
        Status st = during ? (started.wait_for(30s) == std::future_status::ready ? started.get() : fail("hangs"))
                           : s->Start(Context::background());
        ASSERT_FALSE(st);
        EXPECT_EQ(startRefusalOf(Context::background(), st.error()), StartRefusal::notTried) << st.error().text();
        for (const auto& a : h.asked.all()) EXPECT_NE(a, "start");
        // What the cancelled create made is gone.
        if (during) {
            const auto removed = h.engine->removedNow();
            ASSERT_FALSE(removed.empty());
            EXPECT_EQ(removed.back(), kHeldContainer);
        }
        s->Destroy();
    }
}

// A stop (a restart's first half, say) while the start's create is in
// flight: the start waits for the engine's answer, removes the container it
// got and only then gives back the power lock; it reports the cancel, not the
// step it was in; the stop then finds no container, and the next start's
// create meets no leftover.
TEST(StartCancel, ACancelledCreateIsAwaitedAndWhatItMadeRemoved) {
    StartHost h;
    auto s = h.prepared("5");
    ASSERT_TRUE(s);
    auto started = h.startHeld(*s);
    auto stopped = std::async(std::launch::async, [&] { return s->Stop(Context::background().with_timeout(120s)); });
    // The stop has cancelled the start; the engine still holds the create,
    // and with it the start holds the power lock.
    ASSERT_TRUE(ktest::eventually([&] { return ServerTestAccess::startCancelled(*s); }, 60s));
    EXPECT_TRUE(h.engine->inCreate.load());
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
    h.engine->hold = false;
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    const Status st = started.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "start abgebrochen: context canceled");
    EXPECT_TRUE(st.error().is(Errc::cancelled));
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    const auto removed = h.engine->removedNow();
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(removed.back(), kHeldContainer);
    EXPECT_EQ(s->State(), StateOffline);
    EXPECT_EQ(s->ContainerID(), "");
    for (const auto& a : h.asked.all()) EXPECT_NE(a, "start");
    // The next start goes through.
    ASSERT_TRUE(s->Start(Context::background()));
    EXPECT_EQ(s->State(), StateStarting);
    s->Destroy();
}

// The settings only record the disk limit; the start sets it (and tells its
// outcome) before it asks for the container.
TEST(StartDiskLimit, TheStartSetsItBeforeTheContainer) {
    StartHost h;
    auto s = h.prepared("5", 3);
    ASSERT_TRUE(s);
    EXPECT_TRUE(h.asked.all().empty());  // nothing walked where the settings arrived
    ASSERT_TRUE(s->Start(Context::background()));
    const std::string quota = fmt::format("quota {} {}", (h.dir.path() / "volumes" / "5").string(), 3LL << 30);
    EXPECT_EQ(h.asked.all(), (std::vector<std::string>{quota, "create", "start"}));
    {
        std::lock_guard lk(h.eventsMu);
        ASSERT_EQ(h.events.size(), 1u);
        EXPECT_EQ(h.events[0]["action"], "quota_status");
        EXPECT_EQ(h.events[0]["payload"]["erzwungen"], true);
    }
    // Set once per settings that carry limits: a later start without new ones does not walk again.
    ASSERT_TRUE(s->Stop(Context::background().with_timeout(30s)));
    ASSERT_TRUE(s->Start(Context::background()));
    EXPECT_EQ(h.asked.all(), (std::vector<std::string>{quota, "create", "start", "create", "start"}));
    s->Destroy();
}
