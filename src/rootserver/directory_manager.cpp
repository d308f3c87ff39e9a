/*
 * Makes sure the configured base directory exists, logs the step and passes a failure on with a
 * German prefix; per-guild folders are not made here, as the log message says.
 */
#include "rootserver/directory_manager.hpp"

#include "common/log.hpp"
#include "config/config.hpp"
#include "common/fs.hpp"

namespace korvane::rootserver {

Status DirectoryManager::CreateAllSubdirectories() {
    log::line("📂 Prüfe Base-Directory...");
    if (auto st = make_dirs(fs_.BaseDirectory, 0755); !st)
        return fail_wrap("base-directory erstellen fehlgeschlagen", st.error());
    log::linef("✅ Base-Directory: {}", fs_.BaseDirectory);
    log::line("   ℹ️  User-spezifische Verzeichnisse (gs-guild_*/) werden bei RootServer-Erstellung angelegt");
    return ok();
}

}  // namespace korvane::rootserver
