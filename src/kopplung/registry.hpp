#pragma once
// Registry probe: one HTTPS GET of "/v2/" that tells whether the own image
// registry answers and whether it wants a login.
#include <chrono>
#include <string>

#include "common/context.hpp"

namespace korvane::kopplung {

struct Registrybefund {
    std::string Host;              // the probed host, unchanged
    bool Erreichbar = false;       // answered over HTTPS
    bool AnmeldungNoetig = false;  // answered 401
    std::string Grund;
};

// Never fails: every failure is reported in Grund with both flags false.
// `host` may carry a port ("host:port").
Registrybefund PruefeRegistry(const Context& ctx, const std::string& host,
                              std::chrono::milliseconds zeitlimit = std::chrono::seconds(8));

}  // namespace korvane::kopplung
