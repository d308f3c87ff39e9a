#pragma once
// The dashboard client: one TLS WebSocket connection to the dashboard for the
// life of the process (reconnect with back-off, registration, heartbeat and
// acknowledgement watchdog), the command dispatch, the reply writer and the
// event delivery with its offline buffer.
//
// Threads: Connect runs the reconnect loop on its caller's task. Per session
// the stream lives on one io thread (reads, writes, closes); a command thread
// runs the commands one at a time in arrival order; a heartbeat thread ticks.
// Every other thread hands frames to the io thread and waits for the write.
//
// Command handlers of the features are objects of their own (handlers_*.hpp)
// that the start-up registers with the client's router; see dispatch.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "protocol/message.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/reply.hpp"

namespace korvane::config {
struct Config;
}
namespace korvane::gameserver {
class Manager;
}
namespace korvane::database {
class Database;
}
namespace korvane::gameserver::docker {
class VolumeManager;
}
namespace korvane::rootserver {
using VolumeManager = gameserver::docker::VolumeManager;
}
namespace korvane::manager {
class PortManager;
}
namespace korvane::befund {
struct Maschinenbefund;
}

namespace korvane::websocket {

using namespace std::chrono_literals;

struct BackgroundKind;  // client_background.hpp

// Intervals and limits of the connection; the defaults are the daemon's.
struct Options {
    std::chrono::milliseconds heartbeat_interval = 30s;
    std::chrono::milliseconds ack_timeout = 100s;  // strictly longer counts as overdue
    std::chrono::milliseconds backoff_step = 2s;
    std::chrono::milliseconds max_reconnect_delay = 60s;
    std::chrono::milliseconds register_timeout = 30s;  // wait for the answer to "register"
    std::chrono::milliseconds dial_timeout = 30s;      // TCP + TLS + upgrade
    std::chrono::milliseconds write_timeout = 60s;     // one frame on the wire, plus 1 s per MiB
    std::size_t read_limit = 64u * 1024 * 1024;        // bytes per incoming message
    // Frames read and not yet taken by the message loop: above either mark
    // the socket is not read until the loop has taken half of them.
    std::size_t inbound_frames = 256;
    std::size_t inbound_bytes = 16u * 1024 * 1024;
    // Events that cannot be written: the first failure is logged in full,
    // later ones as one count per interval (they are buffered all the same).
    std::chrono::milliseconds send_failure_log_interval = 10s;
    // Replies kept for the next session while none is registered, in bytes
    // (0: a sixteenth of the host's memory); beyond it a reply is kept in
    // its short form (its outcome without its data).
    std::size_t kept_reply_bytes = 0;
    // An extra trust anchor (PEM file) besides the system's trust store.
    std::string ca_file;
    // Host figures and machine findings; empty means the host's real ones.
    std::function<Result<nlohmann::json>(const std::string& path)> hardware;
    std::function<befund::Maschinenbefund(const Context&, bool databaseCredentialsKnown)> machine;
    // Makes the thread of a background task; empty means startThread. A
    // test makes it fail as a host out of threads does.
    std::function<Result<std::jthread>(std::function<void()>)> spawner;
};

// The objects the client uses; it owns none of them. Absent ones are null.
struct Deps {
    config::Config* config = nullptr;  // the loaded configuration
    std::string configPath;            // daemon.yaml, for Save
    gameserver::Manager* serverManager = nullptr;
    rootserver::VolumeManager* volumeManager = nullptr;
    database::Database* db = nullptr;
    manager::PortManager* portMgr = nullptr;
    std::string sftpFingerabdruck;  // empty when SFTP does not run
    int sftpPort = 0;               // 0 when SFTP does not run
    std::string version = "1.0.44";
};

class Client {
public:
    explicit Client(Deps deps, Options opts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs the reconnect loop until ctx ends; fails at once for an address
    // that does not begin with "wss://".
    Status Connect(const Context& ctx);
    // Closes the current connection (if one was ever made) with 1000 "daemon shutdown".
    void Disconnect();

    // Sends an event now, or buffers it in the store while not connected or
    // when the write fails. Errors only when buffering failed. Any thread.
    Status SendEvent(const Context& ctx, const protocol::Namespace& ns, const std::string& action,
                     const nlohmann::json& payload);

    // The one reply writer: the frame of reply for the command id, written
    // on the connection of the session registered at that moment, bounded
    // by ctx; so a late reply of work that outlived its session goes out on
    // the next one. When no session is registered, the reply is kept and
    // written once on the next session before any other reply; so is a
    // reply whose write broke with its connection, unless a step after it
    // acts on that failure (Reply::then) or ctx ended. The status
    // is returned for a handler that goes on only after its answer went
    // out (a kept reply counts as not yet out). Nothing for Later.
    Status Answer(const Context& ctx, const std::string& id, Reply reply);

    // Runs fn on a task of its own that the client joins when it is
    // destroyed; ctx ends then. Only for tasks that live as long as what
    // they serve and whose number their caller bounds (a console's stream,
    // the workers of a fixed pool): the one-shot work of a command runs in
    // a lane of its kind (below), so that a burst of commands never grows
    // the threads.
    // Fails (logged) when no thread can be made for it.
    Status RunBackground(std::function<void(const Context& ctx)> fn);
    // The same for the work of a long command whose reply fn returns (and
    // the writer writes), bounded by its kind: it runs now, or waits for a
    // task of its kind to end (Reply::Later either way), or, when too many
    // wait already (for key, and beyond it), fn is dropped and the refusal
    // is the command's reply. key is the server the work is for (or the
    // command's own id when it is for none). refuse shapes that refusal
    // from its text (default: the general reply with key as its server);
    // when fn waited and is given up unrun (shutdown), the command is
    // answered so, in the same shape. holds: the bytes fn holds while it
    // waits (its payload), for a kind bounded by memory.
    using Refusal = std::function<Reply(std::string why)>;
    Reply RunBackground(const BackgroundKind& kind, const std::string& id, const std::string& action,
                        const std::string& key, std::function<Reply(const Context& ctx)> fn,
                        Refusal refuse = {}, std::size_t holds = 0);
    // The same for work that follows the command's immediate reply: when
    // the kind admits fn, reply is the answer and fn starts only once it
    // was written (or failed to be); when too many wait already, the
    // refusal is the answer and fn is dropped unrun. When fn is given up
    // after its reply (shutdown, no thread for its kind), dropped reports
    // the failure with why, after that reply; the work's own failure
    // report belongs there, with what it held given back.
    using Dropped = std::function<void(const std::string& why)>;
    Reply RunAfterReply(const BackgroundKind& kind, const std::string& id, const std::string& action,
                        const std::string& serverID, Reply reply, std::function<void(const Context& ctx)> fn,
                        Refusal refuse = {}, Dropped dropped = {});
    // The same for the removal of a tree of one server's files (kind
    // background::kTreeRemovals). From here to its end the server is claimed
    // (its mark in the manager's InstallMarks): a second removal for it is
    // refused (through refuse), TreeRemovalBusy refuses the server's other
    // file changes, and its start, stop, install, update, restore and config
    // apply are refused. While one of those runs, the removal is refused.
    Reply RunTreeRemoval(const std::string& id, const std::string& action, const std::string& serverID,
                         std::function<Reply(const Context& ctx)> fn, Refusal refuse);
    // The refusal text while a tree removal of the server runs or waits, else empty.
    std::string TreeRemovalBusy(const std::string& serverID) const;
    // Ends the background work: cancels its context and joins every task.
    // The start-up calls it before the handler objects that the tasks use go.
    void StopBackground();
    // The hand-over to a successor process (a self-update). Hold: from now on
    // the work of every kind but own is refused with why, and the work that
    // waits for a slot is answered so, unrun; what runs goes on. Release
    // takes work again (the hand-over did not happen). Finish waits until
    // the running work of the other kinds has ended, at most until finish
    // ends; what still runs then is cancelled and given grace more to end.
    // A command whose cancelled work fails is answered with cut, and one
    // whose work still runs after grace is answered so at once (what that
    // work returns later is logged, not sent). False when work still runs.
    void HoldBackground(const BackgroundKind& own, const std::string& why);
    void ReleaseBackground();
    bool FinishBackground(const Context& finish, std::chrono::milliseconds grace, const std::string& cut);
    // The shutdown's end of the background work, while the link is still
    // open: waiting work is answered unrun, running work is cancelled and
    // its command answered with a failure that says why ("daemon wird
    // beendet"), within grace; a reply that finds no link is kept in the
    // store for the next start. False when work still runs after grace.
    bool AnswerCutWork(std::chrono::milliseconds grace);
    // The process hands over to a successor: the replies kept for the next
    // session go into the store, where the successor's first session takes
    // them before any other reply; from now on every reply kept goes there.
    // Without a store they stay here (and go with the process).
    void HandRepliesOver();

    // True from a successful registration until its session ends.
    bool Connected() const;

    // What the handlers use.
    config::Config* config() const { return deps_.config; }
    const std::string& configPath() const { return deps_.configPath; }
    gameserver::Manager* serverManager() const { return deps_.serverManager; }
    rootserver::VolumeManager* volumeManager() const { return deps_.volumeManager; }
    database::Database* db() const { return deps_.db; }
    manager::PortManager* portMgr() const { return deps_.portMgr; }
    const std::string& version() const { return deps_.version; }

    // The dispatch table; filled by the start-up before Connect.
    Router& router() { return router_; }

    struct Impl;

private:
    Deps deps_;
    Router router_;
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
};

}  // namespace korvane::websocket
