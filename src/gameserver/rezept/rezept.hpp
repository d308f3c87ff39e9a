#pragma once
// The install recipe runner: checks a game package's recipe, turns each step
// into a one-shot container job, hands it to a step runner and reads the
// step's output with a reader that fits the step type. Knows nothing of Docker.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "pkgspec/paket.hpp"

namespace korvane::gameserver::rezept {

struct Bind {
    std::string Host;
    std::string Ziel;
    bool NurLesen = false;
};

// One container job.
struct Auftrag {
    std::string Image;
    std::vector<std::string> Entrypoint;
    std::vector<std::string> Cmd;
    std::vector<std::string> Env;  // NAME=value; the later of two equal names counts
    std::string Workdir;
    std::vector<Bind> Binds;
    std::string Skript;  // placed into the container by the step runner; empty: none
    bool AlsRoot = false;
};

// One progress report; Schritt 0 is about the recipe as a whole.
struct Fortschritt {
    int Schritt = 0;
    int Von = 0;
    std::string Typ;
    std::string Was;
    std::string Zeile;
    double Prozent = -1;
    std::string Befund;
};

using Melde = std::function<void(const Fortschritt&)>;
using ZeilenRueckruf = std::function<void(std::string_view line)>;

// The step runner: runs the job as one container, passes every non-empty
// output line to onLine before returning, and succeeds only on exit code 0.
class Laeufer {
public:
    virtual ~Laeufer() = default;
    virtual Status Lauf(const Context& ctx, const Auftrag& job, const ZeilenRueckruf& onLine) = 0;
};

// Runs the recipe step by step; stops at the first failing step. pkg and
// melde may be null/empty.
Status Fuehre(const Context& ctx, Laeufer& laeufer, const pkgspec::Paket* pkg, const Melde& melde,
              const std::string& serverID, const std::string& volumePath, const std::string& steamCachePath,
              const std::map<std::string, std::string>& variables);

// --- the inner steps, open for tests ---

// The step's job; image is the package's reference.
Result<Auftrag> baueAuftrag(const pkgspec::Paket& pkg, const pkgspec::Schritt& step, const std::string& image,
                            const std::string& serverID, const std::string& volumePath,
                            const std::string& steamCachePath, const std::map<std::string, std::string>& vars);
// Variables, then the directory contract, then KX_SERVER_ID.
std::vector<std::string> vertragsEnv(const std::map<std::string, std::string>& vars, const std::string& serverID);
// A branch text resolved against the variables ({{ Name }}, ${Name} or literal).
std::string loese(std::string_view text, const std::map<std::string, std::string>& vars);

// The output reader of one step.
class Leser {
public:
    virtual ~Leser() = default;
    virtual std::string befund() = 0;
    virtual std::string hinweis(std::string_view line) = 0;
    virtual double prozent(std::string_view line) = 0;
    virtual bool stumm(std::string_view line) = 0;
};
std::unique_ptr<Leser> leserFuer(const std::string& type);

}  // namespace korvane::gameserver::rezept
