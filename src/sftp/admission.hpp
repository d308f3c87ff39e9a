#pragma once
// Who holds the SFTP server's connection slots and descriptors, and who gives
// way when every slot is taken.
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/error.hpp"
#include "common/host_limits.hpp"

namespace korvane::sftp {

// The refusal texts a client is told (by a disconnect message or an SFTP
// status), so that it does not show a wrong password or an empty folder.
inline constexpr const char* kHostFilesFull = "zu viele offene Dateien auf diesem Host";
inline constexpr const char* kAccountFilesFull = "zu viele offene Dateien fuer dieses Konto";
inline constexpr const char* kHostSlotsFull = "alle Verbindungen dieses Hosts sind belegt";
inline constexpr const char* kGaveWay =
    "Verbindung fuer ein anderes Konto freigegeben: dieses Konto hielt mehr als seinen Anteil";
inline constexpr const char* kGaveWayLogin =
    "Verbindung vor der Anmeldung fuer eine andere Quelle freigegeben: diese Quelle hielt mehr als ihren Anteil";
inline constexpr const char* kServerFolderGone = "Serververzeichnis nicht vorhanden";
inline constexpr const char* kServerRemoved = "Zugang beendet: Server geloescht";
inline constexpr const char* kHostTasksFull = "keine Threads mehr frei auf diesem Host";

// What the rest of the daemon keeps of the descriptor limit: a quarter of
// it, at least 256 (half of a limit below 512).
long HostReserve(long limit);
// What the rest of the daemon keeps of the task limit beyond the tasks it
// runs: a quarter of it, at least 16 (half of a limit below 32) — room for
// starts, stops, backups and the dashboard link's work.
long TaskReserve(long limit);

// The connections the SFTP service may serve at once under the task limit,
// each costing one thread: those it serves now (`held`) and what the limit
// leaves free beyond the daemon's reserve. Unbounded (INT_MAX) without a
// task limit.
int TaskSlots(const std::optional<Usage>& tasks, int held);

// What the SFTP service may hold of the process's descriptors, and the
// shares cut from it. The rest of the daemon (the dashboard link, the store,
// the log, every server's console, stats and agent streams, backups,
// transfers, child processes' pipes) keeps a reserve of a quarter of the
// limit, at least 256.
//
// Costs: a connection holds its socket and the SSH layer's duplicate, and
// a request it serves opens at most two descriptors for the time of the
// request (the walk below the root); an SFTP channel holds its root folder;
// an open file or folder one each.
struct DescriptorShares {
    static constexpr int kPerConnection = 4;
    static constexpr int kPerSession = 1;
    static constexpr int kPerLogin = 2;  // before login: the socket and its duplicate
    // What rclone's defaults hold at once: 4 transfers, 8 checkers and one
    // more connection, each with its SFTP channel, and a file or folder
    // open on each.
    static constexpr int kRcloneDefaults = 13 * (kPerConnection + kPerSession + 1);
    static constexpr int kMaxConnectionsPerAccount = 16;  // rclone's 13 with room

    long limit = 0;    // the soft limit the shares come from
    long reserve = 0;  // left to the rest of the daemon
    long budget = 0;   // the SFTP service's
    int loginSlots = 0;       // connections before login
    int sessionSlots = 0;     // logged-in connections
    int accountBudget = 0;    // descriptors of all logged-in connections together
    int perAccount = 0;       // descriptors one account holds at most
    int perAccountConnections = 0;

    // Sized from the soft descriptor limit: about one logged-in connection
    // per 16 descriptors of the budget, as many before login (each costing
    // less), and a twelfth of what the logins may hold per account, never
    // less than rclone's defaults need while the budget has it.
    static DescriptorShares ForLimit(long soft_limit);
};

// How often the budget reads the process's descriptors (a reading lists
// every one); its own takes in between are counted on the last reading.
inline constexpr std::chrono::milliseconds kFilesReadEvery{50};
// What takers below their share may hold past the whole while an account
// gives way (its connection frees more once it has ended).
inline constexpr int kBorrowWhileYielding = 16;

// The descriptors that logged-in connections hold, shared fairly among the
// accounts that hold any. The whole is what the process's current soft
// limit leaves beside the daemon's reserve and what the rest of the
// process holds (read from `files`, korvane::openFiles in the service), so
// a limit lowered at run time is kept from the next take on; no account
// holds more than per_account.
//
// When the whole is taken, an account below its fair share (the whole
// divided among the accounts holding any, its own included) still gets
// what it asks while another account holds more than its share: that
// account is told to give way (`give_way`, called outside the lock, ends its
// newest connection) and the taker borrows from the reserve until it has
// (up to kBorrowWhileYielding before the next account is told). An account
// told so is not told again before it gives something back. An account's
// own cap is per_account and its share of the current limit, the smaller.
// Thread-safe.
class DescriptorBudget {
public:
    using Files = std::function<Usage()>;
    using GiveWay = std::function<void(const std::string& account)>;
    // A fixed whole (no files reading).
    DescriptorBudget(int total, int per_account, GiveWay give_way = {});
    // The whole from the current limit, read through files at most every read_every.
    DescriptorBudget(int per_account, Files files, GiveWay give_way,
                     std::chrono::milliseconds read_every = kFilesReadEvery);
    // Errors kHostFilesFull and kAccountFilesFull (code busy); nothing is taken then.
    Status take(const std::string& account, int n);
    void give(const std::string& account, int n);
    int used() const;
    int used(const std::string& account) const;
    // The whole as the last take saw it.
    int total() const;
    // The soft descriptor limit now (the last reading, at most read_every
    // old); 0 for a fixed whole.
    long limitNow();

private:
    int whole();   // under budget_mu_
    void reread();  // under budget_mu_

    const int total_, per_account_;
    const Files files_;
    const GiveWay give_way_;
    mutable std::mutex budget_mu_;  // guards everything below
    int used_ = 0;
    std::map<std::string, int> accounts_;
    std::set<std::string> yielding_;  // told to give way, nothing given back yet
    // The last reading of the process's descriptors, and used_ then: the
    // service's own takes since are counted on it, the rest is read again
    // after kFilesReadEvery (a reading lists every open descriptor).
    Usage read_;
    int used_at_read_ = 0;
    const std::chrono::milliseconds read_every_{0};
    std::chrono::steady_clock::time_point read_at_{};
    int last_whole_ = 0;
    int per_account_now_ = INT_MAX;  // an account's share of the current limit
    int borrowed_ = 0;               // taken past the whole while accounts give way
};

// The connections being served: before login each counts for its source
// address in one pool, after login for its account in another, so logged-in
// sessions never keep a newcomer from reaching the login.
//
// Before login a source holds at most per_source slots. When every slot is
// taken, a connection from a source that holds less than its share (the slots
// divided among the sources with connections before login, the newcomer's
// own included) takes the slot of the oldest connection before login of the
// source holding most, when that holds more than the newcomer's; never one
// past its key exchange (settled), whose password may be in its check. A
// source at or above its share is refused. So sources that hold every slot
// between them for the login grace time, again and again, never lock a
// newcomer out, and a flood that reconnects at once never cuts a client that
// is logging in.
//
// After login an account holds at most per_account slots. When every session
// slot is taken, a login of an account below its share (the session slots
// divided among the accounts with sessions, its own included) takes the slot
// of the newest session of the account holding most, when that holds at
// least two more; an account at its share is refused.
//
// Each connection costs a thread: admit and login also take the task
// limit's cap on every connection, before and after login together. The
// sessions hold at most three quarters of it, shared by account as above;
// the pool before login holds what the cap leaves beside the sessions,
// shared by source; sessions are never cut for a connection that has not
// logged in.
//
// Connections are numbered in the order they came: a lower number is older.
// A cut connection gives its slot back at once; release() is still called
// when its task ends.
class ConnectionSlots {
public:
    ConnectionSlots(int slots, int per_source, int per_account, int session_slots = 0);

    struct Verdict {
        bool admitted = false;
        std::optional<uint64_t> replaced;  // the connection to cut: the newcomer took its slot
    };
    // cap: the connections (before and after login) that may be served now,
    // as the task limit leaves them (see TaskSlots); login_cap: those before
    // login, as the current descriptor limit leaves them.
    Verdict admit(uint64_t id, const std::string& source, int cap = 1 << 30, int login_cap = 1 << 30);

    // A good password of the connection: the login counts for the account.
    // The session to cut, when the login took its slot. Errors
    // "zu viele Verbindungen fuer dieses Konto" (the account holds
    // per_account logins), kHostSlotsFull (both code busy) and
    // "Anmeldezeit abgelaufen" (the connection was cut first).
    // cap: as at admit; the sessions keep a quarter of it (at least one)
    // free for connections before login, so sessions of some tenants never
    // keep another tenant from its login, and share the rest as above.
    Result<std::optional<uint64_t>> login(uint64_t id, const std::string& account, int cap = 1 << 30);

    // The connection's key exchange is done and its password may be
    // checked: no newcomer takes its slot from here on.
    void settle(uint64_t id);

    // The login grace time has passed: true when the connection had not
    // logged in, which cuts it.
    bool expire(uint64_t id);

    // The connection has ended.
    void release(uint64_t id);

    int taken() const;

private:
    enum class State { login, session, cut };
    struct Entry {
        std::string source, account;
        State state = State::login;
        bool settled = false;  // past its key exchange
    };
    void cut(uint64_t id, Entry& e);

    const int slots_, per_source_, per_account_, session_slots_;
    mutable std::mutex slots_mu_;  // guards everything below
    int taken_ = 0;                // before login
    int sessions_ = 0;             // after
    std::map<uint64_t, Entry> conns_;
    std::map<std::string, std::set<uint64_t>> logins_;    // by source, before login
    std::map<std::string, std::set<uint64_t>> accounts_;  // sessions by account
};

}  // namespace korvane::sftp
