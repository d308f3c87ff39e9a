#pragma once
// What the host lets this process hold: open files, tasks (threads count as
// tasks) and cores. Read afresh at each call, since an administrator may
// lower a limit of the running daemon (prlimit, a unit's TasksMax).
#include <cstddef>
#include <optional>

namespace korvane {

struct Usage {
    std::size_t limit = 0;  // what may be held at most
    std::size_t inUse = 0;  // what is held now
    std::size_t free() const { return inUse < limit ? limit - inUse : 0; }
};

// The soft open-file limit and the descriptors this process holds.
Usage openFiles();

// The tightest task limit: RLIMIT_NPROC (for the process's own tasks, which
// is all it can see of its user's) and every pids.max of its cgroup and the
// cgroups above it. nullopt where none is set.
std::optional<Usage> tasks();

// The cores this process may run on.
unsigned cores();

}  // namespace korvane
