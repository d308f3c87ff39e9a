#pragma once
// Path helpers of the root-server folders.
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace korvane::rootserver {

// Lexical clean form: no "." parts, ".." resolved against the part before it
// (and dropped at the root), no doubled or trailing separators; "" gives ".".
std::string clean_path(std::string_view p);

// clean_path(base + "/" + elem); an empty elem gives clean_path(base).
std::string join_clean(std::string_view base, std::string_view elem);

// Whether path equals root or lies below it, by whole components (both clean).
bool within(std::string_view root, std::string_view path);

// Folders and removals go through the shared helpers (common/fs.hpp):
// make_dirs, and remove_tree_at (any depth, links never followed).
using korvane::remove_tree_at;

}  // namespace korvane::rootserver
