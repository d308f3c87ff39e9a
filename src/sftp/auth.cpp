#include "sftp/auth.hpp"

#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/text.hpp"
#include "database/database.hpp"
#include "security/bcrypt.hpp"

namespace korvane::sftp {
namespace {

// A bcrypt hash of a password nobody knows, at the cost the daemon hashes
// with: an unknown name, a disabled account or a stored value that is no
// bcrypt hash is checked against it, so a refusal takes as long either way.
constexpr const char* kDummyHash = "$2b$10$ycMR4Jw8XWExvo2XGjxT4uu6nhlai9JmkwnEeVTX1ro9ibyKAbjxq";

// At most kMaxAuditUserName bytes, not ending inside a UTF-8 sequence.
std::string audit_name(const std::string& user) {
    if (user.size() <= kMaxAuditUserName) return user;
    return std::string(utf8_prefix(user, kMaxAuditUserName)) + "…";
}

struct Account {
    std::string hash, guild, server;
};

Result<std::optional<Account>> read_account(database::Connection* db, const std::string& user) {
    if (!db) return fail("store not available");
    auto c = db->acquire();
    if (!c) return fail(c.error());
    try {
        SQLite::Statement q(c->db(),
                            "SELECT password_hash, guild_id, server_id FROM sftp_users WHERE username = ? AND enabled = 1");
        q.bind(1, user);
        if (!q.executeStep()) return std::optional<Account>();
        auto text = [&](int i) { return q.getColumn(i).isNull() ? std::string() : q.getColumn(i).getString(); };
        return std::optional<Account>(Account{text(0), text(1), text(2)});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

void AuthHandler::logAuthAttempt(const std::string& user, const std::string& guild, const std::string& remote_addr,
                                 const std::string& method, bool success, const std::string& message) const {
    if (!db_) return;
    auto c = db_->acquire();
    if (!c) return;
    try {
        SQLite::Statement q(c->db(),
                            "INSERT INTO audit_log (event_type, username, guild_id, remote_addr, action, result, message, "
                            "created_at) VALUES ('auth', ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
        q.bind(1, audit_name(user));
        q.bind(2, guild);
        q.bind(3, remote_addr);
        q.bind(4, "auth_" + method);
        q.bind(5, success ? "success" : "failure");
        q.bind(6, message);
        q.exec();
    } catch (const std::exception&) {
    }
}

Result<Permissions> AuthHandler::AuthenticatePassword(const std::string& user, const std::string& password,
                                                      const std::string& remote_addr, const Admission& admit) const {
    auto refuse = [&](const std::string& guild, const std::string& message, Error e) -> Result<Permissions> {
        logAuthAttempt(user, guild, remote_addr, "password", false, message);
        return std::unexpected(std::move(e));
    };
    auto acc = read_account(db_, user);
    // The hash work comes before any answer, the same for every name.
    const std::string stored = acc && *acc ? (*acc)->hash : std::string();
    const bool real = security::IsBcryptHash(stored);
    const bool matches = security::BcryptVerify(real ? stored : std::string(kDummyHash), password) && real;
    if (!acc) return refuse("", "db error: " + acc.error().text(), Error("authentication failed: " + acc.error().text()));
    if (!*acc) return refuse("", "user not found", Error("user not found"));
    const Account& a = **acc;
    if (a.hash.empty()) return refuse(a.guild, "kein Passwort gesetzt", Error("invalid username or password"));
    if (!matches) return refuse(a.guild, "invalid password", Error("invalid username or password"));
    if (!pfadAufloeser_)
        return refuse(a.guild, "kein Pfad-Aufloeser gesetzt",
                      Error("authentication failed: Serverkonfiguration unvollstaendig"));
    auto root = pfadAufloeser_(a.server);
    if (!root || root->empty())
        return refuse(a.guild, "Verzeichnis nicht aufloesbar",
                      Error("authentication failed: Verzeichnis fuer Server " + a.server + " nicht gefunden"));
    if (admit)
        if (auto st = admit(user); !st)
            return refuse(a.guild, st.error().text(), Error("authentication failed: " + st.error().text()));
    logAuthAttempt(user, a.guild, remote_addr, "password", true, "authenticated");
    return Permissions{{"role", "gameserver"},   {"auth_method", "password"}, {"username", user},
                       {"user_id", a.server},    {"guild_id", a.guild},       {"root_path", *root},
                       {"remote_addr", remote_addr}};
}

}  // namespace korvane::sftp
