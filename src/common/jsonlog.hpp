#pragma once
// The structured logger of the workers: one JSON object per line with the keys
// "level", the caller's fields in their order, "time" (RFC 3339, local offset)
// and "message", written to the line logger's outputs. A process-wide
// threshold filters these lines (the plain lines are never filtered).
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace korvane::jsonlog {

enum class Level { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn", "error".
std::string_view level_name(Level l);
// Compared in lower case: "debug"; "warn" or "warning"; "error"; anything
// else (including "info") gives info.
Level parse_level(std::string_view text);

// The process-wide threshold; debug until set.
void set_threshold(Level l);
Level threshold();

// Named fields of a line, in the order given:
//   logger.error("❌ Task failed", {{"error", e.text()}, {"task_id", id}});
using Fields = nlohmann::ordered_json;

class Logger {
public:
    // Writes to the line logger's current outputs (nowhere when it has none).
    Logger() = default;
    // Writes to one fixed output.
    explicit Logger(std::shared_ptr<log::Sink> out) : out_(std::move(out)) {}

    // A logger whose lines carry one more field before the caller's fields
    // (the workers add "component").
    Logger with(std::string_view key, nlohmann::ordered_json value) const;

    void log(Level l, std::string_view message, const Fields& fields = Fields::object()) const;
    void debug(std::string_view m, const Fields& f = Fields::object()) const { log(Level::debug, m, f); }
    void info(std::string_view m, const Fields& f = Fields::object()) const { log(Level::info, m, f); }
    void warn(std::string_view m, const Fields& f = Fields::object()) const { log(Level::warn, m, f); }
    void error(std::string_view m, const Fields& f = Fields::object()) const { log(Level::error, m, f); }

private:
    std::shared_ptr<log::Sink> out_;
    nlohmann::ordered_json base_ = nlohmann::ordered_json::object();
};

}  // namespace korvane::jsonlog
