#pragma once
// Recording stand-ins for the services a game server reports to: the status
// and heartbeat store, the event sender, and installation services whose
// game update the test can hold and release.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/sender.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/services.hpp"

namespace ktest {

class RecordingStore : public korvane::gameserver::DBUpdater, public korvane::gameserver::DatabaseHeartbeater {
public:
    std::mutex mu;  // guards the lists
    std::vector<std::pair<std::string, std::string>> statuses;
    std::vector<std::pair<double, std::int64_t>> heartbeats;
    korvane::Status UpdateServerStatus(const std::string& id, const std::string& st,
                                       std::optional<std::int64_t>) override {
        std::lock_guard lk(mu);
        statuses.emplace_back(id, st);
        return korvane::ok();
    }
    korvane::Status UpdateServerHeartbeat(const std::string&, double cpu, std::int64_t ram) override {
        std::lock_guard lk(mu);
        heartbeats.emplace_back(cpu, ram);
        return korvane::ok();
    }
    std::size_t heartbeatCount() {
        std::lock_guard lk(mu);
        return heartbeats.size();
    }
};

// The game-server events sent, in order.
struct RecordingEvents {
    std::mutex mu;                                              // guards sent
    std::vector<std::pair<std::string, nlohmann::json>> sent;  // action, payload
    korvane::events::EventSender func() {
        return [this](const korvane::Context&, const std::string& ns, const std::string& action,
                      const nlohmann::json& p) {
            std::lock_guard lk(mu);
            EXPECT_EQ(ns, "gameserver");
            sent.emplace_back(action, p);
            return korvane::ok();
        };
    }
};

// Installation services whose game update can be held open by the test.
class FakeInstall : public korvane::gameserver::InstallServices {
public:
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;              // the update waits while this is set
    int entered = 0;                // updates begun
    korvane::Status result = korvane::ok();  // what the update returns
    std::vector<korvane::gameserver::GameserverUpdateRequest> requests;
    std::vector<std::string> lines;  // lines the update reports

    void waitEntered(int n) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return entered >= n; });
    }
    void release() {
        {
            std::lock_guard lk(m);
            hold = false;
        }
        cv.notify_all();
    }

    korvane::Status UpdateGameserverViaDocker(const korvane::Context& ctx,
                                              const korvane::gameserver::LineCallback& on_line,
                                              korvane::gameserver::GameserverUpdateRequest req) override {
        std::unique_lock lk(m);
        requests.push_back(req);
        ++entered;
        cv.notify_all();
        // Held until released or until the caller gives up.
        while (hold && !ctx.done()) cv.wait_for(lk, std::chrono::milliseconds(5));
        if (hold) return korvane::fail(ctx.err());
        auto out = lines;
        auto r = result;
        lk.unlock();
        for (const auto& l : out)
            if (on_line) on_line(l);
        return r;
    }
};

}  // namespace ktest
