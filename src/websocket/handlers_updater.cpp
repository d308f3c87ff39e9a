// The "daemon.update" command: reply at once, then download, verify and
// install the dashboard's executable in the background and restart.
#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "config/config.hpp"
#include "updater/updater.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

using namespace std::chrono_literals;

void Client::handleDaemonUpdate(const Context& ctx, const std::string& id) {
    log::line("🔄 Daemon-Update wird durchgeführt...");
    std::string dashboardURL;
    if (auto cfg = config::Get())
        dashboardURL = cfg->Dashboard.URL;
    else if (config())
        dashboardURL = config()->Dashboard.URL;
    std::string base = updater::HTTPBasis(dashboardURL);
    std::string downloadURL = base + std::string(updater::kBinaryPath);
    log::linef("📥 Lade Binary vom Dashboard: {}", downloadURL);

    sendCommandResponseWithData(ctx, id, "daemon.update", "", true, "Update wird durchgeführt - Daemon startet neu");

    std::string running = version();
    RunBackground([base, downloadURL, running](const Context& bg) {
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
    });
}

namespace {
const CommandRegistrar registrar{
    {"daemon.update", &Client::handleDaemonUpdate},
};
}  // namespace

}  // namespace korvane::websocket
