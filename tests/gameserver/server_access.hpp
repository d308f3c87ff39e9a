#pragma once
// The lifecycle steps of a Server, one at a time, for its tests.
#include <memory>
#include <mutex>
#include <string>

#include "gameserver/server.hpp"

namespace korvane::gameserver {

struct ServerTestAccess {
    static Status startContainer(Server& s, const Context& ctx) { return s.startContainer(ctx); }
    static void watchContainerExit(Server& s, std::string cid) { s.watchContainerExit(std::move(cid)); }
    static void streamConsoleOutput(Server& s, std::shared_ptr<docker::ConsoleStream> stream, std::string done) {
        s.streamConsoleOutput(std::move(stream), done.empty() ? std::vector<std::string>{} : std::vector{done});
    }
    static void streamDockerStats(Server& s, std::string cid) { s.streamDockerStats(std::move(cid)); }
    static void heartbeatLoop(Server& s) { s.heartbeatLoop(); }
    static void runAutoUpdate(Server& s, const Context& ctx) { s.runAutoUpdate(ctx); }
    // Whether the start under way was told to end (a stop, the shutdown).
    static bool startCancelled(Server& s) {
        std::lock_guard lk(s.startOpMu);
        return s.startOp && s.startOp->done();
    }
};

}  // namespace korvane::gameserver
