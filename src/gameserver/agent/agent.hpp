#pragma once
// Client of the agent channel: one connection to the init's Unix socket
// "agent.sock", read as JSON lines on a reader thread of its own.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver::agent {

// Longest line accepted on the socket; a longer one ends the reading.
inline constexpr std::size_t kMaxZeile = 1048576;
// The line buffer starts at this size and grows up to kMaxZeile.
inline constexpr std::size_t kStartPuffer = 65536;

struct AgentMessage {
    std::string type;
    std::string id;
    nlohmann::json payload;  // an object, or null when absent
    std::string error;
};

// Parses one socket line; nothing for a line that is not an AgentMessage.
std::optional<AgentMessage> ParseMessage(std::string_view line);

class Client {
public:
    using Callback = std::function<void(const AgentMessage&)>;
    // A reply slot: set once with the reply, or with nothing when the
    // connection ends first.
    using Antwort = std::shared_ptr<std::promise<std::optional<AgentMessage>>>;

    Client(std::string pfad, Callback aufMeldung);
    ~Client();  // closes and joins the reader
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects and starts the reader. Error: "Agent-Socket %s nicht erreichbar: %w".
    Status Verbinde(const Context& ctx);
    // Closes the connection (the reader then ends); without one, returns at once.
    Status Schliesse();
    // Waits until the reader has ended or ctx ends; true when the reader ended.
    bool WarteAufEnde(const Context& ctx);
    bool Beendet() const;

    const std::string& pfad() const { return pfad_; }

private:
    struct Verbindung;
    void lies(std::shared_ptr<Verbindung> conn);
    void schliesseAlle();

    std::string pfad_;
    Callback AufMeldung;

    mutable std::mutex mu;  // guards conn, offen, naechste
    std::shared_ptr<Verbindung> conn;
    std::map<std::string, Antwort> offen;
    std::uint64_t naechste = 1;

    mutable std::mutex endeMu;  // guards beendet
    std::condition_variable_any endeCv;
    bool beendet = false;

    std::jthread reader_;
};

}  // namespace korvane::gameserver::agent
