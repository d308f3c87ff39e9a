// Linux project quotas: statfs and the mount table decide whether a folder
// can carry one; xfs_quota, or the project-id ioctls and setquota, set it.
#include "filesystem/quota.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "common/context.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace korvane::filesystem {

namespace {

namespace fsys = std::filesystem;

// Two questions are answered here: whether a folder can take a disk limit, and how to set one.
// PruefeProjektQuota takes the folder's file-system type, its mount point and that mount's options
// in turn, then looks for the matching tool, and leaves what it found in the record.
// SetzeProjektQuota starts from that record, opens the folder beneath the base directory and
// branches on the tool named there. On both branches the folder joins the project first and the
// limit follows. No state is kept between calls, so the mount table is read afresh for every
// lookup.
constexpr std::size_t kMaxMountLine = 64 * 1024;

// fields counts the columns found on the line, so a short line can be told from one with empty
// values; lookups skip entries with too few. Only mountpoint is decoded, the other columns stay as
// written.
struct MountEntry {
    std::string device, mountpoint, type, options;
    std::size_t fields = 0;
};

// The mount table writes blanks, tabs, line breaks and backslashes in
// mount points as octal escapes; compare them as the names they stand for.
std::string decodeMountField(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An incomplete escape is copied as it stands. For \040 the sum is 0*64 + 4*8 + 0 = 32, a
        // blank; for \134 it is 64 + 24 + 4 = 92, a backslash.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            // Together with the loop's own step this passes over all four characters of the
            // escape.
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> f;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        // Blanks at the end of a line leave j equal to i, which must not add an empty field. A
        // blank line therefore gives no fields at all.
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

Result<std::vector<MountEntry>> readMounts(const std::string& file) {
    std::ifstream in(file);
    if (!in) return failf("{}", std::strerror(errno));
    std::vector<MountEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        // The entries read so far are still returned as a success. A line of exactly 65536 bytes
        // is within the limit.
        if (line.size() > kMaxMountLine) break;  // an over-long line ends the table
        auto f = splitFields(line);
        MountEntry e;
        e.fields = f.size();
        if (f.size() > 0) e.device = f[0];
        // Decoded only after the split: a mount point with \040 in it would otherwise fall apart
        // into two fields and shift the type and options.
        if (f.size() > 1) e.mountpoint = decodeMountField(f[1]);
        if (f.size() > 2) e.type = f[2];
        if (f.size() > 3) e.options = f[3];
        out.push_back(std::move(e));
    }
    return out;
}

// Works on the text alone, so the path need not exist and links are not resolved: /srv/a/../b/
// becomes /srv/b. The trailing slash has to go because containsPath and longestMount compare plain
// strings; the root keeps its one.
Result<std::string> absolutePath(const std::string& path) {
    std::error_code ec;
    fsys::path p = fsys::absolute(path, ec);
    if (ec) return fail_wrap("failed to resolve path", Error(ec.message()));
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The match must end at a slash: /srv/data holds /srv/data/7, but not /srv/database, where index 9
// is a b. The root needs its own case, since its slash is already part of the mount point. The
// size test keeps that index inside the path.
bool containsPath(const std::string& mountpoint, const std::string& path) {
    if (mountpoint == "/" || mountpoint == path) return true;
    return path.size() > mountpoint.size() && path.compare(0, mountpoint.size(), mountpoint) == 0 &&
           path[mountpoint.size()] == '/';
}

// The longest mount point that holds the path (the first of equally long ones).
const MountEntry* longestMount(const std::vector<MountEntry>& table, const std::string& path,
                                       std::size_t minFields) {
    // The result points into the table, so the caller must keep the table alive while using it.
    // Null means that no entry with enough fields holds the path.
    const MountEntry* best = nullptr;
    for (const auto& e : table) {
        if (e.fields < minFields) continue;
        if (!containsPath(e.mountpoint, path)) continue;
        if (!best || e.mountpoint.size() > best->mountpoint.size()) best = &e;
    }
    return best;
}

Result<std::vector<MountEntry>> openMounts(const std::string& file) {
    auto t = readMounts(file);
    if (!t) return fail_wrap("failed to open /proc/mounts", t.error());
    return t;
}

// ext2, ext3 and ext4 share one magic number, so all of them come back as ext4. A number not
// listed here sends DetectFilesystemType on to the mount table.
std::optional<std::string> magicName(unsigned long magic) {
    switch (magic) {
        case 0x58465342: return "xfs";
        case 0xEF53: return "ext4";
        case 0x9123683E: return "btrfs";
        case 0x01021994: return "tmpfs";
        case 0x6969: return "nfs";
        default: return std::nullopt;
    }
}

// Expects a single option, already split off at the commas by mountOptionen.
bool acceptedOption(const std::string& o) {
    return o == "prjquota" || o == "pquota" || o.starts_with("quota=prj");
}

std::string packageAdvice(const std::string& tool) {
    if (tool == "xfs_quota") return "Paket `xfsprogs` installieren.";
    if (tool == "setquota") return "Paket `quota` installieren.";
    return "Paket `e2fsprogs` installieren.";
}

// The XFS limit stays in bytes; zero and negative values both become 0, which means no limit.
std::string limitText(std::int64_t bytes) { return bytes <= 0 ? "0" : std::to_string(bytes); }

// The same rule as limitText, but in the KiB blocks that setquota counts in. 1 and 1024 bytes both
// give 1, and 1025 gives 2; adding 1023 before dividing would overflow for the largest values.
std::string kibText(std::int64_t bytes) {
    if (bytes <= 0) return "0";
    // Rounded up without overflow near the top of the range.
    return std::to_string(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0));
}

// The loop variable is unsigned because isspace is undefined for negative values, which bytes of
// UTF-8 names can be where char is signed.
bool oneWordForXfsQuota(const std::string& s) {
    for (unsigned char c : s)
        if (std::isspace(c) || c == '"' || c == '\'') return false;
    return true;
}

}  // namespace

// Digits only, so a sign or a letter is refused before the conversion. 4294967295 is the largest
// id accepted; 4294967296 makes from_chars report a range error and is refused too. Leading zeros
// are dropped: 007 gives 7. Zero is refused because it is the id of files that belong to no
// project.
Result<std::uint32_t> ProjektIDAus(const std::string& server_id) {
    std::string s = trim(server_id);
    std::uint32_t v = 0;
    bool digits = !s.empty();
    for (char c : s)
        if (c < '0' || c > '9') digits = false;
    if (digits) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || p != s.data() + s.size()) digits = false;
    }
    if (!digits || v == 0) return failf("server-id {} taugt nicht als projekt-id", quote(server_id));
    return v;
}

// The path must exist, because statfs comes first and its failure ends the call without a look at
// the mount table.
Result<std::string> DetectFilesystemType(const std::string& path, const std::string& mounts_file) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0)
        return fail(fmt::format("statfs failed for '{}': {}", path, std::strerror(errno)));
    // f_type is signed. Where long has 32 bits a magic such as 0x9123683E would be negative, and
    // the cast brings it back to the value in the switch.
    if (auto n = magicName(static_cast<unsigned long>(st.f_type))) return *n;
    auto abs = absolutePath(path);
    if (!abs) return fail(abs.error());
    auto table = openMounts(mounts_file);
    if (!table) return fail(table.error());
    // The type is the third column, so shorter entries cannot answer this; FindMountpoint gets by
    // with two.
    auto m = longestMount(*table, *abs, 3);
    if (!m) return failf("no filesystem found for path '{}'", path);
    return m->type;
}

Result<std::string> FindMountpoint(const std::string& path, const std::string& mounts_file) {
    auto abs = absolutePath(path);
    if (!abs) return fail(abs.error());
    auto table = openMounts(mounts_file);
    if (!table) return fail(table.error());
    auto m = longestMount(*table, *abs, 2);
    if (!m) return failf("no mountpoint found for path '{}'", path);
    return m->mountpoint;
}

// An empty base directory is accepted here. Checks still work with it, but folderBeneathBase then
// refuses every folder.
LinuxProjectQuotas::LinuxProjectQuotas(std::string base_directory, QuotaOptions opts)
    : base_(std::move(base_directory)), opts_(std::move(opts)) {}

Result<std::uint32_t> LinuxProjectQuotas::ProjektIDAus(const std::string& server_id) {
    // The namespace is needed: without it the name would find this method again and recurse
    // without end.
    return filesystem::ProjektIDAus(server_id);
}

Result<std::vector<std::string>> LinuxProjectQuotas::mountOptionen(const std::string& mountpoint) const {
    auto table = readMounts(opts_.mounts_file);
    if (!table) return fail(table.error());
    for (const auto& e : *table) {
        // The comparison is exact, and both sides are decoded names, since the caller passes what
        // FindMountpoint returned.
        if (e.fields < 4 || e.mountpoint != mountpoint) continue;
        std::vector<std::string> out;
        std::size_t s = 0;
        while (true) {
            std::size_t c = e.options.find(',', s);
            // rw,prjquota gives rw and prjquota; the last option has no comma after it and runs to
            // the end of the string.
            out.push_back(e.options.substr(s, c == std::string::npos ? std::string::npos : c - s));
            if (c == std::string::npos) break;
            s = c + 1;
        }
        return out;
    }
    return failf("einhaengung {} steht nicht in /proc/mounts", mountpoint);
}

// Each early return leaves the fields found so far filled in, so a caller can still show the type
// or mount point next to the problem. Moeglich turns true only at the very end, after all the
// checks have passed.
QuotaPruefung LinuxProjectQuotas::PruefeProjektQuota(const std::string& folder) {
    QuotaPruefung p;
    auto type = DetectFilesystemType(folder, opts_.mounts_file);
    if (!type) {
        p.Problem = fmt::format("Dateisystem nicht erkennbar: {}", type.error());
        return p;
    }
    p.Dateisystem = *type;
    auto mp = FindMountpoint(folder, opts_.mounts_file);
    if (!mp) {
        p.Problem = fmt::format("Einhaengepunkt nicht gefunden: {}", mp.error());
        return p;
    }
    p.Einhaengepunkt = *mp;
    auto options = mountOptionen(*mp);
    if (!options) {
        p.Problem = fmt::format("Einhaenge-Optionen nicht lesbar: {}", options.error());
        return p;
    }
    bool on = false;
    for (const auto& o : *options) on = on || acceptedOption(o);

    if (p.Dateisystem == "xfs") {
        p.Werkzeug = "xfs_quota";
        if (!on) {
            p.Problem = "Das Dateisystem ist ohne Projekt-Quota eingehaengt.";
            p.Abhilfe = fmt::format(
                "In /etc/fstab bei {} die Option `prjquota` ergaenzen und neu einhaengen (bei / ist ein Neustart "
                "noetig).",
                p.Einhaengepunkt);
            return p;
        }
    } else if (p.Dateisystem == "ext3" || p.Dateisystem == "ext4") {
        p.Werkzeug = "setquota";
        if (!on) {
            p.Problem = "Das Dateisystem ist ohne Projekt-Quota eingehaengt.";
            p.Abhilfe = fmt::format(
                "`tune2fs -O project,quota <geraet>` und in /etc/fstab bei {} die Option `prjquota` ergaenzen.",
                p.Einhaengepunkt);
            return p;
        }
    } else {
        p.Problem = fmt::format("Projekt-Quotas gibt es auf {} nicht.", p.Dateisystem);
        p.Abhilfe = "Moeglich sind sie auf XFS und ext4.";
        return p;
    }
    // Checked last, so a missing tool is reported only for a file system that is already mounted
    // with project quotas.
    if (!find_executable(p.Werkzeug)) {
        p.Problem = fmt::format("Das Werkzeug {} ist nicht installiert.", p.Werkzeug);
        p.Abhilfe = packageAdvice(p.Werkzeug);
        return p;
    }
    p.Moeglich = true;
    return p;
}

Result<LinuxProjectQuotas::Folder> LinuxProjectQuotas::folderBeneathBase(const std::string& folder) const {
    auto base = absolutePath(base_.empty() ? std::string("/nonexistent-base") : base_);
    auto target = absolutePath(folder);
    if (!base || !target) return fail(!base ? base.error() : target.error());
    auto outside = [&](const Error* cause) {
        std::string t = fmt::format("verzeichnis {} liegt nicht im Basisverzeichnis {}", folder, *base);
        if (cause) t += ": " + cause->text();
        return fail(Error(std::move(t), Errc::invalid));
    };
    // This compares names only. The walk below then makes sure that no component on the way is a
    // link.
    if (base_.empty() || !is_within(*base, *target)) return outside(nullptr);
    auto root = open_dir(*base);
    if (!root) return outside(&root.error());
    // One component at a time, never through a link, creating what is missing.
    UniqueFd cur = std::move(*root);
    // With base /srv/g and target /srv/g/7/data this is 7/data, so two steps follow. Equal paths
    // give a single dot, which the loop skips.
    fsys::path rel = fsys::path(*target).lexically_relative(*base);
    for (const auto& comp : rel) {
        const std::string name = comp.string();
        if (name.empty() || name == ".") continue;
        auto next = open_beneath(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!next && next.error().is(Errc::not_found)) {
            // EEXIST is no failure: someone else created the name in between, and the second open
            // decides whether it is a usable folder. The process umask can take bits away from
            // 0755.
            if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return failf("verzeichnis {} nicht vorhanden: mkdir {}: {}", folder, name, std::strerror(errno));
            next = open_beneath(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        }
        if (!next) return outside(&next.error());
        // Assigning closes the parent's descriptor, so a deep path does not pile up open ones.
        cur = std::move(*next);
    }
    return Folder{*target, std::move(cur)};
}

Status LinuxProjectQuotas::SetzeProjektQuota(const Context& ctx, const std::string& folder, std::uint32_t project_id,
                                             std::int64_t limit_bytes) {
    // Comes before folderBeneathBase, so nothing is created on a file system that cannot carry the
    // quota.
    QuotaPruefung p = PruefeProjektQuota(folder);
    if (!p.Moeglich) return failf("projekt-quota nicht moeglich: {}", p.Problem);
    if (project_id == 0) return fail("projekt-id 0 ist reserviert");
    auto dir = folderBeneathBase(folder);
    if (!dir) return fail(dir.error());
    if (p.Werkzeug == "xfs_quota")
        return setzeXFSProjektQuota(ctx, dir->path, project_id, limit_bytes, p.Einhaengepunkt);
    return setzeExt4ProjektQuota(ctx, *dir, project_id, limit_bytes, p.Einhaengepunkt);
}

Status LinuxProjectQuotas::setzeXFSProjektQuota(const Context& ctx, const std::string& folder, std::uint32_t id,
                                                std::int64_t limit, const std::string& mountpoint) const {
    // xfs_quota splits its command text at blanks itself.
    if (!oneWordForXfsQuota(folder))
        return failf("verzeichnis {} enthaelt Leer- oder Anfuehrungszeichen, xfs_quota kann es nicht annehmen",
                     quote(folder));
    const std::string pid = std::to_string(id);
    // The command after -c is one argument for the process, yet xfs_quota takes it apart again,
    // hence the check above. If the limit fails afterwards, the folder stays assigned to the
    // project; nothing is rolled back.
    if (auto r = fuehreAus("xfs_quota", {"-x", "-c", fmt::format("project -s -p {} {}", folder, pid), mountpoint},
                           ctx);
        !r)
        return fail_wrap("projekt zuordnen", r.error());
    if (auto r = fuehreAus("xfs_quota", {"-x", "-c", fmt::format("limit -p bhard={} {}", limitText(limit), pid),
                                         mountpoint},
                           ctx);
        !r)
        return fail_wrap("grenze setzen", r.error());
    return ok();
}

Status LinuxProjectQuotas::setzeExt4ProjektQuota(const Context& ctx, const Folder& folder, std::uint32_t id,
                                                 std::int64_t limit, const std::string& mountpoint) const {
    const std::string pid = std::to_string(id);
    // Passed on without another prefix, because these errors already begin with the step's name.
    if (auto r = SetzeProjektIDImBaum(folder.fd.get(), folder.path, id, ctx); !r) return r;
    // The four numbers are the soft and hard block limits, then the soft and hard inode limits;
    // only the hard block limit is used, and 0 leaves the others open. For 1073741825 bytes it is
    // 1048577.
    if (auto r = fuehreAus("setquota", {"-P", pid, "0", kibText(limit), "0", "0", mountpoint}, ctx); !r)
        return fail_wrap("grenze setzen", r.error());
    return ok();
}

namespace {

// The entry's path, built only for a message: deep trees have long ones.
using PathOf = std::function<std::string()>;

// The error number comes in as a value because building the path may change errno before the
// message is put together.
Error xattrError(const char* what, const PathOf& path, int e) {
    return Error(fmt::format("projekt-id setzen: {} {}: {}", what, path(), std::strerror(e)));
}

// One inode into the project; a folder also hands the id on to what is
// created in it later.
Status setProject(int fd, std::uint32_t id, bool folder, const PathOf& path) {
    struct fsxattr fa {};
    // The attributes are read first and written back whole, so the inode's other flags and hints
    // survive the change of id.
    if (::ioctl(fd, FS_IOC_FSGETXATTR, &fa) != 0) return fail(xattrError("FS_IOC_FSGETXATTR", path, errno));
    fa.fsx_projid = id;
    if (folder) fa.fsx_xflags |= FS_XFLAG_PROJINHERIT;
    if (::ioctl(fd, FS_IOC_FSSETXATTR, &fa) != 0) return fail(xattrError("FS_IOC_FSSETXATTR", path, errno));
    return ok();
}

}  // namespace

Status SetzeProjektIDImBaum(int dirfd, const std::string& shown, std::uint32_t id, const Context& ctx) {
    // The top folder gets the id and the inherit flag before its contents are walked, so files
    // created in it meanwhile belong to the project from the start. Subfolders are likewise set
    // before the walk goes into them.
    if (auto st = setProject(dirfd, id, true, [&] { return shown; }); !st) return st;
    WalkVisitor v;
    v.enter = [&](const WalkEntry& e) -> Result<WalkStep> {
        // A tree of any size: a stop or the shutdown ends the walk.
        if (ctx.done()) return fail(Error::wrap("projekt-id setzen", ctx.err()));
        const PathOf where = [&] { return e.path(); };
        if (S_ISDIR(e.st.st_mode)) {
            if (auto st = setProject(e.fd, id, true, where); !st) return fail(st.error());
            return WalkStep::into;
        }
        // Links, FIFOs, sockets and devices carry no blocks of their own
        // worth a limit, and cannot take the ioctl: left as they are.
        if (!S_ISREG(e.st.st_mode)) return WalkStep::over;
        // Nothing but a regular file is opened for the ioctl: a FIFO or
        // device swapped in meanwhile is only looked at, and one gone is skipped.
        auto f = open_regular_beneath(e.dirfd, e.name, LastLink::keep);
        if (!f && f.error().is(Errc::not_found)) return WalkStep::over;
        if (!f && f.error().is(Errc::in_use)) return fail(Error::wrap("projekt-id setzen", file_in_use(where())));
        if (!f) return fail(Error::wrap(fmt::format("projekt-id setzen: {}", where()), f.error()));
        // Success without a descriptor means the name is no longer a regular file, so there is
        // nothing to set.
        if (f->fd) {
            if (auto st = setProject(f->fd.get(), id, false, where); !st) return fail(st.error());
        }
        return WalkStep::over;
    };
    // A walk that stops early leaves the entries already visited with the new id. Running it again
    // is harmless, as it writes the same values.
    return walk_contents_at(dirfd, shown, v);
}

// A failed ioctl and a missing id look alike to the caller. An id from ProjektIDAus cannot be
// mistaken for either, since that function refuses 0.
std::uint32_t ProjektIDVon(int fd) {
    struct fsxattr fa {};
    if (::ioctl(fd, FS_IOC_FSGETXATTR, &fa) != 0) return 0;
    return fa.fsx_projid;
}

Result<std::string> LinuxProjectQuotas::fuehreAus(const std::string& tool, const std::vector<std::string>& args,
                                                  const Context& ctx) const {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions po;
    po.timeout = opts_.tool_timeout;
    // The tool's complaints on stderr thus end up in the output that the failure message quotes.
    po.merge_stderr = true;
    auto r = run_process(ctx, argv, po);
    if (!r) return fail(Error::wrap_text(fmt::format("{} startet nicht: {}", tool, r.error()), r.error()));
    // Asked before success(), so that a run ended by the time limit is reported as such and not as
    // a plain failure.
    if (r->timed_out) return failf("{} ueberschritt die Zeitgrenze", tool);
    if (!r->success()) {
        // A process ended by a signal has no exit status of its own, so the signal's name is given
        // instead.
        std::string cause = r->term_signal ? fmt::format("signal: {}", ::strsignal(r->term_signal))
                                           : fmt::format("exit status {}", r->exit_code);
        return failf("{} fehlgeschlagen: {} ({})", tool, cause, trim(r->output));
    }
    return r->output;
}

}  // namespace korvane::filesystem
