#pragma once
// Installing a game server into its host folder: the one entry point with
// its per-server guard, the package road (the recipe, one container per
// step) and the script road (one installer container).
#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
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
// ("installation für server %s läuft bereits"), then the package road when
// the request carries a package, else the script road. No error: installed.
Status InstallGameserverViaDocker(Manager& m, const Context& ctx, const GameserverInstallRequest& req,
                                  InstallTrace* trace = nullptr);

// The "install" "output" events of one install within their bound (the
// image pull's progress, the installer's and the steps' lines): 100 lines a
// second, each cut at 4 KiB. A line over the rate is neither sent nor
// logged; the number of such lines goes out as a line of its own before the
// next line let through and at the end.
class InstallAusgabe {
public:
    static constexpr AusgabeGrenze::Werte kWerte{100, std::chrono::seconds(1), 4096};
    // Where the payloads go ("server_id", "line" and what the caller adds).
    using Senke = std::function<void(const nlohmann::json& payload)>;
    InstallAusgabe(std::string serverID, Senke senke, AusgabeGrenze::Werte w = kWerte);
    // As "install" "output" events through the manager's event sender.
    InstallAusgabe(Manager& m, std::string serverID, AusgabeGrenze::Werte w = kWerte);
    ~InstallAusgabe();
    InstallAusgabe(const InstallAusgabe&) = delete;
    InstallAusgabe& operator=(const InstallAusgabe&) = delete;

    // The line as it goes out, cut to the bound; nothing when the rate drops it.
    std::optional<std::string> Durch(std::string_view line);
    // Sends one "output" payload whose line Durch let through.
    void Sende(const nlohmann::json& payload);
    // Another text of such a payload, cut to the bound.
    std::string Kuerze(std::string_view text) const { return grenze_.Kuerze(text); }

private:
    void sageVerworfen(std::int64_t n);
    std::string serverID_;
    Senke senke_;
    AusgabeGrenze grenze_;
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
