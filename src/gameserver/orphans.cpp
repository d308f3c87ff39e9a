/*
 * Removes the systemd units of game servers in two separate ways. The cleanup lists the units
 * systemd knows, reads the number out of names like gameserver-42.service, and stops, disables and
 * deletes those whose number is not among the ids it was given. SystemdServiceManager works on the
 * single unit korvane-gs-ID.service that a server id leads to, a name the cleanup's prefix check
 * never matches. Both run their commands through one helper that turns a failed launch, a time-out
 * or a non-zero exit into an error status.
 */
#include "gameserver/orphans.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "gameserver/manager.hpp"

namespace korvane::gameserver {

namespace {

std::mutex optionsMu;  // guards options
SystemdOptions options;

// One cleanup at a time (the handler runs in the message loop anyway).
std::mutex cleanupMu;

// A listing line above this length fails the whole listing instead of being cut, so no shortened
// unit name can reach the removal.
constexpr std::size_t kMaxZeile = 64 * 1024;

// One systemctl call, bounded by its time-out. The outcome as an error:
// could not run, exit status, or time-out; plus the captured output.
struct Lauf {
    Status status;
    // Empty when the process could not be run at all; after a time-out or a bad exit it holds what
    // was captured until then.
    std::string output;
};

// Runs on a background context, so a caller's cancellation does not reach it and the time-out is
// the only bound. merge mixes stderr into the output, which suits error messages; the listing
// passes false because its output is parsed line by line.
Lauf systemctl(const SystemdOptions& o, std::vector<std::string> args, std::chrono::milliseconds timeout,
               bool merge) {
    args.insert(args.begin(), o.systemctl);
    ProcessOptions po;
    po.timeout = timeout;
    po.merge_stderr = merge;
    auto r = run_process(Context::background(), args, po);
    if (!r) return {fail(r.error()), {}};
    // Tested before the exit code, so a call ended by its time-out reports Errc::timeout and not
    // the status or signal it left behind.
    if (r->timed_out) return {fail(fmt::format("timed out after {}", format_duration(timeout)), Errc::timeout), r->output};
    if (r->exit_code != 0) {
        if (r->term_signal) return {fail(fmt::format("signal: {}", strsignal(r->term_signal))), r->output};
        return {fail(fmt::format("exit status {}", r->exit_code)), r->output};
    }
    return {ok(), r->output};
}

std::string ohneZeilenende(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

void SetSystemdOptions(SystemdOptions opts) {
    std::lock_guard l(optionsMu);
    options = std::move(opts);
}

SystemdOptions GetSystemdOptions() {
    std::lock_guard l(optionsMu);
    // Returns a copy made under the lock, so a cleanup keeps the same options to its end even when
    // SetSystemdOptions runs meanwhile.
    return options;
}

nlohmann::json OrphanCleanupResult::ToJson() const {
    return {{"checked_sqlite", checked_sqlite},   {"removed_sqlite", removed_sqlite},
            {"checked_systemd", checked_systemd}, {"removed_systemd", removed_systemd},
            {"removed_directories", removed_directories}, {"errors", errors}};
}

// The counters as one line of text in the form map[key:value ...], with the keys in alphabetical
// order.
std::string OrphanCleanupResult::Text() const {
    return fmt::format("map[checked_sqlite:{} checked_systemd:{} errors:{} removed_directories:{} removed_sqlite:{} "
                       "removed_systemd:{}]",
                       checked_sqlite, checked_systemd, list_text(errors), removed_directories, removed_sqlite,
                       removed_systemd);
}

// Cuts the 11-byte prefix and the 8-byte suffix off and parses what lies between:
// "gameserver-42.service" has 21 bytes, which leaves 2, giving 42. "gameserver-.service" has
// exactly 19 and gives nothing, so the number text is never empty when its first byte is read
// below.
std::optional<std::int64_t> mysqlIDOfUnit(std::string_view unit) {
    constexpr std::string_view pre = "gameserver-", post = ".service";
    if (!unit.starts_with(pre) || !unit.ends_with(post) || unit.size() <= pre.size() + post.size()) return std::nullopt;
    std::string_view zahl = unit.substr(pre.size(), unit.size() - pre.size() - post.size());
    const char* b = zahl.data();
    const char* e = zahl.data() + zahl.size();
    // from_chars takes no leading plus sign, so it is stepped over here.
    if (*b == '+') ++b;
    std::int64_t id = 0;
    auto [p, ec] = std::from_chars(b, e, id);
    // The number must fill the whole text: "42a" stops early and a value too large for 64 bits
    // sets ec, and both give nothing. The cleanup then leaves such a unit alone.
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    return id;
}

// All or nothing: an error discards the names gathered so far, so the cleanup never works from a
// partial list.
Result<std::vector<std::string>> listSystemdGameserverServices(const SystemdOptions& o) {
    auto lauf = systemctl(o, {"list-units", "--type=service", "--all", "--plain", "--no-legend"}, o.listTimeout, false);
    if (!lauf.status) return fail(Error::wrap("systemctl list-units failed", lauf.status.error()));
    std::vector<std::string> namen;
    std::istringstream in(lauf.output);
    for (std::string zeile; std::getline(in, zeile);) {
        if (zeile.size() > kMaxZeile) return fail(Error::wrap("scanner error", Error("token too long")));
        std::istringstream felder(zeile);
        std::string erstes;
        // The unit name is the first column; --plain and --no-legend keep status marks and header
        // lines out of it. Blank lines have no first column and are skipped.
        if (!(felder >> erstes)) continue;
        if (erstes.starts_with("gameserver-") && erstes.ends_with(".service")) namen.push_back(erstes);
    }
    log::linef("[Manager] Gefundene systemd-Services: {}", list_text(namen));
    return namen;
}

// Stop and disable run while the unit file still exists, and their failures are only logged, so a
// unit that will not stop still loses its file. A failed unlink or daemon-reload is returned; in
// the latter case the file is already gone.
Status removeSystemdService(const std::string& unit, const SystemdOptions& o) {
    log::linef("[Manager] Entferne systemd-Service: {}", unit);
    if (auto l = systemctl(o, {"stop", unit}, o.stopTimeout, true); !l.status)
        log::linef("⚠️  [Manager] systemctl stop {}: {} (Output: {})", unit, l.status.error(), ohneZeilenende(l.output));
    if (auto l = systemctl(o, {"disable", unit}, o.callTimeout, true); !l.status)
        log::linef("⚠️  [Manager] systemctl disable {}: {} (Output: {})", unit, l.status.error(),
                   ohneZeilenende(l.output));
    // The name comes from systemctl's own listing; still, it must stay one
    // file inside the unit folder.
    if (!is_plain_name(unit))
        return fail(Error::wrap("failed to remove service file", Error(fmt::format("invalid unit name {}", quote(unit)))));
    const auto datei = o.unitDir / unit;
    // A file that is already missing counts as removed, so a repeated run still gets to the
    // daemon-reload.
    if (::unlink(datei.c_str()) != 0 && errno != ENOENT)
        return fail(Error::wrap("failed to remove service file",
                                Error(fmt::format("remove {}: {}", datei.string(), std::strerror(errno)), Errc::io)));
    if (auto l = systemctl(o, {"daemon-reload"}, o.callTimeout, true); !l.status)
        return fail(Error::wrap_text(fmt::format("systemctl daemon-reload failed: {} (Output: {})", l.status.error(),
                                                 ohneZeilenende(l.output)),
                                     l.status.error()));
    log::linef("✅ [Manager] systemd-Service erfolgreich entfernt: {}", unit);
    return ok();
}

// An empty mysqlIDs makes every unit with a readable number an orphan. The lock is held across all
// systemctl calls, so a second cleanup waits for the first to finish. Errors are collected in the
// result and do not end the run.
OrphanCleanupResult CleanupOrphanedUnits(const std::vector<std::int64_t>& mysqlIDs, bool removeFiles,
                                         const SystemdOptions& o) {
    std::lock_guard einzeln(cleanupMu);
    std::vector<std::string> idTexte;
    for (auto id : mysqlIDs) idTexte.push_back(std::to_string(id));
    log::line("[Manager] 🧹 Starte Orphaned Server Cleanup...");
    log::linef("[Manager] Gültige MySQL-IDs: {}", list_text(idTexte));

    OrphanCleanupResult r;
    const std::set<std::int64_t> gueltig(mysqlIDs.begin(), mysqlIDs.end());
    log::line("ℹ️  [Manager] SQLite-Cleanup wird später implementiert (Database-Interface-Anpassung nötig)");

    auto units = listSystemdGameserverServices(o);
    if (!units) {
        std::string text = fmt::format("Fehler beim Auflisten der systemd-Services: {}", units.error());
        log::linef("❌ [Manager] {}", text);
        r.errors.push_back(std::move(text));
    } else {
        r.checked_systemd = static_cast<std::int64_t>(units->size());
        for (const std::string& unit : *units) {
            auto id = mysqlIDOfUnit(unit);
            // With ids 1 and 2, and units gameserver-1, gameserver-7 and gameserver-web, three are
            // checked and only gameserver-7 is removed: 1 is valid and "web" is no number.
            if (!id || gueltig.contains(*id)) continue;
            log::linef("⚠️  [Manager] Verwaister systemd-Service gefunden: {} (mysql_id={})", unit, *id);
            // removed_systemd counts complete removals only; a unit whose file went but whose
            // daemon-reload failed appears under errors.
            if (auto st = removeSystemdService(unit, o); !st) {
                std::string text = fmt::format("Fehler beim Entfernen von Service {}: {}", unit, st.error());
                log::linef("❌ [Manager] {}", text);
                r.errors.push_back(std::move(text));
            } else {
                log::linef("✅ [Manager] systemd-Service entfernt: {}", unit);
                ++r.removed_systemd;
            }
            if (removeFiles) log::linef("ℹ️  [Manager] File-Cleanup für {} übersprungen (TODO)", unit);
        }
    }
    log::linef("[Manager] ✅ Cleanup abgeschlossen: {} SQLite-Einträge, {} systemd-Services entfernt", r.removed_sqlite,
               r.removed_systemd);
    return r;
}

// The registry's lock is not taken: the cleanup looks at no server, and
// holding it across systemctl calls would stall every lookup, the heartbeat
// and the start and stop paths for as long as systemd takes.
OrphanCleanupResult Manager::CleanupOrphanedServers(const std::vector<std::int64_t>& mysqlIDs, bool removeFiles) {
    return CleanupOrphanedUnits(mysqlIDs, removeFiles, GetSystemdOptions());
}

// ---- the unit of one server ----

namespace {

// Builds the file name for one server, so "abc" gives "korvane-gs-abc.service". An id with a slash
// gives nothing, which keeps the path inside the unit folder.
std::optional<std::string> unitName(const std::string& serverID) {
    if (serverID.find('/') != std::string::npos) return std::nullopt;
    std::string name = "korvane-gs-" + serverID + ".service";
    if (!is_plain_name(name)) return std::nullopt;
    return name;
}

}  // namespace

// The file checks and deletions below use this unitDir, not the one inside opts, which supplies
// the systemctl path and the time-outs.
SystemdServiceManager::SystemdServiceManager(std::filesystem::path unitDir, SystemdOptions opts)
    : unitDir(std::move(unitDir)), opts_(std::move(opts)) {}

// Looks for the unit file only and does not ask systemd. False can also mean an unusable id or a
// failed file check.
bool SystemdServiceManager::ServiceExists(const std::string& serverID) const {
    auto name = unitName(serverID);
    if (!name) return false;
    std::error_code ec;
    return std::filesystem::exists(unitDir / *name, ec) && !ec;
}

Status SystemdServiceManager::StopService(const std::string& serverID) const {
    auto name = unitName(serverID);
    if (!name) return fail(fmt::format("server id {} names no unit", quote(serverID)), Errc::invalid);
    auto l = systemctl(opts_, {"stop", *name}, opts_.stopTimeout, true);
    if (!l.status)
        return fail(Error::wrap_text(
            fmt::format("failed to stop service: {} (output: {})", l.status.error(), ohneZeilenende(l.output)),
            l.status.error()));
    return ok();
}

// The result of the stop is ignored, so a unit that is not running or will not stop does not block
// the deletion. After a failed reload the call can be repeated, as a missing file is accepted.
Status SystemdServiceManager::DeleteService(const std::string& serverID) const {
    auto name = unitName(serverID);
    if (!name) return fail(fmt::format("server id {} names no unit", quote(serverID)), Errc::invalid);
    (void)StopService(serverID);
    const auto datei = unitDir / *name;
    if (::unlink(datei.c_str()) != 0 && errno != ENOENT)
        return fail(Error::wrap("failed to delete service file",
                                Error(fmt::format("remove {}: {}", datei.string(), std::strerror(errno)), Errc::io)));
    if (auto st = reloadSystemd(); !st) return fail(Error::wrap("failed to reload systemd", st.error()));
    return ok();
}

// Needed after the unlink because systemd keeps using the unit definition it has loaded until it
// is told to read the files again.
Status SystemdServiceManager::reloadSystemd() const {
    auto l = systemctl(opts_, {"daemon-reload"}, opts_.callTimeout, true);
    if (!l.status) return fail(Error::wrap("systemctl daemon-reload failed", l.status.error()));
    return ok();
}

}  // namespace korvane::gameserver
