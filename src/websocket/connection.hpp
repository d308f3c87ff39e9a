#pragma once
// One dialled TLS WebSocket stream (internal to the client). The stream and
// everything on it live on the connection's own io thread; other threads hand
// frames over through Write, which waits for that frame's write.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::websocket {

// The parts of a "wss://" address.
struct Endpoint {
    std::string host;        // without brackets for an IPv6 literal
    std::string port;        // "443" when not given
    std::string target;      // path and query, "/" when not given
    std::string hostHeader;  // host[:port] as written in the address
    bool ipLiteral = false;
};
Result<Endpoint> ParseURL(std::string_view url);

struct DialOptions {
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds writeTimeout{60000};
    std::size_t readLimit = 64u * 1024 * 1024;
    // Frames handed over and not yet on the wire, in bytes (besides their
    // count): a sender waits above it until half of it has gone out.
    std::size_t sendQueueBytes = 16u * 1024 * 1024;
    std::string caFile;  // extra trust anchor; the system store is always used
};

class Connection {
public:
    // Both run on the io thread; onClosed runs once, after the last frame.
    // onFrame gets the message's size in bytes beside the frame and returns
    // false when its taker is full: reading then pauses until Resume.
    using FrameFn = std::function<bool(nlohmann::json frame, std::size_t bytes)>;
    using ClosedFn = std::function<void(const Error& why)>;

    // TCP, TLS (certificate and host name verified) and the upgrade, bounded
    // by ctx and the dial time-out.
    static Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url,
                                                    const DialOptions& opts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts reading frames. A message that is no JSON object closes the
    // connection with 1007 "failed to unmarshal JSON" and ends the reading.
    void Start(FrameFn onFrame, ClosedFn onClosed);
    // Reads on after onFrame paused it (any thread; nothing when not paused).
    // Until then the socket is not read, so the peer's sending stalls.
    void Resume();

    // Writes one text message; waits until it is on the wire, the write
    // fails, its deadline passes (which breaks the connection) or ctx ends,
    // also while it waits for room in a full send queue (ctx's error then).
    Status Write(const Context& ctx, std::string text);

    // Hands one text message over without waiting; done (if given) runs
    // once with the outcome, on the io thread, or on the destroying thread
    // for frames still queued when the connection is destroyed.
    using DoneFn = std::function<void(const Status&)>;
    void Send(std::string text, DoneFn done);

    // Sends a close frame with code and reason after the frames queued before
    // it; later writes fail. Does not wait.
    void Close(int code, std::string reason);

    struct Impl;

private:
    Connection();
    // Dial without its guard: the host's resources may run out on the way,
    // which throws from the stream's parts.
    static Result<std::shared_ptr<Connection>> dial(const Context& ctx, const std::string& url,
                                                    const DialOptions& opts);
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::websocket
