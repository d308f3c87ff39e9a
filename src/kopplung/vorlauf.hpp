#pragma once
// Pairing probe: a trial registration over the dashboard's WebSocket that
// checks daemon id and setup token before anything is saved, and fetches what
// the dashboard has planned for this machine.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::kopplung {

struct Absicht {
    std::string Fqdn;
    bool Fastdl = false;
    bool Datenbanken = false;
    std::int64_t DbJeServer = 0;
};

struct Vorlauf {
    std::string Name;
    std::string BaseDirectory;
    std::string SystemUser;
    kopplung::Absicht Absicht;
};

// Sentinels, recognisable through any wrapping with Ist().
const Error& ErrNichtErreichbar();  // "dashboard nicht erreichbar"
const Error& ErrAbgelehnt();        // "daemon-id oder token abgelehnt"
// True when e or one of its causes is the sentinel.
bool Ist(const Error& e, const Error& sentinel);

// Sends {"type":"register","payload":{"token","daemon_id","probe":true}} to the
// wss:// address and reads one reply: "probe_ok" gives the Vorlauf, "error"
// an ErrAbgelehnt error, anything else an ErrNichtErreichbar error. The peer's
// certificate and host name are verified against the system trust store.
Result<Vorlauf> Hole(const Context& ctx, const std::string& adresse, const std::string& daemonId,
                     const std::string& token,
                     std::chrono::milliseconds zeitlimit = std::chrono::seconds(20));

}  // namespace korvane::kopplung
