/*
 * Turns lines typed at a terminal into JSON command frames, programs to run, text to print or
 * local actions, and turns frames that come back into readable text; the caller does the sending
 * and receiving. A typed line goes through Parse to parseLine, where most verbs end in command(),
 * which wraps a payload with a fresh id. Incoming frames go to Note, which learns the SFTP port
 * and which backups succeeded, and to Describe, which formats a frame and keeps nothing. What Note
 * learns feeds the "sftp" and "backups" verbs, so learned_mu_ guards it on both sides. Backups and
 * SetBackups carry the backup list out and in as JSON.
 */
#include "tools/dashboard_shell.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "security/bcrypt.hpp"

namespace korvane::tools {

using nlohmann::json;

namespace {

constexpr std::string_view kBlank = " \t\r\n";
// Attach and detach both send this id, so a detach names the same client that attached.
constexpr std::string_view kClientID = "terminal";

// The result is a view into the argument and lives no longer than its text. Input that is empty or
// all blanks gives an empty view.
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    // The last search cannot fail, because a non-blank character was found at b. For "  ab " b is
    // 2 and the last hit is 3, so the length is 3 - 2 + 1 = 2.
    return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// The first word and the rest of the line after it (trimmed).
std::pair<std::string_view, std::string_view> split(std::string_view s) {
    // Trimming first means a non-empty line never yields an empty first word. "send 1001  say  hi"
    // gives "send" and "1001  say  hi": blanks inside the rest are kept, which matters for console
    // text and file contents.
    s = trim(s);
    auto e = s.find_first_of(kBlank);
    if (e == std::string_view::npos) return {s, {}};
    return {s.substr(0, e), trim(s.substr(e))};
}

// Writes compact JSON on one line. The replace handler puts a replacement character where a string
// is not valid UTF-8; the default handler would throw, and console output can hold any bytes.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads a member for display without throwing. A missing key or a non-object gives "", so callers
// use an empty result as "not there". A value that is not a string comes back as JSON: 42 becomes
// "42", and an explicit null becomes "null", which does not count as missing.
std::string text(const json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    return it->is_string() ? it->get<std::string>() : dump(*it);
}

void indented(std::string& out, const json& lines) {
    if (!lines.is_array()) return;
    for (const auto& l : lines) out += "    | " + (l.is_string() ? l.get<std::string>() : dump(l)) + "\n";
}

// Gives 0 for a missing key and for anything but a JSON integer, so "12" as a string and 12.5 both
// read as 0.
std::int64_t int_of(const json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A text member as lines (the last line feed ends the last line, not a new one).
json text_lines(std::string_view t) {
    // "a\n\nb\n" becomes "a", "" and "b": an empty line in the middle is kept, and empty text
    // gives an empty array.
    json lines = json::array();
    while (!t.empty()) {
        auto nl = t.find('\n');
        // Without a further line feed nl is npos, and substr then takes all that is left; the
        // break below ends the loop after this last piece.
        lines.push_back(std::string(t.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        t.remove_prefix(nl + 1);
    }
    return lines;
}

// One folder entry of a listing as "mode size name" ("/" after a folder).
std::string entry_line(const json& f) {
    if (!f.is_object()) return dump(f);
    std::string name = text(f, "name");
    // The contains check has to come first, because operator[] on a const object requires the key
    // to exist.
    if (f.contains("is_dir") && f["is_dir"] == true) name += "/";
    // The size is right-aligned to nine characters so that names line up; a longer size widens its
    // row and is not cut.
    return fmt::format("{} {:>9} {}", text(f, "mode"), text(f, "size"), name);
}

// A backup name from the clock: "20261215-211500" (UTC).
std::string backup_name_now() {
    // The fields run from year to second at fixed width, so names sorted as text are also sorted
    // by time.
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

// The ids run "t" plus a counter and are what ties a later reply to its request: Note looks up a
// finished backup by this id. Code that builds a frame without this method must set an id itself,
// as the raw JSON branch of parseLine does.
json DashboardShell::command(std::string name, json payload) {
    return json{{"type", "command"}, {"id", "t" + std::to_string(next_++)}, {"command", std::move(name)},
                {"payload", std::move(payload)}};
}

// The demo package, on the demo image when one is given.
json DashboardShell::package() const {
    // Works on a copy, so the configured package stays as it was. A package that is not an object
    // is passed on unchanged, even when an image is given.
    json p = demo_.package;
    if (!demo_.image.empty() && p.is_object()) {
        // "repo/name:tag": the tag follows the last colon after the last slash.
        auto slash = demo_.image.rfind('/');
        auto colon = demo_.image.rfind(':');
        // A colon before the last slash belongs to a registry port. "host:5000/demo" therefore
        // counts as untagged and gets "latest", while "host:5000/demo:1.2" splits into
        // "host:5000/demo" and "1.2".
        bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
        // This replaces the whole "image" member, so other keys the package had under it are not
        // carried over.
        p["image"] = {{"ref", tagged ? demo_.image.substr(0, colon) : demo_.image},
                      {"tag", tagged ? demo_.image.substr(colon + 1) : "latest"}};
    }
    return p;
}

// Checks just that a word is present; the form of the id is not looked at here. The result owns
// its text and does not depend on the typed line.
Result<std::string> DashboardShell::serverArg(std::string_view word, std::string_view verb) {
    if (word.empty()) return failf("{} needs a server id, e.g. \"{} 1001\"", verb, verb);
    return std::string(word);
}

Result<Eingabe> DashboardShell::Parse(std::string_view line) {
    // lastServer_ is read in parseLine and written below without learned_mu_, so calls to Parse
    // must not overlap.
    auto in = parseLine(line);
    // Only a line that was taken names the server for a later "tasks".
    if (in)
        if (auto* f = std::get_if<json>(&*in); f && f->contains("payload")) {
            // Raw JSON frames and "cmd" payloads arrive here as json too, so they also set the
            // server. Frames without a string server_id, such as those of "task" and "cancel",
            // leave the last one in place.
            const json& p = (*f)["payload"];
            if (p.is_object() && p.contains("server_id") && p["server_id"].is_string())
                lastServer_ = p["server_id"].get<std::string>();
        }
    return in;
}

Result<Eingabe> DashboardShell::parseLine(std::string_view line) {
    line = trim(line);
    // A blank line is no error: it gives a default-constructed Eingabe.
    if (line.empty()) return Eingabe{};
    if (line.front() == '{') {
        // With exceptions switched off, broken JSON gives a discarded value, which is not an
        // object. Malformed text and valid non-objects thus end in the same message.
        auto j = json::parse(line, nullptr, false);
        if (!j.is_object()) return fail("not a JSON object");
        // A bare command object gets the envelope the daemon expects.
        if (!j.contains("type")) j["type"] = "command";
        // An id given by the user is kept and uses up no number. Frames of another type get no id
        // added.
        if (j["type"] == "command" && !j.contains("id")) j["id"] = "t" + std::to_string(next_++);
        return Eingabe{std::move(j)};
    }

    // For "send 1001 say hi" verb is "send", first is "1001", more is "say hi" and rest is "1001
    // say hi". All four are views into the caller's line, so what goes into a result is copied to
    // a std::string first.
    auto [verb, rest] = split(line);
    auto [first, more] = split(rest);
    // Verbs that take exactly one server id.
    auto onlyServer = [&](std::string_view v) -> Result<std::string> {
        // Surplus words are refused before the id is checked, and the message quotes all the
        // arguments: "stop 1001 now" is reported with "1001 now".
        if (!more.empty()) return failf("{} takes one server id, not \"{}\"", v, rest);
        return serverArg(first, v);
    };

    if (verb == "help" || verb == "?") return Eingabe{Local::help};
    if (verb == "quit" || verb == "exit") return Eingabe{Local::quit};
    if (verb == "start") {
        auto id = onlyServer(verb);
        if (!id) return fail(id.error());
        // The image goes out in two forms: package() splits it into ref and tag, while
        // docker_image carries the configured string whole. The stop command and the done text
        // come from the same demo settings.
        return Eingabe{command("gameserver.start",
                               {{"server_id", *id},
                                {"guild_id", demo_.guild},
                                {"package", package()},
                                {"game_data",
                                 {{"docker_image", demo_.image},
                                  {"runtime",
                                   {{"stop_mode", "console_command"},
                                    {"stop_command", demo_.stopCommand},
                                    {"stop_timeout_sec", 10},
                                    {"done_string", demo_.doneText}}}}}})};
    }
    if (verb == "stop" || verb == "restart") {
        auto id = onlyServer(verb);
        if (!id) return fail(id.error());
        return Eingabe{command("gameserver." + std::string(verb), {{"server_id", *id}, {"guild_id", demo_.guild}})};
    }
    if (verb == "attach" || verb == "detach") {
        auto id = onlyServer(verb);
        if (!id) return fail(id.error());
        return Eingabe{command("console:" + std::string(verb), {{"server_id", *id}, {"client_id", kClientID}})};
    }
    if (verb == "send") {
        auto id = serverArg(first, verb);
        if (!id) return fail(id.error());
        if (more.empty()) return fail("send needs a text after the server id, e.g. \"send 1001 say hi\"");
        // The text is sent with its inner spacing as typed; blanks at its ends are already
        // trimmed.
        return Eingabe{command("console:send", {{"server_id", *id}, {"command", std::string(more)}})};
    }
    if (verb == "logs") {
        auto id = serverArg(first, verb);
        if (!id) return fail(id.error());
        json payload{{"server_id", *id}};
        if (!more.empty()) {
            int n = 0;
            // The whole word has to be a number. "20x" stops at the x, so p is not the end; "0"
            // and "-5" fail n < 1; a value too large for int sets ec. With no count given, "lines"
            // is left out of the payload.
            auto [p, ec] = std::from_chars(more.data(), more.data() + more.size(), n);
            if (ec != std::errc() || p != more.data() + more.size() || n < 1)
                return failf("logs takes a line count above 0, not \"{}\"", more);
            payload["lines"] = n;
        }
        return Eingabe{command("gameserver.logs", std::move(payload))};
    }
    if (verb == "tasks") {
        if (!more.empty()) return failf("tasks takes at most one server id, not \"{}\"", rest);
        if (first.empty() && lastServer_.empty()) return fail("tasks needs a server id (no server named yet)");
        // Taking the value without a check is fine here, since serverArg fails only on an empty
        // word and first is not empty in that branch.
        auto id = first.empty() ? lastServer_ : *serverArg(first, verb);
        return Eingabe{command("task:list", {{"server_id", id}})};
    }
    if (verb == "task" || verb == "cancel") {
        if (first.empty() || !more.empty()) return failf("{} takes one task id", verb);
        return Eingabe{command(verb == "task" ? "task:get" : "task:cancel", {{"task_id", std::string(first)}})};
    }
    if (verb == "install") {
        auto id = onlyServer(verb);
        if (!id) return fail(id.error());
        const json pkg = package();
        const json identity = pkg.is_object() && pkg.contains("identity") ? pkg["identity"] : json::object();
        // A package without an identity or slug is installed as "demo", and a missing name falls
        // back to the slug, so neither field is sent empty.
        const std::string slug = text(identity, "slug").empty() ? "demo" : text(identity, "slug");
        const std::string name = text(identity, "name").empty() ? slug : text(identity, "name");
        return Eingabe{command("gameserver.install", {{"server_id", *id},
                                                      {"guild_id", demo_.guild},
                                                      {"addon_slug", slug},
                                                      {"addon_name", name},
                                                      {"package", pkg}})};
    }
    if (verb == "files" || verb == "cat") {
        auto id = serverArg(first, verb);
        if (!id) return fail(id.error());
        if (verb == "cat" && more.empty()) return fail("cat needs a path after the server id, e.g. \"cat 1001 game/motd.txt\"");
        // The "/" default can apply to "files" alone, because "cat" without a path was refused
        // above. The path is all of the remaining text, so it may contain blanks here.
        return Eingabe{command(verb == "files" ? "gameserver.files.list" : "gameserver.files.read",
                               {{"server_id", *id}, {"path", more.empty() ? "/" : std::string(more)}})};
    }
    if (verb == "write") {
        auto id = serverArg(first, verb);
        if (!id) return fail(id.error());
        // The path ends at the first blank, so unlike "cat" this verb cannot name a path with
        // blanks in it. For "game/motd.txt Hello" the body is "Hello", and the content sent is the
        // Base64 of "Hello\n", "SGVsbG8K".
        auto [path, body] = split(more);
        if (path.empty() || body.empty())
            return fail("write needs a path and a text, e.g. \"write 1001 game/motd.txt Hello\"");
        // The text becomes one line of the file.
        return Eingabe{command("gameserver.files.write", {{"server_id", *id},
                                                         {"path", std::string(path)},
                                                         {"content", base64_encode(std::string(body) + "\n")}})};
    }
    if (verb == "backup" || verb == "restore") {
        auto id = serverArg(first, verb);
        if (!id) return fail(id.error());
        // An empty name passes this test, since there is no blank to find; for "backup" that means
        // the default name, and "restore" is stopped by the next check.
        if (more.find_first_of(kBlank) != std::string_view::npos)
            return failf("{} takes a server id and one backup name, not \"{}\"", verb, rest);
        if (verb == "restore" && more.empty())
            return fail("restore needs a backup name, e.g. \"restore 1001 20261215-211500\" (backups 1001 lists them)");
        // The name is settled on this side so that the note kept for the backup can record it
        // without reading it from the reply.
        const std::string name = more.empty() ? backup_name_now() : std::string(more);
        json frame = command("gameserver." + std::string(verb), {{"server_id", *id}, {"backup_name", name}});
        if (verb == "backup") {
            std::lock_guard l(learned_mu_);
            // The note is stored before the frame is handed out for sending, so even a very quick
            // reply finds it in Note. A "restore" is not noted, as it adds no backup.
            pendingBackups_[frame["id"].get<std::string>()] = {*id, name};
        }
        return Eingabe{std::move(frame)};
    }
    if (verb == "backups") {
        auto id = onlyServer(verb);
        if (!id) return fail(id.error());
        // The list is read under the lock because Note may add to it while the text is being
        // built. The answer comes from what this shell has recorded, so no frame is made.
        std::lock_guard l(learned_mu_);
        auto it = backups_.find(*id);
        if (it == backups_.end() || it->second.empty())
            return Eingabe{Print{"no backups of " + *id + " made from this terminal yet (backup " + *id + ")\n"}};
        std::string out = "backups of " + *id + ":\n";
        for (const auto& b : it->second)
            out += fmt::format("    | {}  {} bytes  {}\n", b.name, b.sizeBytes, b.duration);
        return Eingabe{Print{std::move(out)}};
    }
    if (verb == "sftp-user") {
        auto id = serverArg(first, verb);
        if (!id) return fail(id.error());
        auto [name, password] = split(more);
        // The password must be a single word. Blanks inside it are refused rather than silently
        // cutting it short or making them part of it.
        if (name.empty() || password.empty() || password.find_first_of(kBlank) != std::string_view::npos)
            return fail("sftp-user needs a server id, a name and a password, e.g. \"sftp-user 1001 demo secret\"");
        // As the dashboard does: only the bcrypt hash leaves the terminal.
        auto hash = security::BcryptHash(std::string(password), 10);
        // If hashing fails the line ends in an error and no frame is built, so the plain password
        // is never sent as a substitute.
        if (!hash) return fail_wrap("the password cannot be hashed", hash.error());
        return Eingabe{command("sftp.user.sync", {{"username", std::string(name)},
                                                 {"password_hash", *hash},
                                                 {"guild_id", demo_.guild},
                                                 {"server_id", *id}})};
    }
    if (verb == "sftp") {
        if (first.empty() || !more.empty()) return fail("sftp takes one account name, e.g. \"sftp demo\"");
        int port;
        {
            // The port is copied out so that the lock is held just for the read.
            std::lock_guard l(learned_mu_);
            port = sftpPort_;
        }
        if (port <= 0) return fail("the daemon has announced no SFTP port (SFTP off, or no daemon registered yet)");
        // OpenSSH's sftp takes the port as a capital -P, and options have to stand before the
        // destination, which is why the account and host are appended last.
        std::vector<std::string> argv = {"sftp", "-P", std::to_string(port)};
        if (!demo_.knownHosts.empty()) argv.insert(argv.end(), {"-o", "UserKnownHostsFile=" + demo_.knownHosts});
        argv.push_back(std::string(first) + "@" + demo_.sftpHost);
        return Eingabe{Program{std::move(argv)}};
    }
    if (verb == "cmd") {
        if (first.empty()) return fail("cmd needs a command name, e.g. cmd gameserver.logs {\"server_id\":\"1001\"}");
        json payload = json::object();
        if (!more.empty()) {
            // Everything after the command name is parsed as one JSON text, so it may contain
            // blanks. Without it the payload is an empty object; the command name itself is not
            // checked against any list.
            payload = json::parse(more, nullptr, false);
            if (!payload.is_object()) return failf("the payload of cmd is not a JSON object: {}", more);
        }
        return Eingabe{command(std::string(first), std::move(payload))};
    }
    return failf("unknown command \"{}\" (type help)", verb);
}

// Returns true only when a backup was added to the list, which tells the caller that Backups() now
// has something new. The lock is held throughout, as both the port and the backup maps may change.
bool DashboardShell::Note(const json& frame) {
    const std::string type = text(frame, "type");
    std::lock_guard l(learned_mu_);
    if (type == "register") {
        const json& p = frame.contains("payload") ? frame["payload"] : json::object();
        // A registration without an integer port resets the value to 0, so a port learned from an
        // earlier registration is not used again and "sftp" refuses until a new one is announced.
        sftpPort_ = p.is_object() && p.contains("sftp_port") && p["sftp_port"].is_number_integer()
                        ? p["sftp_port"].get<int>()
                        : 0;
        return false;
    }
    if (type != "command_response") return false;
    // Only ids stored by the "backup" verb match. Replies to other commands end here, including a
    // backup sent through "cmd" or as raw JSON.
    auto it = pendingBackups_.find(text(frame, "id"));
    if (it == pendingBackups_.end()) return false;
    // This copies server and name, which is needed because the erase below destroys the entry they
    // come from.
    auto [server, name] = it->second;
    // The entry goes whatever the outcome, so a failed backup is not listed and a repeated reply
    // to the same id has no effect.
    pendingBackups_.erase(it);
    const json& p = frame.contains("payload") ? frame["payload"] : json::object();
    if (!p.is_object() || p.value("success", false) != true) return false;
    auto& list = backups_[server];
    // A second backup of one name replaced the archive.
    std::erase_if(list, [&](const BackupNote& b) { return b.name == name; });
    // New entries go to the end, so a server's list runs in the order its backups were reported
    // done, and a repeated name moves to the end. A size that is missing or no integer is noted as
    // 0.
    list.push_back(BackupNote{name, int_of(p, "size_bytes"), text(p, "duration")});
    return true;
}

// The result maps server ids to arrays, e.g. {"1001": [{"name": "a", "size_bytes": 5, "duration":
// "1s"}]}, the form SetBackups reads. With no backups it is an empty object.
json DashboardShell::Backups() const {
    std::lock_guard l(learned_mu_);
    json out = json::object();
    for (const auto& [server, list] : backups_)
        for (const auto& b : list)
            out[server].push_back({{"name", b.name}, {"size_bytes", b.sizeBytes}, {"duration", b.duration}});
    return out;
}

void DashboardShell::SetBackups(const json& record) {
    std::lock_guard l(learned_mu_);
    // The record replaces the list and is not merged into it, so anything but an object leaves the
    // list empty. Below, entries without a string name are skipped one by one and the rest are
    // still taken.
    backups_.clear();
    if (!record.is_object()) return;
    for (const auto& [server, list] : record.items()) {
        if (!list.is_array()) continue;
        for (const auto& b : list)
            if (b.is_object() && b.contains("name") && b["name"].is_string())
                backups_[server].push_back(
                    BackupNote{b["name"].get<std::string>(), int_of(b, "size_bytes"), text(b, "duration")});
    }
}

// An empty result means there is nothing to show, as for a heartbeat. Any other result ends in a
// line feed, so the caller can print it as it is.
std::string DashboardShell::Describe(const json& frame) {
    const std::string type = text(frame, "type");
    if (type == "heartbeat") return {};
    if (type == "register") {
        const json& p = frame.contains("payload") ? frame["payload"] : json::object();
        std::string out = "daemon registered, version " + (text(p, "version").empty() ? "?" : text(p, "version"));
        if (!text(p, "sftp_port").empty()) {
            out += "; SFTP on port " + text(p, "sftp_port");
            if (!text(p, "sftp_fingerprint").empty()) out += ", host key " + text(p, "sftp_fingerprint");
        }
        return out + "\n";
    }
    if (type == "event") {
        const json& p = frame.contains("payload") ? frame["payload"] : json::object();
        const std::string ns = text(frame, "namespace"), action = text(frame, "action");
        const std::string sid = text(p, "server_id");
        if (ns == "console" && action == "output") return "[" + sid + "] > " + text(p, "line") + "\n";
        // This is tested without the namespace, so a status change from any namespace is shown
        // this way; the console test above and the install tests below do look at it.
        if (action == "status_changed") {
            std::string out = "[" + sid + "] status: " + text(p, "status");
            if (p.contains("error")) out += " (" + text(p, "error") + ")";
            return out + "\n";
        }
        if (ns == "install") {
            if (action == "status") return "[" + sid + "] install: " + text(p, "message") + "\n";
            if (action == "output") {
                std::string out = "[" + sid + "] install > " + text(p, "line");
                // The finding is added only when it says more than the line itself, so the same
                // text is not printed twice.
                if (std::string f = text(p, "finding"); !f.empty() && f != text(p, "line")) out += "  (" + f + ")";
                return out + "\n";
            }
            if (action == "completed") return "[" + sid + "] install completed\n";
            if (action == "failed") return "[" + sid + "] install FAILED: " + text(p, "error") + "\n";
        }
        // Events with no wording of their own, including install events with another action, are
        // shown with their full payload so that nothing is lost.
        return "event " + ns + "." + action + " " + dump(p) + "\n";
    }
    if (type == "command_response") {
        // A reply may also carry its fields beside the envelope. Without a payload the frame
        // itself is read as one, which is why envelope keys such as "type" and "id" are removed
        // further down.
        const json& p = frame.contains("payload") ? frame["payload"] : frame;
        std::string name = text(p, "action");
        if (name.empty()) name = text(frame, "command");
        // The payload's own result comes before the frame's. If neither has one the value is null,
        // which does not equal true, so the reply is shown as FAILED.
        const json& ok = p.contains("success") ? p["success"] : frame.value("success", json());
        std::string out = "reply " + text(frame, "id") + " " + name + ": ";
        if (ok == true) out += "ok";
        else out += "FAILED" + (text(p, "error").empty() ? std::string() : ": " + text(p, "error"));
        // What comes as lines (log lines, console history, folder entries, file
        // contents) is shown below the reply, the rest on its line.
        json rest = p.is_object() ? p : json::object();
        // A reply with id "t3", action "gameserver.logs", success true and lines ["a", "b"] prints
        // "reply t3 gameserver.logs: ok" and then "    | a" and "    | b" on lines of their own.
        json below = json::array();
        // These are either printed already or only envelope, and erasing an absent key does
        // nothing. Rest is a copy, so the caller's frame is untouched.
        for (const char* k : {"type", "id", "command", "action", "success", "error", "timestamp"}) rest.erase(k);
        if (rest.contains("lines")) {
            below = rest["lines"];
            rest.erase("lines");
        }
        if (rest.contains("data") && rest["data"].is_object()) {
            // A reference into rest: what is erased from data here also disappears from the JSON
            // printed on the reply line.
            json& data = rest["data"];
            if (data.contains("history")) {
                // History takes the place of any "lines" found above, whereas folder entries are
                // appended to what is there and decoded content again replaces it.
                below = data["history"];
                data.erase("history");
            }
            if (data.contains("files")) {
                if (data["files"].is_array())
                    for (const auto& f : data["files"]) below.push_back(entry_line(f));
                data.erase("files");
            }
            if (data.contains("content") && data["content"].is_string()) {
                auto bytes = base64_decode(data["content"].get<std::string>());
                // Content that does not decode is replaced by a short notice, so the reply is
                // still shown. Content that is not a string is not touched and stays on the reply
                // line.
                below = bytes ? text_lines(*bytes) : json::array({"(content is no Base64)"});
                data.erase("content");
            }
        }
        if (!rest.empty()) out += " " + dump(rest);
        out += "\n";
        indented(out, below);
        return out;
    }
    // A frame of an unknown type is shown whole, so new kinds of frame are visible before they get
    // a wording here.
    return type + " " + dump(frame) + "\n";
}

// The text is written by hand and not derived from parseLine, so a verb added or changed there has
// to be changed here too.
const char* DashboardShell::Help() {
    return R"(commands (ids are server ids such as 1001):
  install ID          install ID from the demo package's recipe (its steps report as events)
  start ID            start ID as a demo game server (creates it on first use)
  stop ID | restart ID
  attach ID           stream ID's console here; detach ID ends it
  send ID TEXT        type TEXT into ID's console (the demo answers "say ...", "list", "stop")
  logs ID [N]         the last N lines of ID's container log (500)
  files ID [PATH]     list a folder of ID's files (default: the top)
  cat ID PATH         show a file of ID
  write ID PATH TEXT  write TEXT and a line feed as the file PATH of ID (the old one is kept as PATH.bak)
  backup ID [NAME]    archive ID's files (default name: the time, UTC)
  backups ID          the backups of ID made from this terminal
  restore ID NAME     put ID's files back from the backup NAME
  sftp-user ID NAME PASSWORD   an SFTP account NAME for ID's files (read-only)
  sftp NAME           log in as NAME with OpenSSH's sftp client (exit returns here)
  tasks [ID]          the queued stop/restart tasks of ID (default: the last server named)
  task TASK | cancel TASK
  cmd NAME [JSON]     any command by name with a JSON payload
  {...}               a whole JSON frame; without "type" it is a command (id added)
  help | quit
)";
}

}  // namespace korvane::tools
