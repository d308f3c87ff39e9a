#pragma once
// The root server's per-server folders are the game servers' folder layout:
// one type for both (its root-server operations are CreateServerVolume,
// DeleteServerVolume and ScanExistingServers).
#include "gameserver/docker/volume.hpp"

namespace korvane::rootserver {

using VolumeManager = gameserver::docker::VolumeManager;

}  // namespace korvane::rootserver
