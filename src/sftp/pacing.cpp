#include "sftp/pacing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace korvane::sftp {

using namespace std::chrono_literals;

std::string source_of(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
        return text;
    }
    if (peer.ss_family != AF_INET6) return "";
    in6_addr a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        return text;
    }
    std::memset(a.s6_addr + 8, 0, 8);
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
}

LoginPacer::LoginPacer(std::chrono::milliseconds first, std::chrono::milliseconds max,
                       std::chrono::milliseconds memory)
    : first_(first > 0ms ? first : kFailedLoginDelay),
      max_(max > 0ms ? max : kMaxFailedLoginDelay),
      memory_(memory > 0ms ? memory : kFailedLoginMemory) {}

std::chrono::milliseconds LoginPacer::delay(int failures) const {
    if (failures <= 0) return 0ms;
    auto d = first_;
    for (int i = 1; i < failures && d < max_; ++i) d *= 2;
    return std::min(d, max_);
}

// Sources whose last failure is older than the memory go; at most one sweep
// a second, so a flood of sources costs no more than the map they fill.
void LoginPacer::forget_old(clock::time_point now) {
    if (now - last_sweep_ < 1s) return;
    last_sweep_ = now;
    std::erase_if(sources_, [&](const auto& kv) {
        return now - kv.second.last_failure > memory_ && kv.second.next <= now;
    });
}

bool LoginPacer::wait_turn(const std::string& source, std::stop_token stop) {
    clock::time_point turn;
    {
        std::lock_guard l(sources_mu_);
        auto now = clock::now();
        forget_old(now);
        auto it = sources_.find(source);
        if (it == sources_.end()) return !stop.stop_requested();
        Entry& e = it->second;
        // No wait is longer than max: turns of connections that were cut
        // while waiting must not push the queue ever further out.
        turn = std::min(std::max(now, e.next), now + max_);
        e.next = turn + delay(e.failures);  // the check after this one waits its turn too
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_until(l, stop, turn, [] { return false; });
    return !stop.stop_requested();
}

void LoginPacer::failed(const std::string& source) {
    std::lock_guard l(sources_mu_);
    auto now = clock::now();
    Entry& e = sources_[source];
    if (e.failures < 64) ++e.failures;
    e.last_failure = now;
    e.next = std::max(e.next, now + delay(e.failures));
}

std::chrono::milliseconds LoginPacer::delay_of(const std::string& source) const {
    std::lock_guard l(sources_mu_);
    auto it = sources_.find(source);
    return it == sources_.end() ? 0ms : delay(it->second.failures);
}

}  // namespace korvane::sftp
