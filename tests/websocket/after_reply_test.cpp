// Work that follows a command's immediate reply, bounded by its kind: it
// starts only once its reply went out, beyond the bound the refusal is the
// reply and the work never runs, and a reply that never reaches the writer
// does not keep its work from running (nor its slot taken).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <string>
#include <vector>

#include "harness.hpp"
#include "websocket/client_background.hpp"

namespace {
using namespace wstest;
using korvane::Context;
using ws::Command;
using ws::Reply;

constexpr ws::BackgroundKind kTestKind{"Test-Aufträge", 1, 1};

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
    EXPECT_LT(replyAt("e"), eventAt("e"));
    release.release(4);  // nothing left blocked when the client goes
    h.stop();
    EXPECT_EQ(ran.load(), 4);  // c never ran
}

}  // namespace
