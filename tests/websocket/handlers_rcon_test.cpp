/*
 * Runs the two console commands, "gameserver.rcon" and "gameserver.rcon_status", from the fake
 * dashboard through the handlers to a fake Source console and back. The one-shot command opens a
 * connection for itself, while the status command reuses one from a pool and parses the reply into
 * players. Both share the worker queue and the deadline that the last test fills and runs out.
 * Time limits are cut to about a second so that failing cases end quickly.
 */
#include "websocket/handlers_rcon.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "gameserver/rcon/rest.hpp"
#include "gameserver/rcon/source.hpp"
#include "harness.hpp"
#include "support/fake_rcon.hpp"

using namespace wstest;
namespace rcon = korvane::gameserver::rcon;

namespace {

// Console handlers with short time limits, their own registry and a
// container address that a test may set.
struct RconHarness {
    // Declared before h on purpose: members are destroyed in reverse order, so the registry and
    // containerIP are still there while h takes down the handlers that were given them.
    rcon::Registry registry;
    std::string containerIP;
    Harness h;
    ws::RconHandlers* handlers = nullptr;
    int serial = 0;

    explicit RconHarness(ws::RconHandlers::Limits limits = {}) {
        rcon::SourceOptions so;
        so.connect_timeout = 1s;
        so.first_packet_timeout = 1s;
        so.next_packet_timeout = 100ms;
        registry.Register("srcds", rcon::SourceDialer(so));
        rcon::RestOptions ro;
        ro.connect_timeout = 1s;
        ro.request_timeout = 1s;
        registry.Register("palworld_rest", rcon::RestDialer(ro));
        // The handlers need the client that make() provides, and they are added before start() so
        // that the first command already finds them.
        h.make();
        // The lambda reads containerIP at each call, so a test may change it between commands;
        // while it is empty, the payload's host is used. It captures this, so the harness must not
        // be copied or moved.
        handlers = &h.add<ws::RconHandlers>(
            *h.client, [this](const korvane::Context&, const std::string&) { return containerIP; }, registry,
            rcon::PoolOptions{}, limits);
        h.start();
        EXPECT_TRUE(h.wait_connected());
    }
    json send(const std::string& name, const json& payload) {
        std::string id = "r" + std::to_string(++serial);
        EXPECT_TRUE(h.fake.send_command(id, name, payload));
        return reply_payload(h.fake, id);
    }
};

json target(const std::string& address, const std::string& password = "geheim") {
    auto colon = address.rfind(':');
    return {{"guild_id", "g1"},
            {"server_id", "5"},
            {"rcon_password", password},
            {"rcon_host", address.substr(0, colon)},
            {"rcon_port", std::stoi(address.substr(colon + 1))}};
}

// Keys in more replace those in base, at the top level only; base is a copy, so the caller's
// payload stays as it was.
json with(json base, const json& more) {
    for (auto it = more.begin(); it != more.end(); ++it) base[it.key()] = it.value();
    return base;
}

}  // namespace

TEST(RconCommands, RefusedPayloads) {
    RconHarness r;
    // Nothing needs to listen on port 1, since each case has to be refused for its payload alone.
    const json ok = target("127.0.0.1:1");
    struct Case {
        std::string command;
        json payload;
        std::string error;
    };
    // The first case lacks both the command and guild_id and gets the command's error, which fixes
    // the order of the checks. The port 0.4 loses its fraction and becomes 0, which counts as no
    // port, just as the text "27015" does.
    for (const auto& c : std::vector<Case>{
             {"gameserver.rcon", {{"server_id", "5"}}, "rcon_command darf nicht leer sein"},
             {"gameserver.rcon", {{"rcon_command", ""}}, "rcon_command darf nicht leer sein"},
             {"gameserver.rcon", with(ok, {{"rcon_command", "x"}, {"guild_id", 3}}), "guild_id und server_id erforderlich"},
             {"gameserver.rcon", with(ok, {{"rcon_command", "x"}, {"rcon_port", "27015"}}), "Kein RCON-Port angegeben"},
             {"gameserver.rcon", with(ok, {{"rcon_command", "x"}, {"rcon_port", 0.4}}), "Kein RCON-Port angegeben"},
             {"gameserver.rcon", with(ok, {{"rcon_command", "x"}, {"rcon_password", ""}}), "Kein RCON-Passwort angegeben"},
             {"gameserver.rcon", with(ok, {{"rcon_command", "x"}, {"rcon_protocol", "telnet"}}),
              "RCON-Protokoll \"telnet\" wird vom Daemon noch nicht unterstützt (bekannt: [palworld_rest srcds])"},
             {"gameserver.rcon_status", {{"server_id", "5"}}, "guild_id und server_id erforderlich"},
             {"gameserver.rcon_status", ok, "command erforderlich (z.B. \"ShowPlayers\")"},
         }) {
        json p = r.send(c.command, c.payload);
        EXPECT_EQ(p["action"], c.command) << c.payload.dump();
        EXPECT_EQ(p["success"], false) << c.payload.dump();
        EXPECT_EQ(p["error"], c.error) << c.payload.dump();
        // The refusal repeats the server_id it was sent, or an empty text when there was none.
        EXPECT_EQ(p["server_id"], c.payload.value("server_id", "")) << c.payload.dump();
    }
}

TEST(RconCommands, OneShotCommand) {
    RconHarness r;
    ktest::FakeSourceServer server;
    // A fraction of the port is dropped; no host means 127.0.0.1.
    json payload = with(target(server.address()), {{"rcon_command", "say hi"}});
    payload.erase("rcon_host");
    // With a server on port 40000 this sends 40000.9, which must still reach 40000.
    payload["rcon_port"] = server.port() + 0.9;
    json p = r.send("gameserver.rcon", payload);
    EXPECT_EQ(p["success"], true) << p.dump();
    EXPECT_EQ(p["error"], "");
    EXPECT_EQ(p["output"], "say hi");
    EXPECT_EQ(p["server_id"], "5");
    auto logs = r.h.logs->text();
    EXPECT_NE(logs.find("🎮 [RCON] Verbinde zu " + server.address() + " (Server: g1/5)"), std::string::npos);
    EXPECT_NE(logs.find("✅ [RCON] Befehl ausgeführt: \"say hi\" → 6 Zeichen Antwort"), std::string::npos);
    // The connection was the command's alone.
    EXPECT_TRUE(ktest::eventually([&] { return server.closedByPeer() == 1; }, 3s));

    // A known container address wins over the payload's host.
    r.containerIP = "127.0.0.1";
    json viaContainer = r.send("gameserver.rcon", with(target(server.address()), {{"rcon_command", "x"},
                                                                                 {"rcon_host", "10.255.255.1"}}));
    // Success shows that the container address was dialled, as the fake console listens on the
    // local host and not on 10.255.255.1.
    EXPECT_EQ(viaContainer["success"], true) << viaContainer.dump();
    EXPECT_NE(r.h.logs->text().find("🔎 [RCON] Nutze Container-IP 127.0.0.1 statt 10.255.255.1 (Port nicht nach "
                                    "außen gemappt)"),
              std::string::npos);

    // A wrong password: the error, and the password in no log line or reply.
    json wrong = r.send("gameserver.rcon", with(target(server.address(), "Zugang-4711"), {{"rcon_command", "x"}}));
    EXPECT_EQ(wrong["success"], false);
    EXPECT_EQ(wrong["error"], "RCON-Authentifizierung fehlgeschlagen: falsches Passwort");
    EXPECT_NE(r.h.logs->text().find("❌ [RCON] Verbindung fehlgeschlagen: RCON-Authentifizierung fehlgeschlagen"),
              std::string::npos);
    // Searches the whole log since the harness was built, so a leak at any earlier step of this
    // attempt would show too.
    EXPECT_EQ(r.h.logs->text().find("Zugang-4711"), std::string::npos);
    EXPECT_EQ(wrong.dump().find("Zugang-4711"), std::string::npos);
}

TEST(RconCommands, StatusThroughThePool) {
    RconHarness r;
    ktest::FakeSourceServer::Behaviour b;
    // Each element is a separate piece of the reply. The status text is split between its header
    // and the player rows, so both must be joined before parsing.
    b.reply = [](const std::string& cmd) -> std::vector<std::string> {
        if (cmd == "status")
            return {"hostname: x\n# userid name uniqueid connected ping\n",
                    "#  2 1 \"Anna\" STEAM_1:0:1 05:12 42 0 active\n#  3 1 \"Bo\" STEAM_1:0:2 1:00 9\n"};
        return {"nichts"};
    };
    ktest::FakeSourceServer server(b);
    const json base = target(server.address());

    json first;
    // Sent twice so that the second round can show the reuse; a connection per command would make
    // the count below 2.
    for (int i = 0; i < 2; ++i) first = r.send("gameserver.rcon_status", with(base, {{"command", "status"},
                                                                                   {"format", "source_status"}}));
    EXPECT_EQ(first["success"], true) << first.dump();
    EXPECT_EQ(first["player_count"], 2);
    EXPECT_EQ(first["rcon_ok"], true);
    // The connected time "05:12" is given in seconds: 5 * 60 + 12 = 312.
    EXPECT_EQ(first["players"][0], json::parse(R"({"name":"Anna","steamid":"STEAM_1:0:1","time":312,"ping":42})"));
    EXPECT_EQ(first["raw"].get<std::string>().substr(0, 11), "hostname: x");
    EXPECT_EQ(server.connections(), 1);  // kept between status commands
    EXPECT_NE(r.h.logs->text().find("✅ [RCON-Status] Server 5: 2 Spieler ("), std::string::npos);

    // No player: null for the row formats, an empty list for JSON.
    json none = r.send("gameserver.rcon_status", with(base, {{"command", "other"}, {"row_regex", "^#(?P<name>.+)"}}));
    EXPECT_EQ(none["success"], true);
    EXPECT_TRUE(none["players"].is_null()) << none.dump();
    EXPECT_EQ(none["player_count"], 0);

    // A reply the parser refuses: the raw text still comes, with success false.
    json bad = r.send("gameserver.rcon_status", with(base, {{"command", "other"}, {"format", "json"},
                                                           {"fields", {{"name", "n"}, {"ping", 3}}}}));
    EXPECT_EQ(bad["success"], false);
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Antwort ist kein gültiges JSON")) << bad.dump();
    EXPECT_EQ(bad["parse_error"], bad["error"]);
    EXPECT_EQ(bad["raw"], "nichts");
    EXPECT_TRUE(bad["players"].is_null());
    EXPECT_EQ(bad["player_count"], 0);
    // rcon_ok speaks for the console, which did answer; success speaks for the whole command,
    // parsing included.
    EXPECT_EQ(bad["rcon_ok"], true);

    // A failing target: only the error.
    json down = r.send("gameserver.rcon_status", with(target("127.0.0.1:" + std::to_string(ktest::closedPort())),
                                                      {{"command", "status"}}));
    EXPECT_EQ(down["success"], false);
    EXPECT_FALSE(down.contains("raw"));
    EXPECT_NE(r.h.logs->text().find("❌ [RCON-Status] Server 5: RCON-Verbindung fehlgeschlagen"), std::string::npos);
}

// The console commands wait on their workers, not on the message loop: with
// one worker busy on a stalled console and one command waiting, the next is
// refused at once, and both console commands end at their deadline.
TEST(RconCommands, AFullQueueIsRefusedAndEveryCommandEndsAtItsDeadline) {
    // Counted on the fake console's side and read by the test, hence atomic. It is declared before
    // stalled, whose handler holds a reference to it.
    std::atomic<int> commands{0};
    ktest::FakeSourceServer stalled([&](ktest::RconConn& c) {
        auto auth = c.read();
        if (!auth) return;
        // Type 2 with the login's own id is the Source protocol's sign that the password was
        // accepted.
        c.write(auth->id, 2, "");
        auto cmd = c.read(3s);
        if (!cmd) return;
        ++commands;
        // Packets of another id, often enough that no packet wait runs out:
        // only the command's own deadline can end it.
        for (int i = 0; i < 15; ++i) {
            // The id differs from the command's, so the packet is no answer to it. Fifteen rounds
            // of 200 ms last 3 s, twice the 1.5 s deadline set below.
            c.write(cmd->id + 1000, 0, "noise");
            std::this_thread::sleep_for(200ms);
        }
    });
    ws::RconHandlers::Limits limits;
    limits.deadline = 1500ms;
    limits.workers = 1;
    limits.queue = 1;
    RconHarness r(limits);
    const json cmd = with(target(stalled.address()), {{"rcon_command", "status"}});
    ASSERT_TRUE(r.h.fake.send_command("q1", "gameserver.rcon", cmd));
    // The first command must have left the queue before the second is sent; otherwise it would
    // still hold the only waiting place and the second would be refused instead of the third.
    ASSERT_TRUE(ktest::eventually([&] { return commands.load() == 1; }, 5s));
    ASSERT_TRUE(r.h.fake.send_command("q2", "gameserver.rcon_status", with(target(stalled.address()), {{"command", "x"}})));
    // One command runs and one waits, so this third one finds no place and is answered while the
    // first is still stalled.
    auto full = r.send("gameserver.rcon", cmd);
    EXPECT_EQ(full["success"], false);
    EXPECT_EQ(full["action"], "gameserver.rcon");
    EXPECT_EQ(full["server_id"], "5");
    EXPECT_EQ(full["error"], "RCON-Warteschlange voll (1 wartende Befehle) – bitte später erneut versuchen");

    auto first = reply_payload(r.h.fake, "q1");
    EXPECT_EQ(first["error"], "Empfangen fehlgeschlagen: Zeitlimit des RCON-Befehls überschritten");
    // The status command's deadline ran while it waited in the queue.
    auto second = reply_payload(r.h.fake, "q2");
    EXPECT_EQ(second["success"], false);
    const std::string err = second.value("error", "");
    // Little of its time is left once the worker is free, so the deadline may strike at different
    // points and either wording is accepted.
    EXPECT_TRUE(err.ends_with("Zeitlimit des RCON-Befehls überschritten") || err.ends_with("i/o timeout")) << err;
}

