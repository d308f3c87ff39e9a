#pragma once
// The daemon's SSH service, whose only offer is SFTP for the per-server
// accounts: password logins against sftp_users, one audit row per attempt,
// sessions rooted at the account's server folder.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "sftp/admission.hpp"
#include "sftp/auth.hpp"
#include "sftp/files.hpp"
#include "sftp/session.hpp"

namespace korvane::database {
class Connection;
}
namespace korvane::config {
struct Config;
}

namespace korvane::sftp {

// Limits against a client that reaches the port without an account, and
// against one account taking the daemon's descriptors. Each connection is
// served by one thread; the task limit bounds them too (see TaskSlots).
// Time a connection has to log in; the session deadline (Timeout) follows.
inline constexpr std::chrono::seconds kLoginGraceTime{30};
// Connections of one source address that have not logged in yet. When
// every connection slot is taken, a source below its share of the slots
// still gets in (see ConnectionSlots).
inline constexpr int kMaxUnauthenticatedPerSource = 10;
// Logged-in connections of one account at once, at most: rclone's defaults
// open 13. A low descriptor limit gives less (see DescriptorShares).
inline constexpr int kMaxConnectionsPerAccount = DescriptorShares::kMaxConnectionsPerAccount;
// Open files and folders of one SFTP session.
inline constexpr int kMaxHandlesPerSession = 64;
// Session channels one connection holds open at once; one more is refused
// until one closes.
inline constexpr int kMaxChannelsPerConnection = 10;

struct ServerConfig {
    std::string Address;                    // host:port; empty means ":2022"
    std::string HostKeyPath;                // required
    std::string Banner;                     // identification string, see sshKennung
    std::chrono::milliseconds Timeout{0};   // life span of a connection; 0 means 30 minutes
    // Logged-in connections served at once, and as many before login; 0
    // means as many as the descriptor budget gives (see DescriptorShares),
    // and more are never served.
    int MaxConnections = 0;
    bool PasswordAuth = false;              // off: every password is refused
    bool PublicKeyAuth = false;             // on: a public-key attempt leaves an audit row (keys are refused)
    bool AuditLog = false;
    // Each 0 means its k* default above.
    std::chrono::milliseconds LoginGraceTime{0};
    int MaxUnauthenticatedPerSource = 0;
    int MaxConnectionsPerAccount = 0;
    int MaxHandlesPerSession = 0;
    int MaxChannelsPerConnection = 0;
    // Pacing of failed logins per source address (see LoginPacer); 0 means
    // the pacer's defaults.
    std::chrono::milliseconds FailedLoginDelay{0}, MaxFailedLoginDelay{0};
    // How long Stop waits for the connections it closed to end.
    std::chrono::milliseconds StopWait{std::chrono::seconds(30)};
    // How often every logged-in connection is held against the store and its
    // server folder (besides at once after an account command).
    std::chrono::milliseconds RecheckInterval{std::chrono::seconds(5)};
    // How long a connection that is being ended has to take its disconnect
    // message before its socket is shut.
    std::chrono::milliseconds EndGrace{std::chrono::seconds(3)};
    // The descriptor limit the shares are cut from; 0 means the process's
    // soft limit: at Start for the connection slots, at each take for the
    // budget and the slots before login.
    long DescriptorLimit = 0;
};

class Server {
public:
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads or makes the host key, listens and starts the accept loop.
    // Errors: "sftp server already running", "failed to start sftp server: ...".
    Status Start();
    // Closes the listener and every open connection and waits (at most
    // StopWait) for them to end. "sftp server not started" when not running.
    Status Stop();
    // The listener's TCP port; 0 without a listener.
    int Port() const;
    // SHA-256 fingerprint of the host key, OpenSSH form; empty before Start.
    std::string HostKeyFingerabdruck() const;
    int32_t ActiveConnections() const;
    SessionStore& Sessions();
    // The highest bcrypt cost an account's hash may have (sftp.max_hash_cost).
    int MaxHashCost() const;
    // The shares of the descriptor budget, set by Start.
    DescriptorShares Shares() const;
    // The accounts may have changed (removed, moved to another server, a new
    // password): every logged-in connection is held against the store at
    // once, and one whose account no longer opens the same folder with the
    // same password is ended with a disconnect that says why.
    void AccountsChanged();
    // The server's files go (its uninstall): every connection logged in to
    // it is ended with a disconnect that says so, and this returns once they
    // have stopped serving (at most EndGrace and a second).
    void EndServerSessions(const std::string& server_id);

    struct Impl;

private:
    friend Result<std::unique_ptr<Server>> NewSFTPServer(const ServerConfig*, AuthHandler, FileHandler,
                                                         PermissionHandler);
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A stopped server. Errors: "invalid server configuration" (no settings),
// "invalid server configuration: host key path is required".
Result<std::unique_ptr<Server>> NewSFTPServer(const ServerConfig* cfg, AuthHandler auth, FileHandler files,
                                              PermissionHandler perms);

// Builds and starts the service from sftp.enabled, sftp.address and
// sftp.host_key_path. With sftp.enabled off a null pointer and no error.
// Errors "SFTP-Server nicht aufbaubar: ...", "SFTP-Server nicht startbar: ...".
// overrides: time-outs and limits for tests; the daemon passes none.
Result<std::unique_ptr<Server>> StarteServer(const config::Config& cfg, database::Connection* db,
                                             PathResolver resolver, const ServerConfig* overrides = nullptr);

}  // namespace korvane::sftp
