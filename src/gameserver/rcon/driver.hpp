#pragma once
// Remote-console drivers, one per console protocol, and the registry that
// maps a protocol name to the function that opens such a driver.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace korvane::gameserver::rcon {

// The end of one RCON command as a whole. Every wait of a driver (name
// lookup, connect, authentication, each packet or request) ends at its own
// time limit or at this point, whichever comes first, so a peer that keeps
// sending packets of other ids cannot stretch a command.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// The overall time one "gameserver.rcon" or "gameserver.rcon_status" may take.
inline constexpr std::chrono::seconds kRconCommandDeadline{30};

// now + limit, cut to the command's deadline.
Deadline stepDeadline(std::chrono::steady_clock::duration limit, Deadline overall);
// The error of a wait that the command's deadline ended (code Errc::timeout).
Error deadlineError();

// One open console connection; used by one caller at a time.
class Driver {
public:
    virtual ~Driver() = default;
    virtual Status Close() = 0;
    virtual Result<std::string> Execute(const std::string& command, Deadline deadline) = 0;
    Result<std::string> Execute(const std::string& command) { return Execute(command, kNoDeadline); }
    virtual bool SupportsKeepAlive() const = 0;
};

// Opens a driver for an address ("host:port") and a password within the deadline.
using DialFunc = std::function<Result<std::unique_ptr<Driver>>(const std::string& address,
                                                                const std::string& password, Deadline deadline)>;

inline constexpr const char* kSourceProtocol = "srcds";
inline constexpr const char* kRestProtocol = "palworld_rest";

// The empty name stands for the Source protocol.
inline std::string protocolName(const std::string& p) { return p.empty() ? kSourceProtocol : p; }

class Registry {
public:
    // Stores the dial function under exactly that name, replacing an earlier one.
    void Register(const std::string& name, DialFunc dial);
    // "RCON-Protokoll %q wird nicht unterstützt (bekannt: %v)" for an unknown name.
    Result<std::unique_ptr<Driver>> Open(const std::string& protocol, const std::string& address,
                                         const std::string& password, Deadline deadline = kNoDeadline) const;
    bool Supported(const std::string& protocol) const;
    // Registered names, sorted by bytes.
    std::vector<std::string> Protocols() const;

private:
    mutable std::shared_mutex dialers_mu_;
    std::map<std::string, DialFunc> dialers_;
};

// The process's registry: the REST driver and the Source driver with their
// standard time limits.
Registry& DefaultRegistry();

}  // namespace korvane::gameserver::rcon
