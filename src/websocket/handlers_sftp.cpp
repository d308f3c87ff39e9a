// The SFTP account commands: "sftp.user.sync" and "sftp.users.replace".
#include "websocket/handlers_sftp.hpp"

#include "common/log.hpp"
#include "database/database.hpp"
#include "security/bcrypt.hpp"
#include "sftp/accounts.hpp"
#include "sftp/server.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

void SftpHandlers::Register(Router& r) {
    r.Add("sftp.user.sync", this, &SftpHandlers::userSync);
    r.Add("sftp.users.replace", this, &SftpHandlers::usersReplace);
}

// Asks the service on each call, so both commands apply the limit the service currently reports.
int SftpHandlers::costCeiling() const { return service_ ? service_->MaxHashCost() : sftp::kDefaultMaxHashCost; }

// Writes one account. A supplied hash takes precedence, and a plain password is used only when no
// hash came. The order is check, store, then notify the service, and each failure returns before
// the next step.
Reply SftpHandlers::userSync(const Context&, const Command& cmd) {
    const nlohmann::json& payload = cmd.payload;
    constexpr const char* action = "sftp.user.sync";
    auto reply = [&](bool success, const std::string& err) { return Reply::Response(action, "", success, err); };
    try {
        auto req = sftp::UserSyncRequest::from_json(payload);
        // Either form of the password will do, but the username is mandatory. A request with a
        // username and only a plain password passes.
        if (req.Username.empty() || (req.PasswordHash.empty() && req.Password.empty())) {
            log::line("❌ [SFTP] sftp.user.sync: username oder Passwort fehlt");
            return reply(false, "username und password_hash sind erforderlich");
        }
        std::string hash = req.PasswordHash;
        if (hash.empty()) {
            // Hashed here with bcrypt at cost 10. This branch does not go through the format and
            // cost checks below, which apply to hashes received from outside. The plain text is
            // not stored; only the hash goes on to the database.
            auto h = security::BcryptHash(req.Password, 10);
            if (!h) {
                log::linef("❌ [SFTP] sftp.user.sync: Passwort von '{}' nicht hashbar: {}", req.Username, h.error());
                return reply(false, "Passwort nicht verarbeitbar");
            }
            log::linef("⚠️  [SFTP] '{}' kam als Klartext — Dashboard ist aelter als der Daemon", req.Username);
            hash = std::move(*h);
        } else if (!security::IsBcryptHash(hash)) {
            // A hash of another kind could never open the account; it is not stored.
            log::linef("❌ [SFTP] sftp.user.sync: password_hash von '{}' ist kein bcrypt-Hash", req.Username);
            return reply(false, "password_hash ist kein bcrypt-Hash");
        } else if (auto costly = sftp::HashCostRefusal(hash, costCeiling())) {
            // Every check of it would hold a core that long, a stranger's guesses too.
            log::linef("❌ [SFTP] sftp.user.sync: password_hash von '{}': {}", req.Username, *costly);
            return reply(false, *costly);
        }
        // Without a database the command fails like any failed write, so the caller sees a
        // database error instead of a false success.
        Status st = db_ ? sftp::UpsertZugang(db_->GetDB(), {req.Username, hash, req.GuildID, req.ServerID})
                        : Status(fail("store not available"));
        // Returning here skips the notification below: nothing was written, so open connections
        // have nothing new to be held against.
        if (!st) {
            log::linef("❌ [SFTP] sftp_users Upsert fehlgeschlagen: {}", st.error());
            return reply(false, "DB-Fehler: " + st.error().text());
        }
        // A move or a new password ends what the old one opened.
        if (service_) service_->AccountsChanged();
        log::linef("✅ [SFTP] User '{}' synchronisiert (guild: {}, server: {})", req.Username, req.GuildID,
                   req.ServerID);
        return reply(true, "");
    } catch (const std::exception& e) {
        log::linef("❌ [SFTP] sftp.user.sync: {}", e.what());
        return reply(false, e.what());
    }
}

// Replaces the whole set of accounts. Unusable entries are dropped and logged one by one instead
// of failing the command, so a single bad entry does not block the others.
Reply SftpHandlers::usersReplace(const Context&, const Command& cmd) {
    const nlohmann::json& payload = cmd.payload;
    constexpr const char* action = "sftp.users.replace";
    auto reply = [&](bool success, const std::string& err) { return Reply::Response(action, "", success, err); };
    try {
        auto req = sftp::UsersReplaceRequest::from_json(payload);
        // A payload without a list is refused before the store is touched. Otherwise a malformed
        // message could be taken for an empty set and clear the accounts.
        if (!req.UsersIsList) {
            log::line("❌ [SFTP] sftp.users.replace: Feld 'users' fehlt oder ist keine Liste");
            return reply(false, "users ist erforderlich");
        }
        // Only a count is kept for these entries, so the same line is logged once for each and
        // names nobody.
        for (int i = 0; i < req.SkippedWithoutHash; ++i)
            log::line("⚠️  [SFTP] sftp.users.replace: Eintrag ohne Benutzername oder Hash uebersprungen");
        // Must run before the list is stored. The predicate logs each entry it drops, and what
        // remains is exactly the list handed to the database.
        std::erase_if(req.Users, [&](const sftp::SftpZugang& z) {
            auto costly = sftp::HashCostRefusal(z.Hash, costCeiling());
            if (costly) log::linef("⚠️  [SFTP] sftp.users.replace: Eintrag '{}' uebersprungen: {}", z.Username, *costly);
            return costly.has_value();
        });
        for (const auto& name : req.SkippedBadHash)
            log::linef("⚠️  [SFTP] sftp.users.replace: Eintrag '{}' ohne gültigen bcrypt-Hash uebersprungen", name);
        // On success the value is the number of accounts removed, which is used only in the log
        // line below.
        Result<int64_t> removed =
            db_ ? sftp::ErsetzeSftpBestand(db_->GetDB(), req.Users) : Result<int64_t>(fail("store not available"));
        if (!removed) {
            log::linef("❌ [SFTP] sftp.users.replace fehlgeschlagen: {}", removed.error());
            return reply(false, "DB-Fehler: " + removed.error().text());
        }
        // Removed, moved or changed accounts lose their open connections.
        if (service_) service_->AccountsChanged();
        // The first number is taken after the filtering: of 5 parsed entries with 1 too costly, 4
        // are reported.
        log::linef("✅ [SFTP] Bestand abgeglichen: {} Zugaenge, {} entfernt", req.Users.size(), *removed);
        return reply(true, "");
    } catch (const std::exception& e) {
        log::linef("❌ [SFTP] sftp.users.replace: {}", e.what());
        return reply(false, e.what());
    }
}

}  // namespace korvane::websocket
