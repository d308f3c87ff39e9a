#include "rootserver/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fs.hpp"

namespace korvane::rootserver {

std::string clean_path(std::string_view p) {
    const bool rooted = !p.empty() && p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        auto c = p.substr(i, j - i);
        if (c.empty() || c == ".") {
        } else if (c == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(c);
        } else {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

std::string join_clean(std::string_view base, std::string_view elem) {
    if (elem.empty()) return clean_path(base);
    if (base.empty()) return clean_path(elem);
    std::string s(base);
    s += '/';
    s += elem;
    return clean_path(s);
}

bool within(std::string_view root, std::string_view path) {
    if (path == root) return true;
    if (root == "/") return !path.empty() && path.front() == '/';
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

Status mkdir_all(const std::string& dir, mode_t mode) {
    if (dir.empty()) return failf("mkdir {}: {}", dir, std::strerror(ENOENT));
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return failf("mkdir {}: {}", dir, std::strerror(ENOTDIR));
    }
    auto clean = clean_path(dir);
    auto slash = clean.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto st2 = mkdir_all(clean.substr(0, slash), mode); !st2) return st2;
    }
    if (::mkdir(clean.c_str(), mode) != 0) {
        int e = errno;
        // Lost a race with another creator, or the parent turned out to be the folder itself.
        if (e == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
        return failf("mkdir {}: {}", dir, std::strerror(e));
    }
    return ok();
}

Status remove_tree_at(int dirfd, const std::string& name, const std::string& display) {
    const std::string shown = display + "/" + name;
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ok();
        return failf("lstat {}: {}", shown, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
            return failf("unlinkat {}: {}", shown, std::strerror(errno));
        return ok();
    }
    UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
        if (errno == ENOENT) return ok();
        return failf("open {}: {}", shown, std::strerror(errno));
    }
    // Collect the names first: removing while reading a directory stream may skip entries.
    std::vector<std::string> names;
    {
        int dupfd = ::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0);
        if (dupfd < 0) return failf("open {}: {}", shown, std::strerror(errno));
        DIR* d = ::fdopendir(dupfd);
        if (!d) {
            int e = errno;
            ::close(dupfd);
            return failf("open {}: {}", shown, std::strerror(e));
        }
        errno = 0;
        while (auto* ent = ::readdir(d)) {
            std::string n = ent->d_name;
            if (n != "." && n != "..") names.push_back(std::move(n));
        }
        int e = errno;
        ::closedir(d);
        if (e != 0) return failf("readdirent {}: {}", shown, std::strerror(e));
    }
    for (const auto& n : names)
        if (auto r = remove_tree_at(sub.get(), n, shown); !r) return r;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failf("unlinkat {}: {}", shown, std::strerror(errno));
    return ok();
}

}  // namespace korvane::rootserver
