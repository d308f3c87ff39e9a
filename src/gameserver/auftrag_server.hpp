#pragma once
// The server-side job deposit and the agent listener of one server start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/auftrag/auftrag.hpp"
#include "gameserver/output_limit.hpp"
#include "protocol/job.hpp"

namespace korvane::pkgspec {
struct Paket;
}
namespace korvane::gameserver::agent {
struct AgentMessage;
}

namespace korvane::gameserver {

class Server;
struct Runtime;

// The run root: the manager's volume base directory and ".run", else
// "/var/lib/korvane/run" when there is no manager or volume manager.
std::filesystem::path laufWurzel(const Server& s);
std::filesystem::path laufWurzel(const Runtime& rt);

// Puts the run folder and everything in it into the project id (folders
// inheriting it), so the disk limit of the server's files also counts what
// the game writes to the run folder. A missing run folder is left missing.
Status laufOrdnerInsProjekt(const std::filesystem::path& laufOrdner, std::uint32_t id);

// The container port of one port-table entry: an object by the one container
// port rule ("internal", else "default"), a bare value as a number (numbers
// truncated toward zero, numeric text read); anything else 0.
std::int64_t portNummer(const nlohmann::json& value);

struct Abgelegt {
    std::filesystem::path laufOrdner;
    std::vector<std::string> hinweise;
    protocol::Ready ready;  // what the job names as the game's readiness
};

// The job of the server's next start as its package, ports, settings and
// environment make it, not written anywhere.
Result<auftrag::Gebaut> baueAuftrag(const Server& s, const pkgspec::Paket* paket, const std::string& serverId);

// Builds the job from the package and the server's ports, settings and
// environment, writes it into the run folder and removes a stale agent socket.
// The run folder gets the project id of the server's files folder.
Result<Abgelegt> legeAuftragAb(Server& s, const pkgspec::Paket* paket, const std::string& serverId);

struct AgentOptions {
    std::chrono::nanoseconds poll = std::chrono::milliseconds(100);
    std::chrono::nanoseconds socketWait = std::chrono::seconds(30);
    // The init's progress messages that are logged and sent: 20 a second,
    // each text cut at 4 KiB, a payload at four times that (the texts of the
    // other messages are cut alike).
    AusgabeGrenze::Werte meldungen{};
    // Its state messages are never dropped; beyond this many a window the
    // reader waits for the next window, so the init's socket, not the
    // daemon, holds the rest.
    int zustaendeProFenster = 20;
    std::chrono::nanoseconds zustandsFenster = std::chrono::seconds(1);
};

// The bounds of one agent connection: "progress" over its rate is dropped
// and counted; "ready", "started", "exited" and "failed" report the server's
// state and always go out, at most at their own rate.
class AgentGrenze {
public:
    // A state message's wait for its turn ends with ctx.
    AgentGrenze(const AgentOptions& opts, Context ctx);
    AusgabeGrenze& Fortschritt() { return fortschritt_; }
    // Returns once a state message may go out: at once within the rate or
    // when ctx has ended, else when the next window opens.
    void WarteAufZustand();

private:
    AusgabeGrenze fortschritt_;
    ConsoleThrottle zustand_;
    std::chrono::nanoseconds schritt_;
    Context ctx_;
};

// The agent listener of one container start (run it as a task of the
// server: s.Go). Waits for run folder/"agent.sock", connects and hands every
// message to meldungVomAgenten until the connection ends or the server is
// destroyed. A newer listener of the same server ends this one, so restarts
// never leave two listeners behind.
void hoereAufDenAgenten(Server& s, std::filesystem::path laufOrdner, std::string serverId,
                        AgentOptions opts = {});

// Ends the current agent listener of a server (its container has ended), also
// one still waiting for the socket. Nothing when none runs.
void BeendeAgentListener(const Server& s);

// True once the socket exists; false after opts.socketWait or when ctx ends.
bool warteAufSocket(const Context& ctx, const std::filesystem::path& sock, const AgentOptions& opts);

// Logs one message, turns a "ready" of a starting server into "running" and
// sends "ready", "failed" and "progress" as readiness events, within the
// connection's bounds: a "progress" over its rate is neither logged nor
// sent, only counted; the count is logged and sent as a readiness "hinweis"
// before the next message let through and when the listener ends. Every
// other message goes out, waiting for its turn when the init floods (the
// state change of a "ready" never waits). Texts are cut at the bound.
void meldungVomAgenten(Server& s, const std::string& serverId, const agent::AgentMessage& m, AgentGrenze& grenze);

// Agent listeners started so far and running now, over all servers.
struct AgentListenerZaehler {
    std::uint64_t gestartet = 0;
    std::uint64_t laufend = 0;
};
AgentListenerZaehler agentListenerZaehler();

// Sends "gameserver" "readiness" through the manager's event sender; the
// result is ignored.
void schickeBereitschaft(Server& s, const nlohmann::json& payload);

}  // namespace korvane::gameserver
