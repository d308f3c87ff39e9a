// The fake dashboard's typed commands: which frame a line becomes, which
// lines are refused, and how the daemon's frames read on the terminal.
#include <gtest/gtest.h>

#include <regex>

#include "common/text.hpp"
#include "security/bcrypt.hpp"
#include "tools/dashboard_shell.hpp"

using korvane::tools::DashboardShell;
using korvane::tools::Demo;
using korvane::tools::Eingabe;
using korvane::tools::Local;
using korvane::tools::Print;
using korvane::tools::Program;
using nlohmann::json;

namespace {

// The package names its own image, elsewhere/pkg:1, which differs from d.image. A frame that
// carries korvane-test/kxdemo therefore proves that the demo image took the place of the
// package's.
Demo demo() {
    Demo d;
    d.package = json{{"format", "KXPKG_v1"},
                     {"identity", {{"slug", "demo"}, {"name", "Demo server"}}},
                     {"image", {{"ref", "elsewhere/pkg"}, {"tag", "1"}}}};
    d.image = "korvane-test/kxdemo:latest";
    d.knownHosts = "/run/fake/known_hosts";
    return d;
}

// Every key of want is in got with the same value (objects compared key by key).
::testing::AssertionResult contains(const json& got, const json& want, const std::string& at = "") {
    // Anything but an object, arrays included, is compared whole, so an array in want must match
    // in length and order.
    if (!want.is_object()) {
        if (got == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << at << ": " << got.dump() << " != " << want.dump();
    }
    // Has to come before the loop, which looks keys up in got and needs an object there.
    if (!got.is_object()) return ::testing::AssertionFailure() << at << " is no object: " << got.dump();
    // Only the keys of want are visited, so extra keys in got go unnoticed. An empty want, as in
    // the orphans.cleanup row, accepts any object.
    for (auto it = want.begin(); it != want.end(); ++it) {
        if (!got.contains(it.key())) return ::testing::AssertionFailure() << at << "." << it.key() << " missing";
        // The path grows with each level and ends up in the message: a wrong image name is
        // reported at .package.image.ref. The first mismatch ends the comparison.
        if (auto r = contains(got[it.key()], it.value(), at + "." + it.key()); !r) return r;
    }
    return ::testing::AssertionSuccess();
}

// Rows with a null command never reach contains(); of their payload only the error key is read.
struct Case {
    std::string line;
    const char* command;  // expected command name; null: an error is expected
    json payload;         // keys the payload must hold; for errors, {"error": part of the text}
};

}  // namespace

// Each row parses one line in a new shell and checks either the frame or the reason for the
// refusal. Payloads are compared as subsets, so a row lists just the keys it is about; a key that
// must be absent needs a test of its own, as the password has below.
TEST(DashboardShell, LinesBecomeCommandFrames) {
    // Kept outside the table because rows quote its identity and image, and the shells in the loop
    // are built from the same values.
    const Demo d = demo();
    const Case cases[] = {
        {"start 1001", "gameserver.start",
         {{"server_id", "1001"},
          {"guild_id", "demo"},
          {"package", {{"format", "KXPKG_v1"}, {"identity", d.package["identity"]},
                       {"image", {{"ref", "korvane-test/kxdemo"}, {"tag", "latest"}}}}},
          {"game_data",
           {{"docker_image", d.image},
            {"runtime", {{"stop_mode", "console_command"}, {"stop_command", "stop"}, {"done_string", "Server is Ready"}}}}}}},
        {"  start   1001  ", "gameserver.start", {{"server_id", "1001"}}},
        {"start", nullptr, {{"error", "needs a server id"}}},
        {"start 1001 1002", nullptr, {{"error", "takes one server id"}}},
        {"stop 1001", "gameserver.stop", {{"server_id", "1001"}, {"guild_id", "demo"}}},
        {"restart 1001", "gameserver.restart", {{"server_id", "1001"}, {"guild_id", "demo"}}},
        {"attach 1001", "console:attach", {{"server_id", "1001"}, {"client_id", "terminal"}}},
        {"detach 1001", "console:detach", {{"server_id", "1001"}, {"client_id", "terminal"}}},
        // The text after the id is kept as typed, inner blanks included.
        {"send 1001 say hi  there", "console:send", {{"server_id", "1001"}, {"command", "say hi  there"}}},
        {"send 1001", nullptr, {{"error", "needs a text"}}},
        {"send", nullptr, {{"error", "needs a server id"}}},
        {"logs 1001", "gameserver.logs", {{"server_id", "1001"}}},
        {"logs 1001 20", "gameserver.logs", {{"server_id", "1001"}, {"lines", 20}}},
        {"logs 1001 0", nullptr, {{"error", "above 0"}}},
        {"logs 1001 20x", nullptr, {{"error", "above 0"}}},
        {"logs 1001 -3", nullptr, {{"error", "above 0"}}},
        {"tasks 1001", "task:list", {{"server_id", "1001"}}},
        {"tasks 1001 1002", nullptr, {{"error", "at most one"}}},
        {"task 42", "task:get", {{"task_id", "42"}}},
        {"cancel 42", "task:cancel", {{"task_id", "42"}}},
        {"task", nullptr, {{"error", "one task id"}}},
        // The package runs on the demo image, for the recipe as for the start.
        {"install 1001", "gameserver.install",
         {{"server_id", "1001"},
          {"guild_id", "demo"},
          {"addon_slug", "demo"},
          {"addon_name", "Demo server"},
          {"package", {{"format", "KXPKG_v1"}, {"image", {{"ref", "korvane-test/kxdemo"}, {"tag", "latest"}}}}}}},
        {"install", nullptr, {{"error", "needs a server id"}}},
        {"install 1001 now", nullptr, {{"error", "takes one server id"}}},
        {"files 1001", "gameserver.files.list", {{"server_id", "1001"}, {"path", "/"}}},
        {"files 1001 game/world", "gameserver.files.list", {{"server_id", "1001"}, {"path", "game/world"}}},
        {"files", nullptr, {{"error", "needs a server id"}}},
        {"cat 1001 game/motd.txt", "gameserver.files.read", {{"server_id", "1001"}, {"path", "game/motd.txt"}}},
        {"cat 1001", nullptr, {{"error", "needs a path"}}},
        // The text as typed, inner blanks included, as one line of the file.
        {"write 1001 game/motd.txt Hello  there", "gameserver.files.write",
         {{"server_id", "1001"}, {"path", "game/motd.txt"}, {"content", korvane::base64_encode("Hello  there\n")}}},
        {"write 1001 game/motd.txt", nullptr, {{"error", "needs a path and a text"}}},
        {"write 1001", nullptr, {{"error", "needs a path and a text"}}},
        {"backup 1001 nightly", "gameserver.backup", {{"server_id", "1001"}, {"backup_name", "nightly"}}},
        {"backup 1001 a b", nullptr, {{"error", "one backup name"}}},
        {"backup", nullptr, {{"error", "needs a server id"}}},
        {"restore 1001 nightly", "gameserver.restore", {{"server_id", "1001"}, {"backup_name", "nightly"}}},
        {"restore 1001", nullptr, {{"error", "needs a backup name"}}},
        {"restore 1001 a b", nullptr, {{"error", "one backup name"}}},
        {"backups", nullptr, {{"error", "needs a server id"}}},
        {"sftp-user 1001 demo secret", "sftp.user.sync",
         {{"username", "demo"}, {"guild_id", "demo"}, {"server_id", "1001"}}},
        {"sftp-user 1001 demo", nullptr, {{"error", "a name and a password"}}},
        {"sftp-user 1001 demo two words", nullptr, {{"error", "a name and a password"}}},
        {"sftp-user 1001 demo " + std::string(73, 'x'), nullptr, {{"error", "cannot be hashed"}}},
        {"sftp", nullptr, {{"error", "one account name"}}},
        {"cmd gameserver.rcon_status {\"server_id\": \"7\"}", "gameserver.rcon_status", {{"server_id", "7"}}},
        {"cmd orphans.cleanup", "orphans.cleanup", json::object()},
        {"cmd gameserver.logs [1]", nullptr, {{"error", "not a JSON object"}}},
        {"cmd", nullptr, {{"error", "needs a command name"}}},
        {"{\"command\": \"task:list\", \"payload\": {\"server_id\": \"9\"}}", "task:list", {{"server_id", "9"}}},
        {"{\"command\": \"x\"", nullptr, {{"error", "not a JSON object"}}},
        {"frobnicate 1001", nullptr, {{"error", "unknown command \"frobnicate\""}}},
    };
    for (const auto& c : cases) {
        // The cut keeps the row with the 73-character password, 93 characters in all, from filling
        // the failure message.
        SCOPED_TRACE(c.line.substr(0, 60));
        // A new shell per row restarts the ids, which is why t1 is expected below whatever rows
        // came before. No server named by an earlier row carries over either.
        DashboardShell shell(d);
        auto in = shell.Parse(c.line);
        if (!c.command) {
            // Stops the whole test when the line is accepted, since the code below reads the
            // error, which exists only on a refusal.
            ASSERT_FALSE(in) << "accepted";
            // The blank in the prefix matters: it leaves out the bare "backup" row and the
            // "backups" command. t1 is the id a first accepted command would have had, so a
            // success reply to it must find nothing waiting.
            if (c.line.starts_with("backup ") || c.line.starts_with("restore ")) {
                // A refused backup is not remembered as under way.
                EXPECT_FALSE(shell.Note({{"type", "command_response"}, {"id", "t1"},
                                         {"payload", {{"success", true}}}}));
            }
            // Looks for a part of the message, so the wording around it may change without
            // touching the table.
            EXPECT_NE(in.error().text().find(c.payload["error"].get<std::string>()), std::string::npos)
                << in.error().text();
            continue;
        }
        ASSERT_TRUE(in) << in.error().text();
        // Parse can also yield a local request, a print or a program. get_if gives null for those,
        // and the next check then stops the test before the pointer is used.
        auto* frame = std::get_if<json>(&*in);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ((*frame)["type"], "command");
        EXPECT_EQ((*frame)["id"], "t1");
        EXPECT_EQ((*frame)["command"], c.command);
        // contains() returns an AssertionResult, so a failure names the path and both values
        // instead of just saying false.
        EXPECT_TRUE(contains((*frame)["payload"], c.payload));
    }
}

// Looks at the payload from both sides: the password is nowhere in it, and the hash that is there
// still verifies against that password.
TEST(DashboardShell, SftpUserSendsOnlyAHashOfThePassword) {
    DashboardShell shell(demo());
    auto in = shell.Parse("sftp-user 1001 demo s3cret!");
    ASSERT_TRUE(in) << in.error().text();
    // p refers into the frame held by in, so in has to outlive every use of p.
    const json& p = std::get<json>(*in)["payload"];
    EXPECT_FALSE(p.contains("password"));
    // Searching the whole serialized payload also catches the password under some other key or
    // inside a longer value, which the check for the password key alone would miss.
    EXPECT_EQ(p.dump().find("s3cret!"), std::string::npos);
    // Must hold before the next two lines, as converting a non-string value to std::string throws.
    ASSERT_TRUE(p["password_hash"].is_string());
    EXPECT_TRUE(korvane::security::IsBcryptHash(p["password_hash"].get<std::string>()));
    // bcrypt hashes are salted, so the same password gives a different hash each time. Verifying
    // is the way to check it; a fixed expected string could not work.
    EXPECT_TRUE(korvane::security::BcryptVerify(p["password_hash"], "s3cret!"));
}

// Walks one shell through four states: no registration, one without a port, one with port 2022,
// and again one without. Only the third lets the sftp command through, so the latest registration
// decides, not the last known port.
TEST(DashboardShell, SftpLogsInOnThePortTheDaemonAnnounced) {
    DashboardShell shell(demo());
    auto before = shell.Parse("sftp demo");
    ASSERT_FALSE(before);
    EXPECT_NE(before.error().text().find("no SFTP port"), std::string::npos);
    // A registration without SFTP (off) leaves it refused.
    EXPECT_FALSE(shell.Note({{"type", "register"}, {"payload", {{"version", "1.0.44"}}}}));
    ASSERT_FALSE(shell.Parse("sftp demo"));

    // The payload carries a port but no fingerprint, so the port alone is enough for the login
    // command.
    shell.Note({{"type", "register"}, {"payload", {{"version", "1.0.44"}, {"sftp_port", 2022}}}});
    auto in = shell.Parse("sftp demo");
    ASSERT_TRUE(in) << in.error().text();
    auto* run = std::get_if<Program>(&*in);
    ASSERT_NE(run, nullptr);
    // The port comes from the registration, the key file from demo().knownHosts and the account
    // from the typed line. The exact comparison also fixes the order, with the target as the last
    // argument; the session test relies on that when it inserts its options before the last
    // element.
    EXPECT_EQ(run->argv, (std::vector<std::string>{"sftp", "-P", "2022", "-o",
                                                   "UserKnownHostsFile=/run/fake/known_hosts", "demo@127.0.0.1"}));
    // A later registration without SFTP forgets the port again.
    shell.Note({{"type", "register"}, {"payload", {{"version", "1.0.44"}}}});
    // Guards against dialling a port that the daemon no longer announces.
    EXPECT_FALSE(shell.Parse("sftp demo"));
}

// The dashboard keeps the backup names; the terminal learns them from the
// replies to its own backup commands.
TEST(DashboardShell, BackupsAreTheOnesTheRepliesConfirmed) {
    // One shell is used down to the restart part, because the list is built from the sequence of
    // requests sent and replies noted. Moving a step changes what the later ones expect.
    DashboardShell shell(demo());
    auto backups = [&](const std::string& id) {
        auto in = shell.Parse("backups " + id);
        // EXPECT, not ASSERT: a failing ASSERT returns without a value, which does not compile in
        // a lambda that returns a string. The fallback text below keeps the callers going.
        EXPECT_TRUE(in);
        auto* p = in ? std::get_if<Print>(&*in) : nullptr;
        return p ? p->text : std::string("(no print)");
    };
    // Builds the daemon's reply to a given request. It echoes the id of the request, by which the
    // shell finds the backup it belongs to. A failed reply carries neither name nor figures.
    auto reply = [](const json& frame, bool success, int size) {
        json p{{"action", "gameserver.backup"}, {"server_id", "1001"}, {"success", success}, {"error", ""}};
        if (success) p.update({{"backup_name", frame["payload"]["backup_name"]}, {"size_bytes", size}, {"duration", "12ms"}});
        return json{{"type", "command_response"}, {"id", frame["id"]}, {"payload", p}};
    };
    EXPECT_NE(backups("1001").find("no backups of 1001"), std::string::npos);

    // A failed backup must leave no entry, and it must not stand in the way of the same name being
    // used again below.
    auto failed = shell.Parse("backup 1001 first");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(shell.Note(reply(std::get<json>(*failed), false, 0)));
    EXPECT_NE(backups("1001").find("no backups"), std::string::npos);

    // Both requests are sent before either reply is noted, so two backups of one server are under
    // way at once and each reply has to find its own.
    auto a = shell.Parse("backup 1001 first");
    auto b = shell.Parse("backup 1001");  // named by the clock
    ASSERT_TRUE(a && b);
    // The name depends on the time of the call, so it is taken from the frame and only its shape
    // is checked: eight digits, a hyphen, six digits.
    const std::string auto_name = std::get<json>(*b)["payload"]["backup_name"];
    EXPECT_TRUE(std::regex_match(auto_name, std::regex("[0-9]{8}-[0-9]{6}"))) << auto_name;
    // Unrelated replies and a reply seen twice change nothing.
    EXPECT_FALSE(shell.Note({{"type", "command_response"}, {"id", "t99"}, {"payload", {{"success", true}}}}));
    // Note returns true when the reply added to the record. That uses up the waiting request, so
    // the same reply on the next line finds none and returns false.
    EXPECT_TRUE(shell.Note(reply(std::get<json>(*a), true, 123)));
    EXPECT_FALSE(shell.Note(reply(std::get<json>(*a), true, 123)));
    EXPECT_TRUE(shell.Note(reply(std::get<json>(*b), true, 456)));
    // A second backup of one name replaced the archive: listed once, with the new figures, last.
    auto again = shell.Parse("backup 1001 first");
    ASSERT_TRUE(again);
    EXPECT_TRUE(shell.Note(reply(std::get<json>(*again), true, 789)));
    // Before the third reply the list is first (123), then the clock's name (456). The new reply
    // drops the old entry of first and appends it with 789, so the clock's name now leads.
    const std::string want = "backups of 1001:\n    | " + auto_name + "  456 bytes  12ms\n    | first  789 bytes  12ms\n";
    EXPECT_EQ(backups("1001"), want);
    // Records are kept per server: 1002 has none although 1001 has two.
    EXPECT_NE(backups("1002").find("no backups of 1002"), std::string::npos);

    // The record survives a restart of the terminal through Backups/SetBackups.
    DashboardShell later(demo());
    // Going through text and back shows that the record survives being stored as JSON, with no
    // help from state inside the first shell.
    later.SetBackups(json::parse(shell.Backups().dump()));
    auto in = later.Parse("backups 1001");
    ASSERT_TRUE(in);
    EXPECT_EQ(std::get<Print>(*in).text, want);
    // A damaged record must neither throw nor show up: one entry has no name, one is a number, and
    // 1002 holds a string instead of a list. The new record also replaces the old one, since the
    // two good entries of 1001 are gone afterwards.
    later.SetBackups(json::parse(R"({"1001": [{"size_bytes": "x"}, 7], "1002": "no list"})"));
    auto none = later.Parse("backups 1001");
    ASSERT_TRUE(none);
    EXPECT_NE(std::get<Print>(*none).text.find("no backups"), std::string::npos);
}

// Covers the results of Parse that are not built from a typed command: requests for the terminal
// itself, nothing at all, and frames written out as JSON.
TEST(DashboardShell, LocalRequestsBlankLinesAndWholeFrames) {
    DashboardShell shell(demo());
    auto is_local = [&](const char* line, Local want) {
        auto in = shell.Parse(line);
        // The order of the tests matters: a refused line has no value to look at, and std::get
        // throws when the variant holds another type.
        return in && std::holds_alternative<Local>(*in) && std::get<Local>(*in) == want;
    };
    EXPECT_TRUE(is_local("help", Local::help));
    EXPECT_TRUE(is_local("quit", Local::quit));
    EXPECT_TRUE(is_local("exit", Local::quit));
    // The carriage return counts as blank, so a line that ends in CR LF is not taken for a command
    // once the LF is gone.
    for (const char* blank : {"", "   ", "\t\r"}) {
        auto in = shell.Parse(blank);
        ASSERT_TRUE(in);
        // A blank line is a success holding monostate, not an error, so the caller can tell
        // "nothing to do" from a refused line.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*in)) << "[" << blank << "]";
    }
    // A frame with a type of its own goes out unchanged: no id is added.
    auto raw = shell.Parse(R"({"type": "broadcast", "message": "hi"})");
    ASSERT_TRUE(raw);
    // Compared whole, unlike the rows above, so an added id or any other extra key would fail
    // here.
    EXPECT_EQ(std::get<json>(*raw), (json{{"type", "broadcast"}, {"message", "hi"}}));
    // A command with its own id keeps it.
    auto own = shell.Parse(R"({"id": "mine", "command": "task:get", "payload": {"task_id": "1"}})");
    ASSERT_TRUE(own);
    // The counter would have given an id such as t1; the one typed in the frame takes precedence,
    // so replies can be matched to it.
    EXPECT_EQ(std::get<json>(*own)["id"], "mine");
}

// Two pieces of state are followed through one shell: the id counter and the last server named.
// Both may move only when a line is accepted.
TEST(DashboardShell, IdsCountUpAndTasksDefaultsToTheLastServer) {
    DashboardShell shell(demo());
    auto fresh = shell.Parse("tasks");
    ASSERT_FALSE(fresh);
    EXPECT_NE(fresh.error().text().find("no server named yet"), std::string::npos);
    // A refused line names no server and uses no id.
    ASSERT_FALSE(shell.Parse("send 5"));
    // "send 5" was refused for its missing text although it did name a server. If 5 had been
    // remembered, this line would be accepted.
    ASSERT_FALSE(shell.Parse("tasks"));
    auto a = shell.Parse("start 5");
    auto b = shell.Parse("logs 6 3");
    auto c = shell.Parse("tasks");
    ASSERT_TRUE(a && b && c);
    // Still t1 after three refused lines, so none of them used up an id.
    EXPECT_EQ(std::get<json>(*a)["id"], "t1");
    EXPECT_EQ(std::get<json>(*b)["id"], "t2");
    EXPECT_EQ(std::get<json>(*c)["id"], "t3");
    // The server is 6, from the logs command, and not 5 from the earlier start: the latest
    // accepted line wins.
    EXPECT_EQ(std::get<json>(*c)["payload"]["server_id"], "6");
}

// Describe is called on the class, so the text depends on the frame alone and not on earlier
// requests or registrations.
TEST(DashboardShell, DaemonFramesReadAsLines) {
    struct D {
        json frame;
        std::string want;
    };
    // In a reply, the action, the outcome and the error move to the front, the timestamp is
    // dropped and the other keys stay as compact JSON. Lists and file contents leave the JSON and
    // follow below, one indented line each. In folder lists the sizes end in the same column, so
    // 4096 gets two blanks fewer than 27, and folders get a slash. A null file list adds no lines,
    // and the newline that ends a file adds no blank one.
    const D cases[] = {
        {{{"type", "event"}, {"namespace", "console"}, {"action", "output"},
          {"payload", {{"server_id", "1001"}, {"client_id", "terminal"}, {"line", "Server is Ready"}}}},
         "[1001] > Server is Ready\n"},
        {{{"type", "event"}, {"namespace", "gameserver"}, {"action", "status_changed"},
          {"payload", {{"server_id", "1001"}, {"status", "error"}, {"error", "kein Paket"}}}},
         "[1001] status: error (kein Paket)\n"},
        {{{"type", "heartbeat"}, {"payload", {{"cpu", 1}}}}, ""},
        {{{"type", "command_response"}, {"id", "t2"},
          {"payload", {{"action", "gameserver.start"}, {"server_id", "1"}, {"success", false},
                       {"error", "Gameserver nicht gefunden"}, {"timestamp", 1}}}},
         "reply t2 gameserver.start: FAILED: Gameserver nicht gefunden {\"server_id\":\"1\"}\n"},
        {{{"type", "command_response"}, {"id", "t3"},
          {"payload", {{"action", "gameserver.logs"}, {"server_id", "1"}, {"success", true}, {"count", 2},
                       {"lines", {"a", "b"}}}}},
         "reply t3 gameserver.logs: ok {\"count\":2,\"server_id\":\"1\"}\n    | a\n    | b\n"},
        {{{"type", "register"}, {"payload", {{"version", "1.0.44"}, {"sftp_port", 2022}, {"sftp_fingerprint", "SHA256:abc"}}}},
         "daemon registered, version 1.0.44; SFTP on port 2022, host key SHA256:abc\n"},
        {{{"type", "register"}, {"payload", {{"version", "1.0.44"}}}}, "daemon registered, version 1.0.44\n"},
        {{{"type", "event"}, {"namespace", "install"}, {"action", "status"},
          {"payload", {{"server_id", "1001"}, {"phase", "installing_game"}, {"message", "Schritt 1/1: x"}}}},
         "[1001] install: Schritt 1/1: x\n"},
        {{{"type", "event"}, {"namespace", "install"}, {"action", "output"},
          {"payload", {{"server_id", "1001"}, {"line", "demo: installed"}}}},
         "[1001] install > demo: installed\n"},
        {{{"type", "event"}, {"namespace", "install"}, {"action", "output"},
          {"payload", {{"server_id", "1001"}, {"line", "apt-get x"}, {"finding", "no apt"}}}},
         "[1001] install > apt-get x  (no apt)\n"},
        {{{"type", "event"}, {"namespace", "install"}, {"action", "completed"},
          {"payload", {{"server_id", "1001"}, {"addon_slug", "demo"}, {"install_path", "1001-demo"}}}},
         "[1001] install completed\n"},
        {{{"type", "event"}, {"namespace", "install"}, {"action", "failed"},
          {"payload", {{"server_id", "1001"}, {"error", "kaputt"}}}},
         "[1001] install FAILED: kaputt\n"},
        // Folder entries and file contents are shown below the reply.
        {{{"type", "command_response"}, {"id", "t5"},
          {"payload", {{"action", "gameserver.files.list"}, {"server_id", "1001"}, {"success", true},
                       {"data", {{"path", "game"}, {"files", {{{"name", "world"}, {"size", 4096}, {"is_dir", true},
                                                                {"mode", "drwxrwxr-x"}},
                                                               {{"name", "motd.txt"}, {"size", 27}, {"is_dir", false},
                                                                {"mode", "-rw-r--r--"}}}}}}}}},
         "reply t5 gameserver.files.list: ok {\"data\":{\"path\":\"game\"},\"server_id\":\"1001\"}\n"
         "    | drwxrwxr-x      4096 world/\n    | -rw-r--r--        27 motd.txt\n"},
        {{{"type", "command_response"}, {"id", "t6"},
          {"payload", {{"action", "gameserver.files.list"}, {"server_id", "1001"}, {"success", true},
                       {"data", {{"path", "/"}, {"files", nullptr}}}}}},
         "reply t6 gameserver.files.list: ok {\"data\":{\"path\":\"/\"},\"server_id\":\"1001\"}\n"},
        {{{"type", "command_response"}, {"id", "t7"},
          {"payload", {{"action", "gameserver.files.read"}, {"server_id", "1001"}, {"success", true},
                       {"data", {{"path", "game/motd.txt"}, {"content", korvane::base64_encode("Hi\nthere\n")}}}}}},
         "reply t7 gameserver.files.read: ok {\"data\":{\"path\":\"game/motd.txt\"},\"server_id\":\"1001\"}\n"
         "    | Hi\n    | there\n"},
        // The attach reply has no payload; its history is shown line by line.
        {{{"type", "command_response"}, {"id", "t4"}, {"command", "console:attach"}, {"server_id", "1"},
          {"success", true}, {"data", {{"client_id", "terminal"}, {"history", {"boot"}}}}},
         "reply t4 console:attach: ok {\"data\":{\"client_id\":\"terminal\"},\"server_id\":\"1\"}\n    | boot\n"},
    };
    // The whole text is compared, newlines included. The dump of the frame tells which row failed,
    // as the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(DashboardShell::Describe(c.frame), c.want) << c.frame.dump();
}
