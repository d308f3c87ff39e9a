#pragma once
// The Docker Engine API as the runtime uses it. `Engine` is the abstract set of
// engine operations (tests substitute fakes); `Client` is the project's own
// implementation over HTTP on the local Unix socket or TCP (+TLS).
//
// Every call takes a Context: when it ends, the call's connection is shut down
// at once and the call returns the context's error. Engine failures carry the
// engine's own message; a missing object has code Errc::not_found, a conflict
// Errc::exists.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver::docker {

// An open byte stream of the engine: a followed log, a hijacked attach
// connection, a statistics or pull stream. Read and Write may run on two
// threads at once (one reader, one writer); Close may be called from any
// thread and unblocks both.
class Stream {
public:
    virtual ~Stream() = default;
    // Reads up to buf.size() bytes; 0 means the end of the stream.
    virtual Result<std::size_t> Read(std::span<char> buf) = 0;
    // Writes all of data as one write (attach streams only).
    virtual Status Write(std::string_view data) = 0;
    // Writes what the connection takes without waiting and gives the count
    // written; a stream that cannot tell writes all of data.
    virtual Result<std::size_t> TryWrite(std::string_view data) {
        if (auto st = Write(data); !st) return std::unexpected(st.error());
        return data.size();
    }
    // Writes all of data within limit; a write that misses it fails with
    // Errc::timeout. A stream without deadlines writes as Write does.
    virtual Status WriteWithin(std::string_view data, std::chrono::milliseconds /*limit*/) { return Write(data); }
    // Closes the connection; idempotent.
    virtual void Close() = 0;
};

// Query filters of list calls: key -> values ("label" -> {"a=b", "c=d"}).
using Filters = std::map<std::string, std::vector<std::string>>;

struct LogsOptions {
    bool follow = false;
    bool stdout_ = true;
    bool stderr_ = true;
    bool timestamps = false;
    std::string tail = "all";  // a decimal count or "all"
};

struct AttachOptions {
    bool stream = true;
    bool stdin_ = true;
    bool stdout_ = true;
    bool stderr_ = true;
    bool logs = false;  // replay earlier output
};

class Engine {
public:
    virtual ~Engine() = default;

    // GET /_ping; gives the engine's API version.
    virtual Result<std::string> Ping(const Context& ctx) = 0;
    // GET /info: the engine's system information.
    virtual Result<nlohmann::json> Info(const Context& ctx) = 0;

    // POST /containers/create?name=; config is the engine's create body.
    virtual Result<std::string> ContainerCreate(const Context& ctx, const std::string& name,
                                                const nlohmann::json& config) = 0;
    virtual Status ContainerStart(const Context& ctx, const std::string& id) = 0;
    // timeout_s: nothing leaves the engine's default; signal empty: the container's stop signal.
    virtual Status ContainerStop(const Context& ctx, const std::string& id, std::optional<int> timeout_s,
                                 const std::string& signal = {}) = 0;
    virtual Status ContainerKill(const Context& ctx, const std::string& id, const std::string& signal = {}) = 0;
    virtual Status ContainerRemove(const Context& ctx, const std::string& id, bool force, bool volumes = false) = 0;
    // GET /containers/json: the engine's array of container summaries.
    virtual Result<nlohmann::json> ContainerList(const Context& ctx, bool all, const Filters& filters) = 0;
    // GET /containers/{id}/json: the engine's inspection object.
    virtual Result<nlohmann::json> ContainerInspect(const Context& ctx, const std::string& id) = 0;
    // POST /containers/{id}/wait?condition=: blocks until the condition; gives the status code.
    virtual Result<std::int64_t> ContainerWait(const Context& ctx, const std::string& id,
                                               const std::string& condition = "not-running") = 0;
    // Hijacked attach connection. For a container without terminal the
    // output is demultiplexed (stdout and stderr merged).
    virtual Result<std::unique_ptr<Stream>> ContainerAttach(const Context& ctx, const std::string& id,
                                                            const AttachOptions& opts = {}) = 0;
    // Logs as one byte stream, demultiplexed when the container has no terminal.
    virtual Result<std::unique_ptr<Stream>> ContainerLogs(const Context& ctx, const std::string& id,
                                                          const LogsOptions& opts) = 0;
    // Newline-separated JSON statistics documents.
    virtual Result<std::unique_ptr<Stream>> ContainerStats(const Context& ctx, const std::string& id,
                                                           bool stream) = 0;

    virtual Result<nlohmann::json> NetworkList(const Context& ctx, const Filters& filters) = 0;
    virtual Result<std::string> NetworkCreate(const Context& ctx, const nlohmann::json& config) = 0;

    virtual Result<nlohmann::json> ImageInspect(const Context& ctx, const std::string& ref) = 0;
    // POST /images/create?fromImage=&tag=; registry_auth goes into X-Registry-Auth
    // when not empty. Gives the progress stream (newline-separated JSON).
    virtual Result<std::unique_ptr<Stream>> ImagePull(const Context& ctx, const std::string& ref,
                                                      const std::string& registry_auth) = 0;

    // Releases idle resources; calls after Close still work.
    virtual void Close() {}

    // The engine's default log driver ("LoggingDriver" of Info). The engine
    // chooses it when it starts: asked until an answer names it, then kept.
    // Empty while no answer did.
    std::string LogDriver(const Context& ctx);

private:
    std::mutex logDriverMu_;  // guards logDriver_
    std::string logDriver_;
};

// Descriptors a running server holds: its console, exit watch and
// statistics connections, and one for the calls made meanwhile.
inline constexpr std::size_t kDescriptorsPerServer = 4;

// Descriptors the daemon keeps for its own work (stops, the shutdown, the
// dashboard link, the store and the log) at an open-file limit: new starts
// and streams leave them free.
std::size_t DescriptorReserve(std::size_t limit);

// A start's hold on the descriptors its server will keep. Starts under way
// count for them from the start on, so that a burst of starts cannot together
// eat into the reserve before their connections show in the descriptor
// table. Given back when it goes (the start has ended: its connections are
// open, or it failed).
class StartClaim {
public:
    StartClaim(StartClaim&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    StartClaim& operator=(StartClaim&&) = delete;
    ~StartClaim();

private:
    friend Result<StartClaim> ClaimStart();
    StartClaim() = default;
    bool held_ = true;
};

// Refused with why when the descriptors free now, less those of the starts
// under way, would not leave the reserve.
Result<StartClaim> ClaimStart();

// Where and how the client talks to the engine.
struct ClientOptions {
    std::string host = "unix:///var/run/docker.sock";  // unix:// or tcp://
    std::string api_version;                           // empty: negotiate through /_ping
    std::string cert_path;                             // folder with ca.pem, cert.pem, key.pem
    bool tls = false;                                  // tcp:// over TLS
};

// The options that DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and
// DOCKER_TLS_VERIFY give (without them: the local socket, negotiated version).
Result<ClientOptions> OptionsFromEnv();

class Client final : public Engine {
public:
    // Checks the options (no engine call); the API version is negotiated at the first call.
    static Result<std::shared_ptr<Client>> New(ClientOptions opts);
    // New(OptionsFromEnv()).
    static Result<std::shared_ptr<Client>> FromEnv();

    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The API version in use ("1.41"), negotiating it first when needed.
    Result<std::string> ApiVersion(const Context& ctx);

    Result<std::string> Ping(const Context& ctx) override;
    Result<nlohmann::json> Info(const Context& ctx) override;
    Result<std::string> ContainerCreate(const Context& ctx, const std::string& name,
                                        const nlohmann::json& config) override;
    Status ContainerStart(const Context& ctx, const std::string& id) override;
    Status ContainerStop(const Context& ctx, const std::string& id, std::optional<int> timeout_s,
                         const std::string& signal = {}) override;
    Status ContainerKill(const Context& ctx, const std::string& id, const std::string& signal = {}) override;
    Status ContainerRemove(const Context& ctx, const std::string& id, bool force, bool volumes = false) override;
    Result<nlohmann::json> ContainerList(const Context& ctx, bool all, const Filters& filters) override;
    Result<nlohmann::json> ContainerInspect(const Context& ctx, const std::string& id) override;
    Result<std::int64_t> ContainerWait(const Context& ctx, const std::string& id,
                                       const std::string& condition = "not-running") override;
    Result<std::unique_ptr<Stream>> ContainerAttach(const Context& ctx, const std::string& id,
                                                    const AttachOptions& opts = {}) override;
    Result<std::unique_ptr<Stream>> ContainerLogs(const Context& ctx, const std::string& id,
                                                  const LogsOptions& opts) override;
    Result<std::unique_ptr<Stream>> ContainerStats(const Context& ctx, const std::string& id,
                                                   bool stream) override;
    Result<nlohmann::json> NetworkList(const Context& ctx, const Filters& filters) override;
    Result<std::string> NetworkCreate(const Context& ctx, const nlohmann::json& config) override;
    Result<nlohmann::json> ImageInspect(const Context& ctx, const std::string& ref) override;
    Result<std::unique_ptr<Stream>> ImagePull(const Context& ctx, const std::string& ref,
                                              const std::string& registry_auth) override;
    void Close() override;

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Percent-encoding of one path segment or query value: everything but
// A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string urlEscape(std::string_view s);

// Splits an image reference into repository and tag ("busybox" -> busybox,
// latest; "reg:5000/a/b:1" -> reg:5000/a/b, 1; a digest stays in the name).
std::pair<std::string, std::string> splitImageRef(std::string_view ref);

// Demultiplexer of the engine's framed stream (8-byte headers: stream byte,
// three zero bytes, big-endian length). Bytes go in as they arrive; the
// payloads of stdout and stderr come out merged, in order.
class Demuxer {
public:
    // Appends the payload bytes contained in data to out. A header or payload
    // split across calls is handled.
    void Feed(std::string_view data, std::string& out);
    // True when the last frame is complete (no partial header or payload pending).
    bool AtBoundary() const { return header_have_ == 0 && remaining_ == 0; }

private:
    unsigned char header_[8] = {};
    std::size_t header_have_ = 0;
    std::uint64_t remaining_ = 0;
};

}  // namespace korvane::gameserver::docker
