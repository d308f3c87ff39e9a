#pragma once
// The readiness waits of started servers, all on one thread. A wait is for an
// event (the server turns "running" or goes down), not work: it holds no
// thread and no slot of the start's own, so servers whose game takes long to
// become ready, or never does, hold back no other start.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "protocol/job.hpp"

namespace korvane::gameserver {

class Server;

// What makes a start ready: the console texts (the game data's done text and
// the job's log lines), the port or query the init checks and reports as
// "ready" on its agent socket, and the condition's own bound. A start that
// names none of them counts as running after the short fallback timer; one
// that names some waits for them, up to their bound (none: the start's own
// readiness wait decides).
struct ReadyCondition {
    std::vector<std::string> texts;
    bool named = false;
    std::chrono::seconds timeout{0};
    // Whether line holds one of the texts (plain, case-sensitive).
    bool matches(std::string_view line) const;
};
ReadyCondition readyCondition(const std::string& doneString, const protocol::Ready& ready);

// The ready texts of a start whose console did not follow all of its output
// (the daemon ended during the start, or the engine's connection broke):
// looked for in the container's log, which begins with this start (each
// start makes its container anew). Found while the server is still
// "starting": "running", as the console reader's find makes it. With
// history, the log's lines also become the console history (a re-adopted
// server's console viewers see what the game printed before). A task of the
// server's (Server::Go); the read ends with the server's context and within a
// bound of its own.
void findReadyInLog(Server& s, const std::string& containerID, const std::vector<std::string>& texts,
                    bool history = false);

class ReadinessWatch {
public:
    // How a wait ended: ok once the server is "running"; else why not, and
    // limit when its time ran out (the server may still be up).
    using Done = std::function<void(const Status& ready, bool limit)>;

    ReadinessWatch();
    // Ends every wait that is left (Stop).
    ~ReadinessWatch();
    ReadinessWatch(const ReadinessWatch&) = delete;
    ReadinessWatch& operator=(const ReadinessWatch&) = delete;

    // Follows srv until it is "running", goes down, its bus closes, ctx ends
    // or timeout passes. The status topic is subscribed before the state is
    // looked at, so a change in between is not missed. done runs once, on
    // the watch's delivery thread (on the caller's once the watch has
    // ended): a done that waits (a full send queue) holds no other wait's
    // end or deadline, only the outcomes handed over after it.
    void Watch(const Context& ctx, std::shared_ptr<Server> srv, std::chrono::nanoseconds timeout, Done done);
    // Ends the waits left (done with the cancel) and the thread. Idempotent.
    void Stop();

    struct Wait;

private:
    // What a subscriber's queue and a context ending wake the thread with.
    struct Waker {
        std::mutex mu;  // guards kicked
        std::condition_variable cv;
        bool kicked = false;
        void kick();
    };
    void loop();
    // Makes the threads that are not there yet; mu_ is held.
    Status startLocked();
    // Runs the handed-over outcomes in the order they ended.
    void deliver();
    // Hands an ended wait's outcome to the delivery thread; never waits.
    void handOver(std::function<void()> outcome);

    const std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    std::mutex mu_;  // guards incoming_, ended_ and the making and taking of the threads
    std::vector<std::unique_ptr<Wait>> incoming_;
    bool ended_ = false;
    // One outcome per wait that ended and was not yet told: bounded by the
    // waits, that is by the servers.
    std::mutex outboxMu_;  // guards outbox_ and outboxEnded_
    std::condition_variable outboxCv_;
    std::deque<std::function<void()>> outbox_;
    bool outboxEnded_ = false;
    std::jthread delivery_;  // before thread_: the watch hands over to it
    std::jthread thread_;    // last: started when the rest is there
};

}  // namespace korvane::gameserver
