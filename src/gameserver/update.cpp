#include "gameserver/update.hpp"

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/archive.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/install.hpp"
#include "gameserver/install_container.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"

namespace korvane::gameserver {

namespace {

// A text as one word for the shell: in single quotes, each ' written as '\''.
std::string shellWord(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// Whether a value can stand as one quoted word of a SteamCMD command file:
// nothing in it may end the word or the line (a line would add a command).
bool isSteamWord(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f || c == '"') return false;
    return true;
}

}  // namespace

Result<std::string> buildSteamLogin(const GameserverUpdateRequest& req) {
    auto get = [&](const char* k) {
        auto it = req.env.find(k);
        return it == req.env.end() ? std::string() : it->second;
    };
    const std::string user = get("STEAM_USER"), pass = get("STEAM_PASS"), code = get("STEAM_AUTH");
    // A user without a password is no usable login; the dashboard often
    // sends "Anonymous" for the anonymous account.
    if (user.empty() || pass.empty() || to_lower(user) == "anonymous") return std::string();
    if (!isSteamWord(user) || !isSteamWord(pass) || !isSteamWord(code))
        return fail("Steam-Zugangsdaten enthalten ein Anführungszeichen oder Steuerzeichen", Errc::invalid);
    std::string line = "login \"" + user + "\" \"" + pass + "\"";
    if (!code.empty()) line += " \"" + code + "\"";
    return line + "\n";
}

bool updateInCommandFile(const GameserverUpdateRequest& req) {
    return !req.branch.empty() && !req.branch_password.empty();
}

Result<std::string> buildSteamCommands(const GameserverUpdateRequest& req, std::string login) {
    if (!updateInCommandFile(req)) return login;
    // The branch password is a word of app_update, so the update, and the
    // platform choice that must come before it, stand in the file too.
    if (!isSteamWord(req.steam_app_id) || !isSteamWord(req.branch) || !isSteamWord(req.branch_password))
        return fail("AppID, Branch oder Branch-Passwort enthalten ein Anführungszeichen oder Steuerzeichen",
                    Errc::invalid);
    std::string s = std::move(login);
    if (req.windows) s += "@sSteamCmdForcePlatformType windows\n";
    s += "app_update \"" + req.steam_app_id + "\" -beta \"" + req.branch + "\" -betapassword \"" +
         req.branch_password + "\"";
    if (req.validate) s += " validate";
    return s + "\n";
}

std::string buildUpdateScript(int uid, int gid, const GameserverUpdateRequest& req, bool withLogin) {
    const bool inFile = updateInCommandFile(req);
    const std::string ziel = req.target_dir.empty() ? "/mnt/server" : req.target_dir;
    std::string s;
    s += "#!/bin/bash\n";
    s += "set -e\n";
    s += "echo \">>> Korvane Spiel-Update (SteamCMD)\"\n";
    s += "ZIEL=" + shellWord(ziel) + "\n";
    s += "if [ -x /opt/kx/steamcmd/steamcmd.sh ]; then\n"
         "  STEAMCMD=/opt/kx/steamcmd/steamcmd.sh\n";
    // A SteamCMD in the game's folder is the game's to change: it never
    // gets the hoster's Steam login or a branch password.
    if (!withLogin && !inFile)
        s += "elif [ -x /mnt/server/steamcmd/steamcmd.sh ]; then\n"
             "  STEAMCMD=/mnt/server/steamcmd/steamcmd.sh\n";
    s += "elif command -v steamcmd >/dev/null 2>&1; then\n"
         "  STEAMCMD=\"$(command -v steamcmd)\"\n"
         "else\n"
         "  echo \">>> SteamCMD nicht gefunden – wird temporär geladen\"\n"
         "  mkdir -p /tmp/steamcmd\n"
         "  curl -sSL -o /tmp/steamcmd.tar.gz " + shellWord(kSteamCmdArchiveURL) + "\n"
         "  tar -xzf /tmp/steamcmd.tar.gz -C /tmp/steamcmd\n"
         "  STEAMCMD=/tmp/steamcmd/steamcmd.sh\n"
         "fi\n";
    s += "echo \">>> SteamCMD: $STEAMCMD\"\n";
    // Without steamapps SteamCMD stops with "Disk write failure", also as root.
    s += "mkdir -p \"$ZIEL/steamapps\"\n";
    // SteamCMD keeps its login cache in HOME: a private folder of this
    // container, gone with it, never the game's folder.
    s += "export HOME=\"$(mktemp -d /tmp/kx-steam-home.XXXXXX)\"\n";
    s += "cd \"$(dirname \"$STEAMCMD\")\"\n";
    // The words are collected as positional parameters: an empty value adds
    // no word. The login and the branch password come from the read-only
    // command file, never from a command line or the environment: every
    // user of the host reads the command lines of container processes.
    if (withLogin)
        s += fmt::format("set -- +force_install_dir \"$ZIEL\" +runscript {}\n", kSteamLoginFile);
    else
        s += "set -- +force_install_dir \"$ZIEL\" +login anonymous\n";
    if (inFile) {
        if (!withLogin) s += fmt::format("set -- \"$@\" +runscript {}\n", kSteamLoginFile);
    } else {
        if (req.windows) s += "set -- \"$@\" +@sSteamCmdForcePlatformType windows\n";
        s += "set -- \"$@\" +app_update \"$UPDATE_APP_ID\"\n";
        if (!req.branch.empty()) s += "set -- \"$@\" -beta \"$UPDATE_BRANCH\"\n";
        if (req.validate) s += "set -- \"$@\" validate\n";
    }
    s += "set -- \"$@\" +quit\n";
    s += "\"$STEAMCMD\" \"$@\"\n";
    s += fmt::format("echo \">>> Setze Dateirechte für Runtime-User (UID {})\"\n", uid);
    s += fmt::format("chown -R {}:{} /mnt/server || true\n", uid, gid);
    s += "echo \">>> Update abgeschlossen\"\n";
    return s;
}

GameserverUpdateRequest updateRequestFromPayload(const std::string& serverID, const nlohmann::json& payload) {
    GameserverUpdateRequest r;
    r.server_id = serverID;
    r.guild_id = json_text(payload, "guild_id");
    r.steam_app_id = json_id(payload, "steam_app_id");
    r.branch = json_text(payload, "branch");
    r.branch_password = json_text(payload, "branch_password");
    r.windows = IsWindows(json_text(payload, "platform"));
    auto v = payload.find("validate");
    r.validate = v == payload.end() || !v->is_boolean() || v->get<bool>();
    r.image = json_text(payload, "install_image");
    if (auto e = payload.find("env_variables"); e != payload.end() && e->is_object())
        for (const char* k : {"STEAM_USER", "STEAM_PASS", "STEAM_AUTH"})
            if (auto it = e->find(k); it != e->end()) r.env[k] = value_text(*it);
    return r;
}

Status GameUpdate::UpdateGameserverViaDocker(const Context& ctx, const LineCallback& on_line,
                                             GameserverUpdateRequest req) {
    // Every line the caller gets, and its log line, within the install's bound.
    InstallAusgabe ausgabe(req.server_id, [&](const nlohmann::json& p) {
        if (on_line) on_line(p.value("line", std::string()));
    });
    auto emit = [&](std::string_view line, bool logged) {
        ausgabe.Gib({.text = line, .logVor = "   [update] ", .loggen = logged});
    };
    if (req.steam_app_id.empty()) return fail("steam_app_id fehlt – Update nur für SteamCMD-Server möglich");
    auto engine = rt_.engine;
    if (!engine) return fail("docker client nicht initialisiert");
    auto vm = rt_.volumes;
    if (!vm) return fail("volume manager nicht initialisiert");
    if (!is_plain_name(req.server_id))
        return fail(fmt::format("ungültige server_id {}", quote(req.server_id)), Errc::invalid);

    if (auto held = rt_.installs->Begin(req.server_id)) {
        if (*held == MarkKind::install)
            return failf("für server {} läuft bereits eine Installation/ein Update", req.server_id);
        return fail(markRefusal(req.server_id, MarkKind::install, *held));
    }
    struct Release {
        InstallMarks& marks;
        const std::string& id;
        ~Release() { marks.End(id); }
    } release{*rt_.installs, req.server_id};
    // Not over the files of a game whose container runs. The engine's view
    // alone: the update before a start runs while the server is "starting".
    if (auto r = refuseWhileContainerRuns(rt_.runtimeClient.get(), ctx, req.server_id, "aktualisieren"); !r) return r;

    if (!vm->Exists(req.server_id))
        return failf("serververzeichnis für {} existiert nicht – Update setzt eine Installation voraus", req.server_id);
    const std::string image = req.image.empty() ? std::string(kDefaultInstallerImage) : req.image;
    log::linef("🔄 [DockerUpdate] Update Server {} (AppID {}, Image {})", req.server_id, req.steam_app_id, image);

    auto pulled = docker::PullImage(ctx, *engine, image, false,
                                    [&](const std::string& status, const std::string& progress, const std::string&,
                                        const std::string&) {
                                        emit(fmt::format("[pull] {} {}", status, progress), false);
                                    });
    ausgabe.SchrittEnde();
    if (!pulled) return failf("image pull fehlgeschlagen ({}): {}", image, pulled.error());
    std::string network = rt_.networkName;
    if (network.empty()) network = "korvane";
    if (auto n = docker::EnsureNetwork(ctx, *engine, network); !n) return fail_wrap("network ensure fehlgeschlagen", n.error());

    auto login = buildSteamLogin(req);
    if (!login) return fail(login.error());
    const bool withLogin = !login->empty();
    auto commands = buildSteamCommands(req, std::move(*login));
    if (!commands) return fail(commands.error());
    Owner owner = runtimeOwner(rt_);
    // The Steam account and the branch password stay out of the
    // environment, which every program of the container (and the engine's
    // inspection) can read.
    std::vector<std::string> env{"INSTALL_DIR=/mnt/server", "SERVER_DIR=/mnt/server"};
    env.push_back("UPDATE_APP_ID=" + req.steam_app_id);
    if (!req.branch.empty()) env.push_back("UPDATE_BRANCH=" + req.branch);

    InstallSpec vorgabe{req.server_id,
                     req.guild_id,
                     image,
                     "/bin/bash",
                     buildUpdateScript(static_cast<int>(owner.uid), static_cast<int>(owner.gid), req, withLogin),
                     std::move(env),
                     vm->ServerFilesPath(req.server_id),
                     network,
                     std::move(*commands)};
    auto ran = RunInstallContainer(ctx, *engine,
                                   [&](std::string_view line) { emit(line, true); },
                                   std::move(vorgabe));
    ausgabe.SchrittEnde();
    if (!ran) return fail_wrap("update container fehlgeschlagen", ran.error());
    log::linef("✅ [DockerUpdate] Update abgeschlossen: {}", req.server_id);
    return ok();
}

}  // namespace korvane::gameserver
