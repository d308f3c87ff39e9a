/*
 * Decides who may hold descriptors and connection slots, and who gives way when they run out. The
 * free functions turn system limits into sizes; the two classes keep running counts, each under
 * its own mutex. Descriptors are taken with take and returned with give. A connection passes
 * through admit, settle, login and release, with expire ending one that has not logged in. Neither
 * class closes a connection itself: the caller learns whom to end from the callback or from the
 * returned id.
 */
#include "sftp/admission.hpp"

#include <algorithm>
#include <climits>
#include <vector>

namespace korvane::sftp {

// The inner minimum keeps small limits from being reserved whole: a limit of 300 reserves 150,
// 1024 reserves 256 and 4096 reserves 1024.
long HostReserve(long limit) { return std::max(std::min(256L, limit / 2), limit / 4); }

long TaskReserve(long limit) { return std::max(std::min(16L, limit / 2), limit / 4); }

// Held connections are added back because their threads are already part of the tasks in use. With
// a limit of 1000, 300 in use and 20 held, the reserve is 250, 450 are free and the result is 470.
int TaskSlots(const std::optional<Usage>& tasks, int held) {
    if (!tasks) return INT_MAX;
    // Capping at 2^30 keeps a huge or unlimited value within the range of the signed arithmetic
    // below.
    const long limit = static_cast<long>(std::min<std::size_t>(tasks->limit, 1UL << 30));
    const long in_use = static_cast<long>(std::min<std::size_t>(tasks->inUse, 1UL << 30));
    const long free = std::max(0L, limit - TaskReserve(limit) - in_use);
    return static_cast<int>(std::min<long>(INT_MAX, long{std::max(held, 0)} + free));
}

// Worked for a limit of 1024: reserve 256, budget 768, 48 slots each for logins and sessions, and
// 768 - 48 * 2 = 672 descriptors for accounts. A twelfth of that is 56, so the floor of 78 + 32 =
// 110 applies per account, and 110 / 6 = 18 connections are cut to 16.
DescriptorShares DescriptorShares::ForLimit(long soft_limit) {
    DescriptorShares s;
    s.limit = std::max(0L, soft_limit);
    s.reserve = HostReserve(s.limit);
    s.budget = s.limit - s.reserve;
    // The lower bound leaves one slot even when the budget is below 16.
    s.sessionSlots = static_cast<int>(std::clamp(s.budget / 16, 1L, 1L << 20));
    s.loginSlots = s.sessionSlots;
    s.accountBudget = static_cast<int>(std::clamp(s.budget - long{s.loginSlots} * kPerLogin, 0L, 1L << 30));
    s.perAccount = std::max(s.accountBudget / 12, std::min(s.accountBudget, kRcloneDefaults + 32));
    s.perAccountConnections =
        std::clamp(s.perAccount / (kPerConnection + kPerSession + 1), 1, kMaxConnectionsPerAccount);
    return s;
}

DescriptorBudget::DescriptorBudget(int total, int per_account, GiveWay give_way)
    : total_(total), per_account_(per_account), give_way_(std::move(give_way)), last_whole_(total) {}

DescriptorBudget::DescriptorBudget(int per_account, Files files, GiveWay give_way, std::chrono::milliseconds read_every)
    : total_(INT_MAX), per_account_(per_account), files_(std::move(files)), give_way_(std::move(give_way)),
      read_every_(read_every) {}

void DescriptorBudget::reread() {
    const auto now = std::chrono::steady_clock::now();
    // A default time point means nothing has been read yet, so the first call reads whatever the
    // interval is.
    if (read_at_ == std::chrono::steady_clock::time_point{} || now - read_at_ >= read_every_) {
        read_ = files_();
        // Stored together with the reading, so that whole() can add just the change in used_ since
        // then.
        used_at_read_ = used_;
        read_at_ = now;
    }
}

long DescriptorBudget::limitNow() {
    if (!files_) return 0;
    std::lock_guard l(budget_mu_);
    reread();
    return static_cast<long>(std::min<std::size_t>(read_.limit, 1UL << 30));
}

// Callers hold budget_mu_. A fixed whole skips the reading and leaves per_account_now_ at INT_MAX,
// so the constructor's per-account cap alone applies.
int DescriptorBudget::whole() {
    if (!files_) return last_whole_ = total_;
    reread();
    // The process's descriptors now: as read, with the service's own changes since.
    const long in_use = std::max(0L, static_cast<long>(read_.inUse) + (used_ - used_at_read_));
    const long limit = static_cast<long>(std::min<std::size_t>(read_.limit, 1UL << 30));
    const DescriptorShares shares = DescriptorShares::ForLimit(limit);
    const long free = std::max(0L, limit - shares.reserve - in_use);
    per_account_now_ = shares.perAccount;
    // What the accounts hold already counts towards the whole, so it is added to the free rest.
    // With a limit of 1024, 320 in use and 120 of them held by accounts, 448 are free and the
    // whole is min(672, 568) = 568.
    last_whole_ = static_cast<int>(std::min<long>({long{total_}, long{shares.accountBudget}, used_ + free}));
    return last_whole_;
}

// Either books all n descriptors or changes no count. The account's own cap is checked before the
// whole, so an account at its cap is refused even when the host has room.
Status DescriptorBudget::take(const std::string& account, int n) {
    std::optional<std::string> told;
    {
        std::lock_guard l(budget_mu_);
        // Must come before the cap check, because it also refreshes per_account_now_.
        const int all = whole();
        auto it = accounts_.find(account);
        const int mine = it == accounts_.end() ? 0 : it->second;
        if (mine + n > std::min(per_account_, per_account_now_)) return fail(kAccountFilesFull, Errc::busy);
        if (used_ + n > all) {
            // Taken: an account below its fair share gets in while another
            // holds more than its own, which gives way.
            const long holders = static_cast<long>(accounts_.size()) + (mine == 0 ? 1 : 0);
            // A newcomer counts as a holder in its own share: with a whole of 100 and two accounts
            // holding some, a third may reach 33.
            const long fair = all / std::max(1L, holders);
            if (mine + n > fair) return fail(kHostFilesFull, Errc::busy);
            // One giving way already frees more than a few descriptors: the
            // taker borrows meanwhile instead of ending another connection.
            if (yielding_.empty() || borrowed_ + n > kBorrowWhileYielding) {
                auto most = accounts_.end();
                for (auto a = accounts_.begin(); a != accounts_.end(); ++a)
                    if (a->first != account && !yielding_.contains(a->first) &&
                        (most == accounts_.end() || a->second > most->second))
                        most = a;
                // Ending a connection of an account at or below the fair share would only move the
                // shortage, so the taker is refused instead.
                if (most == accounts_.end() || most->second <= fair || !give_way_)
                    return fail(kHostFilesFull, Errc::busy);
                yielding_.insert(most->first);
                told = most->first;
            }
            borrowed_ += n;
        }
        accounts_[account] += n;
        used_ += n;
    }
    // Called after the lock is released, since a callback that reaches give() would otherwise lock
    // the same non-recursive mutex again.
    if (told) give_way_(*told);
    return ok();
}

void DescriptorBudget::give(const std::string& account, int n) {
    std::lock_guard l(budget_mu_);
    // Any return ends the yielding state, even a partial one, and makes the account eligible to be
    // told again.
    yielding_.erase(account);
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return;
    // Returning more than is held is cut to the held amount, which keeps used_ equal to the sum
    // over accounts_.
    const int back = std::min(n, it->second);
    it->second -= back;
    used_ -= back;
    // Accounts at zero must go, because the size of the map is the number of holders in the fair
    // share.
    if (it->second == 0) accounts_.erase(it);
    if (used_ <= last_whole_) borrowed_ = 0;
}

int DescriptorBudget::total() const {
    std::lock_guard l(budget_mu_);
    return last_whole_;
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

ConnectionSlots::Verdict ConnectionSlots::admit(uint64_t id, const std::string& source, int cap, int login_cap) {
    std::lock_guard l(slots_mu_);
    auto mine = logins_.find(source);
    const int held = mine == logins_.end() ? 0 : static_cast<int>(mine->second.size());
    if (held >= per_source_) return {};
    // What the pool before login may hold now: its slots, within the
    // current descriptor limit's and what the task limit leaves beside the
    // sessions.
    const int slots = std::min({slots_, login_cap, std::max(0, cap - sessions_)});
    if (slots == 0) return {};
    Verdict v;
    if (taken_ >= slots) {
        const long sources = static_cast<long>(logins_.size()) + (mine == logins_.end() ? 1 : 0);
        // Multiplying avoids the rounding of a division. With 10 slots and 3 sources, a source
        // holding 3 goes on (9 < 10) and one holding 4 is refused (12).
        if (static_cast<long>(held) * sources >= slots) return {};
        // The source holding most that has a connection still in its key
        // exchange; between equals the one with the oldest such connection.
        auto oldest_open = [&](const std::set<uint64_t>& ids) -> std::optional<uint64_t> {
            // The set is ordered by id, so the first unsettled connection found is the oldest.
            for (uint64_t i : ids)
                if (!conns_.at(i).settled) return i;
            return std::nullopt;
        };
        auto most = logins_.end();
        std::optional<uint64_t> victim;
        for (auto it = logins_.begin(); it != logins_.end(); ++it) {
            auto open = oldest_open(it->second);
            if (!open) continue;
            if (most == logins_.end() || it->second.size() > most->second.size() ||
                (it->second.size() == most->second.size() && *open < *victim)) {
                most = it;
                victim = open;
            }
        }
        // Nothing to take from, or only from a source no richer than this one.
        if (most == logins_.end() || static_cast<int>(most->second.size()) <= held) return {};
        const uint64_t oldest = *victim;
        // Frees one slot for the one taken below, so the count before login does not grow by a
        // replacement.
        cut(oldest, conns_.at(oldest));
        v.replaced = oldest;
    }
    conns_[id] = Entry{source, "", State::login};
    logins_[source].insert(id);
    ++taken_;
    v.admitted = true;
    return v;
}

void ConnectionSlots::settle(uint64_t id) {
    std::lock_guard l(slots_mu_);
    if (auto it = conns_.find(id); it != conns_.end()) it->second.settled = true;
}

Result<std::optional<uint64_t>> ConnectionSlots::login(uint64_t id, const std::string& account, int cap) {
    std::lock_guard l(slots_mu_);
    auto it = conns_.find(id);
    // Also covers a connection that was cut or has already logged in, not just an unknown one.
    if (it == conns_.end() || it->second.state != State::login) return fail("Anmeldezeit abgelaufen");
    auto acc = accounts_.find(account);
    const int held = acc == accounts_.end() ? 0 : static_cast<int>(acc->second.size());
    if (held >= per_account_) return fail("zu viele Verbindungen fuer dieses Konto", Errc::busy);
    // What the task limit leaves the sessions: a quarter of it stays for
    // connections before login. This connection's own thread is counted
    // already, before login.
    const int for_sessions = cap >= (1 << 30) ? session_slots_ : std::max(1, cap - std::max(1, cap / 4));
    const int session_slots = std::min(session_slots_, for_sessions);
    std::optional<uint64_t> replaced;
    if (sessions_ >= session_slots) {
        const long holders = static_cast<long>(accounts_.size()) + (held == 0 ? 1 : 0);
        if (static_cast<long>(held) * holders >= session_slots) return fail(kHostSlotsFull, Errc::busy);
        auto most = accounts_.end();
        for (auto a = accounts_.begin(); a != accounts_.end(); ++a)
            if (most == accounts_.end() || a->second.size() > most->second.size()) most = a;
        // The gap of two keeps the swap from merely reversing the imbalance: 5 against 3 becomes 4
        // and 4, while 4 against 3 would become 3 and 4. It also rules out the account taking from
        // itself.
        if (most == accounts_.end() || static_cast<int>(most->second.size()) < held + 2)
            return fail(kHostSlotsFull, Errc::busy);
        const uint64_t newest = *most->second.rbegin();
        cut(newest, conns_.at(newest));
        replaced = newest;
    }
    Entry& e = it->second;
    // Must run while the state is still login, since cut picks the pool and counter to reduce from
    // it. The new account and state are set afterwards.
    cut(id, e);  // out of the pool before login
    e.account = account;
    e.state = State::session;
    accounts_[account].insert(id);
    ++sessions_;
    return replaced;
}

// False for a connection that is unknown, already cut or logged in, so a timer firing late leaves
// a session alone.
bool ConnectionSlots::expire(uint64_t id) {
    std::lock_guard l(slots_mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.state != State::login) return false;
    cut(id, it->second);
    return true;
}

// Works from every state: a connection cut earlier has given its slot back, and only its entry is
// removed here.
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
