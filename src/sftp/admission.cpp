#include "sftp/admission.hpp"

#include <algorithm>

namespace korvane::sftp {

DescriptorShares DescriptorShares::ForLimit(long soft_limit) {
    DescriptorShares s;
    s.limit = std::max(0L, soft_limit);
    s.reserve = std::max(std::min(256L, s.limit / 2), s.limit / 4);
    s.budget = s.limit - s.reserve;
    s.sessionSlots = static_cast<int>(std::clamp(s.budget / 16, 1L, 1L << 20));
    s.loginSlots = s.sessionSlots;
    s.accountBudget = static_cast<int>(std::clamp(s.budget - long{s.loginSlots} * kPerLogin, 0L, 1L << 30));
    s.perAccount = std::max(s.accountBudget / 12, std::min(s.accountBudget, kRcloneDefaults + 32));
    s.perAccountConnections =
        std::clamp(s.perAccount / (kPerConnection + kPerSession + 1), 1, kMaxConnectionsPerAccount);
    return s;
}

Status DescriptorBudget::take(const std::string& account, int n) {
    std::lock_guard l(budget_mu_);
    if (used_ + n > total_) return fail(kHostFilesFull, Errc::busy);
    int& mine = accounts_[account];
    if (mine + n > per_account_) {
        if (mine == 0) accounts_.erase(account);
        return fail(kAccountFilesFull, Errc::busy);
    }
    mine += n;
    used_ += n;
    return ok();
}

void DescriptorBudget::give(const std::string& account, int n) {
    std::lock_guard l(budget_mu_);
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return;
    const int back = std::min(n, it->second);
    it->second -= back;
    used_ -= back;
    if (it->second == 0) accounts_.erase(it);
}

int DescriptorBudget::used() const {
    std::lock_guard l(budget_mu_);
    return used_;
}

int DescriptorBudget::used(const std::string& account) const {
    std::lock_guard l(budget_mu_);
    auto it = accounts_.find(account);
    return it == accounts_.end() ? 0 : it->second;
}

ConnectionSlots::ConnectionSlots(int slots, int per_source, int per_account, int session_slots)
    : slots_(slots), per_source_(per_source), per_account_(per_account),
      session_slots_(session_slots > 0 ? session_slots : slots) {}

// Takes the connection out of its pool and gives its slot back.
void ConnectionSlots::cut(uint64_t id, Entry& e) {
    if (e.state == State::login) {
        if (auto it = logins_.find(e.source); it != logins_.end()) {
            it->second.erase(id);
            if (it->second.empty()) logins_.erase(it);
        }
        --taken_;
    } else if (e.state == State::session) {
        if (auto it = accounts_.find(e.account); it != accounts_.end()) {
            it->second.erase(id);
            if (it->second.empty()) accounts_.erase(it);
        }
        --sessions_;
    }
    e.state = State::cut;
}

ConnectionSlots::Verdict ConnectionSlots::admit(uint64_t id, const std::string& source) {
    std::lock_guard l(slots_mu_);
    auto mine = logins_.find(source);
    const int held = mine == logins_.end() ? 0 : static_cast<int>(mine->second.size());
    if (held >= per_source_) return {};
    Verdict v;
    if (taken_ >= slots_) {
        const long sources = static_cast<long>(logins_.size()) + (mine == logins_.end() ? 1 : 0);
        if (static_cast<long>(held) * sources >= slots_) return {};
        // The source holding most; between equals the one with the oldest connection.
        auto most = logins_.end();
        for (auto it = logins_.begin(); it != logins_.end(); ++it)
            if (most == logins_.end() || it->second.size() > most->second.size() ||
                (it->second.size() == most->second.size() && *it->second.begin() < *most->second.begin()))
                most = it;
        // Nothing to take from, or only from a source no richer than this one.
        if (most == logins_.end() || static_cast<int>(most->second.size()) <= held) return {};
        const uint64_t oldest = *most->second.begin();
        cut(oldest, conns_.at(oldest));
        v.replaced = oldest;
    }
    conns_[id] = Entry{source, "", State::login};
    logins_[source].insert(id);
    ++taken_;
    v.admitted = true;
    return v;
}

Result<std::optional<uint64_t>> ConnectionSlots::login(uint64_t id, const std::string& account) {
    std::lock_guard l(slots_mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.state != State::login) return fail("Anmeldezeit abgelaufen");
    auto acc = accounts_.find(account);
    const int held = acc == accounts_.end() ? 0 : static_cast<int>(acc->second.size());
    if (held >= per_account_) return fail("zu viele Verbindungen fuer dieses Konto", Errc::busy);
    std::optional<uint64_t> replaced;
    if (sessions_ >= session_slots_) {
        const long holders = static_cast<long>(accounts_.size()) + (held == 0 ? 1 : 0);
        if (static_cast<long>(held) * holders >= session_slots_) return fail(kHostSlotsFull, Errc::busy);
        auto most = accounts_.end();
        for (auto a = accounts_.begin(); a != accounts_.end(); ++a)
            if (most == accounts_.end() || a->second.size() > most->second.size()) most = a;
        if (most == accounts_.end() || static_cast<int>(most->second.size()) < held + 2)
            return fail(kHostSlotsFull, Errc::busy);
        const uint64_t newest = *most->second.rbegin();
        cut(newest, conns_.at(newest));
        replaced = newest;
    }
    Entry& e = it->second;
    cut(id, e);  // out of the pool before login
    e.account = account;
    e.state = State::session;
    accounts_[account].insert(id);
    ++sessions_;
    return replaced;
}

bool ConnectionSlots::expire(uint64_t id) {
    std::lock_guard l(slots_mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.state != State::login) return false;
    cut(id, it->second);
    return true;
}

void ConnectionSlots::release(uint64_t id) {
    std::lock_guard l(slots_mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    cut(id, it->second);
    conns_.erase(it);
}

int ConnectionSlots::taken() const {
    std::lock_guard l(slots_mu_);
    return taken_ + sessions_;
}

}  // namespace korvane::sftp
