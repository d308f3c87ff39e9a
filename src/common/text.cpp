/*
 * Converts values to and from text: numbers, JSON values, durations, timestamps, UTF-8, Base64 and
 * host-port pairs. The functions keep no state between calls; Base64Decoder alone does, carrying
 * an unfinished quantum and the input position from one feed to the next. Larger helpers rest on
 * smaller ones: the whole-string Base64 functions wrap the piecewise ones, sanitize_utf8 steps
 * through its input with utf8_at, and parse_json_bounded scans the nesting depth before it lets
 * the parser run.
 */
#include "common/text.hpp"
#include "common/pieces.hpp"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane {

// Takes the shortest digits that read back as the same double and lays them out itself, choosing
// between plain and exponent notation. NaN, infinities and zero are handled first, because the
// digit handling below expects a mantissa and an exponent.
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    int nd = static_cast<int>(digits.size());
    const int eprec = 6;
    std::string out = neg ? "-" : "";
    // Decimal exponents from -4 to 5 print plainly, others in scientific form with at least two
    // exponent digits: 100000 stays as it is, 1000000 becomes 1e+06 and 1234567 becomes
    // 1.234567e+06.
    if (exp < -4 || exp >= eprec) {
        out += digits.substr(0, 1);
        if (nd > 1) out += "." + digits.substr(1);
        out += exp < 0 ? "e-" : "e+";
        int ae = exp < 0 ? -exp : exp;
        if (ae < 10) out += "0";
        out += std::to_string(ae);
        return out;
    }
    // Three layouts by the place of the decimal point: 0.05 has digits "5" and exponent -2, giving
    // "0." + "0" + "5"; 1500 has "15" and 3, so two zeros are appended; 12.5 has "125" and 1, so
    // the point goes after two digits.
    if (exp < 0) {
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (nd <= exp + 1) {
        out += digits + std::string(static_cast<size_t>(exp + 1 - nd), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
}

// One body for both JSON types, calling itself for nested values. Strings come out without quotes
// at any depth: {"b":[1,true],"a":null} gives map[a:<nil> b:[1 true]].
template <class J>
static std::string value_text_impl(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: return v.template get<std::string>();
        case nlohmann::json::value_t::boolean: return v.template get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::null: return "<nil>";
        // JSON numbers are 64-bit floats for the dashboard; print them as such.
        case nlohmann::json::value_t::number_integer: return format_float(static_cast<double>(v.template get<long long>()));
        case nlohmann::json::value_t::number_unsigned: return format_float(static_cast<double>(v.template get<unsigned long long>()));
        case nlohmann::json::value_t::number_float: return format_float(v.template get<double>());
        // Lists "[a b c]", objects "map[k:v ...]" with the keys in ascending order.
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + value_text_impl(v[i]);
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::vector<std::string> keys;
            for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
            // Needed for ordered_json, which iterates in insertion order; the same content then
            // prints the same text for both types.
            std::sort(keys.begin(), keys.end());
            std::string out = "map[";
            for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i] + ":" + value_text_impl(v.at(keys[i]));
            return out + "]";
        }
        default: return v.dump();
    }
}
std::string value_text(const nlohmann::json& v) { return value_text_impl(v); }
std::string value_text(const nlohmann::ordered_json& v) { return value_text_impl(v); }

// Integers keep all their digits here instead of passing through format_float, so 1000000 stays
// "1000000" and not "1e+06". Floats are rounded to a whole number; booleans, null, arrays and
// objects have no id text.
std::optional<std::string> id_text(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: return v.get<std::string>();
        case nlohmann::json::value_t::number_integer: return std::to_string(v.get<long long>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
        case nlohmann::json::value_t::number_float: return fmt::format("{:.0f}", v.get<double>());
        default: return std::nullopt;
    }
}

// Puts the text in double quotes and escapes control characters, quotes and backslashes; byte 0x1b
// becomes \x1b. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

// Picks the unit by size: below a second a single unit of ns, µs or ms, from there on hours,
// minutes and seconds. 1500000 ns gives "1.5ms" and 90 s gives "1m30s".
std::string format_duration(std::chrono::nanoseconds d) {
    long long n = d.count();
    if (n == 0) return "0s";
    bool neg = n < 0;
    unsigned long long u = neg ? static_cast<unsigned long long>(-n) : static_cast<unsigned long long>(n);
    // The remainder is padded to as many digits as the unit has zeros, then trailing zeros go. For
    // v = 1050 and unit = 1000 the remainder "50" becomes "050", then "05", giving "1.05"; without
    // the padding it would read 1.5.
    auto frac = [](unsigned long long v, unsigned long long unit) {
        std::string s = std::to_string(v / unit);
        unsigned long long r = v % unit;
        if (r) {
            std::string f = std::to_string(r);
            std::string unit_s = std::to_string(unit);
            f = std::string(unit_s.size() - 1 - f.size(), '0') + f;
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s;
    };
    std::string out;
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = frac(u, 1000ULL) + "µs";
    else if (u < 1000000000ULL) out = frac(u, 1000000ULL) + "ms";
    else {
        unsigned long long h = u / 3600000000000ULL;
        unsigned long long rem = u % 3600000000000ULL;
        unsigned long long m = rem / 60000000000ULL;
        unsigned long long sn = rem % 60000000000ULL;
        std::string secs = frac(sn, 1000000000ULL) + "s";
        // Once hours are present the minutes are printed even when zero: exactly one hour is
        // "1h0m0s".
        if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m" + secs;
        else if (m) out = std::to_string(m) + "m" + secs;
        else out = secs;
    }
    return neg ? "-" + out : out;
}

// substr clamps the length, so an id shorter than 12 characters comes back whole.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 12)); }

// Formats in UTC with whole seconds; parse_sqlite_timestamp reads this form back, without the
// fraction of a second.
std::string sqlite_timestamp(std::chrono::system_clock::time_point tp) {
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

// Accepts a space or a "T" between date and time and reads the fields as UTC through timegm. Text
// after the seconds is not examined, so a trailing "Z" or a fraction does not cause a rejection.
std::optional<std::chrono::system_clock::time_point> parse_sqlite_timestamp(std::string_view s) {
    std::tm tm{};
    std::string str(s);
    const char* end = strptime(str.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end) {
        end = strptime(str.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        if (!end) return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point tp) {
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

std::string rfc3339_local(std::chrono::system_clock::time_point tp) {
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
    // Seconds east of UTC. The sign is taken off before dividing, since hours and minutes would
    // otherwise both come out negative: -12600 becomes "-03:30".
    long off = tm.tm_gmtoff;
    if (off == 0) return std::string(b) + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("{}{}{:02}:{:02}", b, sign, off / 3600, (off % 3600) / 60);
}

long long unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
long long unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
long long unix_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The separator goes between parts, so an empty list gives an empty string, and list_text then
// yields "[]".
std::string join_text(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string list_text(const std::vector<std::string>& items) { return "[" + join_text(items, " ") + "]"; }

// Returns at most max bytes without splitting a character. For "aé" (bytes 61 C3 A9) and max 2,
// s[2] is a continuation byte, so n backs up to 1 and "a" remains. Reading s[n] stays in range
// because the text is longer than max here.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    // Back up over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// The limit applies to the kept text alone; the notice with the full size in bytes is added on
// top, so a cut result can be longer than max.
std::string cut_text(std::string_view s, std::size_t max) {
    if (s.size() <= max) return std::string(s);
    return fmt::format("{}… (gekürzt, {} Bytes)", utf8_prefix(s, max), s.size());
}

// Decodes the character starting at i and returns it with its length in bytes; length 0 means
// invalid or truncated. The caller must keep i below s.size(). A real NUL returns {0, 1}, so test
// the length and not the code point.
std::pair<char32_t, std::size_t> utf8_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return {0, 0};
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects values written in more bytes than they need, surrogates, and anything above
    // U+10FFFF. Overlong two-byte forms are already out, because lead bytes below C2 get n = 0.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0, 0};
    return {cp, n};
}

// Replaces invalid bytes one at a time with U+FFFD and resumes at the next byte, so a valid
// character after a broken one is kept. A three-byte character cut after two bytes yields two
// replacements. The output can outgrow the reserved size, as each replacement takes three bytes.
std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (auto [cp, len] = utf8_at(s, i); len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string line_ends_to_lf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out.push_back(s[i]);
            continue;
        }
        out.push_back('\n');
        // Skips the LF of a CRLF pair, which would otherwise count as a second line end:
        // "a\r\nb\rc" becomes "a\nb\nc".
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

std::string to_lower(std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

// Counts open brackets outside strings without checking the syntax; surplus or mismatched closers
// are left for the parser to reject. With limit 2, "[[1]]" passes and "[[[" fails at its third
// bracket.
bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is consumed here, so an escaped quote does not end
            // the string and brackets behind it are still ignored.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

// Does not throw on bad input: text nested too deeply and malformed text both give a discarded
// value, so callers must check is_discarded(). To tell the two apart, call json_depth_within
// separately.
nlohmann::json parse_json_bounded(std::string_view text, std::size_t limit) {
    if (!json_depth_within(text, limit)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

Error too_deep(std::size_t limit) {
    return Error(fmt::format("zu tief verschachtelt (mehr als {} Ebenen)", limit), Errc::invalid);
}

// Both loops stop where b meets e, so empty or all-whitespace input gives an empty string.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Maps a Base64 character to its six-bit value, or -1 for anything else, "=" included; feed
// therefore deals with padding before calling it.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

void base64_append(std::string& out, std::string_view in) {
    // Counts started groups of three, four characters each: 4 input bytes make 2 groups and 8
    // characters.
    out.reserve(out.size() + (in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One or two leftover bytes are filled with zero bits and padded: "M" gives "TQ==" and "Ma"
    // gives "TWE=". The padding ends the encoded text, which is why just the last piece may have a
    // size that is not a multiple of three.
    if (size_t rest = in.size() - i) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
}

std::string base64_encode(std::string_view in) {
    std::string out;
    base64_append(out, in);
    return out;
}

Status Base64Decoder::feed(std::string_view in, std::string& out) {
    // pos_ also advances over skipped line breaks, so a reported position matches the raw input.
    for (size_t i = 0; i < in.size(); ++i, ++pos_) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (skip_ && (c == '\n' || c == '\r')) continue;
        if (done_) return failf("illegal base64 data at input byte {}", pos_);
        if (c == '=') {
            // Padding only in the last two places of a quantum.
            if (n_ < 2) return failf("illegal base64 data at input byte {}", pos_);
            quad_[n_++] = 0;
            ++pad_;
        } else {
            int v = b64_value(c);
            // After a first "=" just another "=" can complete the quantum, so "TQ=A" is refused at
            // its last character.
            if (v < 0 || pad_ > 0) return failf("illegal base64 data at input byte {}", pos_);
            quad_[n_++] = static_cast<unsigned>(v);
        }
        if (n_ == 4) {
            // Joins four six-bit values into 24 bits and emits three bytes less one per padding
            // character. "TQ==" holds 19, 16, 0, 0, of which the top byte, "M", is written.
            unsigned v = (quad_[0] << 18) | (quad_[1] << 12) | (quad_[2] << 6) | quad_[3];
            out += static_cast<char>((v >> 16) & 255);
            if (pad_ < 2) out += static_cast<char>((v >> 8) & 255);
            if (pad_ < 1) out += static_cast<char>(v & 255);
            // Data after a padded quantum is an error, also when it arrives in a later feed;
            // skippable line breaks are still accepted.
            if (pad_ > 0) done_ = true;
            n_ = 0;
        }
    }
    return ok();
}

Status Base64Decoder::finish() const {
    if (n_ != 0) return failf("illegal base64 data at input byte {}", pos_);
    return ok();
}

// Both steps are needed: feed finds bad characters, while finish catches input that stops inside a
// quantum, such as "TWE". On an error the bytes decoded so far are dropped.
Result<std::string> base64_decode(std::string_view in, bool skip_line_breaks) {
    std::string out;
    out.reserve(in.size() / 4 * 3);
    Base64Decoder d(skip_line_breaks);
    if (auto st = d.feed(in, out); !st) return fail(st.error());
    if (auto st = d.finish(); !st) return fail(st.error());
    return out;
}

// Splits "host:port" or "[v6]:port"; "[::1]:80" gives "::1" and "80". Without a colon after the
// host, port is left untouched, so a default set by the caller survives. The port is not checked
// to be a number, and host may already be overwritten when false is returned.
bool split_host_port(std::string_view authority, std::string& host, std::string& port) {
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (after.starts_with(':')) port = std::string(after.substr(1));
        else if (!after.empty()) return false;
        return true;
    }
    // Splits at the last colon, so an IPv6 address has to be in brackets to be kept whole. With no
    // colon, substr takes the entire text as the host.
    auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
    return true;
}

}  // namespace korvane
