// The "daemon.update" command: reply at once, then download, verify and
// install the dashboard's executable in the background and restart.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/log.hpp"
#include "config/config.hpp"
#include "updater/updater.hpp"
#include "worker/task_worker.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/handlers_updater.hpp"

namespace korvane::websocket {

using namespace std::chrono_literals;

namespace {
// The answer to work that comes, or waits, while an update hands over.
constexpr const char* kHandOverRefusal =
    "Daemon-Update läuft – der Daemon startet gleich neu; Auftrag nicht angenommen, bitte danach erneut senden";
// The answer to work that the hand-over cancelled, or could not wait for.
constexpr const char* kHandOverCut = "Daemon-Update: Auftrag abgebrochen";
}  // namespace

Reply UpdaterHandlers::update(const Context&, const Command& cmd) {
    log::line("🔄 Daemon-Update wird durchgeführt...");
    std::string dashboardURL;
    if (auto cfg = config::Get())
        dashboardURL = cfg->Dashboard.URL;
    else if (cfg_)
        dashboardURL = cfg_->Dashboard.URL;
    std::string base = updater::HTTPBasis(dashboardURL);
    std::string downloadURL = base + std::string(updater::kBinaryPath);
    log::linef("📥 Lade Binary vom Dashboard: {}", downloadURL);

    auto immediate = Reply::Response("daemon.update", "", true, "Update wird durchgeführt - Daemon startet neu");
    // One update at a time: while one waits or runs, the command has its
    // reply and starts nothing.
    if (pending_.exchange(true)) {
        log::line("ℹ️  Daemon-Update läuft bereits – kein weiteres gestartet");
        return immediate;
    }
    std::string running = session_.version();
    // The turn ends when the work goes: run, refused or dropped unrun.
    auto work = [this, base, downloadURL, running,
                 turn = std::shared_ptr<void>(nullptr, [this](void*) { pending_ = false; })](const Context& bg) {
        if (!bg.sleep_for(2s)) return;  // the daemon is shutting down
        // No work is taken that the successor would have to finish; what
        // waits for a slot is answered now, what runs goes on meanwhile.
        session_.HoldBackground(background::kDaemonUpdates, kHandOverRefusal);
        // The digest that proves the download comes from the dashboard's
        // version file, fetched over the same verified connection kind.
        Status st;
        if (auto dv = updater::FetchDashboardVersion(base); !dv)
            st = fail_wrap("verifikation fehlgeschlagen: prüfsumme nicht abrufbar", dv.error());
        else
            st = updater::PerformUpdateFromURL(downloadURL, dv->SHA256);
        if (!st) {
            session_.ReleaseBackground();
            log::linef("❌ Update fehlgeschlagen: {}", st.error());
            log::linef("ℹ️  Daemon läuft in Version {} weiter.", running);
            return;
        }
        // The worker's tasks that run end here, within the same bound: a
        // stop cut half-way would leave its game going down while the
        // successor re-attaches it as running. What is queued stays queued
        // for the successor.
        const Context until = bg.with_timeout(bounds_.finish);
        if (tasks_) (void)tasks_->FinishRunning(until);
        // Every command whose work runs gets its answer from this process:
        // the work ends first, or is cancelled (and its failure names the
        // update), or is answered so when it does not end after that either.
        (void)session_.FinishBackground(until, bounds_.grace, kHandOverCut);
        // What no session took yet goes to the successor (or to the next start).
        session_.HandRepliesOver();
        if (!updater::ClaimHandOver()) {
            // A stop of the daemon came first and stops the servers; the
            // new executable runs from the next start on.
            log::line("ℹ️  Daemon wird beendet – die neue Version läuft ab dem nächsten Start");
            return;
        }
        log::line("🔄 Starte Daemon neu...");
        auto rs = updater::RestartDaemon();
        // The executable on disk is already the new one; running on is no option.
        log::linef("❌ Neustart fehlgeschlagen: {}", rs ? Error("unbekannt") : rs.error());
        std::fflush(nullptr);
        std::_Exit(1);
    };
    return session_.RunAfterReply(background::kDaemonUpdates, cmd.id, "daemon.update", "", std::move(immediate),
                                  std::move(work));
}

void UpdaterHandlers::Register(Router& r) { r.Add("daemon.update", this, &UpdaterHandlers::update); }

}  // namespace korvane::websocket
