#include "gameserver/start_flow.hpp"

namespace korvane::gameserver {

StartRefusal startRefusalOf(const Context& ctx, const Error& e) {
    if (e.is(Errc::already)) return StartRefusal::alreadyUp;
    // Refused (power lock, shutdown) or given up: the server was not tried.
    if (e.is(Errc::busy) || e.is(Errc::cancelled) || ctx.done()) return StartRefusal::notTried;
    return StartRefusal::failed;
}

}  // namespace korvane::gameserver
