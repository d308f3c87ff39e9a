#pragma once
// Console servers on loopback for the RCON tests, written from the protocols:
// a Source RCON server (scripted per connection when a test needs odd
// packets) and a small HTTP/1.1 server for the REST driver.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ktest {

// One accepted connection, seen from the server's side.
class RconConn {
public:
    explicit RconConn(int fd) : fd_(fd) {}
    struct Packet {
        std::int32_t id = 0, type = 0;
        std::string body;
    };
    // Next packet, or nothing when the peer closed or the wait passed.
    std::optional<Packet> read(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    void write(std::int32_t id, std::int32_t type, const std::string& body);
    // Raw bytes, optionally in pieces of `chunk` bytes with a pause between them.
    void writeRaw(const std::string& bytes, std::size_t chunk = 0);
    static std::string encode(std::int32_t id, std::int32_t type, const std::string& body);
    // Encoded with a size field chosen by the caller.
    static std::string encodeWithSize(std::int32_t size, std::int32_t id, std::int32_t type, const std::string& body);
    int fd() const { return fd_; }

private:
    int fd_;
    std::string buf_;
};

class FakeSourceServer {
public:
    struct Behaviour {
        std::string password = "geheim";
        bool emptyBeforeAuth = true;  // an empty response value before the auth answer
        bool echoSentinel = true;     // answer the empty end marker (with the usual trailing packet)
        std::size_t chunk = 0;        // write replies in pieces of this size
        // The bodies of a command's reply; default: the command echoed.
        std::function<std::vector<std::string>(const std::string&)> reply;
    };
    // A scripted connection replaces the standard behaviour entirely.
    using Script = std::function<void(RconConn&)>;

    explicit FakeSourceServer(Behaviour b);
    explicit FakeSourceServer(Script s);
    FakeSourceServer() : FakeSourceServer(Behaviour{}) {}
    ~FakeSourceServer();

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    int closedByPeer() const { return closedByPeer_; }
    std::vector<std::string> commands() const;
    std::vector<std::string> passwords() const;
    // Closes every open connection from the server's side.
    void dropConnections();

private:
    void start();
    void serve(int fd);
    void standard(RconConn& c);

    Behaviour behaviour_;
    Script script_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> closedByPeer_{0};
    mutable std::mutex mu_;
    std::vector<std::string> commands_, passwords_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A minimal HTTP/1.1 server: keeps connections alive, answers each request
// through the handler and records what came.
class FakeHttpServer {
public:
    struct Request {
        std::string method, target;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    struct Response {
        int status = 200;
        std::string body;
        bool close = false;  // close the connection after this answer
    };
    using Handler = std::function<Response(const Request&)>;

    explicit FakeHttpServer(Handler h);
    ~FakeHttpServer();
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    std::vector<Request> requests() const;
    void dropConnections();

private:
    void serve(int fd);
    Handler handler_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A loopback port on which nothing listens (connections are refused).
std::uint16_t closedPort();

}  // namespace ktest
