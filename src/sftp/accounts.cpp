/*
 * Reads SFTP account messages from JSON and writes the accounts to the sftp_users table. The
 * parsers sort out unusable entries first and report them, so the database functions receive plain
 * account structs. Single and bulk writes share one upsert statement. The bulk path runs it for
 * each account and then deletes the rows not listed, all in one transaction, and exceptions from
 * the database come back as error results.
 */
#include "sftp/accounts.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/json_field.hpp"
#include "database/database.hpp"
#include "security/bcrypt.hpp"

namespace korvane::sftp {
namespace {

// The conflict clause rewrites an existing row in place, with "excluded" standing for the values
// the insert tried to store. An account that was disabled is enabled again by this.
constexpr const char* kUpsert =
    "INSERT INTO sftp_users (username, password_hash, guild_id, server_id, enabled, updated_at) "
    "VALUES (?, ?, ?, ?, 1, CURRENT_TIMESTAMP) "
    "ON CONFLICT(username) DO UPDATE SET password_hash = excluded.password_hash, guild_id = excluded.guild_id, "
    "server_id = excluded.server_id, enabled = 1, updated_at = CURRENT_TIMESTAMP";

void upsert(SQLite::Database& db, const SftpZugang& z) {
    SQLite::Statement q(db, kUpsert);
    q.bind(1, z.Username);
    q.bind(2, z.Hash);
    q.bind(3, z.GuildID);
    q.bind(4, z.ServerID);
    q.exec();
}

}  // namespace

UserSyncRequest UserSyncRequest::from_json(const nlohmann::json& p) {
    return {json_text(p, "username"), json_text(p, "password_hash"), json_text(p, "password"), json_text(p, "guild_id"),
            json_text(p, "server_id")};
}

// UsersIsList stays false unless "users" is an array, which lets a caller tell a missing list from
// an empty one. The difference matters because an empty list passed to ErsetzeSftpBestand deletes
// every row.
UsersReplaceRequest UsersReplaceRequest::from_json(const nlohmann::json& p) {
    UsersReplaceRequest r;
    if (!p.is_object()) return r;
    auto it = p.find("users");
    if (it == p.end() || !it->is_array()) return r;
    r.UsersIsList = true;
    for (const auto& e : *it) {
        // Elements that are not objects are dropped without being counted in either skip field.
        if (!e.is_object()) continue;
        SftpZugang z{json_text(e, "username"), json_text(e, "password_hash"), json_text(e, "guild_id"), json_text(e, "server_id")};
        if (z.Username.empty() || z.Hash.empty()) {
            ++r.SkippedWithoutHash;
            continue;
        }
        // Only bcrypt hashes reach the table: the login compares nothing else.
        if (!security::IsBcryptHash(z.Hash)) {
            r.SkippedBadHash.push_back(z.Username);
            continue;
        }
        r.Users.push_back(std::move(z));
    }
    return r;
}

Status UpsertZugang(database::Connection& db, const SftpZugang& z) {
    auto c = db.acquire();
    if (!c) return fail(c.error());
    try {
        upsert(c->db(), z);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return ok();
}

Result<int64_t> ErsetzeSftpBestand(database::Connection& db, const std::vector<SftpZugang>& list) {
    auto c = db.acquire();
    if (!c) return fail_wrap("transaktion nicht startbar", c.error());
    // The optional lets the begin fail inside its own try block while the transaction lives on
    // until the function returns. Declared after the connection, it is destroyed first, so a
    // rollback still has its database.
    std::optional<SQLite::Transaction> tx;
    try {
        tx.emplace(c->db());
    } catch (const std::exception& e) {
        return fail_wrap("transaktion nicht startbar", Error(e.what()));
    }
    // Leaving before the commit rolls the transaction back.
    for (const auto& z : list) {
        try {
            upsert(c->db(), z);
        } catch (const std::exception& e) {
            return fail_wrap("eintrag '" + z.Username + "' nicht speicherbar", Error(e.what()));
        }
    }
    int64_t removed = 0;
    try {
        std::string sql = "DELETE FROM sftp_users";
        // Runs after the upserts, so the listed names are all present and what remains is stale.
        // Three accounts give "NOT IN (?,?,?)"; an empty list leaves the clause out and clears the
        // table.
        if (!list.empty()) {
            sql += " WHERE username NOT IN (";
            for (size_t i = 0; i < list.size(); ++i) sql += i ? ",?" : "?";
            sql += ")";
        }
        SQLite::Statement q(c->db(), sql);
        // SQLite numbers parameters from 1, the vector from 0.
        for (size_t i = 0; i < list.size(); ++i) q.bind(static_cast<int>(i + 1), list[i].Username);
        removed = q.exec();
    } catch (const std::exception& e) {
        return fail_wrap("aufraeumen fehlgeschlagen", Error(e.what()));
    }
    try {
        tx->commit();
    } catch (const std::exception& e) {
        return fail_wrap("commit fehlgeschlagen", Error(e.what()));
    }
    return removed;
}

}  // namespace korvane::sftp
