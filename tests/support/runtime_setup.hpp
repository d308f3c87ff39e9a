#pragma once
// The game-server runtime of a test: the services a Manager is built over,
// filled in by the test's set-up before any server runs, and the Docker
// layout over a fake or the real engine.
#include <filesystem>
#include <memory>
#include <string>

#include "gameserver/docker/engine.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"

namespace ktest {

// A manager together with the runtime it was built over; the test fills the
// runtime in its set-up (single-threaded, before any server runs).
struct ManagerSetup {
    std::shared_ptr<korvane::gameserver::Runtime> rt = std::make_shared<korvane::gameserver::Runtime>();
    korvane::gameserver::Manager mgr{rt};
};

// The Docker layout under volumeDir over engine (a fake or the real one).
inline void connectTestDocker(korvane::gameserver::Runtime& rt,
                              std::shared_ptr<korvane::gameserver::docker::Engine> engine,
                              const std::filesystem::path& volumeDir, std::string network = "korvane") {
    korvane::gameserver::connectDocker(rt, std::move(engine), std::move(network), {}, volumeDir.string());
}

// The engine of the environment wired into rt with the layout under
// volumeDir; null when there is none.
inline std::shared_ptr<korvane::gameserver::docker::Engine> connectRealDocker(korvane::gameserver::Runtime& rt,
                                                                            const std::filesystem::path& volumeDir,
                                                                            std::string network = "korvane") {
    auto e = korvane::gameserver::docker::Client::FromEnv();
    if (!e) return nullptr;
    std::shared_ptr<korvane::gameserver::docker::Engine> engine = *e;
    connectTestDocker(rt, engine, volumeDir, std::move(network));
    return engine;
}

}  // namespace ktest
