// The start payloads at rest: their secrets sealed inside the JSON a plain
// reader still takes, opened on reading, their bytes gone from the file, its
// -wal and -shm once their rows are deleted; rows of an earlier build (in the
// clear, or sealed whole) read and brought into that form; a record that does
// not open refused.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "store_fixture.hpp"
#include "support/secret_scan.hpp"

using namespace korvane;
using namespace korvane::database;
using kdbtest::StoreTest;
namespace fs = std::filesystem;

namespace {

// A start payload with marked secrets and the stop sequence; pad spills it
// over several pages.
std::string payload(const std::string& mark, std::size_t pad = 0) {
    nlohmann::json p{{"server_id", "s1"},
                     {"env_variables", {{"STEAM_PASS", mark + "-steam"}, {"RCON_PASSWORD", mark + "-rcon"}}},
                     {"game_data", {{"runtime", {{"stop_mode", "console_command"}, {"stop_command", "stop"}}}}}};
    if (pad) p["env_variables"]["MOTD"] = std::string(pad, 'x') + mark + "-tail";
    return p.dump();
}

// What a reader that knows no sealing takes of a stored payload: its stop command.
std::string stopCommandOf(const std::string& stored) {
    auto doc = nlohmann::json::parse(stored, nullptr, false);
    if (!doc.is_object()) return "<no object>";
    return doc.value(nlohmann::json::json_pointer("/game_data/runtime/stop_command"), std::string("<none>"));
}

std::vector<std::string> marks(const std::string& mark, std::size_t pad) {
    std::vector<std::string> m{mark + "-steam", mark + "-rcon"};
    if (pad) m.push_back(mark + "-tail");
    return m;
}

}  // namespace

class StartRecords : public StoreTest {
protected:
    fs::path db() const { return dir.path() / "korvane.db"; }
    std::vector<fs::path> files() const {
        return {db(), fs::path(db().string() + "-wal"), fs::path(db().string() + "-shm")};
    }
    std::vector<std::string> leaks(const std::vector<std::string>& secrets) {
        return ktest::secretsInFiles(files(), secrets);
    }
    // A piece of a row's first sealed value stands for its bytes.
    std::string stored(const char* table, const std::string& id) {
        return scalar(fmt::format("SELECT substr(payload_json, instr(payload_json, 'kx-sealed:') + 10, 32) FROM {} "
                                  "WHERE server_id = '{}'",
                                  table, id));
    }
};

// Both kinds of record, one page and several: sealed at rest, opened on
// reading; a rewrite and a delete leave none of their bytes behind, also on a
// connection whose SQLite does not delete securely by default (the setting
// is the connection's again afterwards).
TEST_F(StartRecords, SealedAtRestAndGoneWithTheirRows) {
    exec("PRAGMA secure_delete = OFF");
    struct Case {
        const char* table;
        std::size_t pad;
    } cases[] = {{"server_setups", 0}, {"server_setups", 20000}, {"accepted_starts", 0}, {"accepted_starts", 20000}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} pad {}", c.table, c.pad));
        const bool setups = std::string(c.table) == "server_setups";
        const std::string first = fmt::format("first{}", n), second = fmt::format("second{}", n);
        ++n;
        auto write = [&](const std::string& p, const std::string& token) {
            return setups ? store->SaveServerSetup("s1", p) : store->NoteAcceptedStart({"s1", token, p});
        };
        auto read = [&]() -> std::string {
            if (setups) {
                auto r = store->GetServerSetup("s1");
                return r && *r ? (*r)->PayloadJSON : "<none>";
            }
            auto r = store->GetAcceptedStarts();
            return r && !r->empty() ? r->front().PayloadJSON : "<none>";
        };
        ASSERT_TRUE(write(payload(first, c.pad), "t1"));
        EXPECT_EQ(read(), payload(first, c.pad));
        EXPECT_EQ(scalar(fmt::format("SELECT sealed FROM {}", c.table)), "2");
        EXPECT_EQ(stopCommandOf(scalar(fmt::format("SELECT payload_json FROM {}", c.table))), "stop");
        EXPECT_EQ(leaks(marks(first, c.pad)), std::vector<std::string>{});
        const std::string firstBytes = stored(c.table, "s1");

        ASSERT_TRUE(write(payload(second, c.pad), "t2"));
        EXPECT_EQ(read(), payload(second, c.pad));
        const std::string secondBytes = stored(c.table, "s1");
        ASSERT_TRUE(setups ? store->DeleteServerSetup("s1") : store->EndAcceptedStart("s1", "t2"));
        EXPECT_EQ(read(), "<none>");
        EXPECT_EQ(leaks({firstBytes, secondBytes}), std::vector<std::string>{});
        EXPECT_EQ(leaks(marks(first, c.pad)), std::vector<std::string>{});
        EXPECT_EQ(fs::file_size(files()[1]), 0u);  // the -wal truncated
    }
    EXPECT_EQ(scalar("PRAGMA secure_delete"), "0");
}

// Start payloads also rest in task payloads (a restart, a start by the task
// commands) and in the state rows' config_json: sealed there too, and gone
// with their rows.
TEST_F(StartRecords, TaskPayloadsAndStateRowsAreSealedToo) {
    auto task = store->EnqueueTask("server_restart", "s1", "g1", nlohmann::json::parse(payload("task", 20000)), 5);
    ASSERT_TRUE(task) << task.error().text();
    ASSERT_TRUE(store->SaveServerState({.RootServerID = 0, .ServerID = "s1", .SystemUser = "gs", .Status = "running",
                                        .ConfigJSON = payload("state")}));
    ASSERT_TRUE(store->SaveServerState({.RootServerID = 0, .ServerID = "s1", .SystemUser = "gs", .Status = "running",
                                        .ConfigJSON = payload("state2")}));  // a rewrite
    auto all = marks("task", 20000);
    for (const char* m : {"state", "state2"})
        for (auto& x : marks(m, 0)) all.push_back(x);
    EXPECT_EQ(leaks(all), std::vector<std::string>{});
    auto t = store->GetTaskByID(*task);
    ASSERT_TRUE(t);
    EXPECT_EQ(nlohmann::json::parse(t->PayloadJSON), nlohmann::json::parse(payload("task", 20000)));
    auto rows = store->GetAllServerStates();
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().ConfigJSON, payload("state2"));

    EXPECT_EQ(stopCommandOf(scalar("SELECT payload_json FROM task_queue")), "stop");
    EXPECT_EQ(stopCommandOf(scalar("SELECT config_json FROM gameserver_processes")), "stop");
    const std::string taskBytes =
        scalar("SELECT substr(payload_json, instr(payload_json, 'kx-sealed:') + 10, 32) FROM task_queue");
    const std::string stateBytes =
        scalar("SELECT substr(config_json, instr(config_json, 'kx-sealed:') + 10, 32) FROM gameserver_processes");
    ASSERT_TRUE(store->DeleteServerState("s1"));
    ASSERT_TRUE(store->CompleteTask(*task));
    clock.advance(std::chrono::hours(24 * 8));
    ASSERT_TRUE(store->CleanupOldTasks());
    EXPECT_FALSE(store->GetTaskByID(*task));
    EXPECT_EQ(leaks({taskBytes, stateBytes}), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(files()[1]), 0u);
}

// Replies kept for the successor of a self-update carry what the dashboard
// asked for (a file's text, say): sealed at rest, opened when read, read
// again until deleted, their bytes gone with their rows.
TEST_F(StartRecords, KeptRepliesAreSealedAndGoneOnceDeleted) {
    exec("PRAGMA secure_delete = OFF");
    const std::string frame = R"({"type":"response","id":"c1","data":{"content":"rcon.password=keptmark-rcon"}})";
    ASSERT_TRUE(store->KeepReplies({{"c1", frame, "sent c1"}, {"c2", "{}", ""}}));
    EXPECT_EQ(leaks({"keptmark-rcon"}), std::vector<std::string>{});
    const std::string bytes = scalar("SELECT substr(frame, 20, 32) FROM kept_replies WHERE command_id = 'c1'");
    auto read = store->GetKeptReplies(0);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(read->front().Frame, frame);
    EXPECT_EQ(read->front().SentLine, "sent c1");
    auto after = store->GetKeptReplies(read->front().RowID);  // only the later one
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().CommandID, "c2");
    ASSERT_TRUE(store->DeleteKeptReply(read->front().RowID));
    EXPECT_EQ(leaks({bytes, "keptmark-rcon"}), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(files()[1]), 0u);
    auto left = store->GetKeptReplies(0);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().CommandID, "c2");
}

// Rows of an earlier build: in the clear, without the sealed column. They
// are read, and sealed when the store opens, their clear bytes gone.
TEST_F(StartRecords, ClearRowsOfAnEarlierBuildAreReadAndSealed) {
    // A clear row as one written while sealing was not possible.
    exec(fmt::format("INSERT INTO server_setups (server_id, payload_json, sealed) VALUES ('s0', '{}', 0)",
                     payload("clear0")));
    auto got = store->GetServerSetup("s0");
    ASSERT_TRUE(got && *got) << (got ? "" : got.error().text());
    EXPECT_EQ((*got)->PayloadJSON, payload("clear0"));

    exec("DROP TABLE server_setups; DROP TABLE accepted_starts;"
         "CREATE TABLE accepted_starts (server_id TEXT PRIMARY KEY, token TEXT NOT NULL, payload_json TEXT NOT NULL,"
         " accepted_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
         "CREATE TABLE server_setups (server_id TEXT PRIMARY KEY, payload_json TEXT NOT NULL,"
         " status TEXT NOT NULL DEFAULT 'offline', updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);");
    exec(fmt::format("INSERT INTO server_setups (server_id, payload_json, status) VALUES ('s1', '{}', 'running')",
                     payload("clear1", 20000)));
    exec(fmt::format("INSERT INTO accepted_starts (server_id, token, payload_json) VALUES ('s1', 't', '{}')",
                     payload("clear2")));
    exec(fmt::format("INSERT INTO task_queue (id, task_type, server_id, guild_id, payload_json, sealed) "
                     "VALUES ('t1', 'server_restart', 's1', 'g1', '{}', 0)",
                     payload("clear3")));
    exec(fmt::format("INSERT INTO gameserver_processes (rootserver_id, server_id, system_user, config_json, sealed) "
                     "VALUES (0, 's1', 'gs', '{}', 0)",
                     payload("clear4")));
    ASSERT_FALSE(leaks(marks("clear1", 20000)).empty());  // the test sees clear bytes
    store.reset();
    open();

    auto setup = store->GetServerSetup("s1");
    ASSERT_TRUE(setup && *setup) << (setup ? "" : setup.error().text());
    EXPECT_EQ((*setup)->PayloadJSON, payload("clear1", 20000));
    EXPECT_EQ((*setup)->Status, "running");
    auto accepted = store->GetAcceptedStarts();
    ASSERT_TRUE(accepted && accepted->size() == 1u);
    EXPECT_EQ(accepted->front().PayloadJSON, payload("clear2"));
    EXPECT_EQ(accepted->front().Token, "t");
    EXPECT_EQ(scalar("SELECT count(*) FROM server_setups WHERE sealed = 2"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM accepted_starts WHERE sealed = 2"), "1");
    auto task = store->GetTaskByID("t1");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->PayloadJSON, payload("clear3"));
    auto rows = store->GetAllServerStates();
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().ConfigJSON, payload("clear4"));
    EXPECT_EQ(scalar("SELECT sealed FROM task_queue"), "2");
    EXPECT_EQ(scalar("SELECT sealed FROM gameserver_processes"), "2");
    auto all = marks("clear1", 20000);
    for (const char* m : {"clear2", "clear3", "clear4"})
        for (auto& x : marks(m, 0)) all.push_back(x);
    EXPECT_EQ(leaks(all), std::vector<std::string>{});
}

// What is sealed inside a payload: every value of its environment and of its
// settings (of any JSON type) and any member named as a password or token,
// at any depth; the rest (the stop sequence above all) stays as it is, and
// a value that merely looks sealed is given back as it was.
TEST_F(StartRecords, OnlyTheSecretValuesAreSealedInside) {
    const nlohmann::json given = {
        {"server_id", "s1"},
        {"env_variables", {{"SERVER_PASSWORD", "v-env"}, {"MAX_PLAYERS", 16}, {"OPEN", true}}},
        {"settings", {{"motd", "v-setting"}}},
        {"rcon_password", "v-rcon"},
        {"update", {{"branch_password", "v-branch"}, {"branch", "beta"}}},
        {"nodes", {{{"api_token", "v-token"}}}},
        {"startup_command", "kx-sealed:looks-sealed"},
        {"package", {{"settings", {{"motd", {{"default", "welcome"}}}}}}},
        {"game_data", {{"docker_image", "img:1"}, {"runtime", {{"stop_mode", "console_command"}, {"stop_command", "stop"}}}}}};
    ASSERT_TRUE(store->SaveServerSetup("s1", given.dump()));
    auto raw = nlohmann::json::parse(scalar("SELECT payload_json FROM server_setups"));
    struct Case {
        const char* pointer;
        bool sealed;
    } cases[] = {{"/env_variables/SERVER_PASSWORD", true},
                 {"/env_variables/MAX_PLAYERS", true},
                 {"/env_variables/OPEN", true},
                 {"/settings/motd", true},
                 {"/rcon_password", true},
                 {"/update/branch_password", true},
                 {"/nodes/0/api_token", true},
                 {"/startup_command", true},
                 {"/server_id", false},
                 {"/package/settings/motd/default", false},
                 {"/update/branch", false},
                 {"/game_data/docker_image", false},
                 {"/game_data/runtime/stop_mode", false},
                 {"/game_data/runtime/stop_command", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        const nlohmann::json::json_pointer at(c.pointer);
        ASSERT_TRUE(raw.contains(at)) << raw.dump();
        if (c.sealed) {
            ASSERT_TRUE(raw[at].is_string());
            EXPECT_TRUE(raw[at].get<std::string>().starts_with("kx-sealed:")) << raw[at];
        } else {
            EXPECT_EQ(raw[at], given[at]);
        }
    }
    EXPECT_EQ(leaks({"v-env", "v-setting", "v-rcon", "v-branch", "v-token"}), std::vector<std::string>{});
    auto back = store->GetServerSetup("s1");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(nlohmann::json::parse((*back)->PayloadJSON), given);
}

// The forms an earlier build and a rollback leave: in the clear, sealed
// whole by the build before, written in the clear over a whole-sealed row's
// flag, and a copy of sealed values with a new secret beside them in the
// clear (a release that knows no sealing read the row and wrote it back).
// Each is read as it was given and, once the store opened, rests with its
// secrets sealed inside the JSON a plain reader still takes.
TEST_F(StartRecords, EarlierFormsAreReadAndRestWithTheirSecretsSealedInside) {
    ASSERT_TRUE(store->SaveServerSetup("copy", payload("copy")));
    auto copied = nlohmann::json::parse(scalar("SELECT payload_json FROM server_setups WHERE server_id = 'copy'"));
    copied["env_variables"]["ADMIN_PASSWORD"] = "copy-admin";
    auto wantCopy = nlohmann::json::parse(payload("copy"));
    wantCopy["env_variables"]["ADMIN_PASSWORD"] = "copy-admin";
    auto whole = security::Encrypt(payload("whole"));
    ASSERT_TRUE(whole);
    struct Case {
        const char* id;
        std::string stored;
        int sealed;
        nlohmann::json want;
        std::vector<std::string> secrets;
    } cases[] = {
        {"clear", payload("clear"), 0, nlohmann::json::parse(payload("clear")), marks("clear", 0)},
        {"whole", *whole, 1, nlohmann::json::parse(payload("whole")), marks("whole", 0)},
        {"clear-over-whole", payload("over"), 1, nlohmann::json::parse(payload("over")), marks("over", 0)},
        {"copy", copied.dump(), 2, wantCopy, {"copy-admin"}},
    };
    for (const auto& c : cases) {
        auto conn = store->GetDB().acquire();
        ASSERT_TRUE(conn);
        SQLite::Statement st(conn->db(), "INSERT OR REPLACE INTO server_setups (server_id, payload_json, sealed) "
                                         "VALUES (?, ?, ?)");
        st.bind(1, std::string(c.id));
        st.bind(2, c.stored);
        st.bind(3, c.sealed);
        st.exec();
    }
    store.reset();
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto got = store->GetServerSetup(c.id);
        ASSERT_TRUE(got && *got) << (got ? "" : got.error().text());
        EXPECT_EQ(nlohmann::json::parse((*got)->PayloadJSON), c.want);
        const std::string where = fmt::format(" FROM server_setups WHERE server_id = '{}'", c.id);
        EXPECT_EQ(scalar("SELECT sealed" + where), "2");
        EXPECT_EQ(stopCommandOf(scalar("SELECT payload_json" + where)), "stop");
        EXPECT_EQ(leaks(c.secrets), std::vector<std::string>{});
    }
}

// A seal key lost or replaced: the record is refused with a clear error and
// the server left without one; an accepted start keeps its token (its
// outcome is still owed) without its payload; a new start's record opens.
TEST_F(StartRecords, ARecordThatDoesNotOpenIsRefused) {
    const fs::path key = dir.path() / "seal.key";
    struct Case {
        const char* what;
        std::function<void()> lose;
    } cases[] = {
        {"key removed", [&] { fs::remove(key); }},
        {"key replaced",
         [&] {
             fs::remove(key);
             std::ofstream(key) << std::string(security::kSealKeySize, 'k');
             fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(store->SaveServerSetup("s1", payload("lost")));
        ASSERT_TRUE(store->NoteAcceptedStart({"s1", "t", payload("lost")}));
        c.lose();
        auto one = store->GetServerSetup("s1");
        ASSERT_FALSE(one);
        EXPECT_TRUE(one.error().text().starts_with("Start-Einstellungen von Server s1 nicht zu öffnen")) << one.error().text();
        EXPECT_EQ(one.error().text().find("lost-"), std::string::npos);
        auto all = store->GetServerSetups();
        ASSERT_TRUE(all);
        EXPECT_TRUE(all->empty());
        auto accepted = store->GetAcceptedStarts();
        ASSERT_TRUE(accepted && accepted->size() == 1u);
        EXPECT_EQ(accepted->front().Token, "t");
        EXPECT_EQ(accepted->front().PayloadJSON, "");

        ASSERT_TRUE(store->SaveServerSetup("s1", payload("again")));  // a new start writes a record that opens
        one = store->GetServerSetup("s1");
        ASSERT_TRUE(one && *one);
        EXPECT_EQ((*one)->PayloadJSON, payload("again"));
        ASSERT_TRUE(store->EndAcceptedStart("s1", "t"));
    }
}
