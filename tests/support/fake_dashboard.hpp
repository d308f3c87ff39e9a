#pragma once
// A fake dashboard for tests and local runs: a TLS WebSocket server on
// loopback with a certificate made at start (its CA is written to a file the
// client can trust), that answers "register", acknowledges heartbeats,
// records every frame, sends frames on cue and can drop the connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ktest {

class FakeDashboard {
public:
    struct Frame {
        int conn = 0;  // 1 for the first connection, 2 for the next, ...
        nlohmann::json json;  // the decoded frame (discarded value when not JSON)
        std::string raw;      // the message as received
    };
    struct Close {
        int conn = 0;
        int code = 0;  // 0 when the connection ended without a close frame
        std::string reason;
    };
    // The answer to "register": nothing means no answer at all.
    using RegisterFn = std::function<std::optional<nlohmann::json>(const nlohmann::json& frame, int conn)>;
    // Called for every other frame (after recording); may send answers.
    using FrameFn = std::function<void(const nlohmann::json& frame, int conn)>;

    // Plain HTTPS requests on the same port (anything that is no WebSocket
    // upgrade): recorded, and answered by the handler (default: 404).
    struct HttpRequest {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };
    struct HttpReply {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
        // Announce the whole body but send only this many bytes, then drop
        // the connection.
        std::optional<std::size_t> cut_after;
        // Announce this length instead of the body's (then drop after the body).
        std::optional<std::uint64_t> content_length;
        // Send the body as chunks, announcing no length.
        bool chunked = false;
        // After the body, send nothing more and keep the connection open
        // until the fake ends (a peer that stalls mid-transfer).
        bool hold = false;
    };
    using HttpFn = std::function<HttpReply(const HttpRequest&)>;
    // Answered later: reply may be called once, from any thread.
    using HttpAsyncFn = std::function<void(const HttpRequest&, std::function<void(HttpReply)> reply)>;

    // Listens on host:port (0: any free port). The CA file goes into dir
    // (empty: a temporary folder of its own, removed on destruction).
    explicit FakeDashboard(int port = 0, std::string host = "127.0.0.1", std::filesystem::path dir = {});
    ~FakeDashboard();
    FakeDashboard(const FakeDashboard&) = delete;
    FakeDashboard& operator=(const FakeDashboard&) = delete;

    int port() const;
    // "wss://<host>:<port>/ws".
    std::string url() const;
    // PEM file of the CA that signed the server certificate (for 127.0.0.1,
    // ::1 and localhost).
    std::filesystem::path ca_file() const;

    // Default: {"type": "registered"}.
    void on_register(RegisterFn fn);
    void on_frame(FrameFn fn);
    void on_http(HttpFn fn);
    void on_http_async(HttpAsyncFn fn);  // takes the place of on_http
    std::vector<HttpRequest> http_requests() const;
    // Answer "heartbeat" with "heartbeat_ack" (default true).
    void set_auto_ack(bool on);
    // While off, WebSocket upgrades are answered with 503 and closed, as by
    // a dashboard that is down; plain HTTPS requests are still served.
    void set_accepting(bool on);

    std::vector<Frame> frames() const;
    std::vector<nlohmann::json> frames_of_type(const std::string& type) const;
    // Waits until pred holds for the recorded frames.
    bool wait_for(const std::function<bool(const std::vector<Frame>&)>& pred, std::chrono::milliseconds timeout) const;
    // Waits for the first recorded frame (from index `from` on) that pred accepts.
    std::optional<nlohmann::json> wait_frame(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds timeout, std::size_t from = 0) const;
    // The first command_response with that id.
    std::optional<nlohmann::json> wait_response(const std::string& id, std::chrono::milliseconds timeout) const;
    void clear_frames();

    // Sends on the newest connection; false when there is none.
    bool send(const nlohmann::json& frame);
    bool send_text(std::string text);
    // A command frame {"type":"command","id":id,"command":name,"payload":payload}.
    bool send_command(const std::string& id, const std::string& name, const nlohmann::json& payload);
    // Ends the newest connection without a close handshake.
    void drop();
    // Shuts the sending side of the newest connection: the daemon sees the
    // connection end, while the fake still reads what the daemon sent.
    void end_sending();
    // Sends a close frame on the newest connection.
    void close(int code, const std::string& reason);
    // Stops (false) or resumes reading on every connection: what the daemon
    // writes meanwhile stays in the socket buffers, as with a stalled reader.
    void set_reading(bool on);
    // Frames handed to send and not yet written on the newest connection.
    std::size_t unsent() const;
    // Frames written whole on connection conn (1 for the first) so far,
    // answers to "register" and heartbeats included.
    std::size_t written(int conn) const;

    int connections() const;  // accepted WebSocket sessions so far
    bool connected() const;   // the newest session is open
    bool wait_connections(int n, std::chrono::milliseconds timeout) const;
    std::vector<Close> closes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktest
