#include "rootserver/volume_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "rootserver/paths.hpp"

namespace korvane::gameserver::docker {

using rootserver::clean_path;
using rootserver::join_clean;
using rootserver::within;

namespace {

std::optional<std::string> real_path(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

bool is_dir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The part of a clean path below a clean root (both already known to nest).
std::string relative_to(const std::string& root, const std::string& path) {
    if (path == root) return ".";
    return path.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

Result<std::string> VolumeManager::contained(const std::string& server_id) const {
    const std::string base = clean_path(base_);
    const std::string target = join_clean(base_, server_id);
    auto outside = [&] { return failf("SAFETY: Pfad außerhalb base directory: {}", target); };
    if (!within(base, target)) return outside();
    if (target == base) return target;

    // The same must hold once links are resolved: the deepest existing folder
    // above the target (the target itself is not followed) must really lie in
    // the base directory. A base that does not exist yet holds no links.
    auto real_base = real_path(base);
    if (!real_base) return target;
    std::string probe = target.substr(0, target.rfind('/'));
    if (probe.empty()) probe = "/";
    while (!is_dir(probe) && within(base, probe) && probe != base) {
        auto cut = probe.rfind('/');
        probe = cut == 0 ? "/" : probe.substr(0, cut);
    }
    auto real_probe = real_path(probe);
    if (!real_probe || !within(*real_base, *real_probe)) return outside();
    return target;
}

Result<std::string> VolumeManager::CreateServerVolume(const std::string& server_id) {
    auto target = contained(server_id);
    if (!target) return fail(target.error());
    auto wrap = [](const Error& e) { return fail_wrap("verzeichnis-erstellung fehlgeschlagen", e); };

    const std::string base = clean_path(base_);
    if (auto st = make_dirs(base, 0755); !st) return wrap(st.error());
    auto basefd = open_dir(base);
    if (!basefd) return wrap(basefd.error());

    // Create each component through descriptors below the base directory, so a
    // link swapped in after the check cannot lead the creation outside it.
    std::string rel = relative_to(base, *target);
    rel = rel == "." ? "serverfiles" : rel + "/serverfiles";
    std::string prefix;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string comp = rel.substr(i, j - i);
        i = j + 1;
        std::string parent = prefix.empty() ? "." : prefix;
        auto pfd = open_beneath(basefd->get(), parent, O_RDONLY | O_DIRECTORY);
        if (!pfd) {
            if (pfd.error().is(Errc::invalid)) return failf("SAFETY: Pfad außerhalb base directory: {}", *target);
            return wrap(pfd.error());
        }
        if (::mkdirat(pfd->get(), comp.c_str(), 0755) != 0 && errno != EEXIST)
            return wrap(Error(fmt::format("mkdir {}/{}: {}", base, prefix.empty() ? comp : prefix + "/" + comp,
                                          std::strerror(errno))));
        prefix = prefix.empty() ? comp : prefix + "/" + comp;
    }
    auto last = open_beneath(basefd->get(), prefix, O_RDONLY | O_DIRECTORY);
    if (!last) {
        if (last.error().is(Errc::invalid)) return failf("SAFETY: Pfad außerhalb base directory: {}", *target);
        return wrap(last.error());
    }
    log::linef("📁 [VolumeManager] Verzeichnis erstellt: {}", *target);
    return *target;
}

Status VolumeManager::DeleteServerVolume(const std::string& server_id) {
    auto target = contained(server_id);
    if (!target) return fail(target.error());
    const std::string base = clean_path(base_);
    if (*target == base) return fail("SAFETY: Darf base directory nicht löschen");
    auto wrap = [](const Error& e) { return fail_wrap("verzeichnis-löschung fehlgeschlagen", e); };

    auto basefd = open_dir(base);
    if (!basefd) {
        if (basefd.error().is(Errc::not_found)) {
            log::linef("🗑️  [VolumeManager] Verzeichnis gelöscht: {}", *target);
            return ok();
        }
        return wrap(basefd.error());
    }
    // Remove through a descriptor of the parent opened below the base directory.
    std::string rel = relative_to(base, *target);
    auto cut = rel.rfind('/');
    std::string parent = cut == std::string::npos ? "." : rel.substr(0, cut);
    std::string leaf = cut == std::string::npos ? rel : rel.substr(cut + 1);
    auto pfd = open_beneath(basefd->get(), parent, O_RDONLY | O_DIRECTORY);
    if (!pfd) {
        if (pfd.error().is(Errc::invalid)) return failf("SAFETY: Pfad außerhalb base directory: {}", *target);
        if (!pfd.error().is(Errc::not_found)) return wrap(pfd.error());
    } else {
        std::string shown = parent == "." ? base : base + "/" + parent;
        if (auto st = remove_tree_at(pfd->get(), leaf, shown); !st) return wrap(st.error());
    }
    log::linef("🗑️  [VolumeManager] Verzeichnis gelöscht: {}", *target);
    return ok();
}

Result<std::vector<std::string>> VolumeManager::ScanExistingServers() {
    std::shared_lock lock(scanMu_);
    std::vector<std::string> out;
    UniqueFd dfd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) {
        int e = errno;
        if (e == ENOENT) return out;
        return fail_wrap("scan fehlgeschlagen", Error(fmt::format("open {}: {}", base_, std::strerror(e))));
    }
    int dupfd = ::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dupfd >= 0 ? ::fdopendir(dupfd) : nullptr;
    if (!d) {
        int e = errno;
        if (dupfd >= 0) ::close(dupfd);
        return fail_wrap("scan fehlgeschlagen", Error(fmt::format("open {}: {}", base_, std::strerror(e))));
    }
    for (;;) {
        // Reset before every call: only readdir's own failure may be left in
        // errno when it returns null, not that of a skipped entry's stat.
        errno = 0;
        auto* ent = ::readdir(d);
        if (!ent) break;
        std::string n = ent->d_name;
        // The daemon's own folders beside the servers (.steamcache, .passwd,
        // backups) are never servers, whatever a package step put in them.
        if (n.starts_with(".") || n == "backups") continue;
        struct stat st{};
        // A link to a folder is not a server folder of its own; its entry
        // "serverfiles" is looked at itself, never through a link.
        if (::fstatat(dfd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        UniqueFd sd(::openat(dfd.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sd || ::fstatat(sd.get(), "serverfiles", &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(std::move(n));
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return fail_wrap("scan fehlgeschlagen", Error(fmt::format("readdirent {}: {}", base_, std::strerror(e))));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace korvane::gameserver::docker
