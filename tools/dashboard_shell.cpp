#include "tools/dashboard_shell.hpp"

#include <charconv>
#include <vector>

namespace korvane::tools {

using nlohmann::json;

namespace {

constexpr std::string_view kBlank = " \t\r\n";
constexpr std::string_view kClientID = "terminal";

std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// The first word and the rest of the line after it (trimmed).
std::pair<std::string_view, std::string_view> split(std::string_view s) {
    s = trim(s);
    auto e = s.find_first_of(kBlank);
    if (e == std::string_view::npos) return {s, {}};
    return {s.substr(0, e), trim(s.substr(e))};
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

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

}  // namespace

json DashboardShell::command(std::string name, json payload) {
    return json{{"type", "command"}, {"id", "t" + std::to_string(next_++)}, {"command", std::move(name)},
                {"payload", std::move(payload)}};
}

Result<std::string> DashboardShell::serverArg(std::string_view word, std::string_view verb) {
    if (word.empty()) return failf("{} needs a server id, e.g. \"{} 1001\"", verb, verb);
    return std::string(word);
}

Result<Eingabe> DashboardShell::Parse(std::string_view line) {
    auto in = parseLine(line);
    // Only a line that was taken names the server for a later "tasks".
    if (in)
        if (auto* f = std::get_if<json>(&*in); f && f->contains("payload")) {
            const json& p = (*f)["payload"];
            if (p.is_object() && p.contains("server_id") && p["server_id"].is_string())
                lastServer_ = p["server_id"].get<std::string>();
        }
    return in;
}

Result<Eingabe> DashboardShell::parseLine(std::string_view line) {
    line = trim(line);
    if (line.empty()) return Eingabe{};
    if (line.front() == '{') {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_object()) return fail("not a JSON object");
        // A bare command object gets the envelope the daemon expects.
        if (!j.contains("type")) j["type"] = "command";
        if (j["type"] == "command" && !j.contains("id")) j["id"] = "t" + std::to_string(next_++);
        return Eingabe{std::move(j)};
    }

    auto [verb, rest] = split(line);
    auto [first, more] = split(rest);
    // Verbs that take exactly one server id.
    auto onlyServer = [&](std::string_view v) -> Result<std::string> {
        if (!more.empty()) return failf("{} takes one server id, not \"{}\"", v, rest);
        return serverArg(first, v);
    };

    if (verb == "help" || verb == "?") return Eingabe{Local::help};
    if (verb == "quit" || verb == "exit") return Eingabe{Local::quit};
    if (verb == "start") {
        auto id = onlyServer(verb);
        if (!id) return fail(id.error());
        return Eingabe{command("gameserver.start",
                               {{"server_id", *id},
                                {"guild_id", demo_.guild},
                                {"package", demo_.package},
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
        return Eingabe{command("console:send", {{"server_id", *id}, {"command", std::string(more)}})};
    }
    if (verb == "logs") {
        auto id = serverArg(first, verb);
        if (!id) return fail(id.error());
        json payload{{"server_id", *id}};
        if (!more.empty()) {
            int n = 0;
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
        auto id = first.empty() ? lastServer_ : *serverArg(first, verb);
        return Eingabe{command("task:list", {{"server_id", id}})};
    }
    if (verb == "task" || verb == "cancel") {
        if (first.empty() || !more.empty()) return failf("{} takes one task id", verb);
        return Eingabe{command(verb == "task" ? "task:get" : "task:cancel", {{"task_id", std::string(first)}})};
    }
    if (verb == "cmd") {
        if (first.empty()) return fail("cmd needs a command name, e.g. cmd gameserver.logs {\"server_id\":\"1001\"}");
        json payload = json::object();
        if (!more.empty()) {
            payload = json::parse(more, nullptr, false);
            if (!payload.is_object()) return failf("the payload of cmd is not a JSON object: {}", more);
        }
        return Eingabe{command(std::string(first), std::move(payload))};
    }
    return failf("unknown command \"{}\" (type help)", verb);
}

std::string DashboardShell::Describe(const json& frame) {
    const std::string type = text(frame, "type");
    if (type == "heartbeat") return {};
    if (type == "event") {
        const json& p = frame.contains("payload") ? frame["payload"] : json::object();
        const std::string ns = text(frame, "namespace"), action = text(frame, "action");
        const std::string sid = text(p, "server_id");
        if (ns == "console" && action == "output") return "[" + sid + "] > " + text(p, "line") + "\n";
        if (action == "status_changed") {
            std::string out = "[" + sid + "] status: " + text(p, "status");
            if (p.contains("error")) out += " (" + text(p, "error") + ")";
            return out + "\n";
        }
        return "event " + ns + "." + action + " " + dump(p) + "\n";
    }
    if (type == "command_response") {
        const json& p = frame.contains("payload") ? frame["payload"] : frame;
        std::string name = text(p, "action");
        if (name.empty()) name = text(frame, "command");
        const json& ok = p.contains("success") ? p["success"] : frame.value("success", json());
        std::string out = "reply " + text(frame, "id") + " " + name + ": ";
        if (ok == true) out += "ok";
        else out += "FAILED" + (text(p, "error").empty() ? std::string() : ": " + text(p, "error"));
        json rest = p;
        for (const char* k : {"type", "id", "command", "action", "success", "error", "timestamp", "lines"}) rest.erase(k);
        if (p.is_object() && p.contains("data") && p["data"].is_object()) rest["data"].erase("history");
        if (rest.is_object() && !rest.empty()) out += " " + dump(rest);
        out += "\n";
        if (p.contains("lines")) indented(out, p["lines"]);
        if (p.contains("data") && p["data"].is_object() && p["data"].contains("history"))
            indented(out, p["data"]["history"]);
        return out;
    }
    return type + " " + dump(frame) + "\n";
}

const char* DashboardShell::Help() {
    return R"(commands (ids are server ids such as 1001):
  start ID            start ID as a demo game server (creates it on first use)
  stop ID | restart ID
  attach ID           stream ID's console here; detach ID ends it
  send ID TEXT        type TEXT into ID's console (the demo answers "say ...", "list", "stop")
  logs ID [N]         the last N lines of ID's container log (500)
  tasks [ID]          the queued stop/restart tasks of ID (default: the last server named)
  task TASK | cancel TASK
  cmd NAME [JSON]     any command by name with a JSON payload
  {...}               a whole JSON frame; without "type" it is a command (id added)
  help | quit
)";
}

}  // namespace korvane::tools
