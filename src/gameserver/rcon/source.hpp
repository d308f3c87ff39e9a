#pragma once
// The Source RCON protocol over TCP: little-endian packets of size, id, type
// and body; replies assembled from several packets, ended by the echo of an
// empty packet sent after the first reply packet.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "gameserver/rcon/driver.hpp"

namespace korvane::gameserver::rcon {

struct SourceOptions {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds write_timeout{10000};
    std::chrono::milliseconds auth_timeout{10000};
    std::chrono::milliseconds first_packet_timeout{10000};
    std::chrono::milliseconds next_packet_timeout{2000};
};

// Packet types.
inline constexpr std::int32_t kAuth = 3;
inline constexpr std::int32_t kExecCommand = 2;
inline constexpr std::int32_t kAuthResponse = 2;
inline constexpr std::int32_t kResponseValue = 0;

inline constexpr std::int32_t kMinPacketSize = 10;
inline constexpr std::int32_t kMaxPacketSize = 4110;
inline constexpr int kMaxReplyPackets = 128;
inline constexpr std::size_t kMaxReplyBytes = 1048576;
// A body this long means that more follows (servers that never echo the end marker).
inline constexpr std::size_t kFullBody = 4094;

// The bytes of one packet as written on the wire.
std::string encodePacket(std::int32_t id, std::int32_t type, std::string_view body);

// One Source RCON connection. Not safe for concurrent use.
class SourceClient {
public:
    // Connects and authenticates; a refused password leaves no connection open.
    // Every wait ends at its own limit or at the deadline, whichever is first.
    static Result<std::unique_ptr<SourceClient>> Connect(const std::string& address, const std::string& password,
                                                         const SourceOptions& opts = {},
                                                         Deadline deadline = kNoDeadline);
    ~SourceClient();
    SourceClient(const SourceClient&) = delete;
    SourceClient& operator=(const SourceClient&) = delete;

    // Runs one command and returns the reply's bodies joined. A deadline that
    // passes fails the command, also when part of the reply has come.
    Result<std::string> Execute(const std::string& command, Deadline deadline = kNoDeadline);
    void Close();
    // Whether the end-marker echo was found missing on this connection.
    bool NoSentinel() const { return noSentinel_; }

    struct Impl;

private:
    explicit SourceClient(std::unique_ptr<Impl> impl);
    Status auth(const std::string& password, Deadline deadline);

    std::unique_ptr<Impl> impl_;
    std::int32_t requestID_ = 1;
    bool noSentinel_ = false;
};

// The dial function of the "srcds" protocol.
DialFunc SourceDialer(SourceOptions opts);

}  // namespace korvane::gameserver::rcon
