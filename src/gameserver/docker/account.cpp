/*
 * Answers which uid and gid apply: the installed source is asked first, and without one the loaded
 * configuration.
 */
#include "gameserver/docker/account.hpp"

#include <mutex>

#include <fmt/format.h>

#include "config/config.hpp"

namespace korvane::gameserver::docker {

namespace {
std::mutex source_mu;  // guards source
std::function<std::optional<SystemAccount>()> source;
}  // namespace

void SetSystemAccountSource(std::function<std::optional<SystemAccount>()> s) {
    std::lock_guard lk(source_mu);
    source = std::move(s);
}

std::optional<SystemAccount> configuredSystemAccount() {
    {
        std::lock_guard lk(source_mu);
        // Runs with source_mu held, so a source must not call SetSystemAccountSource.
        if (source) return source();
    }
    auto cfg = config::Get();
    if (!cfg) return std::nullopt;
    return SystemAccount{static_cast<int>(cfg->System.UID), static_cast<int>(cfg->System.GID)};
}

SystemAccount ownerAccount() {
    auto a = configuredSystemAccount();
    // Both ids fall back together: uid 0 with gid 500 gives 1000:1000, not 1000:500.
    if (a && a->uid > 0) return *a;
    return SystemAccount{1000, 1000};
}

std::string containerUser() {
    auto a = ownerAccount();
    return fmt::format("{}:{}", a.uid, a.gid);
}

}  // namespace korvane::gameserver::docker
