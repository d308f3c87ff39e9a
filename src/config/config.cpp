/*
 * Reads the daemon's YAML configuration into a Config, checks and completes it, publishes it for
 * the process and writes it back. Load runs the whole path: file to text, Parse to fields,
 * Validate to defaults and the system user, then a swap of the shared pointer. Get hands out
 * copies of the published object and Update changes it in place, both under the configuration
 * lock. Save turns a Config into text with Encode and replaces the file atomically. decode and
 * Encode are mirror images and have to name the same sections and keys.
 */
#include "config/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include <libfyaml.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "security/seal.hpp"

namespace korvane::config {
namespace fs = std::filesystem;
namespace {

// The configuration lock guards the published Config; the save lock lets one
// Save write at a time and is always taken before the configuration lock.
std::shared_mutex& config_mu() {
    // Built on the first call, so the lock is ready even for code that runs during static
    // initialisation.
    static std::shared_mutex m;
    return m;
}
std::mutex& save_mu() {
    static std::mutex m;
    return m;
}
// Null until a Load succeeds. The caller must hold config_mu(), exclusively when it changes the
// pointer or the object.
std::shared_ptr<Config>& loaded() {
    static std::shared_ptr<Config> c;
    return c;
}

std::mutex& lookup_mu() {
    static std::mutex m;
    return m;
}
// An empty function means that system_lookup is used. Guarded by lookup_mu().
UserLookup& lookup_override() {
    static UserLookup f;
    return f;
}

// Returns the uid and gid of a user. getpwnam_r puts the strings of the entry into buf and answers
// ERANGE when it is too small, so the buffer doubles and the call is repeated. From 16384 bytes
// that is at most six doublings, up to 1 MiB, after which ERANGE is returned as an error.
Result<std::pair<std::int64_t, std::int64_t>> system_lookup(const std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw{};
    struct passwd* res = nullptr;
    int rc;
    while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0) return failf("Benutzerdatenbank: {}", std::strerror(rc));
    // A return code of 0 without a result means that the database was readable but has no such
    // user, hence an error code of its own.
    if (!res) return fail(fmt::format("kein Benutzer {} in der Benutzerdatenbank", name), Errc::not_found);
    return std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(pw.pw_uid), static_cast<std::int64_t>(pw.pw_gid)};
}

// ---------------------------------------------------------------- decoding

struct ParserDeleter {
    void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
// Gives the document back to its parser, so the parser must still exist. In Parse the guard is
// declared after the parser and is therefore destroyed before it.
struct DocGuard {
    fy_parser* parser;
    fy_document* doc;
    ~DocGuard() {
        if (doc) fy_parse_document_destroy(parser, doc);
    }
};
struct DiagDeleter {
    void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

// Appends, because one message may arrive in several pieces. user points to the string that Parse
// set up for the diagnostics.
void collect_diag(fy_diag*, void* user, const char* buf, size_t len) { static_cast<std::string*>(user)->append(buf, len); }

// The view points into the document's data and is valid only while the document lives. A node
// without scalar text gives an empty view.
std::string_view scalar(fy_node* n) {
    size_t len = 0;
    const char* s = fy_node_get_scalar(n, &len);
    return s ? std::string_view(s, len) : std::string_view();
}

// Plain means unquoted. This is what tells null from "null" and true from "true".
bool is_plain(fy_node* n) { return fy_node_get_style(n) == FYNS_PLAIN; }

// A missing value, "~" or "null" leaves the field at its zero value.
bool is_null(fy_node* n) {
    // The quoted forms are not null: name: "" is an empty text, and auto_update: "" is an error
    // where a bare auto_update: means false.
    if (!n) return true;
    if (!fy_node_is_scalar(n) || !is_plain(n)) return false;
    auto s = scalar(n);
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Marks count lines from 0, messages from 1. A mapping or list has no scalar token and gives 0,
// which stands for an unknown line.
int line_of(fy_node* n) {
    if (!n) return 0;
    if (fy_token* t = fy_node_get_scalar_token(n)) {
        if (const fy_mark* m = fy_token_start_mark(t)) return m->line + 1;
    }
    return 0;
}

const char* kind_name(fy_node* n) {
    switch (fy_node_get_type(n)) {
        case FYNT_MAPPING: return "Mapping";
        case FYNT_SEQUENCE: return "Liste";
        default: return "Skalar";
    }
}

// Where a value sits: the line of its key and the dotted key path.
struct Where {
    int line;
    std::string path;
};

// Builds texts such as "Zeile 5: docker.dns[1]: Text erwartet, Mapping gefunden"; without a known
// line the first part is left out.
std::unexpected<Error> bad(const Where& w, std::string_view what) {
    if (w.line > 0) return failf("Zeile {}: {}: {}", w.line, w.path, what);
    return failf("{}: {}", w.path, what);
}

// Takes the characters as written, whatever type they look like: name: 123 and name: true give the
// texts "123" and "true".
Status get_text(fy_node* n, const Where& w, std::string& out) {
    if (is_null(n)) {
        out.clear();
        return ok();
    }
    if (!fy_node_is_scalar(n)) return bad(w, fmt::format("Text erwartet, {} gefunden", kind_name(n)));
    out = std::string(scalar(n));
    return ok();
}

// Accepts the listed spellings exactly, and only unquoted: "tRUE" and a quoted "true" are errors.
// The return statements use the comma operator to set out before returning ok().
Status get_bool(fy_node* n, const Where& w, bool& out) {
    if (is_null(n)) {
        out = false;
        return ok();
    }
    if (!fy_node_is_scalar(n)) return bad(w, fmt::format("true oder false erwartet, {} gefunden", kind_name(n)));
    auto s = scalar(n);
    if (is_plain(n)) {
        for (std::string_view t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})
            if (s == t) return out = true, ok();
        for (std::string_view f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})
            if (s == f) return out = false, ok();
    }
    return bad(w, fmt::format("true oder false erwartet, {} gefunden", quote(s)));
}

// Reads an optional sign, an optional 0x or 0o prefix and digits. "-0x10" becomes neg with "0x10",
// then base 16 with "10", magnitude 16 and so -16. out is left untouched on an error.
Status get_int(fy_node* n, const Where& w, std::int64_t& out) {
    if (is_null(n)) {
        out = 0;
        return ok();
    }
    if (!fy_node_is_scalar(n)) return bad(w, fmt::format("ganze Zahl erwartet, {} gefunden", kind_name(n)));
    std::string_view s = scalar(n);
    auto wrong = [&] { return bad(w, fmt::format("ganze Zahl erwartet, {} gefunden", quote(s))); };
    if (!is_plain(n) || s.empty()) return wrong();
    bool neg = false;
    std::string_view digits = s;
    if (digits[0] == '+' || digits[0] == '-') {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // More than two characters are required, so a bare "0x" stays decimal and is refused at the x.
    // A leading zero alone does not mean octal: "010" is 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
        base = digits[1] == 'x' ? 16 : 8;
        digits.remove_prefix(2);
    }
    if (digits.empty()) return wrong();
    // The magnitude is unsigned because 9223372036854775808, that of the smallest int64, does not
    // fit the signed type. An unsigned from_chars also takes no sign, which refuses "--5".
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
    if (ec == std::errc::result_out_of_range) return bad(w, fmt::format("Zahl {} außerhalb des Bereichs", s));
    // The whole text must be used up: for "12ab" the conversion succeeds with 12 but stops at the
    // a.
    if (ec != std::errc() || p != digits.data() + digits.size()) return wrong();
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Negative numbers reach one further than positive ones, so -9223372036854775808 passes and
    // +9223372036854775808 does not.
    if (mag > max + (neg ? 1 : 0)) return bad(w, fmt::format("Zahl {} außerhalb des Bereichs", s));
    // Negated in unsigned arithmetic, where it wraps; negating the smallest int64 as a signed
    // value would overflow.
    out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return ok();
}

// A single text is not taken as a list of one. A null item becomes an empty string, and after an
// error out holds the items read before it.
Status get_list(fy_node* n, const Where& w, std::vector<std::string>& out) {
    out.clear();
    if (is_null(n)) return ok();
    if (!fy_node_is_sequence(n)) return bad(w, fmt::format("Liste erwartet, {} gefunden", kind_name(n)));
    void* it = nullptr;
    int i = 0;
    while (fy_node* item = fy_node_sequence_iterate(n, &it)) {
        std::string v;
        // An item without a line of its own, such as a nested mapping, is reported at the line of
        // the list's key.
        Where wi{line_of(item) ? line_of(item) : w.line, fmt::format("{}[{}]", w.path, i++)};
        if (auto st = get_text(item, wi, v); !st) return st;
        out.push_back(std::move(v));
    }
    return ok();
}

// Calls fn(key, value, where) for every pair of a mapping; a null node is an
// empty mapping. Keys that fn does not know are its to ignore.
template <class Fn>
Status each_pair(fy_node* n, const Where& w, Fn&& fn) {
    if (is_null(n)) return ok();
    if (!fy_node_is_mapping(n)) return bad(w, fmt::format("Mapping erwartet, {} gefunden", kind_name(n)));
    void* it = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(n, &it)) {
        fy_node* k = fy_node_pair_key(pair);
        if (!k || !fy_node_is_scalar(k)) continue;  // a complex key names nothing of ours
        std::string key(scalar(k));
        // Top-level keys stand alone in the path and deeper ones are joined by dots, as in
        // "database.mysql.port".
        Where wk{line_of(k), w.path.empty() ? key : w.path + "." + key};
        // The first error ends the walk, so a caller may be left with a half-filled target.
        if (auto st = fn(key, fy_node_pair_value(pair), wk); !st) return st;
    }
    return ok();
}

// Dispatches on the section name, then on the key, and hands each known value to the reader for
// its type. A key that is absent keeps what c already holds, while one that is present but null
// resets its field to empty, false or 0. Unknown keys and sections are skipped, so a file with
// additional settings still loads. A new setting needs a line here and one in Encode.
Status decode(fy_node* root, Config& c) {
    return each_pair(root, Where{0, ""}, [&](const std::string& sec, fy_node* v, const Where& w) -> Status {
        if (sec == "daemon")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                auto& d = c.Daemon;
                if (k == "name") return get_text(x, wk, d.Name);
                if (k == "daemon_id") return get_text(x, wk, d.DaemonID);
                if (k == "token") return get_text(x, wk, d.Token);
                if (k == "session_token") return get_text(x, wk, d.SessionToken);
                if (k == "auto_update") return get_bool(x, wk, d.AutoUpdate);
                return ok();
            });
        if (sec == "dashboard")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                if (k == "url") return get_text(x, wk, c.Dashboard.URL);
                return ok();
            });
        if (sec == "system")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                auto& s = c.System;
                if (k == "user") return get_text(x, wk, s.User);
                if (k == "uid") return get_int(x, wk, s.UID);
                if (k == "gid") return get_int(x, wk, s.GID);
                return ok();
            });
        if (sec == "filesystem")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                auto& f = c.Filesystem;
                if (k == "base_directory") return get_text(x, wk, f.BaseDirectory);
                if (k == "logs_subdir") return get_text(x, wk, f.LogsSubdir);
                if (k == "backups_subdir") return get_text(x, wk, f.BackupsSubdir);
                if (k == "steamcmd_subdir") return get_text(x, wk, f.SteamcmdSubdir);
                if (k == "temp_subdir") return get_text(x, wk, f.TempSubdir);
                if (k == "allow_custom_paths") return get_bool(x, wk, f.AllowCustomPaths);
                if (k == "auto_create_base") return get_bool(x, wk, f.AutoCreateBase);
                return ok();
            });
        if (sec == "docker")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                auto& d = c.Docker;
                if (k == "socket") return get_text(x, wk, d.Socket);
                if (k == "network") return get_text(x, wk, d.Network);
                if (k == "dns") return get_list(x, wk, d.DNS);
                if (k == "bind_ip") return get_text(x, wk, d.BindIP);
                if (k == "force_outgoing_ip") return get_bool(x, wk, d.ForceOutgoingIP);
                return ok();
            });
        if (sec == "database")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                // The one section with a further level: the value of mysql is itself a mapping,
                // walked by the inner call. Other keys under database are ignored.
                if (k != "mysql") return ok();
                return each_pair(x, wk, [&](const std::string& mk, fy_node* y, const Where& wm) -> Status {
                    auto& m = c.Database.MySQL;
                    if (mk == "enabled") return get_bool(y, wm, m.Enabled);
                    if (mk == "host") return get_text(y, wm, m.Host);
                    if (mk == "port") return get_int(y, wm, m.Port);
                    if (mk == "username") return get_text(y, wm, m.Username);
                    if (mk == "password") return get_text(y, wm, m.Password);
                    return ok();
                });
            });
        if (sec == "paths")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                if (k == "base_dir") return get_text(x, wk, c.Paths.BaseDir);
                if (k == "log_dir") return get_text(x, wk, c.Paths.LogDir);
                return ok();
            });
        if (sec == "logging")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                if (k == "level") return get_text(x, wk, c.Logging.Level);
                if (k == "file") return get_text(x, wk, c.Logging.File);
                return ok();
            });
        if (sec == "gameserver")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                if (k == "stop_timeout_max_sec") return get_int(x, wk, c.Gameserver.StopTimeoutMaxSec);
                return ok();
            });
        if (sec == "sftp")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                auto& s = c.SFTP;
                if (k == "enabled") return get_bool(x, wk, s.Enabled);
                if (k == "address") return get_text(x, wk, s.Address);
                if (k == "host_key_path") return get_text(x, wk, s.HostKeyPath);
                if (k == "max_hash_cost") return get_int(x, wk, s.MaxHashCost);
                return ok();
            });
        if (sec == "webserver")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                if (k == "art") return get_text(x, wk, c.Webserver.Art);
                return ok();
            });
        if (sec == "registry")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                auto& r = c.Registry;
                if (k == "host") return get_text(x, wk, r.Host);
                if (k == "username") return get_text(x, wk, r.Username);
                if (k == "password") return get_text(x, wk, r.Password);
                return ok();
            });
        if (sec == "ports")
            return each_pair(v, w, [&](const std::string& k, fy_node* x, const Where& wk) -> Status {
                if (k == "default_start") return get_int(x, wk, c.Ports.DefaultStart);
                if (k == "default_end") return get_int(x, wk, c.Ports.DefaultEnd);
                return ok();
            });
        return ok();
    });
}

// The first line of the parser's diagnostics, "<input>:L:C: error: msg",
// as "Zeile L, Spalte C: msg".
std::string diag_text(const std::string& raw) {
    // Example: "<string>:3:5: error: bad" loses everything up to ">:", the two numbers are read
    // from "3:5: ", the "error: " is dropped, and the result is "Zeile 3, Spalte 5: bad". Text
    // that does not follow this pattern is returned as it is.
    std::string first = trim(raw.substr(0, raw.find('\n')));
    if (first.empty()) return "ungültiges YAML";
    if (first[0] == '<') {
        if (auto close = first.find(">:"); close != std::string::npos) first = first.substr(close + 2);
    }
    int line = 0, col = 0, used = 0;
    // %n stores how many characters were consumed and is not counted in the result of 2. used
    // stays 0 when the colon after the second number is missing, hence the additional check.
    if (std::sscanf(first.c_str(), "%d:%d: %n", &line, &col, &used) == 2 && used > 0) {
        std::string msg = first.substr(static_cast<std::size_t>(used));
        if (msg.starts_with("error: ")) msg = msg.substr(7);
        return fmt::format("Zeile {}, Spalte {}: {}", line, col, msg);
    }
    return first;
}

// ---------------------------------------------------------------- encoding

// Can s stand as a plain scalar that every YAML reader takes as this text?
bool plain_ok(std::string_view s) {
    if (s.empty()) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    char first = s[0];
    if (!(alnum(first) || first == '/' || first == '_' || first == '.')) return false;
    if (first >= '0' && first <= '9') return false;  // could read as a number or a time
    if (first == '.' && s.size() > 1 && !alnum(s[1]) && s[1] != '/' && s[1] != '.') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (alnum(c) || c == '_' || c == '-' || c == '.' || c == '/' || c == '@' || c == '+' || c == '=') continue;
        if (c == ':' && i + 1 < s.size() && s[i + 1] != ' ') continue;
        return false;
    }
    // Compared in lower case, because readers also take No, NULL or Off for something other than
    // text.
    std::string low = to_lower(s);
    for (std::string_view w : {"true", "false", "yes", "no", "on", "off", "y", "n", "null", ".inf", ".nan", "-.inf"})
        if (low == w) return false;
    return true;
}

// Works byte by byte: control characters and the special cases below are escaped, while other
// multi-byte UTF-8 characters pass through unchanged. The continue statements in the switch go on
// with the for loop, skipping the default handling.
std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            // Two hex digits are what a YAML \x escape requires, so the byte 7 is written as \x07.
            out += fmt::format("\\x{:02x}", c);
            continue;
        }
        // Characters that some readers take as line breaks or a byte-order mark.
        auto rest = s.substr(i);
        // The additional step plus the loop's own skips the whole sequence: two bytes here, three
        // in the cases below.
        if (rest.starts_with("\xc2\x85")) { out += "\\N"; ++i; continue; }
        if (rest.starts_with("\xe2\x80\xa8")) { out += "\\L"; i += 2; continue; }
        if (rest.starts_with("\xe2\x80\xa9")) { out += "\\P"; i += 2; continue; }
        if (rest.starts_with("\xef\xbb\xbf")) { out += "\\uFEFF"; i += 2; continue; }
        out.push_back(static_cast<char>(c));
    }
    out += "\"";
    return out;
}

// Builds block-style YAML in the order of the calls; depth times indent_ gives the leading spaces,
// so depth 2 with an indent of 4 starts at column 8. Errors do not stop the writing: the first one
// is remembered and finish() returns it in place of the text.
class Writer {
public:
    explicit Writer(int indent) : indent_(indent) {}
    void section(std::string_view name, int depth = 0) { out_ += fmt::format("{:{}}{}:\n", "", depth * indent_, name); }
    void text(int depth, std::string_view key, const std::string& v) {
        // Sanitizing changes a text exactly when it holds invalid UTF-8. The message names the key
        // and not the value, so a token or password does not end up in it.
        if (sanitize_utf8(v) != v && err_.empty()) err_ = fmt::format("{}: kein gültiges UTF-8", key);
        put(depth, key, plain_ok(v) ? v : double_quoted(v));
    }
    void boolean(int depth, std::string_view key, bool v) { put(depth, key, v ? "true" : "false"); }
    void integer(int depth, std::string_view key, std::int64_t v) { put(depth, key, fmt::format("{}", v)); }
    void list(int depth, std::string_view key, const std::vector<std::string>& items) {
        // An explicit empty list; a key with nothing after it would read as null.
        if (items.empty()) return put(depth, key, "[]");
        out_ += fmt::format("{:{}}{}:\n", "", depth * indent_, key);
        for (const auto& it : items) {
            if (sanitize_utf8(it) != it && err_.empty()) err_ = fmt::format("{}: kein gültiges UTF-8", key);
            out_ += fmt::format("{:{}}- {}\n", "", (depth + 1) * indent_, plain_ok(it) ? it : double_quoted(it));
        }
    }
    // Writes v without quoting, so the caller must pass a finished YAML value.
    void raw_line(int depth, std::string_view key, std::string_view v) { put(depth, key, v); }
    // Moves the text out, so this is the last call on a Writer.
    Result<std::string> finish() {
        if (!err_.empty()) return fail(err_, Errc::invalid);
        return std::move(out_);
    }

private:
    void put(int depth, std::string_view key, std::string_view v) {
        out_ += fmt::format("{:{}}{}: {}\n", "", depth * indent_, key, v);
    }
    int indent_;
    std::string out_;
    // The first failure; empty while there is none.
    std::string err_;
};

}  // namespace

// ---------------------------------------------------------------- public

std::pair<std::int64_t, std::int64_t> HostFileOwner(const SystemConfig& sys) {
    // An unset or root UID falls back to 1000 for both ids, and sys.GID is then ignored. Otherwise
    // both are returned as they stand.
    if (sys.UID <= 0) return {1000, 1000};
    return {sys.UID, sys.GID};
}

// Replaces the user database for later calls of Validate; an empty function brings back the
// system's.
void SetUserLookup(UserLookup fn) {
    std::lock_guard lk(lookup_mu());
    lookup_override() = std::move(fn);
}

void ResetLoadedForTesting() {
    // Drops only the published reference: pointers that Load returned earlier stay valid.
    std::unique_lock lk(config_mu());
    loaded().reset();
}

// Turns text into fields and nothing more: required values, defaults and the system user are left
// to Validate. The returned Config holds copies of the texts, so it does not depend on the
// document, which is freed on return.
Result<Config> Parse(std::string_view yaml) {
    // Declared before the diag and the parser, and so destroyed after them, because they write
    // into it through the user pointer.
    std::string diag_out;
    fy_diag_cfg dcfg{};
    fy_diag_cfg_default(&dcfg);
    // Messages go to collect_diag instead of a stream. Colour and the additional fields are off so
    // that a line starts with its position, the form that diag_text takes apart.
    dcfg.fp = nullptr;
    dcfg.output_fn = collect_diag;
    dcfg.user = &diag_out;
    dcfg.colorize = false;
    dcfg.show_source = false;
    dcfg.show_type = false;
    dcfg.show_module = false;
    std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
    if (!diag) return fail("YAML-Leser konnte nicht angelegt werden");
    fy_parse_cfg pcfg{};
    // Comments are neither read nor written back (Save writes none), and with
    // comment parsing this libfyaml loses the memory of a comment at the end of
    // the input; so the parser skips them.
    pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_RESOLVE_DOCUMENT);
    pcfg.diag = diag.get();
    // The parser owns its input and the document; destroying the parser frees
    // both, also on a parse error.
    std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
    if (!parser) return fail("YAML-Leser konnte nicht angelegt werden");
    if (fy_parser_set_string(parser.get(), yaml.data(), yaml.size()) != 0) return fail("YAML-Eingabe nicht lesbar");
    // Loads one document; further ones in the same input are not looked at.
    fy_document* doc = fy_parse_load_document(parser.get());
    DocGuard guard{parser.get(), doc};
    if (!doc) {
        // No document and no message means that the input held none, for instance an empty file.
        // With a message it is a syntax error.
        if (trim(diag_out).empty()) return fail("kein YAML-Dokument gefunden", Errc::invalid);
        return fail(diag_text(diag_out), Errc::invalid);
    }
    fy_node* root = fy_document_root(doc);
    if (!root) return fail("kein YAML-Dokument gefunden", Errc::invalid);
    Config c;
    if (auto st = decode(root, c); !st) return fail(st.error());
    return c;
}

// Writes the known settings from c alone, so comments and unknown keys of an earlier file are gone
// after a Save. The names must match those in decode, otherwise a value would be lost on the next
// load. Fails when a text is not valid UTF-8.
Result<std::string> Encode(const Config& c, int indent) {
    Writer w(indent);
    w.section("daemon");
    w.text(1, "name", c.Daemon.Name);
    w.text(1, "daemon_id", c.Daemon.DaemonID);
    w.text(1, "token", c.Daemon.Token);
    w.text(1, "session_token", c.Daemon.SessionToken);
    w.boolean(1, "auto_update", c.Daemon.AutoUpdate);
    w.section("dashboard");
    w.text(1, "url", c.Dashboard.URL);
    w.section("system");
    w.text(1, "user", c.System.User);
    w.integer(1, "uid", c.System.UID);
    w.integer(1, "gid", c.System.GID);
    w.section("filesystem");
    w.text(1, "base_directory", c.Filesystem.BaseDirectory);
    w.text(1, "logs_subdir", c.Filesystem.LogsSubdir);
    w.text(1, "backups_subdir", c.Filesystem.BackupsSubdir);
    w.text(1, "steamcmd_subdir", c.Filesystem.SteamcmdSubdir);
    w.text(1, "temp_subdir", c.Filesystem.TempSubdir);
    w.boolean(1, "allow_custom_paths", c.Filesystem.AllowCustomPaths);
    w.boolean(1, "auto_create_base", c.Filesystem.AutoCreateBase);
    w.section("docker");
    w.text(1, "socket", c.Docker.Socket);
    w.text(1, "network", c.Docker.Network);
    w.list(1, "dns", c.Docker.DNS);
    w.text(1, "bind_ip", c.Docker.BindIP);
    w.boolean(1, "force_outgoing_ip", c.Docker.ForceOutgoingIP);
    w.section("database");
    // Nested one level below database, hence the values at depth 2.
    w.section("mysql", 1);
    w.boolean(2, "enabled", c.Database.MySQL.Enabled);
    w.text(2, "host", c.Database.MySQL.Host);
    w.integer(2, "port", c.Database.MySQL.Port);
    w.text(2, "username", c.Database.MySQL.Username);
    w.text(2, "password", c.Database.MySQL.Password);
    w.section("paths");
    w.text(1, "base_dir", c.Paths.BaseDir);
    w.text(1, "log_dir", c.Paths.LogDir);
    w.section("logging");
    w.text(1, "level", c.Logging.Level);
    w.text(1, "file", c.Logging.File);
    // 0 stands for the built-in default, so no value is written. The section stays as an empty
    // mapping, which decode accepts without setting anything.
    if (c.Gameserver.StopTimeoutMaxSec == 0) {
        w.raw_line(0, "gameserver", "{}");
    } else {
        w.section("gameserver");
        w.integer(1, "stop_timeout_max_sec", c.Gameserver.StopTimeoutMaxSec);
    }
    w.section("sftp");
    w.boolean(1, "enabled", c.SFTP.Enabled);
    w.text(1, "address", c.SFTP.Address);
    w.text(1, "host_key_path", c.SFTP.HostKeyPath);
    w.integer(1, "max_hash_cost", c.SFTP.MaxHashCost);
    w.section("webserver");
    w.text(1, "art", c.Webserver.Art);
    w.section("registry");
    w.text(1, "host", c.Registry.Host);
    w.text(1, "username", c.Registry.Username);
    w.text(1, "password", c.Registry.Password);
    w.section("ports");
    w.integer(1, "default_start", c.Ports.DefaultStart);
    w.integer(1, "default_end", c.Ports.DefaultEnd);
    return w.finish();
}

// Changes the object as well as checking it: empty settings get defaults, and some values from the
// file are overridden. Load calls it before publishing, so it needs no configuration lock. After a
// failure the fields changed up to that point stay changed.
Status Config::Validate() {
    if (Daemon.Name.empty()) return fail("daemon.name ist erforderlich", Errc::invalid);
    if (Daemon.DaemonID.empty()) return fail("daemon.daemon_id ist erforderlich", Errc::invalid);
    if (Daemon.Token.empty()) return fail("daemon.token ist erforderlich", Errc::invalid);
    if (Dashboard.URL.empty()) return fail("dashboard.url ist erforderlich", Errc::invalid);
    // Must come before the default below, which would otherwise fill the empty field and hide the
    // old setting. When both are set, filesystem.base_directory wins and no warning is logged.
    if (!Paths.BaseDir.empty() && Filesystem.BaseDirectory.empty()) {
        log::line("⚠️  WARNUNG: paths.base_dir ist deprecated! Migriere zu filesystem.base_directory");
        Filesystem.BaseDirectory = Paths.BaseDir;
    }
    if (Filesystem.BaseDirectory.empty()) Filesystem.BaseDirectory = "/var/lib/korvane-daemon/volumes";
    // Set whatever the file says, and the same holds for the user name; uid and gid are replaced
    // by the looked-up ids further down.
    Filesystem.AutoCreateBase = true;
    System.User = "korvane";
    UserLookup lookup;
    {
        // Copied under the lock and called after it is released, so a slow lookup does not hold up
        // SetUserLookup, and a lookup that calls it does not deadlock.
        std::lock_guard lk(lookup_mu());
        lookup = lookup_override();
    }
    auto ids = lookup ? lookup("korvane") : system_lookup("korvane");
    // cmake --install makes the user; the text names the command for a
    // host that was set up otherwise.
    if (!ids)
        return fail_wrap("system-user 'korvane' nicht gefunden — anlegen mit: useradd --system --no-create-home "
                         "--shell /usr/sbin/nologin korvane",
                         ids.error());
    System.UID = ids->first;
    System.GID = ids->second;
    log::linef("[Config] System-User 'korvane' aufgelöst: UID={}, GID={}", System.UID, System.GID);
    // A day at most: a stop is never waited for longer, whatever a game asks.
    if (Gameserver.StopTimeoutMaxSec < 0 || Gameserver.StopTimeoutMaxSec > 86400)
        return failf("gameserver.stop_timeout_max_sec muss zwischen 0 (Vorgabe) und 86400 Sekunden liegen, nicht {}",
                     Gameserver.StopTimeoutMaxSec);
    // Empty or 0 counts as not set: a port of 0 in the file becomes 3306.
    if (Docker.Socket.empty()) Docker.Socket = "/var/run/docker.sock";
    if (Docker.Network.empty()) Docker.Network = "korvane";
    if (Database.MySQL.Host.empty()) Database.MySQL.Host = "127.0.0.1";
    if (Database.MySQL.Port == 0) Database.MySQL.Port = 3306;
    if (Database.MySQL.Username.empty()) Database.MySQL.Username = "korvane";
    if (Logging.Level.empty()) Logging.Level = "info";
    if (Logging.File.empty()) Logging.File = "daemon.log";
    return ok();
}

// The save lock covers both encoding and writing, so of two saves the one that encoded later also
// lands later and older text cannot replace newer. It takes the configuration lock itself, so it
// must not be called from inside an Update callback.
Status Config::Save(const fs::path& path, int indent) const {
    std::lock_guard save_lock(save_mu());
    Result<std::string> text;
    {
        // Held for the encoding only, since this object may be the published one that Update
        // changes. The write to disk happens after its release and does not block Get or Update.
        std::shared_lock rd(config_mu());
        text = Encode(*this, indent);
    }
    if (!text) return fail_wrap("config konnte nicht gespeichert werden", text.error());
    // A temporary file of mode 0600 renamed over the old one: a save cut short
    // leaves the previous file whole, and the secrets are never readable by others.
    AtomicWriteOptions opts;
    opts.mode = 0600;
    if (auto st = write_file_atomic(path, *text, opts); !st)
        return fail_wrap("config-Datei konnte nicht erstellt werden", st.error());
    return ok();
}

Result<std::string> Config::GetRegistryPassword() const {
    // An empty password means that none is set and is returned as such, without decrypting.
    // Otherwise the field holds the encrypted form, and a failure to decrypt goes to the caller.
    if (Registry.Password.empty()) return std::string();
    return security::Decrypt(Registry.Password);
}

// Publishes only after reading, parsing and validating have succeeded, so a failed reload leaves
// the previous configuration in force.
Result<std::shared_ptr<Config>> Load(const fs::path& path) {
    auto data = read_file(path);
    if (!data) return fail_wrap("config-Datei nicht gefunden", data.error());
    auto cfg = Parse(*data);
    if (!cfg) return fail_wrap("config-Parsing fehlgeschlagen", cfg.error());
    // Derived here because Validate does not know the file's path. For /etc/korvane/config.yaml it
    // gives /etc/korvane/ssh_host_ed25519_key.
    if (cfg->SFTP.HostKeyPath.empty())
        cfg->SFTP.HostKeyPath = (path.parent_path() / "ssh_host_ed25519_key").lexically_normal().string();
    if (auto st = cfg->Validate(); !st) return fail_wrap("ungültige Config", st.error());
    auto published = std::make_shared<Config>(std::move(*cfg));
    {
        std::unique_lock lk(config_mu());
        // Swaps the pointer instead of overwriting the object, so holders of an earlier
        // configuration keep it intact. The pointer returned below is the published object itself,
        // which later Updates change; Get gives a stable copy.
        loaded() = published;
    }
    return published;
}

std::optional<Config> Get() {
    std::shared_lock lk(config_mu());
    if (!loaded()) return std::nullopt;
    // Copies the whole Config while the lock is held. Changes to the copy do not reach the
    // published object; they go through Update.
    return *loaded();
}

// Runs fn under the exclusive lock, so fn must be short and must not call Get, Update, Load or
// Save, which would wait for the same lock. The change is in memory only until a Save, and
// Validate does not run again.
Status Update(const std::function<void(Config&)>& fn) {
    std::unique_lock lk(config_mu());
    if (!loaded()) return fail("keine Konfiguration geladen", Errc::not_found);
    fn(*loaded());
    return ok();
}

}  // namespace korvane::config
