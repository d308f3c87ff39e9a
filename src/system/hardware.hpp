#pragma once
// Host hardware figures sent with the registration and every heartbeat under "hardware".
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace korvane::system {

struct CPUStats {
    std::int64_t cores = 0;    // physical cores
    std::int64_t threads = 0;  // logical processors
    double usage_percent = 0;  // busy share of all processors, 0..100
    std::string model_name;
};

struct RAMStats {
    std::uint64_t total = 0, used = 0, free = 0, available = 0;  // bytes
    double used_percent = 0;
    double total_gb = 0, used_gb = 0, free_gb = 0, available_gb = 0;  // bytes / 1024^3
};

struct DiskStats {
    std::uint64_t total = 0, used = 0, free = 0;  // bytes
    double used_percent = 0;
    double total_gb = 0, used_gb = 0, free_gb = 0;
    std::string mount_point;  // the measured path exactly as passed in
};

struct NetworkInterface {
    std::string name;
    std::vector<std::string> addresses;  // without prefix length
    bool is_up = false;
    bool is_loopback = false;
};

struct NetworkStats {
    std::vector<NetworkInterface> interfaces;
    std::string public_ip;  // first non-loopback IPv4 address, or empty
};

struct SystemStats {
    std::string hostname;
    std::string os;                // operating-system family ("linux")
    std::string platform;          // distribution name
    std::string platform_version;  // distribution version
    std::string kernel_version;
    std::string architecture;
    std::uint64_t uptime = 0;  // seconds since boot
    std::string uptime_human;
    std::string compiler_version;  // toolchain that built the daemon
};

struct HardwareStats {
    CPUStats cpu;
    RAMStats ram;
    DiskStats disk;
    NetworkStats network;
    SystemStats system;
};

// The JSON object sent as "hardware": cpu, ram, disk, network, system, keys in their fixed order.
nlohmann::ordered_json ToJson(const HardwareStats& stats);

// Collects all figures; the disk figures are those of the file system that
// holds `path`. Takes at least 100 ms (two processor samples). The first
// failing part ends it ("RAM-Stats: ...", "Disk-Stats: ...", ...).
Result<HardwareStats> GetHardwareStats(const std::string& path);

// "%d days, %d hours" / "%d hours, %d minutes" / "%d minutes".
std::string formatUptime(std::uint64_t seconds);

}  // namespace korvane::system
