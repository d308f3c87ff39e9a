#include "sftp/auth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/text.hpp"
#include "database/database.hpp"
#include "security/bcrypt.hpp"
#include "security/seal.hpp"
#include "sftp/pacing.hpp"

namespace korvane::sftp {

namespace {

using steady = std::chrono::steady_clock;

// A bcrypt hash of a password nobody knows, at the cost the daemon hashes
// with.
constexpr const char* kDummyHash = "$2b$10$ycMR4Jw8XWExvo2XGjxT4uu6nhlai9JmkwnEeVTX1ro9ibyKAbjxq";
constexpr int kDaemonCost = 10;

// At most kMaxAuditUserName bytes, not ending inside a UTF-8 sequence.
std::string audit_name(const std::string& user) {
    if (user.size() <= kMaxAuditUserName) return user;
    return std::string(utf8_prefix(user, kMaxAuditUserName)) + "…";
}

// The source a "host:port" or "[v6]:port" counts for, as the pacer counts it.
std::string source_key(const std::string& remote) {
    sockaddr_storage ss{};
    if (remote.starts_with('[')) {
        auto end = remote.find(']');
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        if (end != std::string::npos && ::inet_pton(AF_INET6, remote.substr(1, end - 1).c_str(), &a->sin6_addr) == 1)
            return source_of(ss);
    } else if (auto colon = remote.rfind(':'); colon != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        if (::inet_pton(AF_INET, remote.substr(0, colon).c_str(), &a->sin_addr) == 1) return source_of(ss);
    }
    return remote;
}

int64_t minute_now() {
    return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Read {
    std::optional<AccountRow> account;
    int max_cost = kDaemonCost;  // the highest cost of an enabled account's hash, at least the daemon's
};

Result<Read> read_account(database::Connection* db, const std::string& user) {
    if (!db) return fail("store not available");
    auto c = db->acquire();
    if (!c) return fail(c.error());
    try {
        Read r;
        SQLite::Statement q(c->db(),
                            "SELECT password_hash, guild_id, server_id FROM sftp_users WHERE username = ? AND enabled = 1");
        q.bind(1, user);
        if (q.executeStep()) {
            auto text = [&](int i) { return q.getColumn(i).isNull() ? std::string() : q.getColumn(i).getString(); };
            r.account = AccountRow{text(0), text(1), text(2)};
        }
        SQLite::Statement m(c->db(),
                            "SELECT MAX(CAST(substr(password_hash, 5, 2) AS INTEGER)) FROM sftp_users "
                            "WHERE enabled = 1 AND password_hash GLOB '$2[aby]$[0-3][0-9]$*'");
        if (m.executeStep() && !m.getColumn(0).isNull())
            r.max_cost = std::clamp(m.getColumn(0).getInt(), kDaemonCost, kMaxDummyCost);
        return r;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

struct AuthHandler::Shared {
    std::mutex shared_mu;  // guards everything below
    std::map<int, std::string> dummies{{kDaemonCost, kDummyHash}};
    int last_dummy_cost = kDaemonCost;
    // The slowest check of this minute and of the one before.
    int64_t slow_minute = 0;
    steady::duration slow_now{}, slow_before{};
    // This minute's failure rows: per source, (name, reason) -> row id, and
    // the one row past kAuditRowsPerSourceMinute.
    struct SourceRows {
        std::map<std::pair<std::string, std::string>, int64_t> rows;
        int64_t overflow = 0;
    };
    int64_t audit_minute = 0;
    std::map<std::string, SourceRows> audit;

    // A dummy hash at that cost, made once.
    std::string dummy(int cost) {
        {
            std::lock_guard l(shared_mu);
            last_dummy_cost = cost;
            if (auto it = dummies.find(cost); it != dummies.end()) return it->second;
        }
        unsigned char raw[16] = {};
        (void)security::RandomBytes(raw);
        auto h = security::BcryptHash(std::string(reinterpret_cast<char*>(raw), sizeof raw), cost);
        if (!h) return kDummyHash;
        std::lock_guard l(shared_mu);
        return dummies.emplace(cost, *h).first->second;
    }
    void took(steady::duration d) {
        std::lock_guard l(shared_mu);
        rotate();
        slow_now = std::max(slow_now, d);
    }
    steady::duration slowest() {
        std::lock_guard l(shared_mu);
        rotate();
        return std::max(slow_now, slow_before);
    }
    void rotate() {
        const int64_t m = minute_now();
        if (m == slow_minute) return;
        slow_before = m == slow_minute + 1 ? slow_now : steady::duration{};
        slow_now = {};
        slow_minute = m;
    }
};

AuthHandler::AuthHandler(database::Connection* db, PathResolver resolver)
    : db_(db), pfadAufloeser_(std::move(resolver)), shared_(std::make_shared<Shared>()) {}

int AuthHandler::DummyCost() const {
    std::lock_guard l(shared_->shared_mu);
    return shared_->last_dummy_cost;
}

Result<std::optional<AccountRow>> AuthHandler::Lookup(const std::string& user) const {
    auto r = read_account(db_, user);
    if (!r) return std::unexpected(r.error());
    return r->account;
}

Result<std::string> AuthHandler::Resolve(const std::string& server_id) const {
    if (!pfadAufloeser_) return fail("kein Pfad-Aufloeser gesetzt");
    return pfadAufloeser_(server_id);
}

void AuthHandler::logAuthAttempt(const std::string& user, const std::string& guild, const std::string& remote_addr,
                                 const std::string& method, bool success, const std::string& message) const {
    if (!db_) return;
    auto c = db_->acquire();
    if (!c) return;
    const std::string name = audit_name(user);
    auto insert = [&](const std::string& row_name, const std::string& row_message) -> int64_t {
        SQLite::Statement q(c->db(),
                            "INSERT INTO audit_log (event_type, username, guild_id, remote_addr, action, result, message, "
                            "created_at) VALUES ('auth', ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
        q.bind(1, row_name);
        q.bind(2, guild);
        q.bind(3, remote_addr);
        q.bind(4, "auth_" + method);
        q.bind(5, success ? "success" : "failure");
        q.bind(6, row_message);
        q.exec();
        return c->db().getLastInsertRowid();
    };
    try {
        if (success) {
            (void)insert(name, message);
            return;
        }
        // The store's lease is held, so the rows of one source are counted
        // by one check at a time.
        Shared& s = *shared_;
        std::unique_lock l(s.shared_mu);
        const int64_t minute = minute_now();
        if (minute != s.audit_minute) {
            s.audit.clear();
            s.audit_minute = minute;
        }
        auto& src = s.audit[source_key(remote_addr)];
        auto key = std::make_pair(name, message + "\n" + method);
        int64_t* row = nullptr;
        if (auto it = src.rows.find(key); it != src.rows.end()) row = &it->second;
        else if (static_cast<int>(src.rows.size()) >= kAuditRowsPerSourceMinute) row = &src.overflow;
        if (row && *row != 0) {
            SQLite::Statement u(c->db(), "UPDATE audit_log SET attempts = attempts + 1 WHERE id = ?");
            u.bind(1, *row);
            if (u.exec() > 0) return;
        }
        const bool overflow = row == &src.overflow;
        const int64_t id = overflow ? insert("", kAuditOverflowMessage) : insert(name, message);
        if (overflow) src.overflow = id;
        else src.rows[key] = id;
    } catch (const std::exception&) {
    }
}

Result<Permissions> AuthHandler::AuthenticatePassword(const std::string& user, const std::string& password,
                                                      const std::string& remote_addr, const Admission& admit) const {
    const auto began = steady::now();
    auto refuse = [&](const std::string& guild, const std::string& message, Error e) -> Result<Permissions> {
        logAuthAttempt(user, guild, remote_addr, "password", false, message);
        // Answered no sooner than the slowest recent check, so that the time
        // tells neither whether the name exists nor its hash's cost.
        std::this_thread::sleep_until(began + shared_->slowest());
        return std::unexpected(std::move(e));
    };
    auto read = read_account(db_, user);
    // The hash work comes before any answer: for a name without a usable
    // hash, against a dummy of the highest cost any account has.
    const std::string stored = read && read->account ? read->account->hash : std::string();
    const bool real = security::IsBcryptHash(stored);
    const std::string against = real ? stored : shared_->dummy(read ? read->max_cost : kDaemonCost);
    const bool matches = security::BcryptVerify(against, password) && real;
    shared_->took(steady::now() - began);
    if (!read) return refuse("", "db error: " + read.error().text(), Error("authentication failed: " + read.error().text()));
    if (!read->account) return refuse("", "user not found", Error("user not found"));
    const AccountRow& a = *read->account;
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
        if (auto st = admit(Granted{user, a.server, a.hash, *root}); !st)
            return refuse(a.guild, st.error().text(), Error("authentication failed: " + st.error().text()));
    logAuthAttempt(user, a.guild, remote_addr, "password", true, "authenticated");
    return Permissions{{"role", "gameserver"},   {"auth_method", "password"}, {"username", user},
                       {"user_id", a.server},    {"guild_id", a.guild},       {"root_path", *root},
                       {"remote_addr", remote_addr}};
}

}  // namespace korvane::sftp
