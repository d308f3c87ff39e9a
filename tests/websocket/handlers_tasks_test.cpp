/*
 * Checks the task commands task:get, task:list and task:cancel from the dashboard's side. The
 * fixture connects a real client to a fake dashboard and lets the handlers work on a real store
 * and a task worker. Tests put tasks into the store directly, send a command and check both the
 * reply and the stored row. The worker stays idle until a test starts it, so queued tasks
 * otherwise remain pending.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../database/store_fixture.hpp"
#include "befund/maschinenbefund.hpp"
#include "config/config.hpp"
#include "support/fake_dashboard.hpp"
#include "websocket/client.hpp"
#include "websocket/handlers_tasks.hpp"
#include "worker/task_worker.hpp"

#include <semaphore>

using namespace korvane;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// A client registered with the fake dashboard, over a store on a real file.
class TaskCommands : public kdbtest::StoreTest {
protected:
    // The base set-up runs first, because the client, the worker and the handlers all work on its
    // store. The handlers are registered before the loop thread starts to connect.
    void SetUp() override {
        kdbtest::StoreTest::SetUp();
        cfg.Dashboard.URL = dash.url();
        cfg.Daemon.DaemonID = "d1";
        cfg.Daemon.Token = "setup";
        websocket::Options opts;
        opts.ca_file = dash.ca_file().string();
        // Fixed, empty host reports, so that registering does not depend on the machine the test
        // runs on.
        opts.hardware = [](const std::string&) -> Result<json> { return json::object(); };
        opts.machine = [](const Context&, bool) { return befund::Maschinenbefund{}; };
        client = std::make_unique<websocket::Client>(
            websocket::Deps{.config = &cfg, .configPath = (dir.path() / "daemon.yaml").string(), .db = store.get()},
            opts);
        // The shared_ptr has a deleter that does nothing, because the fixture owns the store and a
        // normal one would free it a second time. The short poll interval lets a started worker
        // pick up tasks quickly.
        taskWorker = std::make_unique<worker::TaskWorker>(
            std::shared_ptr<database::Database>(store.get(), [](database::Database*) {}), jsonlog::Logger(),
            worker::TaskWorkerOptions{.pollInterval = 10ms});
        handlers = std::make_unique<websocket::TaskHandlers>(*client, store.get(), taskWorker.get());
        handlers->Register(client->router());
        loop = std::thread([this] { (void)client->Connect(ctx); });
        ASSERT_TRUE(ktest::eventually([&] { return client->Connected(); }, 20s));
    }
    // The order matters. The loop thread uses client and ctx, so it is joined before the client
    // goes; the worker goes last, because the handlers were given a raw pointer to it. The
    // joinable() check covers a set-up that ended before the thread existed.
    void TearDown() override {
        ctx.cancel();
        client->Disconnect();
        if (loop.joinable()) loop.join();
        client.reset();
        handlers.reset();
        taskWorker.reset();
    }

    // Returns the whole response and not just its payload, because get and list put their results
    // at the top level. A timeout records a failure and yields an empty object.
    json command(const std::string& name, const json& payload) {
        std::string id = fmt::format("c{}", ++serial);
        EXPECT_TRUE(dash.send_command(id, name, payload));
        auto r = dash.wait_response(id, 10s);
        EXPECT_TRUE(r) << name << " " << payload.dump();
        return r.value_or(json::object());
    }
    // The reply writer's form: {"payload": {"action", "server_id", "success", "error", ...}}.
    static void expect_reply(const json& r, const std::string& action, const std::string& server, bool success,
                             const std::string& error) {
        // An ASSERT in a helper ends only the helper; the calling test goes on.
        ASSERT_TRUE(r.contains("payload")) << r.dump();
        const json& p = r["payload"];
        EXPECT_EQ(p.value("action", ""), action) << r.dump();
        EXPECT_EQ(p.value("server_id", ""), server) << r.dump();
        // The fallback is the opposite of what is expected, so a missing field fails. The "?" for
        // error does the same, keeping an absent text apart from an empty one.
        EXPECT_EQ(p.value("success", !success), success) << r.dump();
        EXPECT_EQ(p.value("error", "?"), error) << r.dump();
    }
    // Stores a task with priority 5 and then moves the test clock on by a second, so tasks get
    // distinct creation times and newest-first order is well defined.
    std::string enqueue(const std::string& server) {
        auto id = store->EnqueueTask("server_stop", server, "g1", nullptr, 5);
        clock.advance(1s);
        return id.value();
    }

    ktest::FakeDashboard dash;
    config::Config cfg;
    std::unique_ptr<websocket::Client> client;
    std::unique_ptr<worker::TaskWorker> taskWorker;
    std::unique_ptr<websocket::TaskHandlers> handlers;
    Context ctx = Context::background().with_cancel();
    std::thread loop;
    int serial = 0;
};

}  // namespace

TEST_F(TaskCommands, GetShowsOneTask) {
    std::string id = enqueue("s1");
    json r = command("task:get", {{"task_id", id}});
    EXPECT_EQ(r["type"], "command_response");
    EXPECT_EQ(r["command"], "task:get");
    EXPECT_EQ(r["success"], true);
    // A successful get answers with "task" at the top level, while its errors use the payload form
    // that expect_reply checks.
    EXPECT_FALSE(r.contains("payload"));
    const json& t = r["task"];
    EXPECT_EQ(t["id"], id);
    EXPECT_EQ(t["task_type"], "server_stop");
    EXPECT_EQ(t["server_id"], "s1");
    EXPECT_EQ(t["guild_id"], "g1");
    EXPECT_EQ(t["status"], "pending");
    EXPECT_EQ(t["priority"], 5);
    EXPECT_EQ(t["max_attempts"], 3);
    EXPECT_EQ(t["error"], "");
    // enqueue() moved the clock on by one second after storing the task.
    EXPECT_EQ(t["created_at"], rfc3339_utc(clock.now() - 1s));
    EXPECT_TRUE(t["started_at"].is_null());
    EXPECT_TRUE(t["completed_at"].is_null());

    // A task_id that is no string or is empty counts as missing. For an unknown one the reply's
    // server_id field carries the task id that was sent.
    struct Bad { json payload; std::string server, error; } bad[] = {
        {json::object(), "", "task_id fehlt"},
        {{{"task_id", 42}}, "", "task_id fehlt"},
        {{{"task_id", ""}}, "", "task_id fehlt"},
        {{{"task_id", "nope"}}, "nope", "Task nicht gefunden"},
    };
    for (const auto& b : bad) expect_reply(command("task:get", b.payload), "task:get", b.server, false, b.error);
}

TEST_F(TaskCommands, ListLimitsAndStatus) {
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) ids.push_back(enqueue("s1"));
    // Index 24 is the newest task. These two are what the "cancelled" filter has to find.
    ASSERT_TRUE(store->CancelTask(ids[24]));
    ASSERT_TRUE(store->CancelTask(ids[10]));

    // Without a usable number the limit is 20. Fractions are cut, so 2.9 gives 2 and 0.5 gives 0,
    // which means no rows. Negative values and the huge 1e300 return all 25.
    struct Case { json payload; size_t count; } cases[] = {
        {{{"server_id", "s1"}}, 20},
        {{{"server_id", "s1"}, {"limit", 2.9}}, 2},
        {{{"server_id", "s1"}, {"limit", -1}}, 25},
        {{{"server_id", "s1"}, {"limit", -3}}, 25},
        {{{"server_id", "s1"}, {"limit", "abc"}}, 20},
        {{{"server_id", "s1"}, {"limit", 0.5}}, 0},
        {{{"server_id", "s1"}, {"limit", 1e300}}, 25},
        {{{"server_id", "s1"}, {"status", "cancelled"}}, 2},
        {{{"server_id", "nobody"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        json r = command("task:list", c.payload);
        EXPECT_EQ(r["success"], true);
        EXPECT_EQ(r["command"], "task:list");
        ASSERT_TRUE(r["tasks"].is_array());
        EXPECT_EQ(r["tasks"].size(), c.count);
        EXPECT_EQ(r["count"], c.count);
    }
    json newest = command("task:list", {{"server_id", "s1"}, {"limit", 2}});
    EXPECT_EQ(newest["tasks"][0]["id"], ids[24]);
    EXPECT_EQ(newest["tasks"][0]["status"], "cancelled");
    EXPECT_TRUE(newest["tasks"][0]["completed_at"].is_string());
    EXPECT_EQ(newest["tasks"][1]["id"], ids[23]);
    // A list entry has six fields, fewer than task:get shows.
    EXPECT_EQ(newest["tasks"][1].size(), 6u);

    expect_reply(command("task:list", {{"limit", 5}}), "task:list", "", false, "server_id fehlt");
}

TEST_F(TaskCommands, CancelOnlyUnfinishedTasks) {
    // The second task is taken through running to completed, so that cancelling meets one that is
    // already finished.
    std::string pending = enqueue("s1"), done = enqueue("s1");
    ASSERT_TRUE(store->UpdateTaskStatus(done, "running", 0));
    ASSERT_TRUE(store->CompleteTask(done));

    expect_reply(command("task:cancel", {{"task_id", pending}}), "task:cancel", pending, true, "");
    EXPECT_EQ(command("task:get", {{"task_id", pending}})["task"]["status"], "cancelled");
    expect_reply(command("task:cancel", {{"task_id", done}}), "task:cancel", done, false,
                 "task not found or already completed");
    EXPECT_EQ(store->GetTaskByID(done)->Status, "completed");
    // Cancelling twice fails the second time, with the same text as for a completed task.
    expect_reply(command("task:cancel", {{"task_id", pending}}), "task:cancel", pending, false,
                 "task not found or already completed");
    expect_reply(command("task:cancel", json::object()), "task:cancel", "", false, "task_id fehlt");
}

TEST_F(TaskCommands, CancelEndsARunningTask) {
    std::string slow = enqueue("s1");
    // Released from inside the executor. Waiting for it makes sure that the cancel meets running
    // work and not a task still in the queue.
    std::binary_semaphore started(0);
    std::atomic<bool> ended{false};
    taskWorker->RegisterExecutor("server_stop", [&](const Context& tctx, const database::Task&) -> Status {
        started.release();
        // Returns false when the context is cancelled first, so reaching the next line within the
        // 10 seconds allowed below proves that the cancel got through.
        const bool slept = tctx.sleep_for(1h);
        ended = true;
        return slept ? ok() : fail(tctx.err());
    });
    // The executor is registered before the start, so the waiting task has one when the worker
    // picks it up.
    taskWorker->Start();
    ASSERT_TRUE(started.try_acquire_for(10s));

    expect_reply(command("task:cancel", {{"task_id", slow}}), "task:cancel", slow, true, "");
    // The work ends with its context, and its failure does not replace the row.
    ASSERT_TRUE(ktest::eventually([&] { return ended.load(); }, 10s));
    // ended is set before the executor returns its failure, so the worker is stopped before the
    // row is read.
    taskWorker->Stop();
    auto t = store->GetTaskByID(slow);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status, "cancelled");
}
