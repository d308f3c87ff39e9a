/*
 * Base for the store tests: sets the seal key path, opens the database with a clock only the test
 * moves, and offers raw SQL access beside the store's own methods. A test can reset the store and
 * call open() again to act as a restart on the same file.
 */
#pragma once
// A store on a real file in a fresh folder, with a clock the test moves.
#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <memory>

#include "common/log.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "security/seal.hpp"
#include "support/support.hpp"

namespace kdbtest {

using korvane::database::Database;
using korvane::database::TimePoint;

class ManualClock {
public:
    ManualClock() : now_(std::chrono::system_clock::now().time_since_epoch().count()) {}
    TimePoint now() const { return TimePoint(std::chrono::system_clock::duration(now_.load())); }
    void advance(std::chrono::seconds d) { now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count(); }

private:
    std::atomic<std::chrono::system_clock::rep> now_;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key path is set before the store opens, since opening may already seal rows.
        korvane::security::SetSealKeyPath(dir.path() / "seal.key");
        open();
    }
    void TearDown() override { korvane::security::SetSealKeyPath({}); }

    void open() {
        auto db = Database::New(dir.path() / "korvane.db", {.clock = [this] { return clock.now(); }});
        ASSERT_TRUE(db) << db.error().text();
        store = std::move(*db);
    }

    // One value of a query on the store's own connection (NULL as "<NULL>").
    std::string scalar(const std::string& sql) {
        auto c = store->GetDB().acquire();
        EXPECT_TRUE(c);
        SQLite::Statement q(c->db(), sql);
        if (!q.executeStep()) return "<no row>";
        return q.getColumn(0).isNull() ? "<NULL>" : q.getColumn(0).getString();
    }
    void exec(const std::string& sql) {
        auto c = store->GetDB().acquire();
        ASSERT_TRUE(c);
        c->db().exec(sql);
    }
    std::string at(std::chrono::seconds offset = {}) const { return korvane::sqlite_timestamp(clock.now() + offset); }

    // Members are destroyed in reverse order, so the store goes first, while the clock its
    // callback reads and the folder with its file still exist.
    ktest::TempDir dir;
    ManualClock clock;
    std::unique_ptr<Database> store;
};

}  // namespace kdbtest
