// The daemon's entry point: command line, banner, start-up in a fixed order,
// the wait for SIGINT/SIGTERM and the shutdown in a fixed order.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/fs.hpp"
#include "common/error.hpp"
#include "common/jsonlog.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "config/config.hpp"
#include "daemon/executors.hpp"
#include "daemon/flags.hpp"
#include "daemon/logging.hpp"
#include "database/database.hpp"
#include "gameserver/docker/console.hpp"
#include "kopplung/setup.hpp"
#include "gameserver/docker/engine.hpp"
#include "filesystem/quota.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/oneshot.hpp"
#include "parser/patcher.hpp"
#include "gameserver/update.hpp"
#include "gameserver/readiness.hpp"
#include "gameserver/recovery.hpp"
#include "gameserver/stop_bounds.hpp"
#include "manager/port_manager.hpp"
#include "provisioning/mysql/provisioner.hpp"
#include "rootserver/directory_manager.hpp"
#include "gameserver/docker/volume.hpp"
#include "sftp/server.hpp"
#include "system/checks.hpp"
#include "updater/updater.hpp"
#include "websocket/client.hpp"
#include "websocket/handlers_backup.hpp"
#include "websocket/handlers_console.hpp"
#include "websocket/handlers_gameserver.hpp"
#include "websocket/handlers_config.hpp"
#include "websocket/handlers_files.hpp"
#include "websocket/handlers_install.hpp"
#include "websocket/handlers_migration.hpp"
#include "websocket/handlers_orphans.hpp"
#include "websocket/handlers_rcon.hpp"
#include "websocket/handlers_rootserver.hpp"
#include "websocket/handlers_sftp.hpp"
#include "websocket/handlers_tasks.hpp"
#include "websocket/handlers_uninstall.hpp"
#include "websocket/handlers_update.hpp"
#include "websocket/handlers_updater.hpp"
#include "worker/health_worker.hpp"
#include "worker/task_worker.hpp"

namespace fs = std::filesystem;
using namespace korvane;

namespace {

constexpr const char* kVersion = "1.0.44";
// What the background work the shutdown cuts has to end and be answered in.
constexpr std::chrono::seconds kCutWorkGrace{10};

// A fatal start-up failure: one line, exit status 1, nothing released in order.
[[noreturn]] void fatal(const std::string& line) {
    log::line(line);
    std::_Exit(1);
}

void print_banner() {
    std::string b = fmt::format(
        "\n"
        "╔═══════════════════════════════════════╗\n"
        "║   {} v{}              ║\n"
        "║   WebSocket Daemon für Velmora       ║\n"
        "╚═══════════════════════════════════════╝\n"
        "\n",
        "Korvane Daemon", kVersion);
    log::stdout_sink()->write(b);
}

Result<fs::path> executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("readlink /proc/self/exe: {}", ec.message());
    return p;
}

// SIGINT and SIGTERM are taken from the pending set by the main thread only;
// blocking them before any thread starts keeps every later thread from
// receiving them. A signal that arrives while start-up still runs stays
// pending and starts the shutdown once the wait begins.
sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// A service starts with a soft descriptor limit of 1024, far below its hard
// one, while every connection, open SFTP handle, console and container
// stream takes a descriptor: raise the soft limit to the hard one.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unbegrenzt") : std::to_string(v); };
    rlim_t target = lim.rlim_max;
    if (target == RLIM_INFINITY) {  // the kernel's ceiling for one process
        std::ifstream nr("/proc/sys/fs/nr_open");
        unsigned long long v = 0;
        target = nr >> v && v > 0 ? static_cast<rlim_t>(v) : lim.rlim_cur;
    }
    if (lim.rlim_cur >= target) {
        log::linef("📎 Dateideskriptoren: weiche Grenze {}, harte Grenze {}", text(lim.rlim_cur), text(lim.rlim_max));
        return;
    }
    rlimit raised{target, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        log::linef("⚠️  Dateideskriptoren: weiche Grenze {} nicht auf {} anhebbar: {}", lim.rlim_cur, target,
                   std::strerror(errno));
        return;
    }
    log::linef("📎 Dateideskriptoren: weiche Grenze {} → {}, harte Grenze {}", lim.rlim_cur, target, text(lim.rlim_max));
}

// Runs the setup dialogue and prints how to go on; with_address adds the
// dashboard's web address (first run).
void run_setup(const fs::path& config_path, bool with_address) {
    if (auto st = kopplung::RunSetupWizard(config_path.string()); !st)
        fatal(fmt::format("❌ Setup-Wizard fehlgeschlagen: {}", st.error()));
    log::line("");
    log::line("✅ Setup abgeschlossen!");
    log::line("");
    log::line("🚀 Starte den Daemon jetzt mit:");
    log::line("   sudo systemctl start korvane-daemon");
    log::line("   sudo systemctl enable korvane-daemon");
    log::line("");
    log::line("📊 Prüfe dann im Dashboard ob der Status auf 'Online' wechselt!");
    if (with_address) log::linef("   → {}", updater::HTTPBasis(kopplung::EingebauteDashboardAdresse()));
    log::line("");
}

}  // namespace

int main(int argc, char** argv) {
    // malloc's arenas are bounded before any thread takes one.
    const int arenas = memory::BoundArenas();
    // 1. Command line, banner, paths.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = daemon::ParseFlags(argc > 0 ? argv[0] : "korvane-daemon", args);
    if (!parsed.flags) {
        log::stderr_sink()->write(parsed.message);
        return parsed.exit_code;
    }
    const daemon::Flags flags = *parsed.flags;

    print_banner();

    auto exe = executable_path();
    if (!exe) fatal(fmt::format("❌ Konnte Binary-Pfad nicht ermitteln: {}", exe.error()));
    const fs::path exe_dir = exe->parent_path();
    const fs::path config_path = exe_dir / "daemon.yaml";
    log::linef("📁 Config-Pfad: {}", config_path.string());

    // 2. Dialogue modes.
    if (flags.registry) {
        if (auto st = kopplung::RichteRegistryEin(config_path.string()); !st) fatal(fmt::format("❌ {}", st.error()));
        return 0;
    }
    if (flags.setup) {
        log::line("🔧 Setup-Wizard wird ausgeführt (--setup Flag gesetzt)...");
        std::error_code ec;
        if (fs::exists(config_path, ec)) log::line("⚠️  Existierende Config-Datei wird überschrieben!");
        run_setup(config_path, false);
        return 0;
    }
    if (struct stat st{}; ::stat(config_path.c_str(), &st) != 0 && errno == ENOENT) {
        log::line("⚠️  Config-Datei nicht gefunden!");
        run_setup(config_path, true);
        return 0;
    }

    sigset_t sigs = shutdown_signals();
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    // 3. Configuration and logging.
    auto loaded = config::Load(config_path);
    if (!loaded) fatal(fmt::format("❌ Fehler beim Laden der Config: {}", loaded.error()));
    std::shared_ptr<config::Config> cfg = *loaded;
    auto log_writer = daemon::setupLogging(*cfg, exe_dir);
    log::linef("✅ Config geladen: {}", cfg->Daemon.Name);
    log::linef("🔗 Dashboard URL: {}", cfg->Dashboard.URL);
    log::linef("📂 Daten-Verzeichnis: {}", cfg->Filesystem.BaseDirectory);
    // Every stop time-out, the dashboard's and a game's own, stays within this.
    gameserver::SetStopTimeoutCeiling(cfg->Gameserver.StopTimeoutMaxSec);
    if (gameserver::shutdownStopBudget() > gameserver::kUnitStopTimeout - gameserver::kShutdownOtherWaits)
        log::linef("⚠️  Stop-Timeouts bis {}s erlaubt: der Shutdown braucht dann bis zu {}s für die Stops – "
                   "TimeoutStopSec der Unit ({}s) entsprechend erhöhen",
                   gameserver::StopTimeoutCeiling(), gameserver::shutdownStopBudget().count(),
                   gameserver::kUnitStopTimeout.count());
    // Installer scripts and Steam logins are staged below the daemon's own folder, never in /tmp.
    if (auto st = gameserver::PrepareStaging((exe_dir / "staging").string()); !st)
        log::linef("⚠️  Ablage fuer Installationsdateien nicht bereit: {}", st.error());
    raiseDescriptorLimit();

    // 4. MariaDB provisioning; every failure is a warning.
    if (cfg->Database.MySQL.Enabled) {
        log::line("📦 Prüfe MySQL/MariaDB Installation...");
        constexpr const char* kRunsOn =
            "   → Der Daemon läuft weiter. Spieldatenbanken stehen auf dieser Maschine nicht zur Verfügung.";
        provisioning::mysql::Provisioner mysql(*cfg);
        const Context bg = Context::background();
        if (auto st = mysql.EnsureInstalled(bg); !st) {
            log::linef("⚠️  MySQL-Installation fehlgeschlagen: {}", st.error());
            log::line(kRunsOn);
        } else if (auto st2 = mysql.SetupKorvaneUser(bg); !st2) {
            log::linef("⚠️  MySQL-Konto konnte nicht eingerichtet werden: {}", st2.error());
            log::line(kRunsOn);
        } else if (!cfg->Database.MySQL.Password.empty()) {
            if (auto sv = cfg->Save(config_path); !sv)
                log::linef("⚠️  Warnung: Konnte MySQL-Passwort nicht in Config speichern: {}", sv.error());
            else
                log::line("💾 MySQL-Konfiguration gespeichert");
        }
    } else {
        log::line("ℹ️  MySQL: nicht angefordert (database.mysql.enabled = false) — übersprungen");
    }

    // 5. Registry credential for the image puller.
    if (!cfg->Registry.Host.empty() && !cfg->Registry.Username.empty()) {
        auto pw = cfg->GetRegistryPassword();
        if (!pw) {
            log::linef("⚠️  Registry-Passwort nicht entschlüsselbar: {}", pw.error());
            log::line("   → Eigene Images können nicht geholt werden. Einrichtung erneut fahren:");
            log::line("     sudo /opt/korvane-daemon/korvane-daemon --setup");
        } else {
            gameserver::docker::SetzeRegistryZugang(
                gameserver::docker::Zugang{cfg->Registry.Host, cfg->Registry.Username, *pw});
        }
    } else {
        gameserver::docker::SetzeRegistryZugang(std::nullopt);
    }

    // 6. Store and port manager.
    log::line("💾 Initialisiere interne Datenbank...");
    auto opened = database::Database::New(exe_dir / "korvane.db");
    if (!opened) fatal(fmt::format("❌ Datenbank-Initialisierung fehlgeschlagen: {}", opened.error()));
    std::shared_ptr<database::Database> db = std::move(*opened);

    std::unique_ptr<manager::PortManager> port_manager;
    // The pool registered for a root server without one (ports section; 0 and 0: none).
    int pool_start = 0, pool_end = 0;
    if (cfg->Ports.DefaultStart > 0 || cfg->Ports.DefaultEnd > 0) {
        if (auto st = manager::PortManager::ValidatePortRange(static_cast<int>(std::clamp<std::int64_t>(cfg->Ports.DefaultStart, -1, 70000)),
                                                              static_cast<int>(std::clamp<std::int64_t>(cfg->Ports.DefaultEnd, -1, 70000)));
            !st) {
            log::linef("⚠️  ports.default_start/default_end ungültig, keine automatische Pool-Registrierung: {}", st.error());
        } else {
            pool_start = static_cast<int>(cfg->Ports.DefaultStart);
            pool_end = static_cast<int>(cfg->Ports.DefaultEnd);
        }
    }
    if (auto pm = manager::NewPortManager(&db->GetDB(), pool_start, pool_end); !pm) {
        log::linef("⚠️  PortManager-Initialisierung fehlgeschlagen (Port-Allocation deaktiviert): {}", pm.error());
    } else {
        port_manager = std::move(*pm);
        log::line("✅ PortManager bereit");
    }
    if (auto st = db->SetConfig("daemon_version", kVersion); !st)
        log::linef("⚠️  Warnung: Daemon-Version konnte nicht gespeichert werden: {}", st.error());
    if (!cfg->Paths.BaseDir.empty() && cfg->Paths.BaseDir != cfg->Filesystem.BaseDirectory) {
        log::line("⚠️  WARNUNG: paths.base_dir ist deprecated und wird ignoriert!");
        log::linef("   Nutze filesystem.base_directory: {}", cfg->Filesystem.BaseDirectory);
    }

    // 7. Update check.
    if (auto info = updater::CheckForUpdates(cfg->Dashboard.URL, kVersion); !info) {
        log::linef("⚠️  Update-Check fehlgeschlagen: {}", info.error());
        log::line("ℹ️  Fahre mit normalem Start fort...");
    } else if (info->Available && cfg->Daemon.AutoUpdate) {
        log::line("🔄 Auto-Update aktiviert, führe Update durch...");
        if (auto st = updater::PerformUpdateFromURL(info->DownloadURL, info->SHA256); !st) {
            log::linef("❌ Auto-Update fehlgeschlagen: {}", st.error());
            log::line("ℹ️  Fahre mit aktueller Version fort...");
        } else if (auto rs = updater::RestartDaemon(); !rs) {
            fatal(fmt::format("❌ Daemon-Neustart fehlgeschlagen: {}", rs.error()));
        }
    } else if (info->Available) {
        log::linef("🆕 Update verfügbar: {} → {}", info->CurrentVersion, info->LatestVersion);
        log::line("ℹ️  Über das Dashboard einspielen oder auto_update in der Config aktivieren");
    }

    // 8. Base directory and system checks.
    log::line("📂 Erstelle Verzeichnis-Struktur...");
    if (cfg->Filesystem.AutoCreateBase) {
        rootserver::DirectoryManager dirs(cfg->Filesystem, rootserver::DefaultSafePathValidator());
        if (auto st = dirs.CreateAllSubdirectories(); !st)
            fatal(fmt::format("❌ Verzeichnis-Struktur konnte nicht erstellt werden: {}", st.error()));
    }
    if (auto st = system::Checker(*cfg).RunChecks(); !st)
        fatal(fmt::format("❌ System-Check fehlgeschlagen: {}", st.error()));

    // 9. Game-server manager, root-server folders, Docker.
    log::line("🎮 Initialisiere ServerManager...");
    // The runtime's services, built here once and handed to the manager when
    // complete: its one folder layout serves the root-server commands too, and
    // its one event slot carries the events of the manager, the executors and
    // the health check.
    auto runtime = std::make_shared<gameserver::Runtime>();
    runtime->config = cfg;

    log::line("📦 Initialisiere VolumeManager...");
    runtime->volumes = std::make_shared<gameserver::docker::VolumeManager>(cfg->Filesystem.BaseDirectory);
    log::line("✅ VolumeManager bereit");
    runtime->volumes->RemoveLeftovers();  // temporary work of an earlier run that ended mid-way
    log::line("ℹ️  SteamCMD: Wird per-user installiert (keine globale Installation mehr)");

    log::line("🔄 Lade RootServers aus lokalem Cache...");
    if (auto cached = db->GetAllRootServers(); !cached) {
        log::linef("⚠️  Warnung: RootServer-Cache konnte nicht geladen werden: {}", cached.error());
        log::line("ℹ️  Daemon startet trotzdem, aber Gameserver-Installationen werden fehlschlagen!");
    } else {
        log::linef("📦 {} RootServer im Cache gefunden", cached->size());
        for (const auto& rs : *cached) {
            auto dir = fs::path(runtime->volumes->BaseDir()) / fmt::format("rootserver_{}", rs.MySQLID);
            std::error_code ec;
            if (!fs::exists(dir, ec))
                log::linef("   ℹ️  RootServer {}: Verzeichnis noch nicht vorhanden ({})", rs.MySQLID, dir.string());
            else
                log::linef("   ✅ RootServer {}: Verzeichnis gefunden", rs.MySQLID);
        }
    }
    log::line("ℹ️  Weitere Server werden nach erfolgreicher Registrierung aus Server-Registry geladen");
    runtime->installServices = std::make_shared<gameserver::GameUpdate>(*runtime);
    runtime->store = gameserver::storeOf(db);
    runtime->patcher = std::make_shared<parser::Patcher>();
    runtime->quotas = std::make_shared<filesystem::LinuxProjectQuotas>(cfg->Filesystem.BaseDirectory);

    log::line("🐳 Initialisiere Docker-Client...");
    auto docker_client = gameserver::docker::Client::FromEnv();
    if (!docker_client) fatal(fmt::format("❌ Docker-Client Initialisierung fehlgeschlagen: {}", docker_client.error()));
    const std::string network = cfg->Docker.Network.empty() ? "korvane" : cfg->Docker.Network;
    gameserver::connectDocker(*runtime, *docker_client, network, cfg->Docker.DNS);
    auto server_manager = std::make_shared<gameserver::Manager>(runtime);
    log::linef("✅ Docker-Client bereit (network={}, volumes={})", network, cfg->Filesystem.BaseDirectory);
    if (!cfg->Docker.DNS.empty())
        log::linef("⚠️  Container-DNS fest auf {} — das ersetzt Dockers Resolver (127.0.0.11); Container erreichen "
                   "sich dann nicht mehr über ihren Namen. Zum Abschalten `dns:` in der config.yaml leeren.",
                   list_text(cfg->Docker.DNS));
    else
        log::line("✅ Container-DNS: Dockers eingebauter Resolver (Container-Namen werden aufgelöst)");

    log::linef("✅ ServerManager bereit ({} Server)", server_manager->Count());
    // What recovery re-adopted and found cut off is told once the dashboard's
    // sender is bound (step 11); the readiness waits of re-adopted starts
    // run on a watch of their own.
    gameserver::Recovered recovered = gameserver::recoverServerStates(*db, **docker_client, *server_manager);
    gameserver::ReadinessWatch recovery_watch;

    // 10. Workers and the SFTP service.
    log::line("🚀 Initialisiere Task Worker...");
    const jsonlog::Logger worker_log;  // the line logger's current outputs, every line time-stamped
    // The readiness waits of the start tasks: they hold no thread of the worker.
    gameserver::ReadinessWatch task_readiness;
    auto task_worker = worker::NewTaskWorker(db, worker_log);
    daemon::RegisterExecutors(*task_worker, server_manager, db, task_readiness);
    task_worker->Start();
    log::line("✅ Task Worker gestartet mit 3 Executors (start, stop, restart)");

    log::line("🏥 Initialisiere Health Check Worker...");
    auto health_worker = worker::NewHealthCheckWorker(db, worker_log, runtime->events);
    health_worker->SetServerManager(server_manager);
    health_worker->Start();
    log::line("✅ Health Check Worker gestartet (60s interval)");
    // What a console burst freed goes back to the system.
    auto give_back = memory::GiveBack::Start();
    if (!give_back) log::linef("⚠️  Speicherrückgabe nicht gestartet: {}", give_back.error());
    else log::linef("🧠 Speicher: malloc-Arenen {}, freier Speicher wird minütlich zurückgegeben",
                    arenas > 0 ? fmt::format("höchstens {}", arenas) : std::string("wie vorgegeben"));

    // The SFTP folder of a server: the same file root as the file manager's.
    sftp::PathResolver sftp_root = [m = server_manager.get()](const std::string& id) { return m->resolveBasePath(id); };
    std::unique_ptr<sftp::Server> sftp_server;
    if (auto started = sftp::StarteServer(*cfg, &db->GetDB(), sftp_root); !started)
        log::linef("⚠️  SFTP-Server nicht gestartet: {}", started.error());
    else
        sftp_server = std::move(*started);

    // 11. Dashboard client and connection.
    Context conn_ctx = Context::background().with_cancel();
    websocket::Deps deps;
    deps.config = cfg.get();
    deps.configPath = config_path.string();
    deps.serverManager = server_manager.get();
    deps.volumeManager = runtime->volumes.get();
    deps.db = db.get();
    deps.portMgr = port_manager.get();
    if (sftp_server) {
        deps.sftpFingerabdruck = sftp_server->HostKeyFingerabdruck();
        deps.sftpPort = sftp_server->Port();
    }
    deps.version = kVersion;
    auto client = std::make_shared<websocket::Client>(std::move(deps));
    // Every event of the runtime from here on reaches the client (buffered
    // while the connection is down). The slot holds the client by address and
    // outlives it, but nothing sends once the servers are destroyed and the
    // workers stopped.
    runtime->events->Bind(events::clientSender(client.get()));
    log::line("🔗 SendEvent-Callback mit ServerManager verbunden (PTY-Events aktiviert)");
    recovered.Tell(*runtime->events, recovery_watch, std::chrono::minutes(15), *server_manager);

    // The command handlers of every feature, with the services they drive.
    websocket::UpdaterHandlers updater_handlers(*client, cfg.get(), task_worker.get());
    updater_handlers.Register(client->router());
    websocket::TaskHandlers task_handlers(*client, db.get(), task_worker.get());
    task_handlers.Register(client->router());
    websocket::GameserverHandlers gameserver_handlers(*client, *server_manager, db.get(), std::chrono::minutes(15),
                                                      task_worker.get());
    gameserver_handlers.Register(client->router());
    websocket::ConsoleHandlers console_handlers(*client, *server_manager);
    console_handlers.Register(client->router());
    websocket::OrphanHandlers orphan_handlers(*client, *server_manager);
    orphan_handlers.Register(client->router());
    websocket::FileHandlers file_handlers(*client, *server_manager);
    file_handlers.Register(client->router());
    websocket::ConfigHandlers config_handlers(*client, *server_manager);
    config_handlers.Register(client->router());
    websocket::InstallHandlers install_handlers(*client, *server_manager, port_manager.get());
    install_handlers.Register(client->router());
    websocket::BackupHandlers backup_handlers(*client, *server_manager);
    backup_handlers.Register(client->router());
    websocket::MigrationHandlers migration_handlers(*client, *server_manager);
    migration_handlers.Register(client->router());
    // An uninstall ends the server's SFTP sessions before its files go.
    gameserver::UninstallOptions uninstall_opts;
    if (sftp_server)
        uninstall_opts.endFileSessions = [s = sftp_server.get()](const std::string& id) { s->EndServerSessions(id); };
    websocket::UninstallHandlers uninstall_handlers(*client, *server_manager, port_manager.get(), uninstall_opts);
    uninstall_handlers.Register(client->router());
    websocket::UpdateHandlers update_handlers(*client, *server_manager);
    update_handlers.Register(client->router());
    websocket::RconHandlers rcon_handlers(*client, websocket::RconHandlers::ContainerIPOf(*server_manager));
    rcon_handlers.Register(client->router());
    websocket::SftpHandlers sftp_handlers(*client, db.get(), sftp_server.get());
    sftp_handlers.Register(client->router());
    websocket::RootserverHandlers rootserver_handlers(*client, *runtime->volumes, db.get(), cfg->Filesystem);
    rootserver_handlers.Register(client->router());

    std::atomic<bool> shutting_down{false};
    auto connected = startThreadWithin("dashboard connection", kThreadPatience, [&client, conn_ctx, &shutting_down] {
        auto st = client->Connect(conn_ctx);
        if (!st && !shutting_down.load()) fatal(fmt::format("❌ Verbindung fehlgeschlagen: {}", st.error()));
    });
    if (!connected) fatal(fmt::format("❌ Verbindung nicht gestartet: {}", connected.error()));
    std::jthread connection = std::move(*connected);

    // The health check sends through the runtime's event slot, bound above.
    log::line("🔗 WebSocket-Client mit Health-Check-Worker verbunden");
    log::line("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.");

    // 12. Wait for SIGINT or SIGTERM; later signals stay blocked and pending.
    int sig = 0;
    while (sigwait(&sigs, &sig) != 0) {
    }
    // The SIGTERM of the restart job that a self-update queued: the
    // successor re-attaches the running servers, nothing is stopped.
    if (!updater::ClaimShutdown()) {
        log::line("🔄 Übergabe an den neuen Daemon – die Gameserver laufen weiter");
        std::fflush(nullptr);
        std::_Exit(0);
    }

    // Shutdown. From StopAll on no start is taken; every server is stopped
    // at the same time, each within its own stop time-out.
    shutting_down.store(true);
    log::line("\n⏹️  Shutdown-Signal empfangen...");
    conn_ctx.cancel();
    // Backups, restores and migrations the shutdown cuts are answered while
    // the link is still open; what it cannot take waits in the store.
    (void)client->AnswerCutWork(kCutWorkGrace);
    // SFTP goes before the games: nobody is served files of a server being stopped.
    if (sftp_server) {
        if (auto st = sftp_server->Stop(); !st) log::linef("⚠️  SFTP-Server nicht sauber gestoppt: {}", st.error());
    }
    log::line("🛑 Stoppe alle Gameserver...");
    try {
        if (auto st = server_manager->StopAll(Context::background()); !st)
            log::linef("⚠️  Nicht alle Gameserver gestoppt: {}", st.error());
    } catch (const std::exception& e) {
        // Nothing ends the shutdown half-way: the rest still runs.
        log::linef("❌ Stoppen der Gameserver abgebrochen: {}", e.what());
    }
    server_manager->DestroyAll();
    recovery_watch.Stop();
    recovered.End();  // a hand-back of files still under way ends
    client->Disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    log::line("👋 Daemon beendet.");

    // Release in reverse order of acquisition.
    connection.join();
    client->StopBackground();  // before the handler objects its tasks use go
    health_worker->Stop();
    if (!task_worker->Stop()) {
        // An executor that ignores its cancellation still uses the store and
        // the engine client: they stay open and the process ends under it.
        log::line("⚠️  Task-Executor läuft noch - Store und Docker-Client bleiben offen");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    (*docker_client)->Close();
    (void)db->Close();
    return 0;
}
