// The "daemon.update" command: reply at once, then download, verify and
// install the dashboard's executable in the background and restart.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/log.hpp"
#include "config/config.hpp"
#include "updater/updater.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/handlers_updater.hpp"

namespace korvane::websocket {

using namespace std::chrono_literals;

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
    auto work = [base, downloadURL, running,
                 turn = std::shared_ptr<void>(nullptr, [this](void*) { pending_ = false; })](const Context& bg) {
        if (!bg.sleep_for(2s)) return;  // the daemon is shutting down
        // The digest that proves the download comes from the dashboard's
        // version file, fetched over the same verified connection kind.
        Status st;
        if (auto dv = updater::FetchDashboardVersion(base); !dv)
            st = fail_wrap("verifikation fehlgeschlagen: prüfsumme nicht abrufbar", dv.error());
        else
            st = updater::PerformUpdateFromURL(downloadURL, dv->SHA256);
        if (!st) {
            log::linef("❌ Update fehlgeschlagen: {}", st.error());
            log::linef("ℹ️  Daemon läuft in Version {} weiter.", running);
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
