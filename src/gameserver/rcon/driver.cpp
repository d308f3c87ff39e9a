/*
 * Maps protocol names to dial functions under a reader-writer lock and opens connections through
 * them. Open copies the dial function out and calls it with the lock released, so a slow dial
 * holds up no registration. DefaultRegistry hands out one shared registry, filled on first use.
 */
#include "gameserver/rcon/driver.hpp"

#include <mutex>

#include "common/text.hpp"
#include "gameserver/rcon/rest.hpp"
#include "gameserver/rcon/source.hpp"

namespace korvane::gameserver::rcon {

void Registry::Register(const std::string& name, DialFunc dial) {
    std::unique_lock lk(dialers_mu_);
    dialers_[name] = std::move(dial);
}

// With 10 s left overall, a limit of 3 s gives now + 3 s and a limit of 15 s gives the overall
// deadline.
Deadline stepDeadline(std::chrono::steady_clock::duration limit, Deadline overall) {
    const auto now = std::chrono::steady_clock::now();
    if (overall <= now) return overall;
    // Compares with the time left instead of adding first, so a huge limit cannot overflow the
    // time point.
    if (limit >= overall - now) return overall;
    return now + limit;
}

Error deadlineError() { return Error("Zeitlimit des RCON-Befehls überschritten", Errc::timeout); }

Result<std::unique_ptr<Driver>> Registry::Open(const std::string& protocol, const std::string& address,
                                               const std::string& password, Deadline deadline) const {
    const std::string name = protocolName(protocol);
    DialFunc dial;
    {
        std::shared_lock lk(dialers_mu_);
        if (auto it = dialers_.find(name); it != dialers_.end()) dial = it->second;
    }
    // Tested after the lock is released, because Protocols() takes the same lock. An empty
    // function stored under a name also ends here.
    if (!dial)
        return failf("RCON-Protokoll {} wird nicht unterstützt (bekannt: {})", quote(name), list_text(Protocols()));
    // A dial may throw when the host is out of descriptors or memory (the
    // socket's event queue): an error of this dial, which the pool backs off from.
    try {
        return dial(address, password, deadline);
    } catch (const std::exception& e) {
        return fail(Error(fmt::format("RCON-Verbindung fehlgeschlagen ({}): {}", address, e.what()), Errc::io));
    }
}

bool Registry::Supported(const std::string& protocol) const {
    std::shared_lock lk(dialers_mu_);
    return dialers_.contains(protocolName(protocol));
}

std::vector<std::string> Registry::Protocols() const {
    std::shared_lock lk(dialers_mu_);
    std::vector<std::string> out;
    for (const auto& [name, _] : dialers_) out.push_back(name);  // std::map keeps byte order
    return out;
}

namespace {
// Registers in the constructor, so the static in DefaultRegistry is complete before a caller gets
// it.
struct BuiltIn : Registry {
    BuiltIn() {
        Register(kRestProtocol, RestDialer(RestOptions{}));
        Register(kSourceProtocol, SourceDialer(SourceOptions{}));
    }
};
}  // namespace

Registry& DefaultRegistry() {
    static BuiltIn r;
    return r;
}

}  // namespace korvane::gameserver::rcon
