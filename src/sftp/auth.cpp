#include "sftp/auth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/host_limits.hpp"
#include "common/log.hpp"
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

// The bcrypt checks of every login, a few at once on threads of this pool:
// a check costs a core for its time, and a stranger's guesses are not to
// take every core. The rest wait for a turn, those of sources without
// failures first, and with two threads or more one thread takes only
// those: sources that keep failing wait for each other, not a newcomer. A
// check is never dropped once begun (its caller waits for it), and one not
// begun by its caller's time-out is taken out unrun.
class CheckPool {
public:
    explicit CheckPool(unsigned workers) : want_(std::max(1u, workers)) {}
    ~CheckPool() {
        for (auto& w : workers_) w.request_stop();
        work_cv_.notify_all();
        workers_.clear();  // joins
    }
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    // Runs fn on a worker and waits for it. Errors kNotCheckedInTime (code
    // timeout) when no turn came before turn.until, "abgebrochen" (code
    // cancelled) when turn.stop came first, and one for a pool without a
    // thread; fn did not run then.
    Status run(const std::function<void()>& fn, const CheckTurn& turn) {
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        std::unique_lock l(pool_mu_);
        if (!startWorkers()) return fail("keine Pruefung moeglich: kein Thread frei", Errc::busy);
        (turn.first ? first_ : rest_).push_back(job);
        work_cv_.notify_all();  // the thread for first checks alone may not take it
        const auto begun_pred = [&] { return job->started; };
        const bool begun = turn.until == steady::time_point::max()
                               ? done_cv_.wait(l, turn.stop, begun_pred)
                               : done_cv_.wait_until(l, turn.stop, turn.until, begun_pred);
        if (!begun) {
            for (auto* q : {&first_, &rest_})
                std::erase(*q, job);
            if (turn.stop.stop_requested()) return fail("abgebrochen", Errc::cancelled);
            return fail(kNotCheckedInTime, Errc::timeout);
        }
        // Begun: it ends on its own, within its bcrypt cost.
        done_cv_.wait(l, [&] { return job->done; });
        return ok();
    }

private:
    struct Job {
        const std::function<void()>* fn = nullptr;
        bool started = false, done = false;
    };

    // The workers, made at the first check. A thread that cannot be made
    // leaves the pool smaller for now (logged once until one can be made
    // again) and is tried again at the next check; false without any.
    bool startWorkers() {
        while (workers_.size() < want_) {
            try {
                const bool first_only = want_ >= 2 && workers_.empty();
                workers_.emplace_back([this, first_only](std::stop_token st) { work(st, first_only); });
                warned_ = false;
            } catch (const std::system_error& e) {
                if (!warned_)
                    log::linef("⚠️  [SFTP] Passwort-Pruefung mit {} statt {} Threads: {}", workers_.size(), want_,
                               e.what());
                warned_ = true;
                break;
            }
        }
        return !workers_.empty();
    }

    void work(std::stop_token st, bool first_only) {
        std::unique_lock l(pool_mu_);
        while (!st.stop_requested()) {
            work_cv_.wait(l, st, [&] { return !first_.empty() || (!first_only && !rest_.empty()); });
            if (st.stop_requested()) break;
            auto& q = first_.empty() ? rest_ : first_;
            auto job = q.front();
            q.pop_front();
            job->started = true;
            done_cv_.notify_all();
            l.unlock();
            (*job->fn)();
            l.lock();
            job->done = true;
            done_cv_.notify_all();
        }
    }

    const unsigned want_;
    bool warned_ = false;
    std::mutex pool_mu_;  // guards everything below
    std::condition_variable_any work_cv_, done_cv_;
    std::deque<std::shared_ptr<Job>> first_, rest_;
    std::vector<std::jthread> workers_;  // last: joined first
};

}  // namespace

unsigned CheckWorkers() { return std::clamp(korvane::cores() / 2, 1u, 4u); }

struct AuthHandler::Shared {
    std::mutex shared_mu;  // guards everything below up to `pool`
    std::map<int, std::string> dummies{{kDaemonCost, kDummyHash}};
    int last_dummy_cost = kDaemonCost;
    // What a check against the dummy of each cost takes: the fastest seen,
    // first measured when the dummy is made. A refusal is answered no
    // sooner, so that a cheap stored hash does not show that its name
    // exists; it only falls as the measure gets nearer the true cost.
    std::map<int, steady::duration> floors;
    std::mutex making_mu;  // held while a dummy is made
    // This minute's failure rows: per source, (name, reason) -> row id, and
    // the one row past kAuditRowsPerSourceMinute.
    struct SourceRows {
        std::map<std::pair<std::string, std::string>, int64_t> rows;
        int64_t overflow = 0;
    };
    int64_t audit_minute = 0;
    std::map<std::string, SourceRows> audit;

    // A dummy hash at that cost, made once (on a worker of the pool).
    std::string dummy(int cost) {
        auto known = [&]() -> std::optional<std::string> {
            std::lock_guard l(shared_mu);
            last_dummy_cost = cost;
            if (auto it = dummies.find(cost); it != dummies.end()) return it->second;
            return std::nullopt;
        };
        if (auto d = known()) return *d;
        // One worker makes it; the others, which need the same, wait for it.
        std::lock_guard making(making_mu);
        if (auto d = known()) return *d;
        // A secret nobody knows, in letters: bcrypt takes no NUL byte.
        unsigned char raw[32] = {};
        (void)security::RandomBytes(raw);
        std::string secret;
        for (unsigned char b : raw) secret += static_cast<char>('a' + b % 26);
        auto h = security::BcryptHash(secret, cost);
        if (!h) return kDummyHash;
        std::lock_guard l(shared_mu);
        return dummies.emplace(cost, *h).first->second;
    }
    // A check against the dummy of that cost took d.
    void took(int cost, steady::duration d) {
        std::lock_guard l(shared_mu);
        auto [it, fresh] = floors.emplace(cost, d);
        if (!fresh) it->second = std::min(it->second, d);
    }
    // What a refusal takes at least, from its check's turn on: measured
    // once when nothing has been yet.
    steady::duration floor(int cost) {
        {
            std::lock_guard l(shared_mu);
            if (auto it = floors.find(cost); it != floors.end()) return it->second;
        }
        const std::string h = dummy(cost);
        const auto t0 = steady::now();
        (void)security::BcryptVerify(h, "-");
        took(cost, steady::now() - t0);
        std::lock_guard l(shared_mu);
        return floors.at(cost);
    }

    CheckPool pool{CheckWorkers()};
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
                                                      const std::string& remote_addr, const Admission& admit,
                                                      const CheckTurn& turn) const {
    Shared& sh = *shared_;
    auto read = read_account(db_, user);
    const int cost = read ? read->max_cost : kDaemonCost;
    // The hash work comes before any answer: for a name without a usable
    // hash, against a dummy of the highest cost any account has. An empty
    // password is never checked: it opens no account, whatever the hash.
    const std::string stored = read && read->account ? read->account->hash : std::string();
    const bool real = security::IsBcryptHash(stored);
    bool matches = false;
    steady::time_point turn_at = steady::now();
    steady::duration floor{};
    const std::function<void()> check = [&] {
        turn_at = steady::now();
        if (!password.empty()) {
            const std::string against = real ? stored : sh.dummy(cost);
            const auto t0 = steady::now();
            matches = security::BcryptVerify(against, password) && real;
            if (!real) sh.took(cost, steady::now() - t0);
        }
        // What a refusal is padded to; a good password needs none.
        if (!matches) floor = sh.floor(cost);
    };
    const Status checked = sh.pool.run(check, turn);
    auto refuse = [&](const std::string& guild, const std::string& message, Error e) -> Result<Permissions> {
        logAuthAttempt(user, guild, remote_addr, "password", false, message);
        // Answered no sooner than the dummy's check takes, so that the time
        // tells neither whether the name exists nor its hash's cost.
        if (checked) std::this_thread::sleep_until(turn_at + floor);
        return std::unexpected(std::move(e));
    };
    if (!checked) {
        if (checked.error().is(Errc::cancelled)) return std::unexpected(checked.error());
        return refuse(read && read->account ? read->account->guild : "", checked.error().text(),
                      Error("authentication failed: " + checked.error().text(), checked.error().code()));
    }
    if (!read) return refuse("", "db error: " + read.error().text(), Error("authentication failed: " + read.error().text()));
    if (!read->account) return refuse("", "user not found", Error("user not found"));
    const AccountRow& a = *read->account;
    if (a.hash.empty()) return refuse(a.guild, "kein Passwort gesetzt", Error("invalid username or password"));
    if (password.empty()) return refuse(a.guild, "leeres Passwort", Error("invalid username or password"));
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
