#pragma once
// The SFTP service as the start-up and the dashboard client see it. The
// service itself is not built yet: the start-up leaves its step out while no
// Starter exists, and the Client then holds no fingerprint and port 0.
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace korvane::database {
class Connection;
}
namespace korvane::config {
struct Config;
}

namespace korvane::sftp {

// Maps a server id to the folder whose files the account may reach.
using PathResolver = std::function<Result<std::string>(const std::string& server_id)>;

// The running SFTP service.
class Server {
public:
    virtual ~Server() = default;
    // SHA-256 fingerprint of the host key, OpenSSH form.
    virtual std::string Fingerprint() const = 0;
    // TCP port it listens on, 0 without a TCP listener.
    virtual int Port() const = 0;
    // Closes the listener, then waits (at most 30 s) for open connections.
    // "sftp server not started" when it does not run.
    virtual Status Stop() = 0;
};

// Builds and starts the service. With sftp.enabled false it returns a null
// pointer and no error; errors are "SFTP-Server nicht aufbaubar: ..." and
// "SFTP-Server nicht startbar: ..." and leave nothing running.
class Starter {
public:
    virtual ~Starter() = default;
    virtual Result<std::unique_ptr<Server>> StarteServer(config::Config& cfg, database::Connection& db,
                                                         PathResolver resolver) = 0;
};

}  // namespace korvane::sftp
