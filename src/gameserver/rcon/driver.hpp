#pragma once
// Remote-console drivers, one per console protocol, and the registry that
// maps a protocol name to the function that opens such a driver.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace korvane::gameserver::rcon {

// One open console connection; used by one caller at a time.
class Driver {
public:
    virtual ~Driver() = default;
    virtual Status Close() = 0;
    virtual Result<std::string> Execute(const std::string& command) = 0;
    virtual bool SupportsKeepAlive() const = 0;
};

// Opens a driver for an address ("host:port") and a password.
using DialFunc = std::function<Result<std::unique_ptr<Driver>>(const std::string& address,
                                                                const std::string& password)>;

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
                                         const std::string& password) const;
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
