#include "sftp/auth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/host_limits.hpp"
#include "common/thread.hpp"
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

int cost_of(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

struct Read {
    std::optional<AccountRow> account;
    // Of the enabled accounts' hashes within the ceiling: the cost most
    // have (the lower of equals) and the highest, at least the daemon's.
    int usual_cost = kDaemonCost;
    int max_cost = kDaemonCost;
};

Result<Read> read_account(database::Connection* db, const std::string& user, int ceiling) {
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
                            "SELECT CAST(substr(password_hash, 5, 2) AS INTEGER) AS cost, COUNT(*) FROM sftp_users "
                            "WHERE enabled = 1 AND password_hash GLOB '$2[aby]$[0-3][0-9]$*' GROUP BY cost ORDER BY cost");
        int most = 0, highest = 0;
        while (m.executeStep()) {
            const int cost = m.getColumn(0).getInt(), n = m.getColumn(1).getInt();
            if (cost < 4 || cost > ceiling) continue;
            if (n > most) {
                most = n;
                r.usual_cost = cost;
            }
            highest = cost;
        }
        r.max_cost = std::max(highest, kDaemonCost);
        if (most == 0) r.usual_cost = kDaemonCost;
        return r;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The bcrypt checks of every login, a few at once on threads of this pool:
// a check costs a core for its time, and a stranger's guesses are not to
// take every core. Each source has at most one check in the queue; the
// queue is ordered by the source's turn (its n-th check within
// kFailedLoginMemory) and then by arrival, so one source's guesses stand
// behind every other source's first. A check that the work ahead of it
// would start after its caller's time-out is refused at once — also one
// pushed back that far by a newcomer — and one not begun by then is taken
// out unrun. A check is never dropped once begun (its caller waits for it).
class CheckPool {
public:
    // estimate: what a check of a cost takes now, as the recent ones tell.
    using Estimate = std::function<steady::duration(int cost)>;
    CheckPool(unsigned workers, Estimate estimate) : want_(std::max(1u, workers)), estimate_(std::move(estimate)) {}
    ~CheckPool() {
        for (auto& w : workers_) w.request_stop();
        work_cv_.notify_all();
        workers_.clear();  // joins
    }
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    // Runs fn, a check of that bcrypt cost, on a worker and waits for it. Errors kNotCheckedInTime (code timeout) when no turn came
    // or could come before turn.until, "abgebrochen" (code cancelled) when
    // turn.stop came first, and one for a pool without a thread; fn did not
    // run then.
    Status run(const std::function<void()>& fn, const CheckTurn& turn, int cost) {
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->cost = cost;
        job->until = turn.until;
        std::unique_lock l(pool_mu_);
        if (!startWorkers()) return fail("keine Pruefung moeglich: kein Thread frei", Errc::busy);
        forgetOld();
        Source& src = sources_[turn.source];
        src.last = steady::now();
        ++src.callers;
        struct Leave {
            Source& s;
            ~Leave() { --s.callers; }
        } leave{src};
        // Behind the source's own check: one source never holds two threads.
        const auto waited = [&] { return !src.queued; };
        const bool free = turn.until == steady::time_point::max()
                              ? done_cv_.wait(l, turn.stop, waited)
                              : done_cv_.wait_until(l, turn.stop, turn.until, waited);
        if (!free) {
            if (turn.stop.stop_requested()) return fail("abgebrochen", Errc::cancelled);
            return fail(kNotCheckedInTime, Errc::timeout);
        }
        job->key = {src.turns++, ++seq_};
        src.queued = true;
        src.last = steady::now();
        queue_.emplace(job->key, job);
        refuseLate();
        work_cv_.notify_one();
        const auto moved = [&] { return job->started || job->refused; };
        const bool begun = turn.until == steady::time_point::max()
                               ? done_cv_.wait(l, turn.stop, moved)
                               : done_cv_.wait_until(l, turn.stop, turn.until, moved);
        if (!begun || job->refused) {
            if (!job->refused) queue_.erase(job->key);
            src.queued = false;
            done_cv_.notify_all();
            if (turn.stop.stop_requested()) return fail("abgebrochen", Errc::cancelled);
            return fail(kNotCheckedInTime, Errc::timeout);
        }
        // Begun: it ends on its own, within its bcrypt cost.
        done_cv_.wait(l, [&] { return job->done; });
        src.queued = false;
        done_cv_.notify_all();
        return ok();
    }

private:
    struct Job {
        const std::function<void()>* fn = nullptr;
        int cost = 0;
        steady::time_point until, started_at;
        std::pair<uint64_t, uint64_t> key;  // (the source's turn, arrival)
        bool started = false, done = false, refused = false;
    };
    struct Source {
        uint64_t turns = 0;   // checks queued within the memory
        bool queued = false;  // one of its checks is queued or running
        int callers = 0;      // checks in run() now
        steady::time_point last;
    };

    // When the queue's n-th check begins, as the work ahead of it and the
    // running checks' rest tell at the current measure (asked again at each
    // arrival and each end of a check): those the workers cannot begin
    // before their time-out are refused now, not at it.
    void refuseLate() {
        const auto now = steady::now();
        steady::duration ahead{};
        for (const auto& r : running_) {
            const auto whole = estimate_(r->cost);
            ahead += std::max(whole / 8, r->started_at + whole - now);
        }
        const auto n = static_cast<long>(want_);
        bool told = false;
        for (auto it = queue_.begin(); it != queue_.end();) {
            const auto& j = it->second;
            if (j->until != steady::time_point::max() && now + ahead / n > j->until) {
                j->refused = true;
                told = true;
                it = queue_.erase(it);
                continue;
            }
            ahead += estimate_(j->cost);
            ++it;
        }
        if (told) done_cv_.notify_all();
    }

    // Sources without a check for the memory's length start afresh; at most
    // one sweep a second, so a flood of sources costs no more than the map
    // they fill.
    void forgetOld() {
        const auto now = steady::now();
        if (now - last_sweep_ < std::chrono::seconds(1)) return;
        last_sweep_ = now;
        std::erase_if(sources_, [&](const auto& kv) { return kv.second.callers == 0 && now - kv.second.last > kFailedLoginMemory; });
    }

    // The workers, made at the first check. A thread that cannot be made
    // leaves the pool smaller for now (logged once until one can be made
    // again) and is tried again at the next check; false without any.
    bool startWorkers() {
        while (workers_.size() < want_) {
            auto t = startThread("SFTP-Passwortpruefung", [this](std::stop_token st) { work(st); });
            if (!t) {
                if (!warned_)
                    log::linef("⚠️  [SFTP] Passwort-Pruefung mit {} statt {} Threads: {}", workers_.size(), want_,
                               t.error().text());
                warned_ = true;
                break;
            }
            workers_.push_back(std::move(*t));
            warned_ = false;
        }
        return !workers_.empty();
    }

    void work(std::stop_token st) {
        std::unique_lock l(pool_mu_);
        while (!st.stop_requested()) {
            work_cv_.wait(l, st, [&] { return !queue_.empty(); });
            if (st.stop_requested()) break;
            auto job = queue_.begin()->second;
            queue_.erase(queue_.begin());
            job->started = true;
            job->started_at = steady::now();
            running_.push_back(job);
            done_cv_.notify_all();
            l.unlock();
            (*job->fn)();
            l.lock();
            std::erase(running_, job);
            job->done = true;
            done_cv_.notify_all();
            refuseLate();
        }
    }

    const unsigned want_;
    const Estimate estimate_;
    bool warned_ = false;
    std::mutex pool_mu_;  // guards everything below
    std::condition_variable_any work_cv_, done_cv_;
    std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<Job>> queue_;
    std::vector<std::shared_ptr<Job>> running_;
    std::map<std::string, Source> sources_;
    uint64_t seq_ = 0;
    steady::time_point last_sweep_{};
    std::vector<std::jthread> workers_;  // last: joined first
};

}  // namespace

std::optional<std::string> HashCostRefusal(const std::string& hash, int ceiling) {
    if (!security::IsBcryptHash(hash) || cost_of(hash) <= ceiling) return std::nullopt;
    return fmt::format("bcrypt-Kosten {} ueber der Grenze {} (sftp.max_hash_cost)", cost_of(hash), ceiling);
}

unsigned CheckWorkers() { return std::clamp(korvane::cores() / 2, 1u, 4u); }

struct AuthHandler::Shared {
    std::mutex shared_mu;  // guards everything below up to `pool`
    std::map<int, std::string> dummies{{kDaemonCost, kDummyHash}};
    int last_dummy_cost = kDaemonCost;
    // What recent checks took, each as the time of one bcrypt round (a
    // check of cost c takes 2^c of them): the last kMeasured, in a ring. A
    // refusal is answered no sooner than the costliest account's check
    // would take now, so that neither the name nor its hash's cost shows,
    // at any load.
    static constexpr std::size_t kMeasured = 8;
    std::vector<double> rounds;  // seconds per round
    std::size_t next_round = 0;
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
    // remember: an unknown name is checked against it (DummyCost).
    std::string dummy(int cost, bool remember = true) {
        auto known = [&]() -> std::optional<std::string> {
            std::lock_guard l(shared_mu);
            if (remember) last_dummy_cost = cost;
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
    // A check of that cost took d. Below cost 8 the fixed part of a check
    // outweighs its rounds: such a check says nothing of the rounds' time.
    void took(int cost, steady::duration d) {
        if (cost < 8) return;
        const double round = std::chrono::duration<double>(d).count() / std::ldexp(1.0, cost);
        std::lock_guard l(shared_mu);
        if (rounds.size() < kMeasured) rounds.push_back(round);
        else rounds[next_round] = round;
        next_round = (next_round + 1) % kMeasured;
    }
    // What a check of that cost takes now. Before any check, one of cost 8
    // (a few milliseconds) gives the first measure.
    steady::duration estimate(int cost) {
        double round = 0;
        for (int tries = 0; tries < 2 && round == 0; ++tries) {
            {
                std::lock_guard l(shared_mu);
                for (double r : rounds) round += r;
                if (!rounds.empty()) round /= static_cast<double>(rounds.size());
            }
            if (round == 0) {
                constexpr int kProbeCost = 8;
                const std::string h = dummy(kProbeCost, false);
                const auto t0 = steady::now();
                (void)security::BcryptVerify(h, "-");
                took(kProbeCost, steady::now() - t0);
            }
        }
        return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(round * std::ldexp(1.0, cost)));
    }

    // Last: its workers use the measure above.
    CheckPool pool{CheckWorkers(), [this](int cost) { return estimate(cost); }};
};

AuthHandler::AuthHandler(database::Connection* db, PathResolver resolver, int max_cost)
    : db_(db), pfadAufloeser_(std::move(resolver)), max_cost_(std::clamp(max_cost, 4, 31)),
      shared_(std::make_shared<Shared>()) {}

int AuthHandler::MaxHashCost() const { return max_cost_; }

int AuthHandler::DummyCost() const {
    std::lock_guard l(shared_->shared_mu);
    return shared_->last_dummy_cost;
}

Result<std::optional<AccountRow>> AuthHandler::Lookup(const std::string& user) const {
    auto r = read_account(db_, user, max_cost_);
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
    auto read = read_account(db_, user, max_cost_);
    const int usual = read ? read->usual_cost : kDaemonCost, highest = read ? read->max_cost : kDaemonCost;
    // The hash work comes before any answer: for a name without a usable
    // hash (or one costlier than the ceiling, never spent), against a dummy
    // of the usual cost. An empty password is never checked: it opens no
    // account, whatever the hash.
    const std::string stored = read && read->account ? read->account->hash : std::string();
    const bool usable = security::IsBcryptHash(stored);
    const bool too_costly = usable && cost_of(stored) > max_cost_;
    const bool real = usable && !too_costly;
    const int cost = real ? cost_of(stored) : usual;
    bool matches = false;
    steady::time_point turn_at = steady::now();
    steady::duration floor{};
    const std::function<void()> check = [&] {
        turn_at = steady::now();
        if (!password.empty()) {
            const std::string against = real ? stored : sh.dummy(cost);
            const auto t0 = steady::now();
            matches = security::BcryptVerify(against, password) && real;
            sh.took(cost, steady::now() - t0);
        }
        // What a refusal is padded to; a good password needs none.
        if (!matches) floor = sh.estimate(highest);
    };
    const Status checked = sh.pool.run(check, turn, cost);
    auto refuse = [&](const std::string& guild, const std::string& message, Error e) -> Result<Permissions> {
        logAuthAttempt(user, guild, remote_addr, "password", false, message);
        // Answered no sooner than the costliest account's check takes now,
        // so that the time tells neither whether the name exists nor its
        // hash's cost. Waited for, not spent; a cut ends the wait.
        if (checked) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock l(m);
            cv.wait_until(l, turn.stop, turn_at + floor, [] { return false; });
        }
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
    if (too_costly)
        return refuse(a.guild, *HashCostRefusal(a.hash, max_cost_), Error("invalid username or password"));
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
