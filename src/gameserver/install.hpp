#pragma once
// Installing a game server into its host folder: the one entry point with
// its per-server guard, the package road (the recipe, one container per
// step) and the script road (one installer container).
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/output_limit.hpp"
#include "gameserver/install_request.hpp"
#include "gameserver/rezept/rezept.hpp"
#include "pkgspec/paket.hpp"

namespace korvane::gameserver {

class Manager;

// The values the install leaves to this daemon, named in this one place.
// Debian with bash, curl (with CA certificates), tar and the core utilities:
// what the SteamCMD download of an update and the Proton set-up need.
inline constexpr const char* kDefaultInstallerImage = "buildpack-deps:bookworm-curl";
inline constexpr const char* kProtonReleaseAPI =
    "https://api.github.com/repos/GloriousEggroll/proton-ge-custom/releases/latest";
inline constexpr const char* kProtonDownloadBase =
    "https://github.com/GloriousEggroll/proton-ge-custom/releases/download";
inline constexpr const char* kProtonFallbackTag = "GE-Proton9-20";
inline constexpr const char* kVcRedistURL = "https://aka.ms/vs/17/release/vc_redist.x64.exe";

// What the caller learns besides the outcome.
struct InstallTrace {
    // Set once the first install or step container is about to be created.
    std::atomic<bool> containerStarted{false};
};

// The one entry point: one install or update per server at a time
// ("installation für server %s läuft bereits"), none while the server's
// container runs ("server %s läuft noch (container %s): erst stoppen, dann
// installieren"), then the package road when
// the request carries a package, else the script road. No error: installed.
Status InstallGameserverViaDocker(Manager& m, const Context& ctx, const GameserverInstallRequest& req,
                                  InstallTrace* trace = nullptr);

// The "install" "output" events of one install within their bound (the
// image pull's progress, the installer's and the steps' lines): 100 lines a
// second, each cut at 4 KiB. A line over the rate is neither sent nor
// logged as it comes, but the last lines of a step (kNachlauf) are kept and
// go out, to the dashboard and the log, when the step ends: that is where a
// failing script says why. A finding is one of a few fixed hints, so the
// first line of a step with a given finding goes out whatever the rate, after
// the kept lines printed before it that are not sent yet; the lines that
// repeat a finding already said in the step are ordinary lines. The number of
// lines dropped for good goes out as a line of its own before the next line
// let through and at a step's end. Callable from the install task and the
// reading tasks of its pull and containers.
class InstallAusgabe {
public:
    static constexpr AusgabeGrenze::Werte kWerte{100, std::chrono::seconds(1), 4096};
    static constexpr std::size_t kNachlauf = 50;
    // Where the payloads go ("server_id", "line" and what the caller adds).
    using Senke = std::function<void(const nlohmann::json& payload)>;
    InstallAusgabe(std::string serverID, Senke senke, AusgabeGrenze::Werte w = kWerte,
                   std::size_t nachlauf = kNachlauf);
    // As "install" "output" events through the manager's event sender.
    InstallAusgabe(Manager& m, std::string serverID, AusgabeGrenze::Werte w = kWerte,
                   std::size_t nachlauf = kNachlauf);
    // Ends the last step.
    ~InstallAusgabe();
    InstallAusgabe(const InstallAusgabe&) = delete;
    InstallAusgabe& operator=(const InstallAusgabe&) = delete;

    // One output line and how it goes out.
    struct Zeile {
        std::string_view text;                      // cut to the bound here
        std::string_view vor;                       // in front of the text in "line" ("[pull] ")
        std::string_view logVor = "   [install] ";  // in front of the text in its log line
        bool loggen = true;                         // logged as it goes out, else only among a step's last lines
        std::string_view befund;                    // "finding"; said once per step whatever the rate
        double prozent = -1;                        // "percent" when 0 or more and not the last one sent
    };
    void Gib(const Zeile& z);
    // The end of a step (a pull, a container): the count of the dropped
    // lines, then the step's last lines not yet sent or logged; the next
    // step's percent and findings start anew.
    void SchrittEnde();
    // A payload of its own, outside the rate.
    void Sende(const nlohmann::json& payload);
    // Another text of such a payload, cut to the bound.
    std::string Kuerze(std::string_view text) const { return grenze_.Kuerze(text); }

private:
    // A line of the step's tail; a line already sent and logged keeps no text.
    struct Posten {
        std::string text, vor, logVor;
        double prozent = -1;
        bool loggen = true;
        bool gesendet = false, geloggt = false;
    };
    void gehtRaus(Posten& p, const std::string& befund);     // mu_ held
    void sende(const Posten& p, const std::string& befund);  // mu_ held
    void sageVerworfen();                                    // mu_ held
    std::string serverID_;
    Senke senke_;
    AusgabeGrenze grenze_;
    const std::size_t tiefe_;
    std::mutex mu_;  // guards what follows and keeps the payloads in order
    std::deque<Posten> nachlauf_;
    std::int64_t verworfen_ = 0;  // dropped for good, not said yet
    double letzterProzent_ = -1;
    // The findings said in this step. Their texts come from the readers'
    // fixed hints and the recipe's own findings, never from a line, so the
    // set stays as small as those tables.
    std::set<std::string> befunde_;
};

// --- the package road ---
// Empty text or null: no package. Otherwise Deute, failures
// "das mitgeschickte Paket ist unbrauchbar: %w".
Result<std::optional<pkgspec::Paket>> paketAusNutzlast(std::string_view raw);
Status installiereAusPaket(Manager& m, const Context& ctx, const pkgspec::Paket& pkg,
                           const GameserverInstallRequest& req, InstallTrace* trace = nullptr);
// game_data.variables, then env_variables (which win), as value texts.
std::map<std::string, std::string> installVariablen(const GameserverInstallRequest& req);
// The reporter of one install: "install" "status" and "output" events.
rezept::Melde melderFuer(Manager& m, const Context& ctx, const std::string& serverID, InstallAusgabe& ausgabe);
// Reports entries of the volume folder beside the directory contract.
void meldeAltbestand(Manager& m, const Context& ctx, const std::string& serverID, const std::string& volumePath,
                     InstallAusgabe& ausgabe);

// --- the script road ---
std::vector<std::string> buildInstallEnv(const GameserverInstallRequest& req);
// The Windows set-up appended to the script (Proton GE, prefix, runtime DLLs).
std::string protonSetupFragment();

}  // namespace korvane::gameserver
