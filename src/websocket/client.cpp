#include "websocket/client.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "config/config.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "system/hardware.hpp"
#include "websocket/client_impl.hpp"

namespace korvane::websocket {

using nlohmann::json;
using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------- Inbound

Inbound::Inbound(std::size_t maxFrames, std::size_t maxBytes, std::function<void()> resume)
    : maxFrames_(maxFrames), maxBytes_(maxBytes), resume_(std::move(resume)) {}

bool Inbound::push(json frame, std::size_t bytes) {
    bool more;
    {
        std::lock_guard lk(m_);
        if (closed_) return true;
        frames_.emplace_back(std::move(frame), bytes);
        bytes_ += bytes;
        more = frames_.size() < maxFrames_ && bytes_ < maxBytes_;
        if (!more) paused_ = true;
    }
    cv_.notify_all();
    return more;
}

void Inbound::close(Error why) {
    {
        std::lock_guard lk(m_);
        if (closed_) return;
        closed_ = std::move(why);
    }
    cv_.notify_all();
}

Result<json> Inbound::pop(const Context& ctx, std::optional<steady::duration> timeout) {
    auto cb = ctx.on_done([this] {
        std::lock_guard lk(m_);
        cv_.notify_all();
    });
    std::unique_lock lk(m_);
    auto ready = [&] { return !frames_.empty() || closed_ || ctx.done(); };
    if (timeout) {
        if (!cv_.wait_for(lk, *timeout, ready))
            return failf("zeitüberschreitung nach {}", format_duration(*timeout));
    } else {
        cv_.wait(lk, ready);
    }
    if (!frames_.empty()) {
        json f = std::move(frames_.front().first);
        bytes_ -= frames_.front().second;
        frames_.pop_front();
        // Reading resumes with room for a burst, not per frame.
        bool resume = paused_ && frames_.size() <= maxFrames_ / 2 && bytes_ <= maxBytes_ / 2;
        if (resume) paused_ = false;
        lk.unlock();
        if (resume && resume_) resume_();
        return f;
    }
    if (closed_) return fail(*closed_);
    return fail(ctx.err());
}

// ---------------------------------------------------------------- Impl

namespace {
// Why accepted work that waited is given up at shutdown; its outcome.
constexpr const char* kShuttingDown = "daemon wird beendet";
}  // namespace

Client::Impl::Impl(Client& c, Options o) : self(c), opts(std::move(o)) {
    keptLimit = opts.kept_reply_bytes > 0 ? opts.kept_reply_bytes : hostMemoryShare(16);
    marks = c.deps_.serverManager ? c.deps_.serverManager->services().installs
                                  : std::make_shared<gameserver::InstallMarks>();
    startOutcomes();
}

Client::Impl::~Impl() {
    stopBackground();
    std::shared_ptr<Connection> c, l;
    {
        std::lock_guard lk(connMu);
        c = std::move(conn);
        l = std::move(live);  // the same connection: its last owner must go before the lane does
    }
    // Outside the lock, as a failed reply's callback takes it: the io thread
    // stops and frames still queued fail into the outcomes lane.
    c.reset();
    l.reset();
    stopOutcomes();
}

std::shared_ptr<Connection> Client::Impl::current() {
    std::lock_guard lk(connMu);
    return conn;
}

Status Client::Impl::writeText(const Context& ctx, std::string text) {
    auto c = current();
    if (!c) return fail("websocket: keine verbindung");
    return c->Write(ctx, std::move(text));
}

config::Config Client::Impl::configSnapshot() const {
    // The client's own reference is the loaded configuration; its fields
    // change after start-up only through this client (the session token).
    if (self.deps_.config) return *self.deps_.config;
    if (auto c = config::Get()) return *c;
    return {};
}

void Client::Impl::storeSessionToken(const std::string& token) {
    config::Config* cfg = self.deps_.config;
    // Under the configuration lock held for writing, so that copies taken
    // beside it see the old or the new token.
    auto st = config::Update([&](config::Config& c) { c.Daemon.SessionToken = token; });
    (void)st;
    if (cfg && cfg->Daemon.SessionToken != token) cfg->Daemon.SessionToken = token;  // not the published object
}

Result<json> Client::Impl::hardware(const std::string& path) {
    if (opts.hardware) return opts.hardware(path);
    auto hw = system::GetHardwareStats(path);
    if (!hw) return fail(hw.error());
    return json(system::ToJson(*hw));
}

// ---------------------------------------------------------------- Client

Client::Client(Deps deps, Options opts) : deps_(std::move(deps)), impl_(std::make_unique<Impl>(*this, std::move(opts))) {}

Client::~Client() = default;

void Client::Impl::stopBackground() {
    std::vector<BackgroundLane*> all;
    {
        std::lock_guard lk(backgroundMu);
        for (auto& [label, lane] : lanes) all.push_back(&lane);  // a lane lives as long as the client
    }
    // Waiting work never starts, before the running work ends (whose runners
    // would take it next): each task reports so as its outcome and lets go
    // of what it holds, without the lock (a report may answer or send).
    for (auto* lane : all) lane->drop(kShuttingDown);
    backgroundCtx.cancel();
    std::list<Background> ending;
    {
        std::lock_guard lk(backgroundMu);
        ending.swap(background);
    }
    ending.clear();  // joins, without the lock: a task may still hand work to RunBackground
}

void Client::StopBackground() { impl_->stopBackground(); }

void Client::HoldBackground(const BackgroundKind& own, const std::string& why) {
    std::vector<BackgroundLane*> others;
    {
        std::lock_guard lk(impl_->backgroundMu);
        impl_->handOver = std::pair{std::string(own.label), why};
        for (auto& [label, lane] : impl_->lanes)
            if (label != own.label) others.push_back(&lane);
    }
    // The waiting work is answered now (its reports send, outside the lock):
    // it would start only after the successor had taken over.
    for (auto* lane : others) lane->drop(why);
    log::linef("⏸️  Hintergrund-Arbeit angehalten: {}", why);
}

void Client::ReleaseBackground() {
    std::vector<BackgroundLane*> others;
    {
        std::lock_guard lk(impl_->backgroundMu);
        if (!impl_->handOver) return;
        // A shutdown under way keeps its lanes closed.
        if (!impl_->backgroundCtx.done())
            for (auto& [label, lane] : impl_->lanes)
                if (label != impl_->handOver->first && lane.closed() == impl_->handOver->second) others.push_back(&lane);
        impl_->handOver.reset();
    }
    for (auto* lane : others) lane->reopen();
    log::line("▶️  Hintergrund-Arbeit wird wieder angenommen");
}

std::size_t Client::Impl::busyBesideHeld() {
    std::lock_guard lk(backgroundMu);
    std::size_t n = 0;
    for (auto& [label, lane] : lanes)
        if (!handOver || label != handOver->first) n += lane.busy();
    return n;
}

void Client::Impl::answerDue(const std::shared_ptr<DueReply>& d, Reply r) {
    bool late = false;
    {
        std::lock_guard lk(dueMu);
        late = d->answered;
        d->answered = true;
        if (!late && d->cut && r.failed()) {
            log::linef("❌ Auftrag {}: {} ({})", cut_text(d->id), cutWhy, r.outcome());
            r = d->shape(cutWhy);
        }
    }
    if (late) {
        log::linef("⚠️  Ergebnis von Auftrag {} nach der Antwort der Übergabe verworfen: {}", cut_text(d->id),
                   r.outcome());
        return;
    }
    (void)self.Answer(Context::background(), d->id, std::move(r));
}

bool Client::FinishBackground(const Context& finish, std::chrono::milliseconds grace, const std::string& cut) {
    constexpr auto kLook = std::chrono::milliseconds(100);
    auto waitIdle = [&](const Context& until) {
        while (impl_->busyBesideHeld() > 0)
            if (!until.sleep_for(kLook)) return impl_->busyBesideHeld() == 0;
        return true;
    };
    if (std::size_t n = impl_->busyBesideHeld(); n > 0)
        log::linef("⏳ Warte auf {} laufende Hintergrund-Aufträge vor der Übergabe...", n);
    if (waitIdle(finish)) return true;
    log::linef("⚠️  {} Hintergrund-Aufträge nicht rechtzeitig fertig – werden abgebrochen", impl_->busyBesideHeld());
    return impl_->cutRunning(grace, cut);
}

bool Client::Impl::cutRunning(std::chrono::milliseconds grace, const std::string& cut) {
    // Each task answers its command; a failure of its cancelled work is
    // answered with cut, which says why it was cancelled.
    std::string own;
    {
        std::lock_guard lk(backgroundMu);
        if (handOver) own = handOver->first;
    }
    auto besideOwn = [&](const DueReply& d) { return !d.answered && d.lane != own; };
    {
        std::lock_guard lk(dueMu);
        cutWhy = cut;
        for (auto& d : due)
            if (besideOwn(*d)) d->cut = true;
    }
    backgroundCtx.cancel();
    constexpr auto kLook = std::chrono::milliseconds(100);
    const Context until = Context::background().with_timeout(grace);
    while (busyBesideHeld() > 0)
        if (!until.sleep_for(kLook)) break;
    if (busyBesideHeld() == 0) return true;
    log::linef("⚠️  {} Hintergrund-Aufträge laufen nach dem Abbruch noch", busyBesideHeld());
    // The process goes on without them: their commands are answered now.
    std::vector<std::shared_ptr<DueReply>> open;
    {
        std::lock_guard lk(dueMu);
        for (auto& d : due)
            if (besideOwn(*d)) {
                d->answered = true;
                open.push_back(d);
            }
    }
    for (auto& d : open) {
        log::linef("❌ Auftrag {} endet nicht nach dem Abbruch – beantwortet: {}", cut_text(d->id), cut);
        (void)self.Answer(Context::background(), d->id, d->shape(cut));
    }
    return false;
}

bool Client::AnswerCutWork(std::chrono::milliseconds grace) {
    // From now on a reply that finds no link is kept in the store for the
    // next start, which sends it once registered.
    HandRepliesOver();
    std::vector<BackgroundLane*> all;
    {
        std::lock_guard lk(impl_->backgroundMu);
        for (auto& [label, lane] : impl_->lanes) all.push_back(&lane);
    }
    for (auto* lane : all) lane->drop(kShuttingDown);
    if (std::size_t n = impl_->busyBesideHeld(); n > 0)
        log::linef("🛑 {} laufende Hintergrund-Aufträge werden abgebrochen und beantwortet, bevor die Verbindung "
                   "schließt",
                   n);
    return impl_->cutRunning(grace, kShuttingDown);
}

bool Client::Connected() const { return impl_->connected.load(); }

namespace {

// How long a lane's runner waits for the next task of its kind.
constexpr std::chrono::milliseconds kRunnerLinger = std::chrono::seconds(10);
// How long work given up unrun waits for its command's reply to go out
// before it reports (a reply on its way at shutdown).
constexpr std::chrono::milliseconds kDroppedReplyWait = std::chrono::seconds(5);

void runGuarded(const std::function<void(const Context&)>& fn, const Context& ctx) {
    try {
        fn(ctx);
    } catch (const std::exception& e) {
        log::linef("❌ Hintergrund-Task abgebrochen: {}", e.what());
    } catch (...) {
        log::line("❌ Hintergrund-Task abgebrochen");
    }
}

}  // namespace

Status Client::Impl::spawnBackground(std::function<void(const Context& ctx)> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(backgroundMu);
    // Join the tasks that have ended.
    background.remove_if([](const Background& b) { return b.done->load(); });
    Context ctx = backgroundCtx;
    // The place first: once the thread is made nothing here may fail.
    auto at = background.insert(background.end(), Background{done, {}});
    std::function<void()> run = [body = std::move(body), ctx, done] {
        runGuarded(body, ctx);
        done->store(true);
    };
    auto made = opts.spawner ? opts.spawner(std::move(run)) : startThread("background task", std::move(run));
    if (!made) {
        background.erase(at);
        return fail(made.error());
    }
    at->thread = std::move(*made);
    return ok();
}

Status Client::RunBackground(std::function<void(const Context& ctx)> fn) {
    auto st = impl_->spawnBackground(std::move(fn));
    if (!st) log::linef("❌ Hintergrund-Task nicht gestartet: {}", st.error());
    return st;
}

std::optional<std::string> Client::Impl::runInLane(const BackgroundKind& kind, const std::string& id,
                                                   const std::string& action, const std::string& serverID,
                                                   BackgroundLane::Task& task) {
    BackgroundLane* lane;
    {
        std::lock_guard lk(backgroundMu);
        if (handOver && handOver->first != kind.label) {
            log::linef("❌ {}: {}", action, handOver->second);
            return handOver->second;
        }
        lane = &lanes.try_emplace(kind.label, kind).first->second;
    }
    switch (lane->admit(serverID, task)) {
    case BackgroundLane::Admission::run: {
        // The runner takes the waiting tasks of its kind one after the other,
        // and waits a while for the next before it ends.
        auto first = std::make_shared<BackgroundLane::Task>(std::move(task));
        auto made = spawnBackground([lane, first](const Context& bg) mutable {
            runGuarded(first->run, bg);
            first.reset();  // what it holds (its payload) goes now, not when the runner ends
            while (auto next = lane->next(bg, kRunnerLinger)) runGuarded(next->run, bg);
        });
        if (made) return std::nullopt;
        // No thread: the slot goes back and the task stays with the caller, refused.
        task = std::move(*first);
        std::string why = fmt::format("hintergrund-task nicht gestartet: {}", made.error().text());
        log::linef("❌ {}: {} (Auftrag {}, {})", action, why, id, kind.label);
        lane->unrun(why);
        return why;
    }
    case BackgroundLane::Admission::handed:
        return std::nullopt;
    case BackgroundLane::Admission::queued:
        log::linef("⏳ [Hintergrund] {}: {} laufen, Auftrag {} ({}) wartet ({} wartend)", kind.label,
                   lane->running(), id, action, lane->waiting());
        return std::nullopt;
    case BackgroundLane::Admission::refused:
        if (auto why = lane->closed()) {
            log::linef("❌ {}: {}", action, *why);
            return why;
        }
        break;
    }
    std::string why = fmt::format("zu viele gleichzeitige {}: {} laufen, {} warten bereits — später erneut versuchen",
                                  kind.label, lane->running(), lane->waiting());
    log::linef("❌ {}: {}", action, why);
    return why;
}

namespace {

Reply refusal(const std::string& action, const std::string& serverID, std::string why,
              const Client::Refusal& refuse) {
    if (refuse) return refuse(std::move(why));
    return Reply::Response(action, serverID, false, std::move(why));
}

}  // namespace

Reply Client::RunBackground(const BackgroundKind& kind, const std::string& id, const std::string& action,
                            const std::string& serverID, std::function<Reply(const Context& ctx)> fn,
                            Refusal refuse, std::size_t holds) {
    auto shape = [action, serverID, refuse = std::move(refuse)](std::string why) {
        return refusal(action, serverID, std::move(why), refuse);
    };
    // The task answers the command with the reply of fn, on the session of
    // the moment, also when the background ended meanwhile (the write has
    // its own deadline); dropped unrun, it answers with the refusal's shape.
    auto work = std::make_shared<std::function<Reply(const Context&)>>(std::move(fn));
    BackgroundLane::Task task(
        [this, id, label = std::string(kind.label), work, shape](const Context& bg) {
            auto d = std::make_shared<Impl::DueReply>(Impl::DueReply{id, label, shape});
            {
                std::lock_guard lk(impl_->dueMu);
                impl_->due.push_back(d);
            }
            // Off the list also when the work throws.
            struct Off {
                Impl& impl;
                const std::shared_ptr<Impl::DueReply>& d;
                ~Off() {
                    std::lock_guard lk(impl.dueMu);
                    impl.due.remove(d);
                }
            } off{*impl_, d};
            impl_->answerDue(d, (*work)(bg));
        },
        [this, id, action, work, shape](const std::string& why) {
            *work = nullptr;  // what it held (a server's claim) goes before the answer
            log::linef("❌ {}: Auftrag {} nicht ausgeführt: {}", action, id, why);
            (void)Answer(Context::background(), id, shape(why));
        },
        holds);
    if (auto why = impl_->runInLane(kind, id, action, serverID, task)) return shape(std::move(*why));
    return Reply::Later();
}

Reply Client::RunAfterReply(const BackgroundKind& kind, const std::string& id, const std::string& action,
                            const std::string& serverID, Reply reply, std::function<void(const Context& ctx)> fn,
                            Refusal refuse, Dropped dropped) {
    auto gate = std::make_shared<ReplyGate>();
    // Work given up unrun reports after its reply, as its own events would have come.
    auto report = [gate, id, action, dropped = std::move(dropped)](const std::string& why) {
        (void)gate->wait(Context::background().with_timeout(kDroppedReplyWait));
        log::linef("❌ {}: Auftrag {} nicht ausgeführt: {}", action, id, why);
        if (dropped) dropped(why);
    };
    BackgroundLane::Task task(
        [gate, report, fn = std::move(fn)](const Context& bg) {
            // The gate stays shut only when the background ends first.
            if (gate->wait(bg))
                fn(bg);
            else
                report(kShuttingDown);
        },
        report);
    if (auto why = impl_->runInLane(kind, id, action, serverID, task))
        return refusal(action, serverID, std::move(*why), refuse);
    // The gate opens with the reply's next step, and also when that step
    // goes uncalled (a reply that never reaches the writer), so that the
    // task never holds its slot for nothing.
    struct OpenAtEnd {
        std::shared_ptr<ReplyGate> gate;
        ~OpenAtEnd() { gate->open(); }
    };
    auto before = reply.next();
    return std::move(reply).then([before, open = std::make_shared<OpenAtEnd>(gate)](const Status& written) {
        if (before) before(written);
        open->gate->open();
    });
}

Reply Client::RunTreeRemoval(const std::string& id, const std::string& action, const std::string& serverID,
                             std::function<Reply(const Context& ctx)> fn, Refusal refuse) {
    auto hold = gameserver::claimRemoval(impl_->marks, serverID);
    if (!hold) {
        log::linef("❌ {}: {}", action, hold.error());
        return refuse(hold.error().text());
    }
    // The claim ends before the reply goes out (the dashboard may send the
    // next change at once), or with the task when it is refused or dropped
    // unrun; a runner keeps its first task until its queue is done.
    return RunBackground(
        background::kTreeRemovals, id, action, serverID,
        [slot = std::make_shared<gameserver::RemovalHold>(std::move(*hold)), fn = std::move(fn)](const Context& bg) {
            struct Release {
                gameserver::RemovalHold& h;
                ~Release() { h.reset(); }
            } release{*slot};
            return fn(bg);
        },
        std::move(refuse));
}

std::string Client::TreeRemovalBusy(const std::string& serverID) const {
    if (!impl_->marks->Removing(serverID)) return std::string();
    return gameserver::markRefusal(serverID, gameserver::MarkKind::work, gameserver::MarkKind::removal).text();
}

Status Client::Connect(const Context& ctx) {
    std::string url = impl_->configSnapshot().Dashboard.URL;
    if (!url.starts_with("wss://"))
        return failf("❌ SICHERHEITSFEHLER: Nur sichere WebSocket-Verbindungen erlaubt (wss://). Aktuelle URL: {}", url);
    log::line("🔒 TLS-Validierung erfolgreich: WebSocket verwendet sichere Verbindung (wss://)");
    return impl_->connectWithRetry(ctx);
}

void Client::Disconnect() {
    auto c = impl_->current();
    if (!c) return;
    log::line("👋 Verbindung wird geschlossen...");
    c->Close(1000, "daemon shutdown");
}

// ---------------------------------------------------------------- reconnect loop

Status Client::Impl::connectWithRetry(const Context& ctx) {
    while (!ctx.done()) {
        Status st = ok();
        // Whatever a session throws (the host out of memory, descriptors or
        // threads) ends only that session: the loop retries after its pause.
        try {
            st = doConnect(ctx);
        } catch (const std::exception& e) {
            st = failf("sitzung abgebrochen: {}", e.what());
        }
        if (ctx.done()) {
            log::line("🛑 Shutdown erkannt, beende Reconnect-Loop");
            return fail(ctx.err());
        }
        if (!st) log::linef("❌ {}", st.error());
        int n = ++reconnectAttempts;
        connected = false;
        log::linef("❌ Verbindung unterbrochen (Versuch {})", n);
        auto delay = std::min<std::chrono::milliseconds>(opts.backoff_step * n, opts.max_reconnect_delay);
        log::linef("⏳ Erneuter Verbindungsversuch in {}...", format_duration(delay));
        if (!ctx.sleep_for(delay)) break;
    }
    return fail(ctx.err());
}

Status Client::Impl::doConnect(const Context& ctx) {
    std::string url = configSnapshot().Dashboard.URL;
    log::linef("🔌 Verbinde mit Dashboard: {}", url);

    DialOptions dopts;
    dopts.timeout = opts.dial_timeout;
    dopts.writeTimeout = opts.write_timeout;
    dopts.readLimit = opts.read_limit;
    dopts.caFile = opts.ca_file;
    auto dialled = Connection::Dial(ctx, url, dopts);
    if (!dialled) {
        if (ctx.done()) return fail(ctx.err());
        return fail_wrap("websocket dial fehlgeschlagen", dialled.error());
    }
    std::shared_ptr<Connection> c = *dialled;
    std::shared_ptr<Connection> previous;
    {
        std::lock_guard lk(connMu);
        previous = std::exchange(conn, c);
    }
    previous.reset();  // the previous connection ends here, outside the lock
    log::line("🔗 WebSocket verbunden");

    // Weak: the connection holds the reader, which holds the queue.
    auto in = std::make_shared<Inbound>(opts.inbound_frames, opts.inbound_bytes,
                                        [w = std::weak_ptr<Connection>(c)] {
                                            if (auto c = w.lock()) c->Resume();
                                        });
    c->Start(
        [this, in](json frame, std::size_t bytes) {
            // Acknowledgements count when they arrive, also while a command runs.
            if (in->registered && json_text(frame, "type") == "heartbeat_ack") {
                vermerkeAck();
                log::line("💚 Heartbeat ACK empfangen");
                return true;
            }
            return in->push(std::move(frame), bytes);
        },
        [in](const Error& why) { in->close(why); });

    if (auto st = authenticate(ctx, *in); !st) {
        // At shutdown the connection is left for Disconnect to close.
        if (ctx.done()) return fail(ctx.err());
        c->Close(1000, "auth failed");
        return fail_wrap("authentifizierung fehlgeschlagen", st.error());
    }
    in->registered = true;
    // What earlier sessions could not be told goes first; only then does
    // this session take replies.
    if (auto st = flushKept(ctx, c); !st) {
        if (ctx.done()) return fail(ctx.err());
        c->Close(1001, "antworten nicht gesendet");
        return st;
    }
    reconnectAttempts = 0;
    connected = true;
    vermerkeAck();
    log::line("✅ Verbindung erfolgreich hergestellt");

    Context session = ctx.with_cancel();

    std::mutex endMu;  // guards loopResult
    std::condition_variable endCv;
    std::optional<Status> loopResult;
    auto wake = ctx.on_done([&] {
        std::lock_guard lk(endMu);
        endCv.notify_all();
    });
    Status result = ok();
    {
        std::jthread loop, heartbeat, backlog;
        auto made = startThread("message loop", [&] {
            Status r = messageLoop(session, *in);
            std::lock_guard lk(endMu);
            loopResult = std::move(r);
            endCv.notify_all();
        });
        if (made) {
            loop = std::move(*made);
            made = startThread("heartbeat", [&] { heartbeatLoop(session); });
        }
        if (made) {
            heartbeat = std::move(*made);
            // The backlog goes out beside the loop: the first commands are read
            // and answered while it drains.
            made = startThread("event backlog", [&] {
                if (auto st = flushBufferedEvents(session); !st)
                    log::linef("⚠️  Fehler beim Senden gepufferter Events: {}", st.error());
            });
        }
        if (!made) {
            // No thread for a part of the session (the host's limit): the
            // session ends and the reconnect loop tries again after its pause.
            connected = false;
            session.cancel();
            {
                std::lock_guard clk(connMu);
                live.reset();
            }
            c->Close(1013, "try again later");
            return failf("sitzung nicht gestartet: {}", made.error().text());  // the threads made join here
        }
        backlog = std::move(*made);

        std::unique_lock lk(endMu);
        endCv.wait(lk, [&] { return loopResult.has_value() || ctx.done(); });
        if (loopResult && !ctx.done()) {
            const Status& r = *loopResult;
            if (!r && !r.error().is(Errc::cancelled)) log::linef("⚠️  Verbindung verloren: {}", r.error());
            result = fail("verbindung unterbrochen");
            // Until the next session is registered, replies find no
            // connection (at shutdown the session lives on until Disconnect
            // closes it).
            std::lock_guard clk(connMu);
            live.reset();
        } else {
            // The connection stays for Disconnect to close.
            result = fail(ctx.err());
        }
        lk.unlock();
        connected = false;
        session.cancel();
        // The threads join here: the backlog and the heartbeat at once, the
        // message loop when the command it runs (if any) has seen the
        // cancellation.
    }
    return result;
}

// ---------------------------------------------------------------- heartbeat

void Client::Impl::vermerkeAck() {
    std::lock_guard lk(lastAckMu);
    lastAck = steady::now();
}

std::pair<steady::duration, bool> Client::Impl::ackUeberfaellig() {
    std::lock_guard lk(lastAckMu);
    if (!lastAck) return {steady::duration::zero(), false};
    auto age = steady::now() - *lastAck;
    return {age, age > opts.ack_timeout};
}

void Client::Impl::heartbeatLoop(const Context& ctx) {
    log::line("💓 Heartbeat-Loop gestartet");
    auto next = steady::now() + opts.heartbeat_interval;
    while (true) {
        auto wait = next - steady::now();
        if (wait > steady::duration::zero() && !ctx.sleep_for(wait)) break;
        if (ctx.done()) break;
        next += opts.heartbeat_interval;
        if (auto st = sendHeartbeat(ctx); !st) log::linef("❌ Heartbeat-Fehler: {}", st.error());
        auto [age, overdue] = ackUeberfaellig();
        if (overdue) {
            log::linef("💔 Seit {:.0f}s keine Heartbeat-Bestaetigung — Verbindung gilt als tot, baue neu auf",
                       std::chrono::duration<double>(age).count());
            if (auto c = current()) c->Close(1001, "keine heartbeat-bestaetigung");
            return;
        }
    }
    log::line("💔 Heartbeat-Loop beendet");
}

json Client::Impl::heartbeatServers(json& summary) {
    json servers = json::array();
    summary = json{{"installing", 0}, {"offline", 0}, {"other", 0}, {"running", 0}, {"total", 0}};
    gameserver::Manager* m = self.deps_.serverManager;
    if (!m) return servers;
    for (const auto& s : m->All()) {
        if (!s) continue;
        auto rs = s->ResourceStats();
        servers.push_back(json{
            {"players", nullptr},
            {"server_id", s->ID()},
            {"name", s->Name()},
            {"status", s->State()},
            {"type", s->GameType()},
            {"cpu_percent", rs.CPUPercent},
            {"ram_used_mb", rs.MemoryMiB},
            {"ram_total_mb", rs.MemoryLimitMiB},
        });
    }
    summary = m->Summary();
    return servers;
}

Status Client::Impl::sendHeartbeat(const Context& ctx) {
    auto cfg = configSnapshot();
    std::string path = cfg.Filesystem.BaseDirectory.empty() ? "/" : cfg.Filesystem.BaseDirectory;
    json payload;
    if (auto hw = hardware(path)) payload["hardware"] = std::move(*hw);
    else log::linef("⚠️  Hardware-Stats nicht verfügbar: {}", hw.error());
    json summary;
    payload["servers"] = heartbeatServers(summary);
    payload["summary"] = std::move(summary);
    {
        std::lock_guard lk(identityMu);
        payload["daemon_id"] = daemonID;
    }
    payload["timestamp"] = unix_seconds();
    json frame{{"payload", std::move(payload)}, {"type", "heartbeat"}};
    return writeText(ctx, protocol::EncodeFrame(frame));
}

}  // namespace korvane::websocket
