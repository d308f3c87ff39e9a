#pragma once
// The health-check worker: watches the servers whose state row says
// "running"; a stale heartbeat three checks in a row, or a process that is
// gone, marks the server crashed, reports it and queues an automatic restart.
#include <chrono>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/jsonlog.hpp"
#include "database/database.hpp"
#include "events/sender.hpp"

namespace korvane::worker {

using namespace std::chrono_literals;

// Sets the in-memory state of a server the runtime holds ("crashed"); false
// when it holds none with that id.
using ServerStateSetter = std::function<bool(const std::string& serverID, std::string_view state)>;

struct HealthCheckOptions {
    std::chrono::milliseconds checkInterval = 60s;
    std::chrono::milliseconds heartbeatTimeout = 90s;  // strictly older is stale
};

class HealthCheckWorker {
public:
    // events: the runtime's event slot, bound to the dashboard client at the
    // end of start-up; until then status events are skipped.
    HealthCheckWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger,
                      std::shared_ptr<const events::SenderSlot> events, HealthCheckOptions opts = {});
    ~HealthCheckWorker();  // stops
    HealthCheckWorker(const HealthCheckWorker&) = delete;
    HealthCheckWorker& operator=(const HealthCheckWorker&) = delete;

    // The game-server registry (Get, and SetState of its servers). Kept as a
    // template so that this package does not link the runtime.
    template <class M>
    void SetServerManager(std::shared_ptr<M> m) {
        SetServerStateSetter([m](const std::string& id, std::string_view state) {
            auto srv = m ? m->Get(id) : nullptr;
            if (!srv) return false;
            srv->SetState(state);
            return true;
        });
    }
    void SetServerStateSetter(ServerStateSetter set);

    // Runs one pass at once, then one per interval.
    void Start();
    void Stop();  // a pass in progress completes

    // One pass over the running rows (the loop's step).
    void performHealthChecks();

    struct Shared;

private:
    std::shared_ptr<Shared> s_;  // also held by the loop threads
    std::jthread loop_;
};

std::unique_ptr<HealthCheckWorker> NewHealthCheckWorker(std::shared_ptr<database::Database> db,
                                                        jsonlog::Logger logger,
                                                        std::shared_ptr<const events::SenderSlot> events,
                                                        HealthCheckOptions opts = {});

}  // namespace korvane::worker
