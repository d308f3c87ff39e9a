#pragma once
// The process-wide line logger: "YYYY/MM/DD HH:MM:SS message".
// Until logging is set up, lines go to standard error.
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::log {

// An output of the line logger (standard output, the rotating log file, a test capture).
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view data) = 0;
};

// Replaces the outputs; each line goes to every sink, in order.
void set_sinks(std::vector<std::shared_ptr<Sink>> sinks);
std::vector<std::shared_ptr<Sink>> sinks();
std::shared_ptr<Sink> stdout_sink();
std::shared_ptr<Sink> stderr_sink();

// Writes one line with the local date and time in front.
void line(std::string_view message);

template <class... Args>
void linef(fmt::format_string<Args...> fmt, Args&&... args) {
    line(fmt::format(fmt, std::forward<Args>(args)...));
}

// Writes raw text to the sinks, without a time stamp (the banner).
void raw(std::string_view text);

// A sink that collects everything, for tests.
class CaptureSink : public Sink {
public:
    void write(std::string_view data) override;
    std::string text() const;
    void clear();

private:
    mutable std::mutex m_;
    std::string buf_;
};

}  // namespace korvane::log
