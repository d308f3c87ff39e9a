#pragma once
// Path helpers of the root-server folders.
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/error.hpp"

namespace korvane::rootserver {

// Lexical clean form: no "." parts, ".." resolved against the part before it
// (and dropped at the root), no doubled or trailing separators; "" gives ".".
std::string clean_path(std::string_view p);

// clean_path(base + "/" + elem); an empty elem gives clean_path(base).
std::string join_clean(std::string_view base, std::string_view elem);

// Whether path equals root or lies below it, by whole components (both clean).
bool within(std::string_view root, std::string_view path);

// Creates dir and its missing parents with mode; an existing folder is fine.
// Errors read "mkdir <path>: <reason>".
Status mkdir_all(const std::string& dir, mode_t mode);

// Removes name below the folder dirfd with everything in it, never following
// a link (a link is removed itself). A missing entry is no error. display is
// the path shown in errors ("unlinkat <display>/...: <reason>").
Status remove_tree_at(int dirfd, const std::string& name, const std::string& display);

}  // namespace korvane::rootserver
