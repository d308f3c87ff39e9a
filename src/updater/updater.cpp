/*
 * Finds out whether the dashboard offers a newer version, swaps the executable on disk for it, and
 * ends this process in favour of a successor. CheckForUpdates yields the URL and digest that
 * PerformUpdateFromURL takes; that call backs up, downloads, compares the digest, stages and
 * renames, in this order, so the old file stays in place until the new one is complete. The
 * running process keeps its old image until RestartDaemon is called separately. Both find the file
 * through executable_path(). Shared state is two atomics, for the running update and the way the
 * process ends, and two overrides under one mutex.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "security/digest.hpp"
#include "updater/https.hpp"

// Handed to posix_spawn in RestartDaemon, so that the successor starts with this process's
// environment.
extern char** environ;

namespace korvane::updater {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kVersionTimeout = 10s;
constexpr auto kDownloadTimeout = 300s;
// 7 × 86400 seconds.
constexpr auto kBackupMaxAge = std::chrono::seconds(604800);

// Guards exe_override() and restart_command(). Both hand out references to shared objects, so hold
// it for every read or write; readers copy the value and release it before any slow work.
std::mutex& seams_mu() {
    static std::mutex m;
    return m;
}
// Empty means no override: executable_path() then asks the kernel.
fs::path& exe_override() {
    static fs::path p;
    return p;
}
const std::vector<std::string> kSystemctlRestart{"systemctl", "restart", "--no-block", "korvane-daemon"};
// systemctl only queues the job; a bus that does not answer must not hold
// the update for ever.
constexpr auto kSystemctlTimeout = std::chrono::seconds(30);

std::vector<std::string>& restart_command() {
    static std::vector<std::string> argv = kSystemctlRestart;
    return argv;
}

// How the process ends: 0 not decided, 1 hand-over, 2 shutdown.
std::atomic<int> g_end{0};

// A failed exchange stores the current value in none. With g_end at 1, claim_end(2) leaves none at
// 1 and returns false, while a repeated claim_end(1) compares 1 with 1 and returns true. Nothing
// sets g_end back to 0, so the first claim holds for the life of the process.
bool claim_end(int way) {
    int none = 0;
    return g_end.compare_exchange_strong(none, way) || none == way;
}

// Updates share the ".tmp" file and the backup names: one at a time.
std::atomic<bool> g_update_running{false};

// Worked out anew on each call, because an update changes what the kernel reports for the running
// file.
Result<fs::path> executable_path() {
    fs::path exe;
    {
        std::lock_guard lk(seams_mu());
        exe = exe_override();
    }
    std::error_code ec;
    if (exe.empty()) {
        exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fail_wrap("binary-pfad ermitteln fehlgeschlagen", Error(ec.message()));
        // Once an update has renamed the new file over the path, the kernel
        // names the running one "<path> (deleted)"; the path is what counts.
        constexpr std::string_view deleted = " (deleted)";
        // Cuts the 10 characters of the suffix. The existence test keeps a file whose real name
        // ends that way.
        if (std::string s = exe.string(); s.ends_with(deleted) && !fs::exists(exe, ec))
            exe = s.substr(0, s.size() - deleted.size());
    }
    // Resolving links makes the backup, the temp file and the rename land beside the real file;
    // renaming over a symlink would replace the link instead. The path must exist, otherwise this
    // is an error.
    auto resolved = fs::canonical(exe, ec);
    if (ec) return fail_wrap("symlinks auflösen fehlgeschlagen", Error(ec.message()));
    return resolved;
}

// "+5" is read as "5" and "-5" as it stands. For "+-5" digits is "-5", whose first character is no
// digit, so it is refused, as is an empty part.
Result<std::int64_t> parse_part(std::string_view s) {
    // One leading sign at most; from_chars takes the "-" itself (so the
    // smallest value reads too) but neither "+" nor a second sign.
    std::string_view num = s.starts_with("+") ? s.substr(1) : s;
    std::string_view digits = s.starts_with("+") || s.starts_with("-") ? s.substr(1) : s;
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return failf("{} ist keine ganze Zahl", quote(s));
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v, 10);
    // Must come before the range test: on overflow from_chars still moves p past all the digits,
    // so a number that is merely too large gets through here and is reported as out of range,
    // while one with trailing text is reported as no integer.
    if (ec == std::errc::invalid_argument || p != num.data() + num.size()) return failf("{} ist keine ganze Zahl", quote(s));
    if (ec == std::errc::result_out_of_range) return failf("{} liegt außerhalb des Zahlenbereichs", quote(s));
    return v;
}

// Checks the form alone: 32 bytes as two hex digits each. Upper case passes too, so the caller
// lowers the digest before comparing.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Writes the staged executable: mode 0755, synced to disk before the rename.
Status write_staged(TempFile& staged, std::string_view data) {
    const std::string& tmp = staged.temp_name();
    // The descriptor is owned here from now on; the file's name stays with staged, which the
    // caller commits or discards.
    UniqueFd fd = staged.release_fd();
    // The mode given at creation is subject to the umask and has no effect on a leftover file that
    // is reused, so it is set explicitly.
    if (::fchmod(fd.get(), 0755) != 0) return failf("chmod {}: {}", tmp, std::strerror(errno));
    if (auto w = write_fd(fd.get(), data, tmp); !w) return w;
    // Without this, a crash soon after the rename could leave the executable's name on a file
    // whose data never reached the disk.
    if (::fsync(fd.get()) != 0) return failf("fsync {}: {}", tmp, std::strerror(errno));
    // Closed by hand because a write error may surface only at close; release() keeps the
    // destructor from closing the number a second time.
    if (::close(fd.release()) != 0) return failf("close {}: {}", tmp, std::strerror(errno));
    return ok();
}

// A rename changes the directory, which syncing the file itself does not cover. Best effort: the
// new file is already in place, so a failure here is not reported.
void sync_dir(const fs::path& dir) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
}

// The argument list of this process, as it was started.
std::vector<std::string> own_arguments() {
    // The kernel ends each argument with a NUL: "a\0\0b\0" gives "a", "" and "b", so empty
    // arguments survive. An unreadable file gives an empty list, which RestartDaemon fills with
    // the executable's path.
    std::vector<std::string> args;
    auto raw = read_file("/proc/self/cmdline");
    if (!raw) return args;
    std::string_view s = *raw;
    while (!s.empty()) {
        auto nul = s.find('\0');
        args.emplace_back(s.substr(0, nul));
        if (nul == std::string_view::npos) break;
        s.remove_prefix(nul + 1);
    }
    return args;
}

}  // namespace

void SetExecutablePath(fs::path exe) {
    std::lock_guard lk(seams_mu());
    exe_override() = std::move(exe);
}

void SetRestartCommand(std::vector<std::string> argv) {
    std::lock_guard lk(seams_mu());
    // An empty list restores the default, so there is no command to run that has no program name.
    restart_command() = argv.empty() ? kSystemctlRestart : std::move(argv);
}

bool ClaimHandOver() { return claim_end(1); }
bool ClaimShutdown() { return claim_end(2); }

std::string HTTPBasis(std::string_view dashboardURL) {
    constexpr std::string_view wss = "wss://";
    if (!dashboardURL.starts_with(wss)) return "";
    std::string base = "https://" + std::string(dashboardURL.substr(wss.size()));
    if (base.ends_with("/ws")) base.resize(base.size() - 3);
    return base;
}

// "v1.2.3" gives 1, 2, 3 and keeps "v1.2.3" as Tag. Suffixes are not supported: in "1.2.3-rc1" the
// last part is "3-rc1", which parse_part refuses.
Result<Version> ParseVersion(std::string_view text) {
    std::string_view v = text;
    if (v.starts_with("v")) v.remove_prefix(1);
    std::vector<std::string_view> parts;
    // Empty parts are kept, so "1..3" counts as three parts and fails in parse_part on the middle
    // one, while "1.2" fails on the count.
    for (std::size_t start = 0;;) {
        auto dot = v.find('.', start);
        parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return failf("ungültiges versions-format: {} (erwartet: MAJOR.MINOR.PATCH)", v);
    Version out;
    out.Tag = std::string(text);
    const char* names[] = {"major version ungültig", "minor version ungültig", "patch version ungültig"};
    std::int64_t* fields[] = {&out.Major, &out.Minor, &out.Patch};
    for (int i = 0; i < 3; ++i) {
        auto n = parse_part(parts[static_cast<std::size_t>(i)]);
        if (!n) return fail_wrap(names[i], n.error());
        *fields[i] = *n;
    }
    return out;
}

// Compares numbers, not text: "1.10.0" against "1.9.3" is decided by 10 > 9 and gives 1. Tag plays
// no part, so "v1.2.0" equals "1.2.0".
Result<int> CompareVersions(std::string_view a, std::string_view b) {
    auto va = ParseVersion(a);
    if (!va) return fail_wrap("version1 parsen fehlgeschlagen", va.error());
    auto vb = ParseVersion(b);
    if (!vb) return fail_wrap("version2 parsen fehlgeschlagen", vb.error());
    std::pair<std::int64_t, std::int64_t> pairs[] = {{va->Major, vb->Major}, {va->Minor, vb->Minor}, {va->Patch, vb->Patch}};
    for (auto [x, y] : pairs) {
        if (x > y) return 1;
        if (x < y) return -1;
    }
    return 0;
}

Result<DashboardVersion> FetchDashboardVersion(const std::string& httpsBase) {
    // Version data is small, so the body is capped at 1 MiB instead of the default 512 MiB.
    auto r = HttpsGet(httpsBase + std::string(kVersionPath), kVersionTimeout, 1u << 20);
    if (!r) return fail_wrap("version.json abrufen fehlgeschlagen", r.error());
    if (r->status != 200) return failf("version.json nicht abrufbar (status {})", r->status);
    if (r->body_error) return fail_wrap("version.json lesen fehlgeschlagen", *r->body_error);
    nlohmann::json j = parse_json_bounded(r->body);
    if (j.is_discarded()) return fail_wrap("version.json unlesbar", Error("kein gültiges JSON"));
    if (!j.is_object()) return fail_wrap("version.json unlesbar", Error("kein JSON-Objekt"));
    DashboardVersion dv;
    // A missing or null key leaves the field empty and is no error; a value of another type fails
    // the whole answer. A missing digest therefore shows up only when PerformUpdateFromURL refuses
    // it.
    auto text = [&](const char* key, std::string& out) -> Status {
        if (!j.contains(key) || j[key].is_null()) return ok();
        if (!j[key].is_string()) return fail_wrap("version.json unlesbar", Error(fmt::format("{} ist kein Text", key)));
        out = j[key].get<std::string>();
        return ok();
    };
    for (auto [key, field] : {std::pair{"version", &dv.Version}, {"built_at", &dv.BuiltAt}, {"sha256", &dv.SHA256}})
        if (auto st = text(key, *field); !st) return fail(st.error());
    if (dv.Version.empty()) return fail("version.json enthält keine Version");
    return dv;
}

Result<UpdateInfo> CheckForUpdates(std::string_view dashboardURL, std::string_view currentVersion) {
    std::string base = HTTPBasis(dashboardURL);
    if (base.empty()) return fail("keine dashboard-url konfiguriert");
    auto dv = FetchDashboardVersion(base);
    if (!dv) return fail(dv.error());
    auto cmp = CompareVersions(dv->Version, currentVersion);
    if (!cmp) return fail_wrap("versions-vergleich fehlgeschlagen", cmp.error());
    UpdateInfo info;
    // Strictly newer: a dashboard that serves an older version offers no downgrade.
    info.Available = *cmp == 1;
    info.CurrentVersion = std::string(currentVersion);
    info.LatestVersion = dv->Version;
    info.DownloadURL = base + std::string(kBinaryPath);
    info.SHA256 = dv->SHA256;
    if (info.Available)
        log::linef("🆕 Update verfügbar: {} → {}", info.CurrentVersion, info.LatestVersion);
    else
        log::linef("✅ Daemon ist aktuell ({})", info.CurrentVersion);
    return info;
}

Result<std::string> DownloadBinary(const std::string& url) {
    auto r = HttpsGet(url, kDownloadTimeout);
    if (!r) return fail_wrap("download fehlgeschlagen", r.error());
    if (r->status != 200) return failf("download error: status {}", r->status);
    if (r->body_error) return fail_wrap("download lesen fehlgeschlagen", *r->body_error);
    // The body is a member of r, so a plain return would copy the whole executable.
    return std::move(r->body);
}

fs::path BackupPath(const fs::path& exe, std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path p = exe;
    // += extends the file name itself, where /= would start a new path component. The stamp counts
    // whole seconds, so two calls within one second yield the same name.
    p += std::string(".backup.") + stamp;
    return p;
}

// Returns only once the copy is synced, so the backup is on disk before the original is replaced.
// A failure may leave a partial target, which the caller removes.
Status copyFile(const fs::path& source, const fs::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return failf("open {}: {}", source.string(), std::strerror(errno));
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return failf("stat {}: {}", source.string(), std::strerror(errno));
    // O_NOFOLLOW makes the open fail when target is a symlink, rather than writing through it to
    // another file.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out) return failf("open {}: {}", target.string(), std::strerror(errno));
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failf("read {}: {}", source.string(), std::strerror(errno));
        if (n == 0) break;
        // write may take less than asked: of 65536 bytes it may accept 40000, and the next round
        // then sends the remaining 25536.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return failf("write {}: {}", target.string(), std::strerror(errno));
            off += w;
        }
    }
    // Set after the data, since the umask narrows the mode at creation and writing can clear the
    // set-user-ID and set-group-ID bits.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return failf("chmod {}: {}", target.string(), std::strerror(errno));
    if (::fsync(out.get()) != 0) return failf("fsync {}: {}", target.string(), std::strerror(errno));
    return ok();
}

Status PerformUpdateFromURL(const std::string& url, const std::string& expectedSHA256) {
    // exchange returns the previous value. A refused call leaves before release exists, so it
    // cannot clear the flag of the update that is running.
    if (g_update_running.exchange(true)) return fail("update läuft bereits", Errc::exists);
    struct Release {
        ~Release() { g_update_running.store(false); }
    } release;

    log::linef("🔄 Starte Update von URL: {}", url);
    // Without a published digest nothing could prove the download; refuse
    // before anything is fetched or written.
    if (!is_hex_digest(expectedSHA256))
        return fail(expectedSHA256.empty() ? "verifikation fehlgeschlagen: keine sha256-prüfsumme vom dashboard"
                                           : "verifikation fehlgeschlagen: ungültige sha256-prüfsumme vom dashboard");
    auto exe = executable_path();
    if (!exe) return fail(exe.error());
    log::linef("📍 Binary-Pfad: {}", exe->string());

    // From here until the commit each failure deletes the backup: the executable is still
    // untouched, and a copy of it would be of no use.
    fs::path backup = BackupPath(*exe, std::chrono::system_clock::now());
    log::linef("💾 Erstelle Backup: {}", backup.string());
    if (auto st = copyFile(*exe, backup); !st) {
        ::unlink(backup.c_str());
        return fail_wrap("backup erstellen fehlgeschlagen", st.error());
    }
    auto drop_backup = [&] { ::unlink(backup.c_str()); };

    log::line("📥 Lade Binary herunter...");
    auto data = DownloadBinary(url);
    if (!data) {
        drop_backup();
        return fail_wrap("download fehlgeschlagen", data.error());
    }
    log::linef("✅ Download abgeschlossen ({:.2f} MB)", static_cast<double>(data->size()) / 1048576.0);

    // The digest is taken from the same buffer that is written out below, so the bytes checked are
    // the bytes installed.
    std::string got = security::Sha256Hex(*data);
    if (to_lower(expectedSHA256) != got) {
        drop_backup();
        return failf("verifikation fehlgeschlagen: sha256 stimmt nicht überein (erwartet {}, erhalten {})",
                     to_lower(expectedSHA256), got);
    }

    // Beside the executable and thus on the same file system, which an atomic rename requires. The
    // fixed name lets a leftover of an interrupted update be reused instead of piling up.
    const std::string tmp = exe->string() + ".tmp";
    auto staged = TempFile::create(AT_FDCWD, exe->string(),
                                   {.mode = 0755, .temp_name = tmp, .existing = TempFile::Existing::truncate});
    Status written = staged ? write_staged(*staged, *data) : failf("open {}: {}", tmp, staged.error());
    if (!written) {
        if (staged) staged->discard();
        else ::unlink(tmp.c_str());  // whatever kept it from being opened would block the next update too
        drop_backup();
        return fail_wrap("temp-datei schreiben fehlgeschlagen", written.error());
    }

    log::line("🔄 Ersetze Binary...");
    // The backup goes back by rename, which puts the old file at the path in one step and uses the
    // backup up; hence no drop_backup() on this path.
    if (auto c = staged->commit(); !c) {
        log::line("❌ Update fehlgeschlagen! Rollback...");
        ::rename(backup.c_str(), exe->c_str());
        return fail_wrap("binary ersetzen fehlgeschlagen", Error(c.error().text()));
    }
    sync_dir(exe->parent_path());
    if (::chmod(exe->c_str(), 0755) != 0)
        log::linef("⚠️  Warnung: Permissions setzen fehlgeschlagen: {}", std::strerror(errno));
    log::line("✅ Update erfolgreich installiert!");
    log::linef("💾 Backup: {}", backup.string());
    // The update has succeeded by now, so a failed clean-up is only logged. The backup just made
    // is far younger than the limit and stays.
    if (auto st = CleanupOldBackups(); !st) log::linef("⚠️  Alte Sicherungen konnten nicht abgeräumt werden: {}", st.error());
    return ok();
}

Status CleanupOldBackups() {
    auto exe = executable_path();
    if (!exe) return fail(exe.error());
    return raeumeBackups(exe->parent_path(), exe->filename().string(), std::chrono::system_clock::now());
}

// The trailing dot in the prefix and the ".backup." part keep the executable and its ".tmp" out of
// reach. Age comes from the modification time, not from the stamp in the name; now is a parameter,
// so the cutoff can be chosen by the caller.
Status raeumeBackups(const fs::path& folder, const std::string& name, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return failf("open {}: {}", folder.string(), ec.message());
    const std::string prefix = name + ".backup.";
    auto cutoff = now - kBackupMaxAge;
    int removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that breaks off ends the pruning early but still returns ok(); what is left
        // stays for a later call.
        if (ec) break;
        std::string fname = it->path().filename().string();
        if (!fname.starts_with(prefix)) continue;
        struct stat st{};
        // lstat looks at the entry itself, as unlink below does, so a symlink is judged by its own
        // age and not its target's. An entry that has vanished meanwhile is skipped.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A backup exactly 7 days old is kept.
        if (mtime >= cutoff) continue;
        if (::unlink(it->path().c_str()) != 0) {
            log::linef("⚠️  Warnung: Konnte Backup nicht löschen: {} ({})", it->path().string(), std::strerror(errno));
            continue;
        }
        ++removed;
    }
    if (removed > 0) log::linef("🗑️  {} alte Backup(s) gelöscht", removed);
    return ok();
}

Status RestartDaemon() {
    std::vector<std::string> cmd;
    {
        std::lock_guard lk(seams_mu());
        cmd = restart_command();
    }
    // Claimed before the command runs, because the SIGTERM of systemd's stop job can arrive while
    // run_process is still waiting.
    if (!ClaimHandOver()) return fail("shutdown läuft bereits");
    auto r = run_process(Context::background(), cmd, {.timeout = kSystemctlTimeout});
    if (r && r->success()) {
        log::line("✅ Daemon-Neustart via systemctl ausgelöst");
        std::this_thread::sleep_for(500ms);
        // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output
        // is written out first.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    log::line("⚠️  systemctl nicht verfügbar oder fehlgeschlagen — starte den neuen Prozess selbst");
    // After an update this path already holds the new file, so the fallback starts the new
    // version.
    auto exe = executable_path();
    if (!exe) return fail(exe.error());
    std::error_code ec;
    // Fails when the working directory has been removed; the error is then returned before a
    // successor is started in it.
    auto cwd = fs::current_path(ec);
    if (ec) return fail_wrap("working directory ermitteln fehlgeschlagen", Error(ec.message()));
    (void)cwd;  // the successor inherits it

    std::vector<std::string> args = own_arguments();
    if (args.empty()) args.push_back(exe->string());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until posix_spawn returns.
    // The list ends with a null pointer, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The successor keeps standard input, output and error; nothing else of
    // this process (sockets, the store) leaks into it.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // It starts with the signal mask and handlers a fresh start has, not
    // with those of the thread that spawns it (SIGTERM blocked).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // exec resets caught signals by itself but leaves ignored ones ignored; naming these two makes
    // the successor start with the default action in either case.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set stored above have no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Starts the resolved path, as argv[0] may be relative or a link. posix_spawn returns the
    // error number instead of setting errno, hence strerror(rc) below.
    int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail_wrap("neuen prozess starten fehlgeschlagen", Error(std::strerror(rc)));
    log::linef("✅ Neuer Prozess gestartet (PID: {})", pid);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace korvane::updater
