/*
 * Keeps one console connection per protocol and address, pauses a target after repeated failures,
 * and runs jobs from a bounded queue on worker threads. Execute holds the target's own lock for
 * the whole command while it opens, reuses or drops the connection. The map of targets has a
 * separate lock, held just for lookups and copies, so a slow target does not hold up the others. A
 * background thread calls Reap to close idle connections.
 */
#include "gameserver/rcon/pool.hpp"

#include <system_error>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace korvane::gameserver::rcon {

Pool::Pool(Registry& registry, PoolOptions opts) : registry_(registry), opts_(opts) {}

Pool::~Pool() { stop(); }

void Pool::stop() {
    std::jthread t;
    {
        std::lock_guard lk(reaper_mu_);
        stopped_ = true;
        // Moved out under the lock and joined outside it. stopped_ keeps a later command from
        // starting a new thread, and a second stop finds nothing to join.
        t = std::move(reaper_);
    }
    if (t.joinable()) {
        t.request_stop();
        reaper_cv_.notify_all();
        t.join();
    }
}

void Pool::startReaper() {
    std::lock_guard lk(reaper_mu_);
    if (stopped_ || reaper_.joinable()) return;
    // Without a thread (the host's limit) the commands still run; the next
    // one tries again to start the reaper.
    auto made = startThread("rcon reaper", [this](std::stop_token st) {
        // Guards no data; the condition variable just needs a lock to wait with.
        std::mutex m;
        std::unique_lock lk(m);
        while (!st.stop_requested()) {
            // The predicate is constantly false, so the wait ends by the interval or by a stop
            // request, and the second test tells which.
            if (reaper_cv_.wait_for(lk, st, opts_.reap_interval, [] { return false; }) || st.stop_requested()) break;
            lk.unlock();
            Reap();
            lk.lock();
        }
    });
    if (made)
        reaper_ = std::move(*made);
    else
        log::linef("⚠️  [RCON] Aufräumer nicht gestartet: {}", made.error());
}

// Returns shared ownership, so the caller can use the entry after the map's lock is released.
std::shared_ptr<Pool::Entry> Pool::entryFor(const std::string& key) {
    std::lock_guard lk(entries_mu_);
    auto& e = entries_[key];
    if (!e) e = std::make_shared<Entry>();
    return e;
}

Result<std::string> Pool::Execute(const std::string& protocol, const std::string& address,
                                  const std::string& password, const std::string& command, Deadline deadline) {
    // Checked before entryFor, so an unsupported protocol leaves no entry in the map.
    if (!registry_.Supported(protocol))
        return failf("RCON-Protokoll {} wird vom Daemon nicht unterstützt (bekannt: {})", quote(protocol),
                     list_text(registry_.Protocols()));
    startReaper();
    // protocolName makes the empty name and "srcds" share one entry, and so one connection and one
    // failure count.
    auto entry = entryFor(protocolName(protocol) + "|" + address);
    // Commands to one target run one after another; one that waits its turn
    // past its deadline gives up without touching the target.
    std::unique_lock lk(entry->mu, std::defer_lock);
    if (deadline == kNoDeadline)
        lk.lock();
    else if (!lk.try_lock_until(deadline))
        return fail(deadlineError());
    // The target can be handed over just after the deadline (the one before
    // ended on it): a command whose time is up never touches the target.
    if (deadline != kNoDeadline && clock::now() >= deadline) return fail(deadlineError());
    Entry& e = *entry;

    const auto now = clock::now();
    // A refusal during the pause does not reach the target and does not count as another failure.
    if (e.backoffUntil > now) {
        auto left = std::chrono::round<std::chrono::seconds>(e.backoffUntil - now);
        return failf("RCON pausiert nach {} Fehlversuchen – nächster Versuch in {}", e.failures,
                     format_duration(left));
    }
    // The open connection was made with the old password, so a changed one forces a new dial.
    if (e.driver && e.password != password) {
        (void)e.driver->Close();
        e.driver.reset();
    }
    Result<std::string> r = fail("unreachable");
    try {
        r = executeLocked(e, protocol, address, password, command, deadline);
    } catch (const std::exception& ex) {
        // A kept connection that reconnects may throw like a dial (the host
        // out of descriptors): it goes, and the failure counts toward the pause.
        e.driver.reset();
        r = fail(Error(fmt::format("RCON-Verbindung fehlgeschlagen ({}): {}", address, ex.what()), Errc::io));
    }
    if (!r) {
        // Reached only after the target was tried; a command that timed out waiting for the lock
        // returned earlier and is not counted.
        noteFailureLocked(e);
        return r;
    }
    e.failures = 0;
    e.lastUsed = clock::now();
    if (e.driver && !e.driver->SupportsKeepAlive()) {
        (void)e.driver->Close();
        e.driver.reset();
    }
    return r;
}

Result<std::string> Pool::executeLocked(Entry& e, const std::string& protocol, const std::string& address,
                                        const std::string& password, const std::string& command, Deadline deadline) {
    // A failed dial ends the loop at once. A failed command drops the connection and is sent once
    // more over a new one if time is left, for example when a kept connection has gone dead. Both
    // attempts together count as one failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!e.driver) {
            auto d = registry_.Open(protocol, address, password, deadline);
            if (!d) return fail(d.error());
            e.driver = std::move(*d);
            e.protocol = protocol;
            e.password = password;
        }
        auto r = e.driver->Execute(command, deadline);
        if (r) return r;
        (void)e.driver->Close();
        e.driver.reset();
        if (attempt == 1 || std::chrono::steady_clock::now() >= deadline) return r;
        log::linef("🔁 [RCON] Verbindung zu {} verloren, baue neu auf: {}", address, r.error());
    }
    return fail("unreachable");
}

void Pool::noteFailureLocked(Entry& e) {
    ++e.failures;
    // Only a success resets the count, not the end of a pause. With a threshold of 3, the third
    // failure starts a pause, and a fourth after it starts the next one straight away.
    if (e.failures >= opts_.failures_before_pause) {
        e.backoffUntil = clock::now() + opts_.pause;
        log::linef("⏸️  [RCON] {} Fehlversuche in Folge – pausiere für {}", e.failures, format_duration(opts_.pause));
    }
}

void Pool::Reap() {
    const auto cutoff = clock::now() - opts_.idle_timeout;
    // The entries are copied so that the map's lock is not held while connections close.
    std::vector<std::shared_ptr<Entry>> list;
    {
        std::lock_guard lk(entries_mu_);
        for (const auto& [_, e] : entries_) list.push_back(e);
    }
    for (const auto& e : list) {
        // A locked entry is in use and therefore not idle; waiting for it would hold up the
        // remaining ones.
        std::unique_lock lk(e->mu, std::try_to_lock);
        if (!lk.owns_lock()) continue;
        // Only the connection goes. The entry stays with its failure count and pause.
        if (e->driver && e->lastUsed < cutoff) {
            (void)e->driver->Close();
            e->driver.reset();
        }
    }
}

std::optional<Pool::TargetState> Pool::State(const std::string& protocol, const std::string& address) const {
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lk(entries_mu_);
        auto it = entries_.find(protocolName(protocol) + "|" + address);
        if (it == entries_.end()) return std::nullopt;
        e = it->second;
    }
    // Waits while a command is running on this target.
    std::lock_guard lk(e->mu);
    return TargetState{e->failures, e->driver != nullptr, e->backoffUntil > clock::now()};
}

CommandQueue::CommandQueue(std::size_t workers, std::size_t limit, Spawn spawn)
    : workers_(workers), limit_(limit), spawn_(std::move(spawn)) {}

CommandQueue::~CommandQueue() { Stop(); }

void CommandQueue::Stop() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock, so a worker about to wait cannot miss the change.
        stopped_ = true;
    }
    cv_.notify_all();
}

Status CommandQueue::Submit(Job job) {
    std::size_t missing = 0;
    {
        std::lock_guard lk(mu_);
        // The limit counts waiting jobs, not those already running.
        if (stopped_ || jobs_.size() >= limit_)
            return failf("RCON-Warteschlange voll ({} wartende Befehle) – bitte später erneut versuchen", limit_);
        jobs_.push_back(std::move(job));
        // Workers are made on demand, and claiming them under the lock keeps two callers from
        // making the same ones. With 4 workers and one failed start, made_ ends at 3 and the next
        // Submit tries the missing one.
        missing = workers_ - made_;
        made_ = workers_;  // taken; what is not made is given back below
    }
    std::size_t failed = 0;
    // Runs without the lock, which a new worker needs at once.
    for (std::size_t i = 0; i < missing; ++i)
        if (!spawn_([this](const Context& ctx) { work(ctx); })) ++failed;
    std::unique_lock lk(mu_);
    made_ -= failed;
    if (made_ == 0) {
        // No worker would take it: refused now rather than left waiting.
        jobs_.pop_back();
        return fail("RCON-Befehl nicht gestartet: kein Thread frei – bitte später erneut versuchen", Errc::busy);
    }
    lk.unlock();
    cv_.notify_one();
    return ok();
}

void CommandQueue::work(const Context& ctx) {
    auto token = ctx.token();
    for (;;) {
        Job job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, token, [&] { return stopped_ || !jobs_.empty(); });
            // After Stop the workers still finish the waiting jobs before they end here; an ended
            // context leaves those jobs in the queue.
            if (jobs_.empty()) return;  // stopped, or the context ended
            if (ctx.done()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs outside the lock, so the other workers and Submit can go on meanwhile.
        job(ctx);
    }
}

}  // namespace korvane::gameserver::rcon

