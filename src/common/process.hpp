#pragma once
// Child processes: an argument vector, never a shell; output captured;
// killed on time-out or when the context ends.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane {

struct ProcessOptions {
    std::optional<std::chrono::milliseconds> timeout;
    std::string stdin_data;                 // written to the child's standard input, then closed
    std::vector<std::string> env_extra;     // "NAME=value" added to (or replacing in) the environment
    std::optional<std::string> cwd;
    bool merge_stderr = true;               // standard error into `output` as well
    // The child's standard input / output straight from / into these
    // descriptors (for streams too large to hold); -1 means the pipes above.
    int stdin_fd = -1;
    int stdout_fd = -1;
};

struct ProcessResult {
    int exit_code = -1;      // -1 when ended by a signal
    int term_signal = 0;     // signal number that ended it, else 0
    bool timed_out = false;  // killed because the time-out passed
    std::string output;      // standard output (plus standard error when merged)
    std::string error_output;  // standard error when not merged
    bool success() const { return exit_code == 0 && !timed_out; }
};

// Runs argv[0] (looked up on PATH when it has no slash). A process that could
// not be started is an error; a non-zero exit is not (see ProcessResult).
// A cancelled context kills the child and returns the context's error.
Result<ProcessResult> run_process(const Context& ctx, const std::vector<std::string>& argv,
                                  const ProcessOptions& opts = {});

// Full path of an executable on PATH, or nothing.
std::optional<std::string> find_executable(const std::string& name);

}  // namespace korvane
