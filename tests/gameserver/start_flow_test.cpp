// The one start flow: what it tells its report in which order, how it tells
// refusals apart (by their code, never their text), and how it gets the
// server it starts.
#include "gameserver/start_flow.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>


using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;

namespace {

// Stands in for a server with results set beforehand; it has no base class, so the flow just needs
// these method names. The first three fields are filled by position in the tests and must keep
// their order.
struct FakeServer {
    Status startResult;
    Status readyResult;
    bool neverReady = false;  // the wait lasts until its time limit
    std::string state = "offline";
    std::string afterStart = "starting";
    ServerSpec applied;
    int configured = 0;

    // The state moves on only when the start succeeds; a failed one leaves it as it was.
    Status Start(const Context&) {
        if (startResult) state = afterStart;
        return startResult;
    }
    // With neverReady set, the hour's sleep is cut short when the context's time limit runs out,
    // and the context's error becomes the result. A limit of 20ms thus ends the wait after about
    // 20ms.
    Status WaitForReady(const Context& ctx) {
        if (!neverReady) return readyResult;
        ctx.sleep_for(1h);
        return fail(ctx.err());
    }
    std::string State() const { return state; }
    void SetState(std::string_view s) { state = s; }
    // Keeps the last settings and counts the calls, so a test can tell that they were applied
    // again to a server already held.
    void Configure(const ServerSpec& s, std::string_view, const events::EventSender&) {
        applied = s;
        ++configured;
    }
};

struct FakeRegistry {
    std::map<std::string, std::shared_ptr<FakeServer>> servers;
    std::vector<std::string> notices;
    struct Got {
        std::shared_ptr<FakeServer> server;
        bool created;
    };
    // The notice is recorded only when a server is made; a known id returns the held server and
    // leaves notices alone.
    Got GetOrCreate(const std::string& id, std::string_view notice) {
        if (auto it = servers.find(id); it != servers.end()) return {it->second, false};
        notices.emplace_back(notice);
        // The map and the caller share the new server, so a state set through one is seen through
        // the other.
        return {servers[id] = std::make_shared<FakeServer>(), true};
    }
};

// Records what the flow tells, in order.
struct Recorder final : StartReport {
    std::vector<std::string> told;
    void starting() override { told.push_back("starting"); }
    void started() override { told.push_back("started"); }
    Status running(Readiness how) override {
        told.push_back(how == Readiness::ready ? "running ready" : "running timed out");
        return ok();
    }
    // Notes the kind of refusal and gives the error back as a failed status.
    Status notStarted(StartRefusal why, const Error& e) override {
        told.push_back(why == StartRefusal::alreadyUp  ? "already up"
                       : why == StartRefusal::notTried ? "not tried"
                                                       : "failed");
        return fail(e);
    }
};

}  // namespace

TEST(StartFlow, TellsTheReportInOrder) {
    // Each row scripts the fake and lists the calls expected. afterStart decides what a failed
    // wait means: still "starting" is told as "running timed out", while "crashed" is told as
    // nothing more. In the row without a wait, the ready error "never" must not show, which proves
    // that the wait was not made.
    struct Case {
        const char* name;
        Status start, ready;
        bool neverReady;
        std::string afterStart;
        bool wait, succeeds;
        std::vector<std::string> told;
    } cases[] = {
        {"ready", {}, {}, false, "starting", true, true, {"starting", "started", "running ready"}},
        {"no wait asked", {}, fail("never"), false, "starting", false, true, {"starting", "started", "running ready"}},
        {"wait ran out, server up", {}, {}, true, "starting", true, true,
         {"starting", "started", "running timed out"}},
        // Down during the wait: its exit watch reports it, the flow tells nothing more.
        {"went down", {}, fail("server crashed during start"), false, "crashed", true, true, {"starting", "started"}},
        {"start failed", fail("kein Paket"), {}, false, "", true, false, {"starting", "failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv{c.start, c.ready, c.neverReady};
        srv.afterStart = c.afterStart;
        Recorder r;
        StartAwaitOptions opts;
        // Without a readyTimeout the flow does not wait. The 20ms keep the row that runs out
        // short, and the 10s are never used up because the fake answers at once.
        if (c.wait) opts.readyTimeout = c.neverReady ? 20ms : 10s;
        Status st = startServer(Context::background(), srv, "s1", opts, r);
        // Success means that the start itself worked, so a server that went down during the wait
        // still counts as a success.
        EXPECT_EQ(st.has_value(), c.succeeds);
        EXPECT_EQ(r.told, c.told);
    }
}

TEST(StartFlow, RefusalsAreToldApartByTheirCode) {
    const Context live = Context::background();
    // Cancelled inside the lambda, so that the finished context can be const.
    const Context ended = [] {
        auto c = Context::background().with_cancel();
        c.cancel();
        return c;
    }();
    struct Case {
        const char* name;
        Error error;
        // A pointer, so rows can share the two contexts above. The context matters by itself:
        // "docker weg" has no telling code and counts as not tried only because its caller has
        // ended.
        const Context* ctx;
        StartRefusal want;
    } cases[] = {
        {"already", Error("server is already running", Errc::already), &live, StartRefusal::alreadyUp},
        {"power lock, wrapped", Error::wrap("start abgelehnt", Error("Stop laeuft bereits seit 2s", Errc::busy)),
         &live, StartRefusal::notTried},
        {"daemon ending", Error("start abgelehnt: daemon wird beendet", Errc::cancelled), &live,
         StartRefusal::notTried},
        {"the caller gave up", Error("docker weg"), &ended, StartRefusal::notTried},
        // The texts alone mean nothing.
        {"text of already", Error("server is already starting"), &live, StartRefusal::failed},
        {"text of the lock", Error("start abgelehnt: Stop laeuft bereits seit 2s"), &live, StartRefusal::failed},
    };
    for (const auto& c : cases) EXPECT_EQ(startRefusalOf(*c.ctx, c.error), c.want) << c.name;
}

// The power lock's refusal carries its code through the start's wrapping.
TEST(StartFlow, ThePowerLockRefusesWithItsCode) {
    PowerLocker lock;
    // The lock stays held by "Stop" for the rest of the test, so the second Acquire has to be
    // refused.
    ASSERT_TRUE(lock.Acquire("Stop"));
    auto again = lock.Acquire("Start");
    ASSERT_FALSE(again);
    // Wrapped with the same words a start puts in front, so the code has to survive one layer of
    // wrapping.
    EXPECT_EQ(startRefusalOf(Context::background(), Error::wrap("start abgelehnt", again.error())),
              StartRefusal::notTried);
}

TEST(StartFlow, PrepareGetsOrMakesTheServerAndAppliesTheSettings) {
    FakeRegistry reg;
    // The id "7" is the key under which the registry keeps the server, so later calls with these
    // settings find the same one.
    const ServerSpec settings{.id = "7", .image = std::string("img")};

    // Made: the notice is logged; nothing to reset.
    auto made = prepareStart(reg, settings, {"server_start", "neu", true}, {});
    ASSERT_TRUE(made);
    EXPECT_EQ(reg.notices, std::vector<std::string>{"neu"});
    EXPECT_EQ(made->applied.image, "img");

    // Held: a crashed or stopping server goes offline first, only where asked.
    struct Case {
        std::string from;
        bool reset;
        std::string want;
    } cases[] = {
        {"crashed", true, "offline"},  {"stopping", true, "offline"}, {"running", true, "running"},
        {"crashed", false, "crashed"}, {"stopping", false, "stopping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + (c.reset ? " reset" : ""));
        // All rows reuse the one server, so its state is set afresh before each call.
        made->state = c.from;
        auto again = prepareStart(reg, settings, {"gameserver.start", "neu", c.reset}, {});
        // The same pointer must come back, not an equal server made anew.
        EXPECT_EQ(again, made);
        EXPECT_EQ(again->state, c.want);
    }
    // Still the one notice from the first call, as the five rows found the server held.
    EXPECT_EQ(reg.notices.size(), 1u);
    // One call when the server was made plus five from the rows: settings are applied each time,
    // even to a running server and where no reset was asked.
    EXPECT_EQ(made->configured, 6);
}
