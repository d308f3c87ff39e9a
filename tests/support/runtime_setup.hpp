#pragma once
// The game-server runtime of a test: a Manager is built over a Runtime that
// the test's set-up fills in before any server runs (single-threaded); the
// Docker part over a fake or the real engine comes from here.
#include <filesystem>
#include <memory>
#include <string>

#include "gameserver/docker/engine.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"

namespace ktest {

// The Docker layout under volumeDir over engine (a fake or the real one).
inline void connectTestDocker(korvane::gameserver::Runtime& rt,
                              std::shared_ptr<korvane::gameserver::docker::Engine> engine,
                              const std::filesystem::path& volumeDir, std::string network = "korvane") {
    rt.volumes = std::make_shared<korvane::gameserver::docker::VolumeManager>(volumeDir.string());
    korvane::gameserver::connectDocker(rt, std::move(engine), std::move(network), {});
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
