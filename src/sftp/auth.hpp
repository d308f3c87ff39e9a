#pragma once
// Password checks of SFTP logins against sftp_users, each leaving its trace
// in audit_log.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.hpp"
#include "sftp/session.hpp"

namespace korvane::database {
class Connection;
}

namespace korvane::sftp {

// The longest user name an audit row keeps, in bytes; a longer one is cut
// (at a character boundary) and marked with "…". The name is the client's
// to choose, and every attempt leaves a row.
inline constexpr std::size_t kMaxAuditUserName = 128;
// Failed attempts of one source in one minute share a row per name and
// reason, with a count; past this many rows the rest count in one row
// without a name, so a flood adds rows per source and minute, not per try.
inline constexpr int kAuditRowsPerSourceMinute = 10;
inline constexpr const char* kAuditOverflowMessage = "weitere Fehlversuche";
// The highest bcrypt cost a stored hash may have unless set otherwise
// (sftp.max_hash_cost): a sync of a costlier one is refused, and a row of a
// costlier one that the store still holds is never checked. A check of cost
// 14 takes about a second of a core; each step doubles it.
inline constexpr int kDefaultMaxHashCost = 14;

// The refusal of a stored hash costlier than the ceiling, or nullopt.
std::optional<std::string> HashCostRefusal(const std::string& hash, int ceiling);

// The refusal a client is told when its password could not be checked
// within its login time-out: the checks of others took every turn.
inline constexpr const char* kNotCheckedInTime = "Anmeldung nicht rechtzeitig pruefbar: zu viele Anmeldungen gleichzeitig";

// The password checks that run at once: half the cores, one to four.
unsigned CheckWorkers();

// Where a password check waits for its turn.
struct CheckTurn {
    // The login's time-out: a check that cannot begin by then is refused
    // (code timeout), at once when the queue shows it cannot.
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    std::stop_token stop;  // the connection was cut: the check is dropped
    // Who asks, as the per-source limits count it (see source_of): one check
    // of a source waits in the queue at a time, behind every other source's
    // earlier turns.
    std::string source;
};

// An enabled account as the store holds it.
struct AccountRow {
    std::string hash, guild, server;
};

// A good password, before the login counts: who logged in and what the
// store said, so that the connection can be held to it later.
struct Granted {
    std::string user, server, hash, root;
};

// Asked after a good password, before the login counts: an error refuses the
// login, and its text becomes the audit message.
using Admission = std::function<Status(const Granted& g)>;

class AuthHandler {
public:
    // max_cost: the ceiling of a stored hash's cost (see kDefaultMaxHashCost).
    AuthHandler(database::Connection* db, PathResolver resolver, int max_cost = kDefaultMaxHashCost);

    // The login's permissions, or "user not found", "invalid username or
    // password", "authentication failed: ...". A refusal of a name that
    // exists and of one that does not take the same time, whatever cost the
    // stored hash has: a name without a usable hash is checked against a
    // dummy of the cost most accounts have, and every refusal is answered no
    // sooner than a check of the highest cost the table holds takes now (a
    // moving measure of recent checks, from the check's turn on) — waited
    // for, not spent on a core.
    // The bcrypt work runs on a few threads shared by every login
    // (CheckWorkers), a source's checks one at a time and each source's n-th
    // after every other source's earlier ones; a check that gets no turn
    // before turn.until is refused with kNotCheckedInTime (code timeout), at
    // once when the queue ahead of it already takes longer. An empty
    // password never logs in.
    Result<Permissions> AuthenticatePassword(const std::string& user, const std::string& password,
                                             const std::string& remote_addr, const Admission& admit = {},
                                             const CheckTurn& turn = {}) const;

    // One audit row, or one more count on the row of this source, minute,
    // name and reason for a failure; a store failure is ignored.
    void logAuthAttempt(const std::string& user, const std::string& guild, const std::string& remote_addr,
                        const std::string& method, bool success, const std::string& message) const;

    // The enabled account of that name, if any.
    Result<std::optional<AccountRow>> Lookup(const std::string& user) const;
    // The folder of a server id, as a login resolves it.
    Result<std::string> Resolve(const std::string& server_id) const;

    // The bcrypt cost an unknown name was last checked at (for tests).
    int DummyCost() const;
    // The ceiling of a stored hash's cost.
    int MaxHashCost() const;

    struct Shared;

private:
    database::Connection* db_;
    PathResolver pfadAufloeser_;
    int max_cost_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::sftp
