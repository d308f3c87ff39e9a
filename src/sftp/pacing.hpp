#pragma once
// Pacing of password checks per source address, so that guessing from one
// place costs time instead of the host's cores.
#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

struct sockaddr_storage;

namespace korvane::sftp {

// The wait after the first failure; it doubles with each further one.
inline constexpr std::chrono::milliseconds kFailedLoginDelay{500};
inline constexpr std::chrono::milliseconds kMaxFailedLoginDelay{10'000};
// A source is forgotten this long after its last failure.
inline constexpr std::chrono::minutes kFailedLoginMemory{15};

// A source address as the limits count it: an IPv4 address (also when it
// arrives mapped into IPv6) as itself, an IPv6 address by its /64 prefix,
// since one host usually holds a whole prefix.
std::string source_of(const sockaddr_storage& peer);

// Once a source has failed n times, its checks run one at a time, each
// delay(n) after the previous one: first * 2^(n-1), at most max; no check
// waits longer than max. A source without failures is not held. Waits happen
// in the connection's own task; nothing is locked while waiting.
class LoginPacer {
public:
    using clock = std::chrono::steady_clock;

    explicit LoginPacer(std::chrono::milliseconds first = kFailedLoginDelay,
                        std::chrono::milliseconds max = kMaxFailedLoginDelay,
                        std::chrono::milliseconds memory = kFailedLoginMemory);

    // Waits for the source's turn. False when stop was requested first.
    bool wait_turn(const std::string& source, std::stop_token stop);
    // A failed check of the source.
    void failed(const std::string& source);
    // Spacing of the source's checks now (0 for an unknown source).
    std::chrono::milliseconds delay_of(const std::string& source) const;

private:
    struct Entry {
        int failures = 0;
        clock::time_point next, last_failure;
    };
    std::chrono::milliseconds delay(int failures) const;
    void forget_old(clock::time_point now);

    std::chrono::milliseconds first_, max_, memory_;
    mutable std::mutex sources_mu_;  // guards sources_ and last_sweep_
    std::map<std::string, Entry> sources_;
    clock::time_point last_sweep_;
};

}  // namespace korvane::sftp
