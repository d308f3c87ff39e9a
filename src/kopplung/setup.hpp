#pragma once
// The German setup dialogue that writes daemon.yaml, and the shorter dialogue
// that only sets the registry credentials of an existing configuration.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "befund/maschinenbefund.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "kopplung/registry.hpp"
#include "kopplung/vorlauf.hpp"

namespace korvane::kopplung {

// The built-in dashboard address (a build setting).
const std::string& EingebauteDashboardAdresse();

// One answer per line, surrounding white space removed. When the input has
// ended, Lies returns nothing: the dialogues then stop instead of asking again.
class LineReader {
public:
    // echo_fd: a terminal descriptor on which echo is switched off for secret
    // answers (-1: none).
    explicit LineReader(std::istream& in, int echo_fd = -1) : in_(in), echo_fd_(echo_fd) {}
    std::optional<std::string> Lies();
    std::optional<std::string> LiesGeheim();

private:
    std::istream& in_;
    int echo_fd_;
};

// What the dialogues talk to; tests replace every part.
struct Dialog {
    std::istream* in = nullptr;    // default: standard input
    std::ostream* out = nullptr;   // default: standard output
    int echo_fd = -1;              // default for standard input: 0 when it is a terminal
    std::string dashboard_url;     // default: the built-in address
    std::optional<std::string> registry_host;  // default: derived from dashboard_url
    std::function<befund::Maschinenbefund(const Context&, bool)> befunde;  // default: ErmittleMaschinenbefund
    std::function<Result<Vorlauf>(const Context&, const std::string&, const std::string&,
                                  const std::string&)>
        hole;  // default: Hole
    std::function<Registrybefund(const Context&, const std::string&)> pruefe;  // default: PruefeRegistry
    std::function<Result<std::string>(const std::string&)> encrypt;            // default: the config's Encrypt
};

// The error returned when the input ends in the middle of a dialogue.
const Error& ErrEingabeBeendet();

Status RunSetupWizard(const std::string& path);
Status RunSetupWizard(const std::string& path, const Dialog& d);

Status RichteRegistryEin(const std::string& path);
Status RichteRegistryEin(const std::string& path, const Dialog& d);

struct Gespraech {
    bool datenbank = false;
    std::string webserver;
};

struct RegistryZugang {
    std::string host, user, passwort;  // all empty: no credentials taken
};

struct Einrichtung {
    bool datenbank = false;
    std::string webserver;
    RegistryZugang registry;
};

// The parts of the dialogue, each reading from r and printing to the dialogue's output.
Result<Einrichtung> FuehreEinrichtungsgespraech(LineReader& r, const Dialog& d, const std::optional<Vorlauf>& v,
                                                const std::string& registryHost);
Result<Gespraech> GespraechMit(LineReader& r, std::ostream& out, const std::optional<Vorlauf>& v,
                               const befund::Maschinenbefund& b);
Result<RegistryZugang> frageRegistry(LineReader& r, const Dialog& d, const std::string& host);
std::string registryHostAus(const std::string& adresse);
Result<bool> frage(LineReader& r, std::ostream& out, const std::string& frage, bool vorgabe);
Result<std::string> waehleWebserver(LineReader& r, std::ostream& out,
                                    const std::vector<befund::Webserverkandidat>& kandidaten);

}  // namespace korvane::kopplung
