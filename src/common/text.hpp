#pragma once
// Text forms that recur across the daemon: payload values as text, ids,
// quoted names, durations, short container ids and time stamps.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace korvane {

// Shortest decimal form of a double that reads back as the same value, in
// exponent form with a sign and two or more digits when the decimal exponent
// is below -4 or 6 and above (1000000 -> "1e+06", 0.00001 -> "1e-05",
// 999999 -> "999999").
std::string format_float(double v);

// A payload value as text: strings unchanged, true/false, null -> "<nil>",
// numbers through format_float (integers stored as integers print as integers).
std::string value_text(const nlohmann::json& v);
std::string value_text(const nlohmann::ordered_json& v);

// An id from a payload: text as it is, whole numbers "%d", doubles "%.0f".
// Nothing for other kinds (null, bool, object, array).
std::optional<std::string> id_text(const nlohmann::json& v);

// A text in double quotes with special characters escaped (the "%q" form).
std::string quote(std::string_view s);

// Duration notation: "0s", "850ms", "1.5s", "1m30s", "2h0m0s", "1.2µs".
std::string format_duration(std::chrono::nanoseconds d);

// First 12 characters of a container id.
std::string short_id(std::string_view id);

// "YYYY-MM-DD HH:MM:SS" in UTC, the form of SQLite's CURRENT_TIMESTAMP.
std::string sqlite_timestamp(std::chrono::system_clock::time_point tp);
std::optional<std::chrono::system_clock::time_point> parse_sqlite_timestamp(std::string_view s);
// RFC 3339 in UTC with seconds: "2026-12-15T07:06:26Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point tp);
// RFC 3339 with seconds and the local offset: "2026-12-15T08:06:26+01:00".
std::string rfc3339_local(std::chrono::system_clock::time_point tp);

// Unix seconds / milliseconds / nanoseconds of now.
long long unix_seconds();
long long unix_millis();
long long unix_nanos();

// The parts with sep between them: join_text({"a", "b"}, ", ") -> "a, b".
std::string join_text(const std::vector<std::string>& parts, std::string_view sep);

// "[a b c]": a list in its plain text form.
std::string list_text(const std::vector<std::string>& items);

// Most bytes of outside input (a command name, an id, a registry entry) that a
// log line quotes: a line larger than the log's rotation size would push the
// history out.
inline constexpr std::size_t kMaxLoggedInputBytes = 256;

// The longest start of s of at most max bytes that does not end inside a
// UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t max);

// s as it is when it has at most max bytes; else its first max bytes (not
// splitting a UTF-8 character) and "… (gekürzt, N Bytes)" with N the full size.
std::string cut_text(std::string_view s, std::size_t max = kMaxLoggedInputBytes);

// The UTF-8 sequence at s[i]: its code point and length; length 0 when it
// is not valid (overlong, a surrogate, beyond U+10FFFF, cut off).
std::pair<char32_t, std::size_t> utf8_at(std::string_view s, std::size_t i);

// Replaces invalid UTF-8 sequences with U+FFFD so that JSON output never fails.
std::string sanitize_utf8(std::string_view s);

// Standard Base64 with padding.
std::string base64_encode(std::string_view in);
// Strict standard Base64 with padding; with skip_line_breaks, CR and LF
// anywhere in the input are ignored. Any other byte outside the alphabet or a
// wrong padding fails with "illegal base64 data at input byte N".
Result<std::string> base64_decode(std::string_view in, bool skip_line_breaks = false);
// Deepest nesting of arrays and objects accepted in JSON from outside (the
// dashboard, containers, stored rows). Writing, copying and comparing a value
// recurse once per level, so an unbounded depth would overflow the stack; no
// frame the daemon exchanges comes near this.
inline constexpr std::size_t kMaxJSONDepth = 64;

// Whether the arrays and objects of a JSON text nest at most `limit` deep
// (brackets inside strings do not count). Linear, no recursion.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJSONDepth);

// Parses JSON text without exceptions; a text that is not JSON or nests
// deeper than `limit` gives a discarded value (is_discarded()).
nlohmann::json parse_json_bounded(std::string_view text, std::size_t limit = kMaxJSONDepth);

// Deepest nesting accepted in what a game's own files and a game server hand
// the daemon (a configuration file the patcher reads, a console's JSON
// reply): the game container writes them, so they are untrusted. Above the
// frames' bound, since real configurations nest deeper than frames do; far
// below what a recursive walk survives on a thread's stack, sanitizers
// included. No game configuration comes near it.
inline constexpr std::size_t kMaxGameDataDepth = 256;

// The error of a value nesting deeper than `limit`:
// "zu tief verschachtelt (mehr als 256 Ebenen)".
Error too_deep(std::size_t limit);

// CR LF and a lone CR become LF.
std::string line_ends_to_lf(std::string_view s);

std::string to_lower(std::string_view s);
std::string trim(std::string_view s);

// Splits the authority of an address: "host", "host:port", "[v6]" or
// "[v6]:port" (brackets removed from the host). port is left as it is when
// the authority names none. False for an unclosed bracket or anything after
// "]" that is not ":port"; host and port are not checked further.
bool split_host_port(std::string_view authority, std::string& host, std::string& port);

}  // namespace korvane
