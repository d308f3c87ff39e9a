#include "parser/patcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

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

Status outside(const std::string& path) {
    return fail(fmt::format("pfad liegt außerhalb des Server-Ordners: {}", path), Errc::invalid);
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

Status writeFileSafe(const PatchTarget& t, std::string_view data) {
    AtomicWriteOptions o;
    o.mode = t.old.st_mode & 07777;
    o.uid = t.old.st_uid;
    o.gid = t.old.st_gid;
    o.on_chown_error = [&](const Error& e) {
        log::linef("⚠️  [writeFileSafe] Ownership wiederherstellen fehlgeschlagen für {}: {}", t.path, e);
    };
    return write_file_atomic_at(t.dirfd, t.name, data, o, t.path);
}

Status schreibe(const std::string& parser, PatchTarget& t, const FlatKeys& keys) {
    using Writer = Result<std::string> (*)(std::string_view, const FlatKeys&, const std::string&);
    static const std::map<std::string, Writer> writers = {
        {"ini", parseIniFile},   {"properties", parsePropertiesFile}, {"text", parseTextFile},
        {"file", parseTextFile}, {"json", parseJsonFile},             {"yaml", parseYamlFile},
        {"xml", parseXmlFile},
    };
    auto it = writers.find(parser);
    if (it == writers.end())
        return failf("unbekannter Schreiber {} — bekannt sind ini, json, yaml, properties, xml, text", quote(parser));
    if (t.srcfd < 0) return fail_wrap("datei lesen fehlgeschlagen", t.openError);
    if (::fstat(t.srcfd, &t.old) != 0)
        return failf("datei lesen fehlgeschlagen: stat {}: {}", t.path, std::strerror(errno));
    // Pipes and devices are never read: they could block or never end.
    if (!S_ISREG(t.old.st_mode)) return failf("datei lesen fehlgeschlagen: {} ist keine reguläre Datei", t.path);
    if (t.old.st_size > kMaxConfigFileBytes)
        return failf("datei lesen fehlgeschlagen: {} ist größer als {} MiB ({} Bytes)", t.path,
                     kMaxConfigFileBytes / (1024 * 1024), static_cast<std::int64_t>(t.old.st_size));
    // Bounded again while reading: the game may grow the file meanwhile.
    auto content = read_fd(t.srcfd, t.path, static_cast<std::size_t>(kMaxConfigFileBytes));
    if (!content) return fail_wrap("datei lesen fehlgeschlagen", content.error());
    auto out = it->second(*content, keys, t.path);
    if (!out) return fail(out.error());
    // The tree writers stop at this bound themselves; the line writers only
    // add the patch's own lines, and are held to it here.
    if (const std::size_t limit = writeLimit(content->size()); out->size() > limit)
        return fail_wrap(fmt::format("datei schreiben fehlgeschlagen: {}", t.path), writeLimitPassed(limit));
    auto w = writeFileSafe(t, *out);
    if (!w && it->second == parseTextFile) return fail_wrap("datei schreiben fehlgeschlagen", w.error());
    return w;
}

Status ConfigurationFile::Parse(const std::string& base, const Variables& vars) const {
    const std::string resolved = ResolveVariables(FileName, vars);
    const fs::path root = fs::path(base).lexically_normal();
    const fs::path full = (root / fs::path(resolved).relative_path()).lexically_normal();
    const std::string path = full.string();
    if (!is_within(root, full) || full == root || (root / "") == full) return outside(path);
    const std::string rel = full.lexically_relative(root).string();

    // Links inside the folder are followed, links that lead out are refused
    // by the kernel; a planted FIFO or device is looked at, never opened.
    auto rootfd = open_dir(root);
    auto fd = rootfd ? open_regular_beneath(rootfd->get(), rel, LastLink::follow)
                     : Result<LookedFile>(fail(rootfd.error()));
    if (!fd && fd.error().is(Errc::invalid)) return outside(path);
    if (!fd && fd.error().is(Errc::not_found)) {
        log::linef("⚠️  [ConfigParser] Datei existiert nicht, überspringe: {}", path);
        return ok();
    }

    PatchTarget t;
    t.path = path;
    UniqueFd dir;
    if (fd && !fd->fd) {
        t.openError = Error(fmt::format("{} ist keine reguläre Datei", path));
    } else if (fd) {
        // The folder to write in is the one that really holds the file.
        char rbuf[PATH_MAX];
        if (!::realpath(root.c_str(), rbuf))
            return failf("datei lesen fehlgeschlagen: {}: {}", root.string(), std::strerror(errno));
        const fs::path realRoot(rbuf);
        const fs::path real(fdPath(fd->fd.get()));
        if (real.empty() || !is_within(realRoot, real) || real == realRoot) return outside(path);
        auto d = open_beneath(rootfd->get(), real.parent_path().lexically_relative(realRoot).string(),
                              O_RDONLY | O_DIRECTORY);
        if (!d && d.error().is(Errc::invalid)) return outside(path);
        if (!d) return fail_wrap("datei lesen fehlgeschlagen", d.error());
        dir = std::move(*d);
        t.srcfd = fd->fd.get();
        t.dirfd = dir.get();
        t.name = real.filename().string();
    } else {
        // Any other failure to reach the file is the writer's read failure.
        t.openError = fd.error();
    }

    FlatKeys keys;
    flattenAndResolve(Find, "", vars, keys);
    log::linef("🔧 [ConfigParser] Patche {} (parser={}, {} keys)", resolved, Parser, keys.size());
    return schreibe(Parser, t, keys);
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
