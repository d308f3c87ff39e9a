/*
 * Builds one JSON object per log call and writes it as a single line, to the logger's fixed sink
 * or else to the plain logger's current sinks. Loggers are cheap values to derive from one
 * another, while the threshold is one atomic shared by all of them.
 */
#include "common/jsonlog.hpp"

#include <atomic>
#include <chrono>

#include "common/text.hpp"

namespace korvane::jsonlog {
namespace {
// Relaxed access is enough, since no other data is published through this value.
std::atomic<int> g_threshold{static_cast<int>(Level::debug)};
}

std::string_view level_name(Level l) {
    switch (l) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
    }
    return "info";
}

Level parse_level(std::string_view text) {
    std::string t = to_lower(text);
    if (t == "debug") return Level::debug;
    if (t == "warn" || t == "warning") return Level::warn;
    if (t == "error") return Level::error;
    return Level::info;
}

void set_threshold(Level l) { g_threshold.store(static_cast<int>(l), std::memory_order_relaxed); }
Level threshold() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

// Works on a copy, so the original logger is unchanged and both share the same sink. A key already
// present gets the new value in its old place.
Logger Logger::with(std::string_view key, nlohmann::ordered_json value) const {
    Logger l = *this;
    l.base_[std::string(key)] = std::move(value);
    return l;
}

void Logger::log(Level l, std::string_view message, const Fields& fields) const {
    if (static_cast<int>(l) < static_cast<int>(threshold())) return;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["level"] = level_name(l);
    for (auto it = base_.begin(); it != base_.end(); ++it) j[it.key()] = it.value();
    // A caller's field overwrites a base field, or even "level", of the same name. "time" and
    // "message" are set afterwards and so win over fields named like them.
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
    j["time"] = rfc3339_local(std::chrono::system_clock::now());
    j["message"] = std::string(message);
    // Invalid UTF-8 is replaced; the default handler would throw from the log call.
    std::string out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out.push_back('\n');
    if (out_)
        out_->write(out);
    else
        log::raw(out);
}

}  // namespace korvane::jsonlog
