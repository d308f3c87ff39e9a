// Work that follows a command's immediate reply, bounded by its kind: it
// starts only once its reply went out, beyond the bound the refusal is the
// reply and the work never runs, and a reply that never reaches the writer
// does not keep its work from running (nor its slot taken).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <semaphore>
#include <string>
#include <system_error>
#include <vector>

#include "common/thread.hpp"
#include "harness.hpp"
#include "websocket/client_background.hpp"

namespace {
using namespace wstest;
using korvane::Context;
using ws::Command;
using ws::Reply;

constexpr ws::BackgroundKind kTestKind{"Test-Aufträge", 1, 1, 0};  // no places of its own: the shared one alone

// Index of the first recorded frame that pred accepts, or the count.
std::size_t indexOf(const ktest::FakeDashboard& fake, const std::function<bool(const json&)>& pred) {
    auto frames = fake.frames();
    return std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.json.is_object() && pred(f.json); }) -
           frames.begin();
}

TEST(AfterReply, StartsAfterItsReplyAndRefusesBeyondItsKind) {
    std::counting_semaphore<8> release{0};
    std::atomic<int> ran{0};
    Harness h;
    h.standard_handlers = false;
    ws::Client& c = h.make();
    auto work = [&](const std::string& id) {
        return [&, id](const Context& bg) {
            (void)c.SendEvent(bg, "install", "status", json{{"server_id", "7"}, {"marker", id}});
            ++ran;
            (void)release.try_acquire_for(kWait);
        };
    };
    c.router().Add("gameserver.update", [&](const Context&, const Command& cmd) {
        return c.RunAfterReply(kTestKind, cmd.id, "gameserver.update", "7",
                               Reply::Gameserver("gameserver.update", "7", true, ""), work(cmd.id));
    });
    // A handler whose admitted reply is lost before the writer sees it.
    c.router().Add("gameserver.install", [&](const Context&, const Command& cmd) {
        (void)c.RunAfterReply(kTestKind, cmd.id, "gameserver.install", "7",
                              Reply::Gameserver("gameserver.install", "7", true, ""), work(cmd.id));
        return Reply::Gameserver("gameserver.install", "7", false, "anders beantwortet");
    });
    h.start();
    ASSERT_TRUE(h.wait_connected());

    auto replyAt = [&](const std::string& id) {
        return indexOf(h.fake, [&](const json& f) { return f.value("type", "") == "command_response" && f.value("id", "") == id; });
    };
    auto eventAt = [&](const std::string& id) {
        return indexOf(h.fake, [&](const json& f) {
            return f.value("type", "") != "command_response" && f.dump().find("\"marker\":\"" + id + "\"") != std::string::npos;
        });
    };

    // One runs, one waits (both answered at once), the third is refused.
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(h.fake.send_command(id, "gameserver.update", json::object()));
    for (const char* id : {"a", "b"}) {
        auto p = reply_payload(h.fake, id);
        EXPECT_EQ(p["success"], true) << id << " " << p;
        EXPECT_EQ(p["error"], "") << id;
    }
    auto refused = reply_payload(h.fake, "c");
    EXPECT_EQ(refused["success"], false) << refused;
    EXPECT_EQ(refused["server_id"], "7");
    EXPECT_EQ(refused["error"], "zu viele gleichzeitige Test-Aufträge: 1 laufen, 1 warten bereits — später erneut versuchen");

    ASSERT_TRUE(ktest::eventually([&] { return eventAt("a") < h.fake.frames().size(); }, kWait));
    EXPECT_LT(replyAt("a"), eventAt("a"));
    EXPECT_EQ(ran.load(), 1);  // b waits for a's slot
    release.release();
    ASSERT_TRUE(ktest::eventually([&] { return ran.load() == 2; }, kWait));
    release.release();

    // A reply lost on its way still lets its work run, which then frees the slot.
    ASSERT_TRUE(h.fake.send_command("d", "gameserver.install", json::object()));
    EXPECT_EQ(reply_payload(h.fake, "d")["error"], "anders beantwortet");
    ASSERT_TRUE(ktest::eventually([&] { return ran.load() == 3; }, kWait));
    release.release();
    ASSERT_TRUE(h.fake.send_command("e", "gameserver.update", json::object()));
    ASSERT_TRUE(ktest::eventually([&] { return ran.load() == 4; }, kWait));
    // The work runs once its reply was handed over; the fake may read it later.
    ASSERT_TRUE(ktest::eventually([&] { return eventAt("e") < h.fake.frames().size(); }, kWait));
    EXPECT_LT(replyAt("e"), eventAt("e"));
    release.release(4);  // nothing left blocked when the client goes
    h.stop();
    EXPECT_EQ(ran.load(), 4);  // c never ran
}

// Work accepted to wait and given up at shutdown reports its failure: work
// after an immediate reply through its own report (after that reply), work
// answered when done with a failed reply; work that ran ends by its context.
TEST(AfterReply, WorkGivenUpAtShutdownReportsItsFailure) {
    constexpr ws::BackgroundKind kAfter{"Test-Folgeaufträge", 1, 0, 1};
    constexpr ws::BackgroundKind kAnswered{"Test-Antworten", 1, 0, 1};
    std::mutex mu;
    std::vector<std::string> dropped;
    std::atomic<int> ran{0};
    Harness h;
    h.standard_handlers = false;
    ws::Client& c = h.make();
    c.router().Add("gameserver.update", [&](const Context&, const Command& cmd) {
        const std::string server = cmd.payload.value("server_id", "");
        return c.RunAfterReply(
            kAfter, cmd.id, "gameserver.update", server, Reply::Gameserver("gameserver.update", server, true, ""),
            [&](const Context& bg) {
                ++ran;
                (void)bg.sleep_for(kWait * 6);
            },
            {},
            [&, id = cmd.id](const std::string& why) {
                std::lock_guard lk(mu);
                dropped.push_back(id + ": " + why);
            });
    });
    c.router().Add("gameserver.apply_config", [&](const Context&, const Command& cmd) {
        const std::string server = cmd.payload.value("server_id", "");
        return c.RunBackground(kAnswered, cmd.id, "gameserver.apply_config", server, [&, server](const Context& bg) {
            ++ran;
            (void)bg.sleep_for(kWait * 6);
            return Reply::Response("gameserver.apply_config", server, true, "fertig");
        });
    });
    h.start();
    ASSERT_TRUE(h.wait_connected());
    for (const char* id : {"u1", "u2"}) ASSERT_TRUE(h.fake.send_command(id, "gameserver.update", {{"server_id", id}}));
    for (const char* id : {"a1", "a2"})
        ASSERT_TRUE(h.fake.send_command(id, "gameserver.apply_config", {{"server_id", id}}));
    for (const char* id : {"u1", "u2"}) EXPECT_EQ(reply_payload(h.fake, id)["success"], true) << id;
    ASSERT_TRUE(ktest::eventually([&] { return ran.load() == 2; }, kWait));

    c.StopBackground();  // while the session still stands, so that the answers show
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(dropped, std::vector<std::string>{"u2: daemon wird beendet"});
    }
    auto a2 = reply_payload(h.fake, "a2");
    EXPECT_EQ(a2["success"], false) << a2;
    EXPECT_EQ(a2["server_id"], "a2");
    EXPECT_EQ(a2["error"], "daemon wird beendet");
    EXPECT_EQ(reply_payload(h.fake, "a1")["success"], true);  // it ran: its own reply
    EXPECT_EQ(ran.load(), 2);
}

// A lane whose thread cannot be made refuses that command and gives its
// slot back: with one running place and none waiting, the next command runs.
TEST(AfterReply, AThreadThatCannotBeMadeRefusesItsCommandAndGivesItsSlotBack) {
    constexpr ws::BackgroundKind kOne{"Test-Einzelaufträge", 1, 0, 0};
    std::atomic<int> failures{1};
    std::atomic<int> ran{0};
    Harness h;
    h.standard_handlers = false;
    h.opts.spawner = [&](std::function<void()> f) -> korvane::Result<std::jthread> {
        if (failures.fetch_sub(1) > 0)
            return korvane::fail(korvane::Error("no thread for test: Ressource nicht verfügbar", korvane::Errc::busy));
        return korvane::startThread("test", std::move(f));
    };
    ws::Client& c = h.make();
    c.router().Add("gameserver.apply_config", [&](const Context&, const Command& cmd) {
        return c.RunBackground(kOne, cmd.id, "gameserver.apply_config", "7", [&](const Context&) {
            ++ran;
            return Reply::Response("gameserver.apply_config", "7", true, "fertig");
        });
    });
    h.start();
    ASSERT_TRUE(h.wait_connected());
    ASSERT_TRUE(h.fake.send_command("x", "gameserver.apply_config", json::object()));
    auto x = reply_payload(h.fake, "x");
    EXPECT_EQ(x["success"], false) << x;
    EXPECT_EQ(x["server_id"], "7");
    EXPECT_EQ(x["error"].get<std::string>().rfind("hintergrund-task nicht gestartet: ", 0), 0u) << x;
    ASSERT_TRUE(h.fake.send_command("y", "gameserver.apply_config", json::object()));
    auto y = reply_payload(h.fake, "y");
    EXPECT_EQ(y["success"], true) << y;
    EXPECT_EQ(ran.load(), 1);
}


// The hand-over to a successor: while it holds, work of other kinds is
// refused and what waited is answered so; what runs is finished and
// answered before the hand-over goes on, or, once its bound has passed,
// cancelled and answered with its failure. Released, work is taken again.
TEST(AfterReply, AHandOverAnswersEveryCommandBeforeItGoesOn) {
    constexpr ws::BackgroundKind kWork{"Test-Arbeiten", 1, 1, 0};
    constexpr ws::BackgroundKind kOwn{"Test-Übergaben", 1, 0, 0};
    const std::string why = "übergabe läuft";
    const std::string cut = "übergabe: abgebrochen";
    std::counting_semaphore<8> release{0};
    std::atomic<int> ran{0};
    Harness h;
    h.standard_handlers = false;
    ws::Client& c = h.make();
    // Work that ends when released, or answers its failure when cancelled.
    c.router().Add("gameserver.backup", [&](const Context&, const Command& cmd) {
        return c.RunBackground(kWork, cmd.id, "gameserver.backup", "7", [&](const Context& bg) {
            ++ran;
            while (!release.try_acquire_for(std::chrono::milliseconds(10)))
                if (bg.done()) return Reply::Response("gameserver.backup", "7", false, bg.err().text());
            return Reply::Response("gameserver.backup", "7", true, "");
        });
    });
    // Answered on the loop: once it is, every command before it was taken.
    c.router().Add("ping", [](const Context&, const Command&) { return Reply::Response("ping", "", true, ""); });
    h.start();
    ASSERT_TRUE(h.wait_connected());
    auto sendAndSync = [&](const std::string& id) {
        ASSERT_TRUE(h.fake.send_command(id, "gameserver.backup", json::object()));
        ASSERT_TRUE(h.fake.send_command("ping-" + id, "ping", json::object()));
        ASSERT_EQ(reply_payload(h.fake, "ping-" + id)["success"], true);
    };
    auto refusedWith = [&](const std::string& id, const std::string& text) {
        auto p = reply_payload(h.fake, id);
        EXPECT_EQ(p["success"], false) << id << " " << p;
        EXPECT_EQ(p["error"], text) << id << " " << p;
    };

    // Within the bound: the running work ends and is answered first.
    sendAndSync("runs");
    sendAndSync("waits");
    c.HoldBackground(kOwn, why);
    refusedWith("waits", why);
    sendAndSync("comes");
    refusedWith("comes", why);
    std::atomic<bool> finished{false};
    std::jthread finish(
        [&] { finished = c.FinishBackground(Context::background().with_timeout(kWait * 4), kWait, cut); });
    release.release();
    finish.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(reply_payload(h.fake, "runs")["success"], true);

    // Released (the update failed): work is taken again.
    c.ReleaseBackground();
    sendAndSync("again");
    release.release();
    EXPECT_EQ(reply_payload(h.fake, "again")["success"], true);

    // Past the bound: what runs is cancelled and answers with its failure.
    sendAndSync("long");
    ASSERT_TRUE(ktest::eventually([&] { return ran.load() == 3; }, kWait));
    c.HoldBackground(kOwn, why);
    EXPECT_TRUE(c.FinishBackground(Context::background().with_timeout(std::chrono::milliseconds(200)), kWait, cut));
    auto cutReply = reply_payload(h.fake, "long");
    EXPECT_EQ(cutReply["success"], false) << cutReply;
    EXPECT_EQ(cutReply["error"], cut) << cutReply;  // the hand-over named, not the work's own "context canceled"
    EXPECT_EQ(ran.load(), 3);  // neither the waiting nor the refused work ran
}

// Work that the hand-over cannot wait for: cancelled past the bound, a
// failure is answered with the hand-over's text; work that ignores its
// cancellation too is answered so before Finish returns, and what it
// returns later is not sent. Work that ends well after all is answered so.
TEST(AfterReply, AHandOverAnswersWorkThatIgnoresItsCancellationBeforeItGoesOn) {
    static constexpr ws::BackgroundKind kWork{"Test-Arbeiten", 3, 0, 0};
    constexpr ws::BackgroundKind kOwn{"Test-Übergaben", 1, 0, 0};
    const std::string cut = "übergabe: abgebrochen";
    struct Case {
        const char* id;
        bool ignoresCancel;  // runs on until released, then ends well
        bool succeeds;       // cancelled: ends well all the same
        const char* error;   // the answer's error (empty: success)
    } cases[] = {
        {"honours", false, false, "übergabe: abgebrochen"},
        {"ends-well", false, true, ""},
        {"ignores", true, false, "übergabe: abgebrochen"},
    };
    std::binary_semaphore release{0};
    std::atomic<int> started{0}, returned{0};
    Harness h;
    h.standard_handlers = false;
    ws::Client& c = h.make();
    for (const auto& k : cases)
        c.router().Add(std::string("test.") + k.id, [&c, &k, &release, &started, &returned](const Context&,
                                                                                            const Command& cmd) {
            return c.RunBackground(kWork, cmd.id, cmd.name, "", [&k, &release, &started, &returned,
                                                                 type = cmd.name](const Context& bg) {
                ++started;
                if (k.ignoresCancel)
                    (void)release.try_acquire_for(kWait * 4);
                else
                    (void)bg.sleep_for(kWait * 4);
                ++returned;
                if (k.succeeds || k.ignoresCancel) return Reply::Response(type, "", true, "");
                return Reply::Response(type, "", false, bg.err().text());
            });
        });
    h.start();
    ASSERT_TRUE(h.wait_connected());
    for (const auto& k : cases) ASSERT_TRUE(h.fake.send_command(k.id, std::string("test.") + k.id, json::object()));
    ASSERT_TRUE(ktest::eventually([&] { return started.load() == 3; }, kWait));

    c.HoldBackground(kOwn, "übergabe läuft");
    EXPECT_FALSE(c.FinishBackground(Context::background().with_timeout(std::chrono::milliseconds(100)),
                                    std::chrono::milliseconds(300), cut));
    // Every command has its answer now, while the ignoring work still runs.
    EXPECT_EQ(returned.load(), 2);
    for (const auto& k : cases) {
        auto p = reply_payload(h.fake, k.id);
        EXPECT_EQ(p["success"], *k.error == 0) << k.id << " " << p;
        EXPECT_EQ(p["error"], k.error) << k.id << " " << p;
    }

    // Its late outcome is logged, never sent as a second answer.
    release.release();
    ASSERT_TRUE(ktest::eventually(
        [&] {
            return h.logs->text().find("Ergebnis von Auftrag ignores nach der Antwort der Übergabe verworfen") !=
                   std::string::npos;
        },
        kWait))
        << h.logs->text();
    std::size_t answers = 0;
    for (const auto& f : h.fake.frames())
        if (f.json.is_object() && f.json.value("type", "") == "command_response" && f.json.value("id", "") == "ignores")
            ++answers;
    EXPECT_EQ(answers, 1u);
}

}  // namespace
