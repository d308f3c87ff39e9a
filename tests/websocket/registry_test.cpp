// Reconciliation of local server folders, state rows and port assignments
// with the dashboard's server registry, on real folders and rows.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "harness.hpp"
#include "websocket/client_impl.hpp"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// Takes only the names directly under the base directory. A set makes the result independent of
// the order in which the directory is walked.
std::set<std::string> folders(const fs::path& base) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(base)) out.insert(e.path().filename().string());
    return out;
}

// A failed read gives an empty set instead of stopping the test, and so shows up as a mismatch in
// the cases that expect rows.
std::set<std::string> states(Harness& h) {
    std::set<std::string> out;
    auto rows = h.db->GetAllServerStates();
    if (rows)
        for (const auto& s : *rows) out.insert(s.ServerID);
    return out;
}

// COUNT(*) yields one row even when nothing matches, so a server without assignments gives 0 and
// the result of the step needs no check.
int port_rows(Harness& h, const std::string& server) {
    auto c = h.db->GetDB().acquire();
    SQLite::Statement q(c->db(), "SELECT COUNT(*) FROM port_assignments WHERE server_id = ?");
    q.bind(1, server);
    q.executeStep();
    return q.getColumn(0).getInt();
}

// Fractions are cut towards zero, not rounded: 8.9 gives "8" and -3.7 gives "-3". An empty string
// stands for an id that cannot be read, which includes 1e300, a number too large for an integer.
TEST(Registry, ServerIdsAsText) {
    struct Case {
        json v;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{7, "7"}, {8.9, "8"}, {12.0, "12"}, {-3.7, "-3"}, {"abc", "abc"},
                                           {true, ""}, {nullptr, ""}, {json::array(), ""}, {1e300, ""}})
        EXPECT_EQ(korvane::websocket::registryServerID(c.v), c.want) << c.v.dump();
}

// Each case starts from the same folders, state rows and ports in a harness of its own, so what
// one case deletes cannot affect the next.
TEST(Registry, ReconcilesFoldersStatesAndPorts) {
    struct Case {
        const char* name;
        std::optional<json> registry;  // nothing: the key is missing
        std::set<std::string> folders;
        std::set<std::string> states;
        bool incomplete = false;  // logged as a registry read only in part
    };
    const std::set<std::string> all_folders{"7", "8", "9", "abc", "nofiles"};
    const std::set<std::string> all_states{"7", "9", "x"};
    // An empty array is a valid registry and clears out the servers, while a missing key or an
    // object in its place deletes nothing. In "mixed ids" 8.9 keeps folder 8, the repeated "abc"
    // does no harm, 9 loses its folder, row and port, and x loses its row.
    std::vector<Case> cases{
        {"missing key", std::nullopt, all_folders, all_states},
        {"not an array", json{{"7", 1}}, all_folders, all_states},
        {"empty", json::array(), {"nofiles"}, {}},
        {"mixed ids",
         json::array({{{"server_id", 7}, {"ram_limit_gb", 4}, {"disk_limit_gb", 20.5}},
                      {{"server_id", 8.9}},
                      {{"server_id", "abc"}},
                      {{"server_id", "abc"}}}),
         {"7", "8", "abc", "nofiles"},
         {"7"}},
    };
    // Any entry without a readable id: nothing is deleted, whatever else the
    // registry holds.
    for (json bad : {json{{"server_id", true}}, json{{"server_id", nullptr}}, json{{"server_id", ""}},
                     json{{"server_id", {{"id", 9}}}}, json{{"serverId", "9"}}, json("not an object"), json(5)})
        cases.push_back({"unreadable entry", json::array({{{"server_id", 7}, {"ram_limit_gb", 4}, {"disk_limit_gb", 20.5}},
                                                          {{"server_id", 8.9}},
                                                          bad}),
                         all_folders, all_states, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.registry ? c.registry->dump() : ""));
        Harness h;
        fs::path base = h.cfg.Filesystem.BaseDirectory;
        for (auto id : {"7", "8", "9", "abc"}) {
            fs::create_directories(base / id / "serverfiles");
            h.tmp.write("base/" + std::string(id) + "/serverfiles/world.dat", "data");
        }
        // Without a serverfiles directory inside, this folder does not count as a server and stays
        // in place even under an empty registry.
        fs::create_directories(base / "nofiles" / "other");
        // Rows and folders overlap only in part: x has a row but no folder, 8 and abc have folders
        // but no row. Each side therefore has to be reconciled by itself.
        for (auto id : {"7", "9", "x"}) {
            korvane::database::ServerState s;
            s.ServerID = id;
            s.Status = "running";
            ASSERT_TRUE(h.db->SaveServerState(s));
        }
        ASSERT_TRUE(h.ports->RegisterPortPool("rs-1", 30000, 30010));
        ASSERT_TRUE(h.ports->AllocatePort("g-1", "9", "rs-1", "game"));
        ASSERT_TRUE(h.ports->AllocatePort("g-1", "7", "rs-1", "game"));

        // Set before the start, because the client registers as soon as it connects and the answer
        // carries the registry.
        h.fake.on_register([&](const json&, int) -> std::optional<json> {
            json a{{"type", "registered"}};
            if (c.registry) a["serverRegistry"] = *c.registry;
            return a;
        });
        h.start();
        ASSERT_TRUE(h.wait_connected());
        // Read without polling, so these checks need the reconciliation to be finished once
        // wait_connected returns.
        EXPECT_EQ(folders(base), c.folders);
        EXPECT_EQ(states(h), c.states);
        // A port assignment shares the fate of its server's state row: under "mixed ids" 9 drops
        // to 0 rows and 7 keeps its one.
        EXPECT_EQ(port_rows(h, "9"), c.states.contains("9") ? 1 : 0);
        EXPECT_EQ(port_rows(h, "7"), c.states.contains("7") ? 1 : 0);
        // Also holds for the cases with an unreadable entry: the entries that can be read are
        // still logged, though nothing is deleted.
        if (c.registry && c.registry->is_array() && !c.registry->empty()) {
            EXPECT_NE(h.logs->text().find("  ✅ 7 (RAM: 4.0GB, Disk: 20.5GB)"), std::string::npos);
        }
        // Comparing two booleans checks both directions: the warning appears for the unreadable
        // entries and stays away otherwise. It counts 3 because 7 and 8.9 stand beside the bad
        // entry.
        EXPECT_EQ(h.logs->text().find("Server-Registry unvollständig: 1 von 3 Einträgen nicht lesbar") != std::string::npos,
                  c.incomplete);
        if (!c.registry || !c.registry->is_array()) {
            EXPECT_NE(h.logs->text().find("⚠️  Keine Server-Registry im Register-Response (Dashboard-Version inkompatibel?)"),
                      std::string::npos);
        }
    }
}

}  // namespace
