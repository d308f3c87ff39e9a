#pragma once
// Every line of the process-wide logger while a test looks at it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace ktest {

// Takes the logger's outputs for its lifetime and gives back the ones in use
// before, so a failed assertion midway does not leave the capture installed.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return sink_->text(); }
    bool has(std::string_view s) const { return text().find(s) != std::string::npos; }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<korvane::log::CaptureSink> sink_;
    std::vector<std::shared_ptr<korvane::log::Sink>> before_;
};

}  // namespace ktest
