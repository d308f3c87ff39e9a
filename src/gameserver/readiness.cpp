#include "gameserver/readiness.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "events/bus.hpp"
#include "gameserver/console.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"

namespace korvane::gameserver {

namespace {
// Reading a whole container log (the engine keeps a bounded one) takes far less.
constexpr auto kLogRead = std::chrono::minutes(2);
}  // namespace

bool ReadyCondition::matches(std::string_view line) const {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return line.find(t) != std::string_view::npos; });
}

ReadyCondition readyCondition(const std::string& doneString, const protocol::Ready& ready) {
    ReadyCondition c;
    if (!doneString.empty()) c.texts.push_back(doneString);
    for (const auto& t : ready.log_line)
        if (!t.empty() && std::find(c.texts.begin(), c.texts.end(), t) == c.texts.end()) c.texts.push_back(t);
    c.named = !c.texts.empty() || ready.port > 0 || ready.query.has_value();
    // A day at most: a bound beyond that is no bound a start waits for.
    constexpr std::int64_t kMost = 24 * 3600;
    if (c.named && ready.timeout_sec > 0) c.timeout = std::chrono::seconds(std::min(ready.timeout_sec, kMost));
    return c;
}

void findReadyInLog(Server& s, const std::string& cid, const std::vector<std::string>& texts, bool history) {
    if ((texts.empty() && !history) || cid.empty() || !s.HasRuntime() || !s.services().engine) return;
    auto& engine = *s.services().engine;
    const Context c = s.Ctx().with_timeout(kLogRead);
    auto stream = engine.ContainerLogs(c, cid, docker::LogsOptions{});
    if (!stream) {
        if (!c.done()) log::linef("⚠️  [Server {}] Container-Log nicht lesbar: {}", s.ID(), stream.error());
        c.cancel();
        return;
    }
    ReadyCondition cond;
    cond.texts = texts;
    bool found = false;
    // The newest lines, as many as the history keeps.
    const std::size_t keep = s.Options().historyLines;
    std::deque<std::string> lines;
    ConsoleLineSplitter splitter;
    std::vector<char> buf(kMaxConsoleLine);
    auto onLine = [&](const std::string& line, bool) {
        if (!found && cond.matches(line)) found = true;
        if (history && !line.empty() && keep > 0) {
            if (lines.size() == keep) lines.pop_front();
            lines.push_back(sanitize_utf8(line));
        }
    };
    while (history || (!found && s.State() == StateStarting)) {
        auto n = (*stream)->Read(buf);
        if (!n || *n == 0) break;
        splitter.Feed(std::string_view(buf.data(), *n), onLine);
    }
    splitter.Finish(onLine);
    (*stream)->Close();
    c.cancel();
    if (history && s.ContainerID() == cid)
        s.ConsoleBuffer().Prepend(std::vector<std::string>(std::make_move_iterator(lines.begin()),
                                                           std::make_move_iterator(lines.end())));
    if (!found || s.ContainerID() != cid || !s.MarkRunningIfStarting()) return;
    log::linef("✅ [Server {}] done_string im Container-Log gefunden → State: running ({})", s.ID(),
               quote(cond.texts.front()));
    s.FollowStats();
}

struct ReadinessWatch::Wait {
    Context ctx;
    std::shared_ptr<Server> srv;
    Context::clock::time_point deadline;
    Done done;
    std::shared_ptr<events::Queue> queue;
    std::unique_ptr<Context::Callback> onEnd;
    bool looked = false;  // the state was looked at once, after subscribing
};

namespace {

struct Outcome {
    Status ready;
    bool limit = false;
};

// Whether the wait has ended, and how. Reads only what is queued.
std::optional<Outcome> look(ReadinessWatch::Wait& w, Context::clock::time_point now) {
    if (!w.looked) {
        w.looked = true;
        const std::string cur = w.srv->State();
        if (cur == StateRunning) return Outcome{ok()};
        // A server that is already down will not become ready by waiting.
        if (Server::isDownState(cur)) return Outcome{failf("server went {} while waiting for ready", cur)};
        if (w.srv->Emitter().Closed()) return Outcome{fail("event bus closed")};
    }
    while (auto m = w.queue->TryPop()) {
        const std::string data = events::ExtractData(*m);
        if (Server::isDownState(data)) return Outcome{failf("server went {} while waiting for ready", data)};
        if (data == StateRunning) return Outcome{ok()};
    }
    if (w.queue->Closed()) return Outcome{fail("event bus closed")};
    if (w.ctx.done()) return Outcome{fail(w.ctx.err())};
    if (now >= w.deadline) return Outcome{fail("context deadline exceeded", Errc::timeout), true};
    return std::nullopt;
}

// Ends the wait: its hold on its server, the server's bus and its context
// goes now; what is left to run is its done with the outcome.
std::function<void()> finish(std::unique_ptr<ReadinessWatch::Wait> w, Outcome o) {
    w->srv->Emitter().Unsubscribe(std::string(events::TopicStatus), w->queue);
    w->onEnd.reset();  // not under any lock of the watch: its callback takes the waker's
    auto done = std::make_shared<ReadinessWatch::Done>(std::move(w->done));
    w.reset();
    return [done, o = std::move(o)] {
        if (*done) (*done)(o.ready, o.limit);
        // What its captures hold goes now, not when the next outcome runs.
        *done = nullptr;
    };
}

}  // namespace

void ReadinessWatch::Waker::kick() {
    {
        std::lock_guard lk(mu);
        kicked = true;
    }
    cv.notify_one();
}

ReadinessWatch::ReadinessWatch() = default;

Status ReadinessWatch::startLocked() {
    if (thread_.joinable()) return ok();
    if (!delivery_.joinable()) {
        auto d = startThread("readiness delivery", [this] { deliver(); });
        if (!d) return fail(d.error());
        delivery_ = std::move(*d);
    }
    auto t = startThread("readiness watch", [this] { loop(); });
    if (!t) return fail(t.error());
    thread_ = std::move(*t);
    return ok();
}

ReadinessWatch::~ReadinessWatch() { Stop(); }

void ReadinessWatch::Watch(const Context& ctx, std::shared_ptr<Server> srv, std::chrono::nanoseconds timeout,
                           Done done) {
    auto w = std::make_unique<Wait>();
    w->ctx = ctx;
    w->srv = std::move(srv);
    w->deadline = Context::clock::now() + std::chrono::duration_cast<Context::clock::duration>(timeout);
    w->done = std::move(done);
    // A queue that wakes the thread; the waker outlives a publisher that
    // still holds the queue after its wait has ended.
    w->queue = std::make_shared<events::Queue>(16, [k = waker_] { k->kick(); });
    w->srv->Emitter().Subscribe(std::string(events::TopicStatus), w->queue);
    w->onEnd = ctx.on_done([k = waker_] { k->kick(); });
    Status refused = fail("readiness watch ended", Errc::cancelled);
    {
        std::lock_guard lk(mu_);
        // Its threads come with the first wait; without them (the host's
        // limit) this wait ends at once with why, and the next tries again.
        if (!ended_) refused = startLocked();
        if (refused) incoming_.push_back(std::move(w));
    }
    if (w) {
        finish(std::move(w), {std::move(refused)})();
        return;
    }
    waker_->kick();
}

void ReadinessWatch::Stop() {
    std::jthread loopThread, deliveryThread;
    {
        std::lock_guard lk(mu_);
        ended_ = true;
        loopThread = std::move(thread_);
        deliveryThread = std::move(delivery_);
    }
    waker_->kick();
    if (loopThread.joinable()) loopThread.join();
    // Every outcome handed over is still told, then the delivery ends.
    {
        std::lock_guard lk(outboxMu_);
        outboxEnded_ = true;
    }
    outboxCv_.notify_one();
    if (deliveryThread.joinable()) deliveryThread.join();
}

void ReadinessWatch::handOver(std::function<void()> outcome) {
    {
        std::lock_guard lk(outboxMu_);
        outbox_.push_back(std::move(outcome));
    }
    outboxCv_.notify_one();
}

void ReadinessWatch::deliver() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lk(outboxMu_);
            outboxCv_.wait(lk, [this] { return !outbox_.empty() || outboxEnded_; });
            if (outbox_.empty()) return;
            next = std::move(outbox_.front());
            outbox_.pop_front();
        }
        next();
    }
}

void ReadinessWatch::loop() {
    std::vector<std::unique_ptr<Wait>> waits;
    for (;;) {
        bool ending;
        {
            std::lock_guard lk(mu_);
            for (auto& w : incoming_) waits.push_back(std::move(w));
            incoming_.clear();
            ending = ended_;
        }
        const auto now = Context::clock::now();
        std::vector<std::pair<std::unique_ptr<Wait>, Outcome>> ended;
        for (auto& w : waits) {
            auto o = ending ? std::optional<Outcome>(Outcome{fail("readiness watch ended", Errc::cancelled)})
                            : look(*w, now);
            if (o) ended.emplace_back(std::move(w), std::move(*o));
        }
        std::erase(waits, nullptr);
        for (auto& [w, o] : ended) handOver(finish(std::move(w), std::move(o)));
        ended.clear();
        if (ending) return;
        std::optional<Context::clock::time_point> next;
        for (const auto& w : waits) next = next ? std::min(*next, w->deadline) : w->deadline;
        std::unique_lock lk(waker_->mu);
        auto kicked = [this] { return waker_->kicked; };
        if (next) waker_->cv.wait_until(lk, *next, kicked);
        else waker_->cv.wait(lk, kicked);
        waker_->kicked = false;
    }
}

}  // namespace korvane::gameserver
