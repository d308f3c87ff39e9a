/*
 * Works on path text alone: nothing is looked up on disk and links stay unresolved. join_clean
 * feeds clean_path, whose output form is what within relies on when it compares prefixes.
 */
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
            // A leading ".." of a relative path is kept, as nothing before it can cancel it:
            // "../a/../b" gives "../b", while "/../b" gives "/b".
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
    // Without this case the added slash would turn a relative elem into a rooted path.
    if (base.empty()) return clean_path(elem);
    std::string s(base);
    s += '/';
    s += elem;
    return clean_path(s);
}

bool within(std::string_view root, std::string_view path) {
    if (path == root) return true;
    if (root == "/") return !path.empty() && path.front() == '/';
    // The slash test keeps "/srv/ab" from counting as below "/srv/a".
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

}  // namespace korvane::rootserver
