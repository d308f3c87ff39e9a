/*
 * Sends text to a process-wide list of sinks, stderr until set_sinks replaces it. One mutex guards
 * both the list and the writing, so lines from different threads do not mix. It is not recursive:
 * a sink's write must not call back into this logger.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace korvane::log {
namespace {

class FdSink : public Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(std::string_view d) override {
        while (!d.empty()) {
            // A write may take only part of the data, say 60 of 100 bytes; the loop then sends the
            // other 40.
            ssize_t n = ::write(fd_, d.data(), d.size());
            if (n <= 0) return;
            d.remove_prefix(static_cast<size_t>(n));
        }
    }

private:
    int fd_;
};

std::mutex& mu() {
    static std::mutex m;
    return m;
}
// Built on first use, so logging already works during static initialisation.
std::vector<std::shared_ptr<Sink>>& current() {
    static std::vector<std::shared_ptr<Sink>> s{stderr_sink()};
    return s;
}

}  // namespace

std::shared_ptr<Sink> stdout_sink() {
    static auto s = std::make_shared<FdSink>(1);
    return s;
}
std::shared_ptr<Sink> stderr_sink() {
    static auto s = std::make_shared<FdSink>(2);
    return s;
}

void set_sinks(std::vector<std::shared_ptr<Sink>> s) {
    std::lock_guard lk(mu());
    current() = std::move(s);
}

// Returns a copy, whose shared pointers keep the sinks alive after a later set_sinks.
std::vector<std::shared_ptr<Sink>> sinks() {
    std::lock_guard lk(mu());
    return current();
}

void line(std::string_view message) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out(stamp);
    out.append(message);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    std::lock_guard lk(mu());
    for (auto& s : current()) s->write(out);
}

// Adds neither stamp nor newline; the caller supplies the line end.
void raw(std::string_view text) {
    std::lock_guard lk(mu());
    for (auto& s : current()) s->write(text);
}

// Has its own mutex because text and clear run without the logger's lock.
void CaptureSink::write(std::string_view data) {
    std::lock_guard lk(m_);
    buf_.append(data);
}
std::string CaptureSink::text() const {
    std::lock_guard lk(m_);
    return buf_;
}
void CaptureSink::clear() {
    std::lock_guard lk(m_);
    buf_.clear();
}

}  // namespace korvane::log
