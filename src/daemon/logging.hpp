#pragma once
// Logging set-up of the daemon and the rotating, compressing log-file writer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"
#include "config/config.hpp"

namespace korvane::daemon {

struct RotationLimits {
    std::uint64_t max_bytes = 50ull * 1024 * 1024;            // rotate before a write would pass this
    int max_backups = 7;                                      // rotated copies kept
    std::chrono::hours max_age = std::chrono::hours(24 * 30);  // copies older than this (by their name) go
    bool compress = true;                                     // gzip rotated copies
    // A longer line is cut to this size (and marked so, see cut_line): one line
    // must not push the history out.
    std::size_t max_line_bytes = 64 * 1024;
};

// data as it is when it has at most max bytes; else one line of at most max
// bytes with its line feed: a JSON object line stays a JSON object, its
// longest strings cut (each marked so), a plain line keeps its start and the
// mark "… (gekürzt, N Bytes)" with N the size of data.
std::string cut_line(std::string_view data, std::size_t max);

// A log file that is renamed to "<stem>-<UTC time>.<ext>" (time as
// 2006-01-02T15-04-05.000) when a write would take it past max_bytes; the
// copies are gzip-compressed and pruned by a background thread of its own.
class RotatingFileWriter : public log::Sink {
public:
    explicit RotatingFileWriter(std::filesystem::path path, RotationLimits limits = {});
    ~RotatingFileWriter() override;
    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

    void write(std::string_view data) override;
    const std::filesystem::path& path() const { return path_; }
    // Blocks until the compression and pruning requested so far are done (tests).
    void wait_idle();

    // "<stem>-<time>.<ext>" for a rotation at tp.
    static std::string backup_name(const std::filesystem::path& file, std::chrono::system_clock::time_point tp);

private:
    void open_locked();
    void rotate_locked();
    void housekeeping();  // compress and prune, on the worker thread
    void startWorkerLocked();  // makes the worker when it is not there; work_mu_ is held

    std::filesystem::path path_;
    RotationLimits limits_;
    std::mutex file_mu_;  // guards fd_, size_
    int fd_ = -1;
    std::uint64_t size_ = 0;

    std::mutex work_mu_;  // guards pending_, busy_
    std::condition_variable_any work_cv_;
    bool pending_ = false;
    bool busy_ = false;
    std::jthread worker_;
};

// Points the line logger at standard output and the rotating log file
// (logging.file, relative paths below exe_dir) and sets the structured
// threshold from logging.level. When the file's folder cannot be made, logs
// to standard output only and returns nothing.
std::shared_ptr<RotatingFileWriter> setupLogging(const config::Config& cfg, const std::filesystem::path& exe_dir,
                                                 RotationLimits limits = {});

}  // namespace korvane::daemon
