#include "parser/patcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

const std::string* lookup(const std::string& name, const Variables& vars) {
    if (auto it = vars.find(name); it != vars.end()) return &it->second;
    const std::string u = upper(name);
    for (const auto& [k, v] : vars)
        if (upper(k) == u) return &v;
    return nullptr;
}


// The real path of an open file, from the kernel.
std::string fdPath(int fd) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

Error outside(const std::string& path) {
    return Error(fmt::format("pfad liegt außerhalb des Server-Ordners: {}", path), Errc::invalid);
}

// The same file in the same state: a rename put no other file there, and
// nothing wrote, truncated, re-owned or re-moded it in place.
bool sameState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the target's file, runs writer over its text and writes the result
// back (writeFileSafe). textWriter: a failed write reads "datei schreiben
// fehlgeschlagen: …", as the plain-text writer words it.
// treeWriter: the writer bounds what it gives back itself (writers.hpp).
Status patchTarget(const FormatWriter& writer, bool textWriter, bool treeWriter, PatchTarget& t,
                   const FlatKeys& keys) {
    if (!t.src) return fail_wrap("datei lesen fehlgeschlagen", t.openError);
    if (::fstat(t.src.get(), &t.old) != 0)
        return failf("datei lesen fehlgeschlagen: stat {}: {}", t.path, std::strerror(errno));
    // Pipes and devices are never read: they could block or never end.
    if (!S_ISREG(t.old.st_mode)) return failf("datei lesen fehlgeschlagen: {} ist keine reguläre Datei", t.path);
    if (t.old.st_size > kMaxConfigFileBytes)
        return failf("datei lesen fehlgeschlagen: {} ist größer als {} MiB ({} Bytes)", t.path,
                     kMaxConfigFileBytes / (1024 * 1024), static_cast<std::int64_t>(t.old.st_size));
    // Bounded again while reading: the game may grow the file meanwhile.
    auto content = read_fd(t.src.get(), t.path, static_cast<std::size_t>(kMaxConfigFileBytes));
    if (!content) return fail_wrap("datei lesen fehlgeschlagen", content.error());
    auto out = writer(*content, keys, t.path);
    if (!out) return fail(out.error());
    // The tree writers stop at their bound themselves; the line writers only
    // add the patch's own lines, and are held to it here.
    if (const std::size_t limit = writeLimit(content->size()); !treeWriter && out->size() > limit)
        return fail_wrap(fmt::format("datei schreiben fehlgeschlagen: {}", t.path), writeLimitPassed(limit));
    auto w = writeFileSafe(t, *out);
    if (!w && textWriter) return fail_wrap("datei schreiben fehlgeschlagen", w.error());
    return w;
}

// The file below root as the rules of Parse find it: through descriptors,
// links inside the folder followed, links that lead out refused by the
// kernel, a planted FIFO or device looked at and never opened. Nothing when
// the file does not exist.
Result<std::optional<PatchTarget>> reach(const Result<UniqueFd>& rootfd, const fs::path& root, const std::string& rel,
                                         const std::string& path) {
    auto fd = rootfd ? open_regular_beneath(rootfd->get(), rel, LastLink::follow)
                     : Result<LookedFile>(fail(rootfd.error()));
    if (!fd && fd.error().is(Errc::invalid)) return fail(outside(path));
    if (!fd && fd.error().is(Errc::not_found)) return std::nullopt;

    PatchTarget t;
    t.path = path;
    if (fd && !fd->fd) {
        t.openError = Error(fmt::format("{} ist keine reguläre Datei", path));
    } else if (fd) {
        // The folder to write in is the one that really holds the file.
        char rbuf[PATH_MAX];
        if (!::realpath(root.c_str(), rbuf))
            return failf("datei lesen fehlgeschlagen: {}: {}", root.string(), std::strerror(errno));
        const fs::path realRoot(rbuf);
        const fs::path real(fdPath(fd->fd.get()));
        if (real.empty() || !is_within(realRoot, real) || real == realRoot) return fail(outside(path));
        auto d = open_beneath(rootfd->get(), real.parent_path().lexically_relative(realRoot).string(),
                              O_RDONLY | O_DIRECTORY);
        if (!d && d.error().is(Errc::invalid)) return fail(outside(path));
        if (!d) return fail_wrap("datei lesen fehlgeschlagen", d.error());
        t.dir = std::move(*d);
        t.src = std::move(fd->fd);
        t.name = real.filename().string();
    } else {
        // Any other failure to reach the file is the writer's read failure.
        t.openError = fd.error();
    }
    return t;
}

// Parse of cf, with step (schreibe, or a given writer) run over the file
// found.
using PatchStep = std::function<Status(PatchTarget&, const FlatKeys&)>;
Status patchFile(const ConfigurationFile& cf, const std::string& base, const Variables& vars, const PatchStep& step) {
    const std::string resolved = ResolveVariables(cf.FileName, vars);
    const fs::path root = fs::path(base).lexically_normal();
    const fs::path full = (root / fs::path(resolved).relative_path()).lexically_normal();
    const std::string path = full.string();
    if (!is_within(root, full) || full == root || (root / "") == full) return fail(outside(path));
    const std::string rel = full.lexically_relative(root).string();
    const auto rootfd = open_dir(root);

    FlatKeys keys;
    flattenAndResolve(cf.Find, "", vars, keys);
    // Each attempt finds, reads, patches and writes back the file anew; one
    // whose write-back was left out because the file changed meanwhile
    // patches what is there now.
    for (int attempt = 1;; ++attempt) {
        auto t = reach(rootfd, root, rel, path);
        if (!t) return fail(t.error());
        if (!*t) {
            log::linef("⚠️  [ConfigParser] Datei existiert nicht, überspringe: {}", path);
            return ok();
        }
        if (attempt == 1) log::linef("🔧 [ConfigParser] Patche {} (parser={}, {} keys)", resolved, cf.Parser, keys.size());
        auto st = step(**t, keys);
        if (!(*t)->changed) return st;
        if (attempt == kPatchAttempts)
            return failf("datei schreiben fehlgeschlagen: {} wurde {}-mal zwischen Lesen und Zurückschreiben von "
                         "anderer Seite geändert; nicht gepatcht, damit keine der Änderungen verloren geht",
                         path, kPatchAttempts);
        log::linef("🔁 [ConfigParser] {} wurde seit dem Lesen geändert, lese und patche neu ({}/{})", path,
                   attempt + 1, kPatchAttempts);
    }
}

}  // namespace

std::string ResolveVariables(std::string_view text, const Variables& vars) {
    if (text.find("{{") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "{{") == 0) {
            // \{\{([^}]+)\}\}: the name runs to the first "}", which must open "}}".
            size_t close = text.find('}', i + 2);
            if (close != std::string_view::npos && close > i + 2 && close + 1 < text.size() && text[close + 1] == '}') {
                std::string name(text.substr(i + 2, close - i - 2));
                if (const auto* v = lookup(name, vars)) out += *v;
                else out.append(text.substr(i, close + 2 - i));
                i = close + 2;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

void flattenAndResolve(const json& obj, const std::string& prefix, const Variables& vars, FlatKeys& out) {
    if (!obj.is_object()) return;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
        const json& v = it.value();
        if (v.is_object()) flattenAndResolve(v, key, vars, out);
        else if (v.is_string()) out[key] = ResolveVariables(v.get_ref<const std::string&>(), vars);
        else out[key] = value_text(v);
    }
}

Status writeFileSafe(PatchTarget& t, std::string_view data) {
    AtomicWriteOptions o;
    o.mode = t.old.st_mode & 07777;
    o.uid = t.old.st_uid;
    o.gid = t.old.st_gid;
    o.on_chown_error = [&](const Error& e) {
        log::linef("⚠️  [writeFileSafe] Ownership wiederherstellen fehlgeschlagen für {}: {}", t.path, e);
    };
    // Another writer (the file manager, the start's patch step, a second
    // apply) replaces the file by a rename, the game may write it in place:
    // either shows here, as late as the helper allows, and the write-back is
    // left out so that the caller reads and patches the new file. What
    // remains: a replacement that lands between this look and the rename (two
    // system calls apart) is overwritten, as Linux has no rename conditional
    // on the file it replaces; and a write in place that keeps the size
    // within one tick of the file system's coarse clock leaves both times as
    // they were.
    o.before_rename = [&t]() -> Status {
        struct stat now{};
        if (::fstatat(t.dir.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
            if (sameState(now, t.old)) return ok();
        } else if (errno != ENOENT) {
            return failf("stat {}: {}", t.path, std::strerror(errno));
        }
        t.changed = true;
        return fail(Error(fmt::format("{} wurde seit dem Lesen geändert", t.path)));
    };
    return write_file_atomic_at(t.dir.get(), t.name, data, o, t.path);
}

Status schreibe(const std::string& parser, PatchTarget& t, const FlatKeys& keys) {
    using Fn = Result<std::string> (*)(std::string_view, const FlatKeys&, const std::string&);
    struct Writer {
        Fn fn;
        bool text = false, tree = false;
    };
    static const std::map<std::string, Writer> writers = {
        {"ini", {parseIniFile}},         {"properties", {parsePropertiesFile}}, {"text", {parseTextFile, true}},
        {"file", {parseTextFile, true}}, {"json", {parseJsonFile, false, true}}, {"yaml", {parseYamlFile, false, true}},
        {"xml", {parseXmlFile}},
    };
    auto it = writers.find(parser);
    if (it == writers.end())
        return failf("unbekannter Schreiber {} — bekannt sind ini, json, yaml, properties, xml, text", quote(parser));
    return patchTarget(it->second.fn, it->second.text, it->second.tree, t, keys);
}

Status ConfigurationFile::Parse(const std::string& base, const Variables& vars) const {
    return patchFile(*this, base, vars, [&](PatchTarget& t, const FlatKeys& keys) { return schreibe(Parser, t, keys); });
}

Status ConfigurationFile::Parse(const std::string& base, const Variables& vars, const FormatWriter& writer) const {
    return patchFile(*this, base, vars,
                     [&](PatchTarget& t, const FlatKeys& keys) { return patchTarget(writer, false, false, t, keys); });
}

std::vector<std::string> ParseConfigFiles(const json& files, const std::string& base, const Variables& vars) {
    std::vector<std::string> failed;
    if (!files.is_object() || files.empty()) return failed;
    log::linef("🔧 [ConfigParser] Verarbeite {} Config-Dateien", files.size());
    for (auto it = files.begin(); it != files.end(); ++it) {
        const json& entry = it.value();
        if (!entry.is_object()) {
            log::linef("⚠️  [ConfigParser] Ungültiger Eintrag für {}, überspringe", it.key());
            continue;
        }
        std::string parser;
        if (auto p = entry.find("parser"); p != entry.end() && p->is_string()) parser = p->get<std::string>();
        if (parser.empty()) parser = "file";
        auto find = entry.find("find");
        if (find == entry.end() || !find->is_object() || find->empty()) {
            log::linef("⚠️  [ConfigParser] Keine find-Keys für {}, überspringe", it.key());
            continue;
        }
        ConfigurationFile cf{it.key(), parser, *find};
        if (auto st = cf.Parse(base, vars); !st) {
            log::linef("❌ [ConfigParser] Fehler bei {}: {}", it.key(), st.error());
            failed.push_back(it.key());
        }
    }
    return failed;
}

}  // namespace korvane::parser
