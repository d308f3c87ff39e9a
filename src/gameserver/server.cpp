/*
 * Holds the live state of one game server and guards the operations on it. Power operations take
 * the PowerLocker, which admits one at a time, while the state has its own mutex, so readers do
 * not wait for a running stop. State changes are made under that mutex and then passed to
 * announceState, which saves them, publishes them and drops the container id once the server is
 * down. The console buffer, the throttle and the websocket bag each have a lock of their own.
 */
#include "gameserver/server.hpp"

#include <algorithm>
#include <cmath>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server_spec.hpp"

namespace korvane::gameserver {

namespace {
// How long a stop waits for a cancelled start to give back the power lock:
// the engine requests end at once, steps over the tenant's files soon after.
constexpr auto kStartGivesWay = std::chrono::seconds(60);
}  // namespace

// --- free helpers ---

std::string dauerText(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // Seconds and minutes are cut, hours are rounded to one decimal: 119 seconds give "1 Minuten",
    // 90 minutes "1.5 Stunden".
    if (d < minutes(1)) return fmt::format("{} Sekunden", duration_cast<seconds>(d).count());
    if (d >= hours(1)) return fmt::format("{:.1f} Stunden", duration<double, std::ratio<3600>>(d).count());
    return fmt::format("{} Minuten", duration_cast<minutes>(d).count());
}

// Blanks and case do not matter, so " Yes " counts; anything else, an empty text included, means
// no.
bool istWindowsInstall(std::string_view v) {
    auto t = to_lower(trim(v));
    return t == "1" || t == "on" || t == "yes" || t == "true";
}

// Proton counts as Windows, since it runs Windows programs.
bool IsWindows(std::string_view platform) {
    auto t = to_lower(trim(platform));
    return t == "windows" || t == "win32" || t == "win64" || t == "proton";
}

Status CheckServerID(std::string_view id) {
    // The id becomes part of folder and container names, so it is checked as a name before the
    // reserved ones are compared.
    if (!is_plain_name(id))
        return fail(fmt::format("server_id {} taugt nicht als Ordner- oder Containername", quote(id)),
                    Errc::invalid);
    // The daemon keeps folders of its own beside the server folders.
    static constexpr std::string_view reserved[] = {".run", "backups", ".passwd", ".steamcache"};
    for (auto r : reserved)
        if (id == r)
            return fail(fmt::format("server_id {} ist ein reservierter Ordnername des Daemons", quote(id)),
                        Errc::invalid);
    return ok();
}

// --- PowerLocker ---

Status PowerLocker::refusal() const {
    // Reads vorgang and seit without locking: the caller must hold mu, and the lock must be taken,
    // or the text names no operation.
    return fail(fmt::format("{} laeuft bereits seit {}", vorgang, dauerText(Clock::now() - seit)), Errc::busy);
}

// Does not wait: a taken lock is refused at once with the name and age of the operation that holds
// it.
Status PowerLocker::Acquire(std::string_view operation) {
    std::lock_guard lk(mu);
    if (held) return refusal();
    held = true;
    vorgang = std::string(operation);
    seit = Clock::now();
    return ok();
}

// Waits only when the holder is the operation named in after; any other holder leads to a refusal
// at once.
Status PowerLocker::AcquireAfter(std::string_view operation, std::string_view after, const Context& ctx,
                                 std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu);
    // The wait ends when the lock is free, when a different operation has taken it, when ctx is
    // cancelled or when the limit is over. The test of held below sorts these out, and as mu is
    // held again by then, nobody can get in between.
    if (held && vorgang == after)
        released.wait_for(lk, ctx.token(), limit, [&] { return !held || vorgang != after; });
    if (held) return refusal();
    held = true;
    vorgang = std::string(operation);
    seit = Clock::now();
    return ok();
}

// Does not check who calls, so only the holder may. Waiters are woken after mu is given up, so
// they do not run straight into it.
void PowerLocker::Release() {
    {
        std::lock_guard lk(mu);
        held = false;
        vorgang.clear();
    }
    released.notify_all();
}

bool PowerLocker::Held() const {
    std::lock_guard lk(mu);
    return held;
}

// --- ConsoleRingBuffer ---

void ConsoleRingBuffer::Push(std::string line) {
    std::unique_lock lk(mu);
    while (!lines.empty() && lines.size() >= max) lines.pop_front();
    // With max 0 the loop above has emptied the buffer; without this return one line would be
    // kept.
    if (max == 0) return;
    lines.push_back(std::move(line));
}

// Puts older history before the held lines without doubling what both contain. Older {a, b, c}
// before held {b, c, d}: a run of 3 does not match, a run of 2 does, so older shrinks to {a} and
// the buffer becomes {a, b, c, d}.
void ConsoleRingBuffer::Prepend(std::vector<std::string> older) {
    std::unique_lock lk(mu);
    // The longest run at older's end that the held lines begin with.
    std::size_t overlap = std::min(older.size(), lines.size());
    for (; overlap > 0; --overlap)
        if (std::equal(older.end() - static_cast<std::ptrdiff_t>(overlap), older.end(), lines.begin())) break;
    older.resize(older.size() - overlap);
    // Goes from the newest older line backwards, so when the buffer fills up the oldest lines are
    // left out and the held ones stay.
    for (auto it = older.rbegin(); it != older.rend() && lines.size() < max; ++it) lines.push_front(std::move(*it));
}

std::vector<std::string> ConsoleRingBuffer::GetAll() const {
    std::shared_lock lk(mu);
    return {lines.begin(), lines.end()};
}

std::size_t ConsoleRingBuffer::Len() const {
    std::shared_lock lk(mu);
    return lines.size();
}

void ConsoleRingBuffer::Clear() {
    std::unique_lock lk(mu);
    lines.clear();
}

// --- ConsoleThrottle ---

ConsoleThrottle::ConsoleThrottle(int maxLines, std::chrono::nanoseconds window, NowFunc now)
    : maxLines(maxLines), window(window), now(now ? std::move(now) : NowFunc([] { return Clock::now(); })) {}

// Counts in fixed windows; a new one opens with the first call after the last has ended. With
// maxLines 3 the fourth call in a window is refused, and refused calls count too.
bool ConsoleThrottle::Allow() {
    std::lock_guard lk(mu);
    auto t = now();
    if (t > windowEnd) {
        count = 0;
        windowEnd = t + window;
        warned = false;
    }
    ++count;
    return count <= maxLines;
}

// Asks and sets in one step: the first call in a window returns false, later ones true until Allow
// opens a new window. So the caller can warn once per window.
bool ConsoleThrottle::Warned() {
    std::lock_guard lk(mu);
    if (warned) return true;
    warned = true;
    return false;
}

// --- WebsocketBag ---

void WebsocketBag::CancelAll() {
    // The callbacks run with mu held, so they must not call back into the bag.
    std::lock_guard lk(mu);
    for (auto& [uuid, cancel] : conns)
        if (cancel) cancel();
    conns = {};
}

// --- Server ---

std::shared_ptr<Server> Server::NewServer(std::string id, std::string name, std::string gameType,
                                          ServerOptions opts) {
    // Without a runtime the constructor puts in an empty one.
    return std::make_shared<Server>(std::move(id), std::move(name), std::move(gameType), nullptr, opts);
}

// rt is never null, so its users need not test it; hasRuntime remembers whether a real one was
// given. Members are initialised in the order the class declares them: hasRuntime must read rt_
// before rt moves it away, and id must be set before setup and run use it.
Server::Server(std::string id_, std::string name_, std::string gameType_,
               std::shared_ptr<const gameserver::Runtime> rt_, ServerOptions opts_)
    : opts(opts_),
      hasRuntime(rt_ != nullptr),
      rt(rt_ ? std::move(rt_) : std::make_shared<const gameserver::Runtime>()),
      id(std::move(id_)),
      name(std::move(name_)),
      ctx(Context::background().with_cancel()),
      emitter(std::make_shared<events::Bus>()),
      consoleBuffer(std::make_shared<ConsoleRingBuffer>(opts.historyLines)),
      state(StateOffline),
      gameType(std::move(gameType_)),
      setup(std::make_shared<const ServerSpec>(ServerSpec{.id = id})),
      consoleThrottle(std::make_shared<ConsoleThrottle>(opts.throttleLines, opts.throttleWindow)),
      wsBag(std::make_shared<WebsocketBag>()),
      run(id) {
    for (auto n : {events::SinkConsole, events::SinkInstall, events::SinkTransfer})
        sinks.emplace(std::string(n), std::make_shared<events::SinkPool>());
}

Server::~Server() {
    // Tasks end with the context.
    ctx.cancel();
    // Joined here, while the members the tasks may use still exist. Without the cancel before it
    // this could wait for tasks that have no reason to end.
    run.JoinAll();
}

// --- power operations ---

Status Server::Stop(const Context& sctx) {
    // Held in a local until the return, so the server counts as being worked on through the wait
    // and the stop.
    auto work = WorkGuard::Take(rt->installs, ID());
    if (!work) return fail_wrap("stop abgelehnt", work.error());
    // A start that is pending or under way gives way to the stop: it is
    // cancelled and its power lock waited for, so that the stop comes within
    // seconds and also stops what the start made.
    CancelStart();
    // Only a holder called "Start" is waited for, so the text must match the one the start uses. A
    // second Stop is refused at once.
    if (auto a = powerLocker.AcquireAfter("Stop", "Start", sctx, kStartGivesWay); !a)
        return fail_wrap("stop abgelehnt", a.error());
    // Made only after the lock was taken; a refused stop must not release the lock of another
    // operation.
    OnExit release{[this] { powerLocker.Release(); }};
    return stopContainer(sctx);
}

// A stop that fails returns its error and no start is tried. Each half takes the power lock for
// itself.
Status Server::Restart(const Context& sctx) {
    if (auto s = Stop(sctx); !s) return s;
    return Start(sctx);
}

Status Server::SendCommand(std::string_view /*command*/) {
    // Console input goes through the attached console stream; this only
    // tells whether the server could take it.
    if (State() != StateRunning) return fail("server is not running");
    return ok();
}

// --- state ---

void Server::SetState(std::string_view st) {
    // The lock covers only the swap: announceState writes to the store, and readers of the state
    // should not wait for that. Setting the same state again announces nothing.
    std::string old;
    {
        std::unique_lock lk(mu);
        old = state;
        state = std::string(st);
    }
    if (old == st) return;
    announceState(old, st);
}

bool Server::GameReady() const {
    std::shared_lock lk(mu);
    return gameReady;
}

bool Server::ReadyNamed() const {
    std::shared_lock lk(mu);
    return readyNamed;
}

// gameReady is set whatever the state is. Test and change share one lock, so a stop that changed
// the state first is not overwritten; true comes back only to the call that made the change.
bool Server::MarkRunningIfStarting() {
    std::string old;
    {
        std::unique_lock lk(mu);
        gameReady = true;
        if (state != StateStarting) return false;
        old = state;
        state = std::string(StateRunning);
    }
    announceState(old, StateRunning);
    return true;
}

// Changes the state only if both the state and the container id are still the expected ones: a
// late report about container A does nothing once the server runs B. mu is taken before the id
// lock, as in AttachFound; the reverse order could deadlock.
bool Server::transitionIf(std::string_view from, const std::string& cid, std::string_view st) {
    std::string old;
    {
        std::unique_lock lk(mu);
        std::lock_guard idLk(run.idLock());
        if (state != from || run.idLocked() != cid) return false;
        old = state;
        state = std::string(st);
    }
    if (old != st) announceState(old, st);
    return true;
}

void Server::announceState(const std::string& old, std::string_view st) {
    log::linef("🔄 [Server {}] State Change: {} → {}", id, old, st);
    // The state a daemon that follows the server after this one ends starts from.
    if (hasRuntime && rt->store.setups) {
        // Those the store did not take before go first: they are older.
        (void)rt->keptStates->WriteAgain(*rt->store.setups);
        // A failed write replaces the state kept for this server. One that lands drops the kept
        // state, or a later WriteAgain would put the older state over the newer one.
        if (auto w = rt->store.setups->SetSetupStatus(id, st); !w) {
            log::linef("⚠️  [Server {}] State {} nicht gespeichert (wird erneut geschrieben): {}", id, st, w.error());
            rt->keptStates->Keep(id, st);
        } else {
            rt->keptStates->Landed(id);
        }
    }
    (void)emitter->Publish(events::TopicStatus, std::string(st));
    // Judges by the two states alone and knows no cause, hence only a log line.
    if ((old == StateStarting || old == StateRunning) && isDownState(st))
        log::linef("⚠️  [Server {}] Potentieller Crash erkannt (State: {} → {})", id, old, st);
    // Comes last; an empty id lets AttachFound take a new container and makes transitionIf refuse
    // reports about the old one.
    if (isDownState(st)) run.SetID("");
}

// Takes over a container that already runs. Refused without an id, during a power operation, or
// when the server is not down or still has a container. Of two calls for the same container the
// second finds the state running and returns false.
bool Server::AttachFound(const std::string& cid) {
    if (cid.empty() || powerLocker.Held()) return false;
    std::string old;
    {
        std::unique_lock lk(mu);
        std::lock_guard idLk(run.idLock());
        if (!isDownState(state) || !run.idLocked().empty()) return false;
        old = state;
        state = std::string(StateRunning);
    }
    run.SetID(cid);
    announceState(old, StateRunning);
    ReattachRunningContainer();
    return true;
}

ServerState Server::State() const {
    std::shared_lock lk(mu);
    return state;
}

// Ends connections and tasks before closing what they may still write to. It does not wait for the
// tasks; the destructor joins them.
void Server::Destroy() {
    wsBag->CancelAll();
    ctx.cancel();
    emitter->Close();
    for (auto& [n, pool] : sinks) pool->Close();
}

std::string Server::String() const {
    std::shared_lock lk(mu);
    return fmt::format("Server[{}:{}:{}]", id, name, state);
}

// --- getters ---

std::string Server::ID() const { return id; }
// Read without mu, so the name must not change after construction; gameType is read under the
// lock.
std::string Server::Name() const { return name; }
std::string Server::GameType() const {
    std::shared_lock lk(mu);
    return gameType;
}

std::chrono::system_clock::time_point Server::LastCrashAt() const {
    std::shared_lock lk(mu);
    return lastCrashAt;
}

// The caller shares ownership of a read-only setup and can go on using it after the server has
// been given another.
std::shared_ptr<const ServerSpec> Server::Setup() const {
    std::shared_lock lk(mu);
    return setup;
}

// --- live state ---

void Server::SetLastCrashAt(std::chrono::system_clock::time_point t) {
    std::unique_lock lk(mu);
    lastCrashAt = t;
}

}  // namespace korvane::gameserver
