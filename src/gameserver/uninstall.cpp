/*
 * Takes a game server off this host in a fixed order: container, file sessions, volume or data
 * folder, run folder, systemd unit, stored state. A failure up to the deletion of the data ends
 * the uninstall with an error; later ones are logged and the result stays ok. Things already gone
 * count as removed, so an uninstall that stopped halfway can be run again.
 */
#include "gameserver/uninstall.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/auftrag_server.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/orphans.hpp"

namespace korvane::gameserver {

namespace fs = std::filesystem;

namespace {

// A container left running over a deleted folder would keep its ports and
// write into files that no longer exist: it goes first, and when it cannot
// be removed (or the engine cannot say whether there is one) the uninstall
// stops before anything else is touched.
Status removeContainer(Manager& m, const Context& ctx, const std::string& id) {
    auto engine = m.services().engine;
    auto runtime = m.services().runtimeClient;
    // Without an engine or a runtime client there is nothing to ask, and the uninstall goes on to
    // the files.
    if (!engine || !runtime) return ok();
    // A few rounds: the engine may list a removed container for a moment.
    for (int round = 0; round < 3; ++round) {
        auto list = runtime->ListManagedContainers(ctx);
        if (!list) return fail_wrap("container nicht entfernt", list.error());
        auto it = std::find_if(list->begin(), list->end(), [&](const auto& c) { return c.ServerID == id; });
        // Success is read from a list without the server, not from the removal's own answer:
        // usually round one removes and round two finds none. The state turns offline at that
        // point, if the manager still knows the server.
        if (it == list->end()) {
            if (auto s = m.Get(id)) s->SetState(StateOffline);
            return ok();
        }
        // not_found means the container vanished between the list and this call, which is the
        // wanted result; the next round confirms it.
        if (auto st = engine->ContainerRemove(ctx, it->ContainerID, true); !st && !st.error().is(Errc::not_found)) {
            log::linef("❌ [Gameserver] Container {} nicht entfernt: {}", short_id(it->ContainerID), st.error());
            return fail_wrap(fmt::format("container {} nicht entfernt", short_id(it->ContainerID)), st.error());
        }
        log::linef("🛑 [Gameserver] Container {} vor der Deinstallation entfernt", short_id(it->ContainerID));
    }
    return failf("container von server {} nach dem entfernen noch gelistet", id);
}

}  // namespace

// Failure is logged and not returned, since the server's files are already gone when the uninstall
// gets here.
void cleanupSQLite(const Manager& m, const std::string& id) {
    auto cleaner = m.services().store.cleaner;
    if (!cleaner) return;
    if (auto st = cleaner->DeleteServerState(id); !st)
        log::linef("⚠️  [Gameserver] SQLite-Cleanup fehlgeschlagen für Server {}: {}", id, st.error());
    else
        log::linef("✅ [Gameserver] SQLite-Eintrag für Server {} gelöscht", id);
}

Status UninstallGameserver(Manager& m, const Context& ctx, const std::string& id, const UninstallOptions& opts) {
    log::linef("🗑️  [Gameserver] Deinstallation gestartet: Server-ID {}", id);
    auto cfg = m.services().config;
    if (!cfg) return fail("manager config nicht gesetzt");
    // The id becomes a folder name below the base directory and the run root, and those trees are
    // deleted. It has to pass this check before any path is built from it.
    if (!is_plain_name(id)) return fail(fmt::format("ungültige server_id {}", quote(id)), Errc::invalid);

    if (auto st = removeContainer(m, ctx, id); !st) return st;
    // Sessions end after the container is gone and before the deletion, so that none keeps writing
    // into the tree being removed.
    if (opts.endFileSessions) opts.endFileSessions(id);

    // A volume manager takes precedence: when there is one, the base directory is not touched. The
    // folder is deleted here just for setups without it.
    if (auto vm = m.services().volumes) {
        log::linef("📁 [Gameserver] Lösche Docker-Volume für Server {}", id);
        if (vm->Exists(id)) {
            if (auto st = vm->Delete(id); !st) return fail_wrap("fehler beim Löschen des Volumes", st.error());
            log::line("✅ [Gameserver] Volume erfolgreich gelöscht");
        } else {
            log::linef("⚠️  [Gameserver] Volume existiert nicht (bereits manuell gelöscht?): serverID={}", id);
        }
    } else if (cfg->Filesystem.BaseDirectory.empty()) {
        log::line("⚠️  [Gameserver] Basispfad konnte nicht bestimmt werden, überspringe Datei-Cleanup");
    } else {
        const std::string base = cfg->Filesystem.BaseDirectory;
        const std::string path = (fs::path(base) / id).string();
        log::linef("📁 [Gameserver] Lösch-Pfad: {}", path);
        struct stat st{};
        // lstat does not follow links, so a symbolic link named like the server is refused below
        // as no directory, and its destination is left alone. A missing path is fine; other errors
        // stop the uninstall.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return failf("fehler beim Zugriff auf Pfad: {}", std::strerror(errno));
            log::linef("⚠️  [Gameserver] Pfad existiert nicht (bereits manuell gelöscht?): {}", path);
        } else if (!S_ISDIR(st.st_mode)) {
            return failf("basepath ist kein Verzeichnis: {}", path);
        } else {
            auto bfd = open_dir(base);
            if (!bfd) return fail_wrap("fehler beim Löschen", bfd.error());
            if (auto r = remove_tree_at(bfd->get(), id, base); !r) return fail_wrap("fehler beim Löschen", r.error());
            log::linef("✅ [Gameserver] Verzeichnis erfolgreich gelöscht: {}", path);
        }
    }

    // Called a second time to catch sessions opened while the deletion was running.
    if (opts.endFileSessions) opts.endFileSessions(id);

    // The run folder holds the last job, with the server's environment in it:
    // it goes with the server. Its removal failing leaves the uninstall done.
    const fs::path runRoot = laufWurzel(m.services());
    if (auto rfd = open_dir(runRoot); rfd) {
        if (auto r = remove_tree_at(rfd->get(), id, runRoot.string()); !r)
            log::linef("⚠️  [Gameserver] Lauf-Ordner von Server {} nicht gelöscht: {}", id, r.error());
    } else if (!rfd.error().is(Errc::not_found)) {
        log::linef("⚠️  [Gameserver] Lauf-Ordner von Server {} nicht gelöscht: {}", id, rfd.error());
    }

    SystemdServiceManager units(opts.unitDir);
    if (units.ServiceExists(id)) {
        if (auto st = units.DeleteService(id); !st)
            log::linef("⚠️  [Gameserver] Warnung: systemd-Service konnte nicht entfernt werden: {}", st.error());
        else
            log::linef("✅ [Gameserver] systemd-Service entfernt: korvane-gs-{}.service", id);
    }
    cleanupSQLite(m, id);
    return ok();
}

}  // namespace korvane::gameserver
