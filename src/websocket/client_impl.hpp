#pragma once
// Inside of the dashboard client (shared by the files of this folder only).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "events/held.hpp"
#include "gameserver/runtime.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/connection.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::websocket {

// Frames of one session on their way from the reading io thread to the
// registration and then the message loop, in arrival order. Bounded by count
// and bytes: above either mark the reader pauses (push says so), and resume
// runs once pop has taken the queue down to half of both.
class Inbound {
public:
    Inbound(std::size_t maxFrames, std::size_t maxBytes, std::function<void()> resume);
    // Queues a frame of that many bytes; false when the queue is at its mark.
    bool push(nlohmann::json frame, std::size_t bytes);
    // The connection ended; pop reports it after the frames before it.
    void close(Error why);
    // The next frame; an error once the connection has ended and no frame is
    // left, when ctx ends (its error) or when the time-out passes.
    Result<nlohmann::json> pop(const Context& ctx,
                               std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

    // Set once the registration is through: from then on acknowledgements are
    // recorded by the reader as they arrive instead of being queued.
    std::atomic<bool> registered{false};

private:
    const std::size_t maxFrames_;
    const std::size_t maxBytes_;
    const std::function<void()> resume_;
    std::mutex m_;  // guards frames_, bytes_, paused_ and closed_
    std::condition_variable cv_;
    std::deque<std::pair<nlohmann::json, std::size_t>> frames_;
    std::size_t bytes_ = 0;
    bool paused_ = false;
    std::optional<Error> closed_;
};

struct Client::Impl {
    Impl(Client& c, Options o);
    ~Impl();

    Client& self;
    Options opts;

    std::mutex connMu;  // guards conn, live, kept and keptBytes
    std::shared_ptr<Connection> conn;
    // The connection of the registered session, which replies go on; empty
    // while none is (dialling, registering, between sessions). A late reply
    // takes whichever the client holds when its work ends.
    std::shared_ptr<Connection> live;

    // Replies that found no registered session, or whose write broke with
    // its connection, in the order they were due. The next session writes
    // them, each once, before it takes any other reply (it becomes live only
    // once none is left). Bounded by bytes: beyond keptLimit a reply is kept
    // in its short form.
    struct KeptReply {
        std::string id;
        std::string frame;
        std::string standIn;  // for a frame too large to copy for its write: kept when that write fails
        std::string sent;     // the writer's log line
        std::int64_t row = 0;  // its row in the store, for one a predecessor handed over
    };
    std::deque<KeptReply> kept;
    std::int64_t storedSeen = 0;  // the last stored row taken into kept
    std::size_t keptBytes = 0;
    std::size_t keptLimit = 0;
    // Set by the hand-over to a successor: what is kept goes into the store
    // (storeKept), and no session of this process takes the stored replies.
    bool keptHandedOver = false;
    // Moves the kept replies into the store when the hand-over set it.
    void storeKept();
    // Puts the replies a predecessor handed over in front of those kept here.
    void takeStoredKept();
    // Keeps r (lock held); false when it had to take its short form.
    bool keepLocked(KeptReply r);
    // Where a reply kept now waits, for the log line (lock held).
    std::string keptWhere() const;
    // Keeps r, or writes it on a session registered since its write failed on
    // the connection failed; logs what became of it.
    void keepAfterFailure(const Context& ctx, KeptReply r, const std::shared_ptr<Connection>& failed);
    // Writes the kept replies on c, then makes c the session replies go on.
    Status flushKept(const Context& ctx, const std::shared_ptr<Connection>& c);
    std::atomic<bool> connected{false};

    std::mutex identityMu;  // guards sessionToken and daemonID
    std::string sessionToken;
    std::string daemonID;

    int reconnectAttempts = 0;  // connection task only

    std::mutex lastAckMu;  // guards lastAck
    std::optional<std::chrono::steady_clock::time_point> lastAck;

    Context backgroundCtx = Context::background().with_cancel();
    // The servers' marks (the manager's, else the client's own), which a tree
    // removal takes: meanwhile the server's files take no other change and
    // its start, stop, install, update, restore and config apply are refused.
    std::shared_ptr<gameserver::InstallMarks> marks;
    struct Background {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex backgroundMu;  // guards background and lanes (the map; each lane locks itself)
    std::list<Background> background;
    std::map<std::string, BackgroundLane> lanes;  // by the kind's label
    // While a hand-over holds the background: the one kind still taken, and
    // the refusal of the others.
    std::optional<std::pair<std::string, std::string>> handOver;
    // Runners at a task, of every lane but the hand-over's own kind.
    std::size_t busyBesideHeld();
    // The commands whose work runs in a lane and whose reply is still due.
    // Each is answered once: by its work, or by a hand-over that could not
    // wait for that work (dueMu guards the list and every record's flags).
    struct DueReply {
        std::string id;
        std::string lane;  // the kind's label
        std::function<Reply(std::string why)> shape;
        bool answered = false;
        bool cut = false;  // cancelled by the hand-over: a failure is answered with cutWhy
    };
    std::mutex dueMu;
    std::list<std::shared_ptr<DueReply>> due;
    std::string cutWhy;
    // Cancels the running work of every kind but a hand-over's own and gives
    // it grace to end; a failure of the cut work is answered with cut, and
    // what still runs after grace is answered so at once. False then.
    bool cutRunning(std::chrono::milliseconds grace, const std::string& cut);
    // Answers d with what its work returned, unless it was answered already.
    void answerDue(const std::shared_ptr<DueReply>& d, Reply r);
    Status spawnBackground(std::function<void(const Context& ctx)> body);
    // Runs task in the lane of kind, or queues it there for serverID;
    // nothing then. When the lane is full for serverID, or no thread can be
    // made for it, task stays with the caller and the refusal's text is returned.
    std::optional<std::string> runInLane(const BackgroundKind& kind, const std::string& id, const std::string& action,
                                         const std::string& serverID, BackgroundLane::Task& task);
    void stopBackground();

    std::shared_ptr<Connection> current();
    Status writeText(const Context& ctx, std::string text);

    // Configuration values, read from the loaded configuration.
    config::Config configSnapshot() const;
    void storeSessionToken(const std::string& token);

    Status connectWithRetry(const Context& ctx);
    Status doConnect(const Context& ctx);
    Status authenticate(const Context& ctx, Inbound& in);
    Status loadServerRegistry(const nlohmann::json& entries);
    Status messageLoop(const Context& ctx, Inbound& in);
    void handleMessage(const Context& ctx, const nlohmann::json& frame);
    void handleCommand(const Context& ctx, const nlohmann::json& frame);
    Reply fallback(const Context& ctx, const Command& cmd);
    void heartbeatLoop(const Context& ctx);
    Status sendHeartbeat(const Context& ctx);
    nlohmann::json heartbeatServers(nlohmann::json& summary);
    void vermerkeAck();
    std::pair<std::chrono::steady_clock::duration, bool> ackUeberfaellig();

    // Outcomes of events handed to the connection without waiting. The io
    // thread only queues them; one lane of its own logs them and buffers the
    // failed ones, so that no store work or log write runs on the io thread.
    struct EventOutcome {
        Status status;
        protocol::Namespace ns;
        std::string action;
        nlohmann::json payload;
    };
    std::mutex outcomesMu;  // guards outcomes, outcomesEnding, heldWake and outcomesLane
    std::condition_variable outcomesCv;
    std::vector<EventOutcome> outcomes;
    bool outcomesEnding = false;
    bool heldWake = false;  // an event was held: the lane starts offering them again
    std::jthread outcomesLane;
    void queueOutcome(EventOutcome o);  // any thread
    void outcomesLoop();
    // Makes the lane when it is not there (the first event after a host
    // gave no thread tries again); events queue meanwhile.
    void startOutcomes();
    void stopOutcomes();  // handles everything queued, then ends the lane
    // Failure log throttle (outcomes lane only).
    std::optional<std::chrono::steady_clock::time_point> failureWindowEnd;
    std::size_t failuresInWindow = 0;
    void eventFailed(const EventOutcome& o, std::chrono::steady_clock::time_point now);
    void summariseFailures(std::chrono::steady_clock::time_point now);

    Status bufferEvent(const protocol::Namespace& ns, const std::string& action, const nlohmann::json& payload,
                       bool quiet = false);
    // Events that the store's buffer did not take while no connection did
    // either: kept here (a sixty-fourth of the host's memory, then streamed
    // output shed) and handed on by retryHeld, on the outcomes lane at
    // least every few seconds and after every registration's drain.
    events::HeldEvents held{hostMemoryShare(64)};
    std::atomic<bool> heldNoted{false};     // the store's failure is logged for this spell
    std::atomic<bool> heldOverNoted{false};  // kept events beyond the bound are logged for this spell
    // The connection whose backlog has gone out: only behind it may held
    // events go to the dashboard (before, they go into the store and so
    // behind the backlog).
    std::mutex drainedMu;
    std::weak_ptr<Connection> drained;
    void holdEvent(const protocol::Namespace& ns, const std::string& action, const nlohmann::json& payload,
                   std::size_t bytes);
    // To the connection while connected, else into the store.
    void retryHeld();
    Status drainBuffer(const Context& ctx);
    Status writeEvent(const Context& ctx, const protocol::Namespace& ns, const std::string& action,
                      const nlohmann::json& payload);
    Status flushBufferedEvents(const Context& ctx);

    Result<nlohmann::json> hardware(const std::string& path);
};

// The registry id of an entry as text (numbers cut toward zero), or empty.
std::string registryServerID(const nlohmann::json& v);

}  // namespace korvane::websocket
