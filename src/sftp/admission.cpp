#include "sftp/admission.hpp"

namespace korvane::sftp {

ConnectionSlots::ConnectionSlots(int slots, int per_source, int per_account)
    : slots_(slots), per_source_(per_source), per_account_(per_account) {}

// Takes the connection out of its source's logins and gives its slot back.
void ConnectionSlots::cut(uint64_t id, Entry& e) {
    if (auto it = logins_.find(e.source); it != logins_.end()) {
        it->second.erase(id);
        if (it->second.empty()) logins_.erase(it);
    }
    e.state = State::cut;
    --taken_;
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

Status ConnectionSlots::login(uint64_t id, const std::string& account) {
    std::lock_guard l(slots_mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.state != State::login) return fail("Anmeldezeit abgelaufen");
    auto acc = accounts_.find(account);
    if (acc != accounts_.end() && acc->second >= per_account_) return fail("zu viele Verbindungen fuer dieses Konto", Errc::busy);
    Entry& e = it->second;
    auto src = logins_.find(e.source);
    src->second.erase(id);
    if (src->second.empty()) logins_.erase(src);
    ++accounts_[account];
    e.account = account;
    e.state = State::session;
    return ok();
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
    Entry& e = it->second;
    if (e.state == State::login) cut(id, e);
    if (e.state == State::session) {
        if (auto acc = accounts_.find(e.account); acc != accounts_.end() && --acc->second <= 0) accounts_.erase(acc);
        --taken_;
    }
    conns_.erase(it);
}

int ConnectionSlots::taken() const {
    std::lock_guard l(slots_mu_);
    return taken_;
}

}  // namespace korvane::sftp
