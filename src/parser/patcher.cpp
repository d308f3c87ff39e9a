#include "parser/patcher.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"
#include "parser/budget.hpp"
#include "parser/envelope.hpp"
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

// What one patch may cost, from the file's size before it is read: the write
// limit its writer gets, the bound of its tree (or lines), and the bytes it
// charges to the budget for all it holds at once.
struct PatchCost {
    std::size_t limit = 0, treeBytes = 0, charge = 0;
};

PatchCost patchCost(std::size_t fileBytes, std::size_t unit, std::size_t keyBytes, bool lineWriter) {
    constexpr std::size_t kTreeFloor = 4u << 20;
    // The UTF-8 text the file's bytes give at most (UTF-16: 3 bytes for 2).
    const std::size_t text = unit == 2 ? fileBytes / 2 * 3 + 2 : fileBytes;
    PatchCost c;
    c.limit = writeLimit(text + keyBytes);
    // A line takes kLineBytes; a tree node 50 to 200 bytes for two or more
    // bytes of text, so no file's tree comes near 256 bytes a byte.
    c.treeBytes = lineWriter ? kLineBytes * (text + 3 * keyBytes + 2) + 2 * keyBytes
                             : std::min(kMaxTreeBytes, 256 * text + kTreeFloor);
    const std::size_t raw = static_cast<std::size_t>(kMaxConfigFileRawBytes);
    c.charge = 2 * fileBytes                   // the bytes read: a string grown to hold them
               + (unit > 1 ? text : 0)          // decoded to UTF-8
               + c.treeBytes / 2 * 3            // what the allocator keeps beside the tree
               + 2 * c.limit                    // the new text, its free indentation included
               + std::min(raw, 8 * c.limit);    // the same in the file's envelope
    return c;
}

// The most one patch charges: the largest file in UTF-16, whose decoded text
// is largest.
std::size_t largestCharge() {
    const auto raw = static_cast<std::size_t>(kMaxConfigFileRawBytes);
    return std::max(patchCost(raw, 2, 0, false).charge, patchCost(raw, 2, 0, true).charge);
}

// Charges from this size on give their memory back to the system when done.
constexpr std::size_t kTrimAbove = 32u << 20;

std::size_t hostBudget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const std::size_t mem = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
    return std::max(mem / 8, largestCharge());
}

std::mutex budget_slot_mutex;  // guards budget_slot
std::unique_ptr<ByteBudget> budget_slot;

// Ends a patch whose context ended: nothing further is read or written.
Status stopped(const Context& ctx, const std::string& path) {
    if (!ctx.done()) return ok();
    return fail_wrap(fmt::format("nicht gepatcht: {}", path), ctx.err());
}

std::size_t keyBytesOf(const FlatKeys& keys) {
    std::size_t n = 0;
    for (const auto& [k, v] : keys) n += k.size() + v.size();
    return n;
}

// A writer as the patcher runs it: with the write limit and tree bound of
// this patch.
using BoundWriter = std::function<Result<std::string>(std::string_view text, const FlatKeys& keys,
                                                      const std::string& path, const PatchCost& cost)>;

// Reads the target's file, runs writer over its text and writes the result
// back (writeFileSafe), its encoding, byte-order mark and line ends as they
// were. textWriter: a failed write reads "datei schreiben fehlgeschlagen: …",
// as the plain-text writer words it. lineWriter: the writer does not stop at
// its limit itself, it is held to it here.
Status patchTarget(const Context& ctx, const BoundWriter& writer, bool textWriter, bool lineWriter, PatchTarget& t,
                   const FlatKeys& keys) {
    if (!t.src) return fail_wrap("datei lesen fehlgeschlagen", t.openError);
    if (::fstat(t.src.get(), &t.old) != 0)
        return failf("datei lesen fehlgeschlagen: stat {}: {}", t.path, std::strerror(errno));
    // Pipes and devices are never read: they could block or never end.
    if (!S_ISREG(t.old.st_mode)) return failf("datei lesen fehlgeschlagen: {} ist keine reguläre Datei", t.path);
    if (t.old.st_size > kMaxConfigFileRawBytes)
        return failf("datei lesen fehlgeschlagen: {} ist größer als {} MiB ({} Bytes)", t.path,
                     kMaxConfigFileRawBytes / (1024 * 1024), static_cast<std::int64_t>(t.old.st_size));
    // The encoding shows in the first bytes, and sizes what the text costs.
    char head[4];
    ssize_t got = 0;
    do got = ::pread(t.src.get(), head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return failf("datei lesen fehlgeschlagen: read {}: {}", t.path, std::strerror(errno));
    bool bom = false;
    TextEnvelope sniffed;
    sniffed.encoding = sniffEncoding(std::string_view(head, static_cast<std::size_t>(got)), bom);
    const PatchCost cost =
        patchCost(static_cast<std::size_t>(t.old.st_size), sniffed.unit(), keyBytesOf(keys), lineWriter);
    // Patches wait for each other here, never refused for waiting: only a
    // stop or the shutdown ends the wait.
    auto charge = patchBudget().take(ctx, cost.charge);
    if (!charge) return fail_wrap(fmt::format("nicht gepatcht: {}", t.path), charge.error());
    // A large patch's text and tree, once freed, go back to the system
    // before the next patch is let in: the allocator would keep them in
    // this thread's arena, out of reach of patches on other threads, and
    // the budget would bound what patches hold but not what the process does.
    struct Trim {
        bool large;
        ~Trim() {
            if (large) ::malloc_trim(0);
        }
    } trim{cost.charge >= kTrimAbove};

    // Bounded again while reading, by what was charged: a file the game grew
    // meanwhile is read anew (and charged anew) as one changed since the read.
    auto content = read_fd(t.src.get(), t.path, static_cast<std::size_t>(t.old.st_size));
    if (!content) {
        struct stat now{};
        if (::fstat(t.src.get(), &now) == 0 && now.st_size > t.old.st_size) t.changed = true;
        return fail_wrap("datei lesen fehlgeschlagen", content.error());
    }
    if (auto st = stopped(ctx, t.path); !st) return st;
    TextEnvelope env;
    auto text = openEnvelope(std::move(*content), env);
    if (!text) return fail_wrap(fmt::format("datei lesen fehlgeschlagen: {}", t.path), text.error());
    if (const std::size_t n = countedBytes(*text, kFreeIndent); n > static_cast<std::size_t>(kMaxConfigFileBytes))
        return failf("datei lesen fehlgeschlagen: {} ist größer als {} MiB ({} Bytes ohne Einrückung)", t.path,
                     kMaxConfigFileBytes / (1024 * 1024), n);
    auto out = writer(*text, keys, t.path, cost);
    if (!out) return fail(out.error());
    std::string().swap(*text);
    if (auto st = stopped(ctx, t.path); !st) return st;
    if (lineWriter && countedBytes(*out, kFreeIndent) > cost.limit)
        return fail_wrap(fmt::format("datei schreiben fehlgeschlagen: {}", t.path), writeLimitPassed(cost.limit));
    auto bytes = closeEnvelope(std::move(*out), env, static_cast<std::size_t>(kMaxConfigFileRawBytes));
    if (!bytes) return fail_wrap(fmt::format("datei schreiben fehlgeschlagen: {}", t.path), bytes.error());
    if (auto st = stopped(ctx, t.path); !st) return st;
    auto w = writeFileSafe(t, *bytes);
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
Status patchFile(const Context& ctx, const ConfigurationFile& cf, const std::string& base, const Variables& vars,
                 const PatchStep& step) {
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
        if (auto st = stopped(ctx, path); !st) return st;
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

Status schreibe(const Context& ctx, const std::string& parser, PatchTarget& t, const FlatKeys& keys) {
    using Line = Result<std::string> (*)(std::string_view, const FlatKeys&, const std::string&, std::size_t);
    using Tree = Result<std::string> (*)(std::string_view, const FlatKeys&, const std::string&, std::size_t,
                                         std::size_t, std::size_t);
    struct Writer {
        BoundWriter fn;
        bool text = false, line = true;
    };
    auto line = [](Line fn) {
        return [fn](std::string_view text, const FlatKeys& keys, const std::string& path, const PatchCost& c) {
            return fn(text, keys, path, c.treeBytes);
        };
    };
    auto tree = [](Tree fn) {
        return [fn](std::string_view text, const FlatKeys& keys, const std::string& path, const PatchCost& c) {
            return fn(text, keys, path, c.limit, kFreeIndent, c.treeBytes);
        };
    };
    static const std::map<std::string, Writer> writers = {
        {"ini", {line(parseIniFile)}},
        {"properties", {line(parsePropertiesFile)}},
        {"text", {line(parseTextFile), true}},
        {"file", {line(parseTextFile), true}},
        {"json", {tree(parseJsonFile), false, false}},
        {"yaml", {tree(parseYamlFile), false, false}},
        {"xml", {line(parseXmlFile)}},
    };
    auto it = writers.find(parser);
    if (it == writers.end())
        return failf("unbekannter Schreiber {} — bekannt sind ini, json, yaml, properties, xml, text", quote(parser));
    return patchTarget(ctx, it->second.fn, it->second.text, it->second.line, t, keys);
}

Status ConfigurationFile::Parse(const Context& ctx, const std::string& base, const Variables& vars) const {
    return patchFile(ctx, *this, base, vars,
                     [&](PatchTarget& t, const FlatKeys& keys) { return schreibe(ctx, Parser, t, keys); });
}

Status ConfigurationFile::Parse(const Context& ctx, const std::string& base, const Variables& vars,
                                const FormatWriter& writer) const {
    const BoundWriter bound = [&](std::string_view text, const FlatKeys& keys, const std::string& path,
                                  const PatchCost&) { return writer(text, keys, path); };
    return patchFile(ctx, *this, base, vars, [&](PatchTarget& t, const FlatKeys& keys) {
        return patchTarget(ctx, bound, false, true, t, keys);
    });
}

ByteBudget& patchBudget() {
    std::lock_guard lk(budget_slot_mutex);
    if (!budget_slot) budget_slot = std::make_unique<ByteBudget>(hostBudget());
    return *budget_slot;
}

void setPatchBudgetForTesting(std::size_t capacity) {
    std::lock_guard lk(budget_slot_mutex);
    budget_slot = std::make_unique<ByteBudget>(capacity ? capacity : hostBudget());
}

std::vector<std::string> ParseConfigFiles(const Context& ctx, const json& files, const std::string& base,
                                          const Variables& vars) {
    std::vector<std::string> names;
    for (auto& f : PatchConfigFiles(ctx, files, base, vars)) names.push_back(std::move(f.file));
    return names;
}

std::vector<NotPatched> PatchConfigFiles(const Context& ctx, const json& files, const std::string& base,
                                         const Variables& vars) {
    std::vector<NotPatched> failed;
    if (!files.is_object() || files.empty()) return failed;
    log::linef("🔧 [ConfigParser] Verarbeite {} Config-Dateien", files.size());
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (ctx.done()) {
            // Stopped or shutting down: the files not begun stay as they are.
            std::vector<std::string> left;
            for (auto rest = it; rest != files.end(); ++rest) left.push_back(rest.key());
            log::linef("⏹️  [ConfigParser] Abgebrochen ({}), nicht gepatcht: {}", ctx.err(), join_text(left, ", "));
            for (auto& f : left) failed.push_back({std::move(f), fmt::format("abgebrochen ({})", ctx.err())});
            break;
        }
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
        if (auto st = cf.Parse(ctx, base, vars); !st) {
            log::linef("❌ [ConfigParser] Fehler bei {}: {}", it.key(), st.error());
            failed.push_back({it.key(), st.error().text()});
        }
    }
    return failed;
}

}  // namespace korvane::parser
