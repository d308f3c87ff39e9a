#pragma once
// Machine findings: virtualisation, web server and MySQL/MariaDB of this host.
// Read-only; whatever cannot be found counts as absent, nothing fails outward.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/process.hpp"

namespace korvane::befund {

struct Webserverkandidat {
    std::string Art;     // "nginx" or "apache"
    std::string Dienst;  // command and systemd service name
    bool Laeuft = false;
};

struct Webserverbefund {
    std::string Art;  // "nginx", "apache", "mehrere", "fremd" or "keiner"
    std::vector<Webserverkandidat> Gefunden;
    bool Installed = false;
    bool Laeuft = false;
    bool Port80 = false;
    bool Port443 = false;
    std::string Grund;

    // The candidates whose service is active, in table order.
    std::vector<Webserverkandidat> Laufende() const;
};

struct Datenbankbefund {
    bool Vorhanden = false;
    bool Laeuft = false;
    bool Bekannt = false;
    std::string Grund;
};

struct Maschinenbefund {
    std::string Virtualisierung;
    Webserverbefund Webserver;
    Datenbankbefund Datenbank;
};

// JSON forms (sent under "maschine"); "gefunden" is null when nothing was found.
nlohmann::ordered_json ToJson(const Webserverkandidat& k);
nlohmann::ordered_json ToJson(const Webserverbefund& w);
nlohmann::ordered_json ToJson(const Datenbankbefund& d);
nlohmann::ordered_json ToJson(const Maschinenbefund& m);

// Where the findings come from; tests replace the parts.
struct Quellen {
    // Runs an external command (default: run_process).
    std::function<Result<ProcessResult>(const Context&, const std::vector<std::string>&,
                                        const ProcessOptions&)>
        run;
    // Is the command on the search path? (default: find_executable)
    std::function<bool(const std::string&)> befehl;
    std::string tcp = "/proc/net/tcp";
    std::string tcp6 = "/proc/net/tcp6";

    static Quellen System();
};

// The context bounds the external commands; `zugangsdatenBekannt` says whether
// the daemon holds database credentials (copied into Datenbank.Bekannt).
Maschinenbefund ErmittleMaschinenbefund(const Context& ctx, bool zugangsdatenBekannt);
Maschinenbefund ErmittleMaschinenbefund(const Context& ctx, bool zugangsdatenBekannt, const Quellen& q);

// Inner steps, exposed for tests.
std::string ermittleVirtualisierung(const Context& ctx, const Quellen& q);
Webserverbefund ermittleWebserver(const Context& ctx, const Quellen& q);
Datenbankbefund ermittleDatenbank(const Context& ctx, bool zugangsdatenBekannt, const Quellen& q);
bool dienstBekannt(const Context& ctx, const Quellen& q, const std::string& dienst);
bool dienstLaeuft(const Context& ctx, const Quellen& q, const std::string& dienst);
// A listening socket on `port` in a kernel TCP table file.
bool lauschtIn(const std::string& datei, int port);
bool portLauscht(const Quellen& q, int port);

}  // namespace korvane::befund
