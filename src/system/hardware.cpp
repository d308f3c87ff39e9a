/*
 * Collects processor, memory, disk, network and system figures from procfs, system calls and the
 * os-release file, and renders them as ordered JSON. GetHardwareStats calls one collector per part
 * in sequence and gives up at the first error. The processor part has no error path: its helpers
 * signal trouble with zero or false, and fallback values take over. The collectors share no state,
 * so each can be changed on its own, but the processor sample makes the calling thread sleep.
 */
#include "system/hardware.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"

namespace korvane::system {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

Error errno_error(std::string_view what, int err) {
    return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Counts the processors this process may run on, so a CPU affinity mask lowers the result. If the
// mask can't be read, the library's hint is used, and since that may be 0 when unknown, the result
// is at least 1.
std::int64_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    auto n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// Logical processors, physical cores and the first model name from /proc/cpuinfo.
struct CpuInfo {
    std::int64_t threads = 0;
    std::int64_t cores = 0;
    std::string model;
};

// Parses the blank-line separated blocks, one per logical processor. A file that can't be opened
// gives zeros, which getCPUStats replaces.
CpuInfo read_cpuinfo() {
    CpuInfo info;
    std::ifstream f("/proc/cpuinfo");
    if (!f) return info;
    // A set, because hyperthreads of one core repeat the same pair: eight processors with four
    // distinct pairs count as four cores. The physical id is part of the key since core ids repeat
    // across sockets.
    std::set<std::pair<std::string, std::string>> physical;  // (physical id, core id)
    std::string physical_id, core_id;
    auto flush = [&] {
        // Blocks without a core id add nothing; if none has one, cores stays 0 and the caller
        // falls back.
        if (!core_id.empty()) physical.emplace(physical_id, core_id);
        physical_id.clear();
        core_id.clear();
    };
    std::string line;
    while (std::getline(f, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            // A blank line ends a processor's block; other lines without a colon are ignored.
            if (trim(line).empty()) flush();
            continue;
        }
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (key == "processor") {
            ++info.threads;
        } else if (key == "model name" && info.model.empty()) {
            info.model = value;
        } else if (key == "physical id") {
            physical_id = value;
        } else if (key == "core id") {
            core_id = value;
        }
    }
    // Covers a last block that isn't followed by a blank line; after a blank line this adds
    // nothing, as both ids are already cleared.
    flush();
    info.cores = static_cast<std::int64_t>(physical.size());
    return info;
}

// Total and idle (idle + iowait) jiffies of all processors from /proc/stat.
bool read_cpu_times(std::uint64_t& total, std::uint64_t& idle) {
    std::ifstream f("/proc/stat");
    std::string line;
    if (!f || !std::getline(f, line)) return false;
    std::istringstream in(line);
    std::string label;
    in >> label;
    // The first line, labelled "cpu", sums up all processors; the per-processor lines carry a
    // number in the label.
    if (label != "cpu") return false;
    std::vector<std::uint64_t> v;
    std::uint64_t x;
    while (in >> x) v.push_back(x);
    // Idle is the fourth value, so fewer than four can't be used; iowait, the fifth, is optional.
    if (v.size() < 4) return false;
    // user nice system idle iowait irq softirq steal; guest times are already in user/nice.
    total = 0;
    // Stops after eight values, because adding the guest times would count them twice.
    for (std::size_t i = 0; i < v.size() && i < 8; ++i) total += v[i];
    idle = v[3] + (v.size() > 4 ? v[4] : 0);
    return true;
}

// The counters run since boot, so the load is the difference between two samples 100 ms apart. If
// the total grew by 400 and idle by 300, the result is (400 - 300) / 400 = 25 percent. An
// unreadable sample gives 0.
double cpu_usage_percent() {
    std::uint64_t t1, i1, t2, i2;
    if (!read_cpu_times(t1, i1)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!read_cpu_times(t2, i2)) return 0;
    // Guards the unsigned subtraction against wrapping and the division below against zero.
    if (t2 <= t1) return 0;
    double dt = static_cast<double>(t2 - t1);
    // The iowait part may shrink between two reads; a negative idle difference is taken as 0.
    double didle = i2 >= i1 ? static_cast<double>(i2 - i1) : 0;
    double busy = (dt - didle) / dt * 100.0;
    if (busy < 0) busy = 0;
    if (busy > 100) busy = 100;
    return busy;
}

CPUStats getCPUStats() {
    CPUStats s;
    CpuInfo info = read_cpuinfo();
    std::int64_t avail = available_processors();
    // Cores and threads fall back separately, as some platforms list processors without core ids.
    s.cores = info.cores > 0 ? info.cores : avail;
    s.threads = info.threads > 0 ? info.threads : avail;
    s.usage_percent = cpu_usage_percent();
    s.model_name = info.model;
    return s;
}

Result<RAMStats> getRAMStats() {
    std::ifstream f("/proc/meminfo");
    if (!f) return fail(errno_error("open /proc/meminfo", errno));
    std::map<std::string, std::uint64_t> kb;
    std::string line;
    while (std::getline(f, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream in(line.substr(colon + 1));
        std::uint64_t v = 0;
        // Values are kept in the file's unit, kB, and become bytes in get below. Lines whose value
        // isn't a number are skipped.
        if (in >> v) kb[line.substr(0, colon)] = v;
    }
    if (!kb.contains("MemTotal")) return fail("/proc/meminfo: MemTotal fehlt");
    // A field the kernel doesn't report counts as 0; MemTotal alone is mandatory.
    auto get = [&](const char* k) { auto it = kb.find(k); return it == kb.end() ? 0ULL : it->second * 1024ULL; };
    RAMStats s;
    s.total = get("MemTotal");
    s.free = get("MemFree");
    s.available = get("MemAvailable");
    // Buffers, page cache and reclaimable slab can be given back, so they don't count as used:
    // with 16 GiB total, 2 free and 6 in these three, 8 GiB are used, or 50 percent.
    std::uint64_t reserved = s.free + get("Buffers") + get("Cached") + get("SReclaimable");
    // The comparison keeps the unsigned subtraction from wrapping to a huge value.
    s.used = s.total > reserved ? s.total - reserved : 0;
    s.used_percent = s.total ? static_cast<double>(s.used) / static_cast<double>(s.total) * 100.0 : 0;
    s.total_gb = static_cast<double>(s.total) / kGiB;
    s.used_gb = static_cast<double>(s.used) / kGiB;
    s.free_gb = static_cast<double>(s.free) / kGiB;
    s.available_gb = static_cast<double>(s.available) / kGiB;
    return s;
}

Result<DiskStats> getDiskStats(const std::string& path) {
    struct statfs st{};
    if (::statfs(path.c_str(), &st) != 0) return fail(errno_error(fmt::format("statfs {}", path), errno));
    std::uint64_t bs = static_cast<std::uint64_t>(st.f_bsize);
    DiskStats s;
    s.total = static_cast<std::uint64_t>(st.f_blocks) * bs;
    // Free is what unprivileged users can get (f_bavail), while used is derived from f_bfree,
    // which includes the blocks reserved for root. Used and free therefore may add up to less than
    // total.
    s.free = static_cast<std::uint64_t>(st.f_bavail) * bs;
    std::uint64_t bfree = static_cast<std::uint64_t>(st.f_bfree);
    std::uint64_t blocks = static_cast<std::uint64_t>(st.f_blocks);
    s.used = (blocks > bfree ? blocks - bfree : 0) * bs;
    // The percentage leaves out the root reserve: of 100 blocks with 10 free and 5 of them
    // available, 90 are used, giving 90 / 95, about 94.7 percent. A file system reporting no
    // blocks gives 0.
    double sum = static_cast<double>(s.used) + static_cast<double>(s.free);
    s.used_percent = sum > 0 ? static_cast<double>(s.used) / sum * 100.0 : 0;
    s.total_gb = static_cast<double>(s.total) / kGiB;
    s.used_gb = static_cast<double>(s.used) / kGiB;
    s.free_gb = static_cast<double>(s.free) / kGiB;
    s.mount_point = path;
    return s;
}

// Text form of an address; an IPv4-mapped IPv6 address is shown dotted and
// reported as IPv4.
std::string address_text(const sockaddr* sa, bool& ipv4, bool& loopback) {
    char buf[INET6_ADDRSTRLEN] = {};
    ipv4 = false;
    loopback = false;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        ipv4 = true;
        loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        return buf;
    }
    // Everything that isn't AF_INET is read as IPv6, so callers must filter out other families
    // first, as getNetworkStats does.
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        // The IPv4 address sits in the last four of the sixteen bytes, from index 12 on.
        inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
        ipv4 = true;
        loopback = in6->sin6_addr.s6_addr[12] == 127;
        return buf;
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    return buf;
}

// getifaddrs reports one entry per address, so entries of the same name are merged into one
// interface. The flags are taken from the first entry seen.
Result<NetworkStats> getNetworkStats() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail(errno_error("getifaddrs", errno));
    struct Entry {
        NetworkInterface iface;
        std::vector<std::pair<bool, bool>> kinds;  // (ipv4, loopback) per address
    };
    std::vector<Entry> entries;  // in the order the system reports the interfaces
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        Entry* e = nullptr;
        for (auto& x : entries)
            if (x.iface.name == a->ifa_name) e = &x;
        if (!e) {
            entries.push_back({});
            // This pointer holds only for the current round, since a later push_back may move the
            // vector's elements.
            e = &entries.back();
            e->iface.name = a->ifa_name;
            e->iface.is_up = (a->ifa_flags & IFF_UP) != 0;
            e->iface.is_loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        }
        // Packet-level entries and those without an address end here, before address_text could
        // misread them.
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
        bool v4, lo;
        e->iface.addresses.push_back(address_text(a->ifa_addr, v4, lo));
        // Must grow in step with addresses, as both are read by the same index below.
        e->kinds.emplace_back(v4, lo);
    }
    freeifaddrs(list);
    NetworkStats s;
    for (auto& e : entries) {
        if (e.iface.addresses.empty()) continue;  // interfaces without addresses are left out
        // Runs before the interface is moved away, since it copies from its addresses. The search
        // stops at the first hit, so the system's interface order decides.
        for (std::size_t i = 0; i < e.kinds.size() && s.public_ip.empty(); ++i)
            if (e.kinds[i].first && !e.kinds[i].second) s.public_ip = e.iface.addresses[i];
        s.interfaces.push_back(std::move(e.iface));
    }
    return s;
}

std::string unquote(std::string v) {
    // Strips one pair of matching quotes; the length check keeps a lone quote character from
    // counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

Result<SystemStats> getSystemStats() {
    SystemStats s;
    utsname u{};
    if (uname(&u) != 0) return fail(errno_error("uname", errno));
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname
    // truncates it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return fail(errno_error("gethostname", errno));
    s.hostname = host;
    s.os = to_lower(u.sysname);
    s.kernel_version = u.release;
    s.architecture = u.machine;

    std::ifstream up("/proc/uptime");
    double secs = 0;
    // The first number is the uptime in seconds with a fraction, which the cast below cuts off.
    if (!up || !(up >> secs)) return fail("/proc/uptime nicht lesbar");
    s.uptime = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    s.uptime_human = formatUptime(s.uptime);

    std::ifstream rel("/etc/os-release");
    // The second path is the standard fallback. If neither opens, the platform fields stay empty
    // and no error is raised.
    if (!rel) rel.open("/usr/lib/os-release");
    std::string line;
    while (rel && std::getline(rel, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        if (key == "ID") s.platform = unquote(trim(line.substr(eq + 1)));
        else if (key == "VERSION_ID") s.platform_version = unquote(trim(line.substr(eq + 1)));
    }
#if defined(__clang__)
    s.compiler_version = "clang " __clang_version__;
#elif defined(__GNUC__)
    s.compiler_version = "gcc " __VERSION__;
#endif
    return s;
}

}  // namespace

// Shows the two largest units and cuts off the rest: 93784 seconds are 1 day, 2 hours, 3 minutes
// and 4 seconds, printed as "1 days, 2 hours". Below one minute it prints "0 minutes".
std::string formatUptime(std::uint64_t s) {
    std::uint64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
    if (d > 0) return fmt::format("{} days, {} hours", d, h);
    if (h > 0) return fmt::format("{} hours, {} minutes", h, m);
    return fmt::format("{} minutes", m);
}

Result<HardwareStats> GetHardwareStats(const std::string& path) {
    HardwareStats hw;
    hw.cpu = getCPUStats();
    auto ram = getRAMStats();
    if (!ram) return fail_wrap("RAM-Stats", ram.error());
    hw.ram = *ram;
    auto disk = getDiskStats(path);
    if (!disk) return fail_wrap("Disk-Stats", disk.error());
    hw.disk = *disk;
    auto net = getNetworkStats();
    if (!net) return fail_wrap("Network-Stats", net.error());
    hw.network = std::move(*net);
    auto sys = getSystemStats();
    if (!sys) return fail_wrap("System-Stats", sys.error());
    hw.system = std::move(*sys);
    return hw;
}

nlohmann::ordered_json ToJson(const HardwareStats& s) {
    using oj = nlohmann::ordered_json;
    // Created explicitly as an array, so that a host without listed interfaces yields [] and not
    // null.
    oj ifaces = oj::array();
    for (const auto& i : s.network.interfaces)
        ifaces.push_back(oj{{"name", i.name}, {"addresses", i.addresses}, {"is_up", i.is_up},
                            {"is_loopback", i.is_loopback}});
    return oj{
        {"cpu", oj{{"cores", s.cpu.cores}, {"threads", s.cpu.threads}, {"usage_percent", s.cpu.usage_percent},
                   {"model_name", s.cpu.model_name}}},
        {"ram", oj{{"total", s.ram.total}, {"used", s.ram.used}, {"free", s.ram.free},
                   {"available", s.ram.available}, {"used_percent", s.ram.used_percent},
                   {"total_gb", s.ram.total_gb}, {"used_gb", s.ram.used_gb}, {"free_gb", s.ram.free_gb},
                   {"available_gb", s.ram.available_gb}}},
        {"disk", oj{{"total", s.disk.total}, {"used", s.disk.used}, {"free", s.disk.free},
                    {"used_percent", s.disk.used_percent}, {"total_gb", s.disk.total_gb},
                    {"used_gb", s.disk.used_gb}, {"free_gb", s.disk.free_gb},
                    {"mount_point", s.disk.mount_point}}},
        {"network", oj{{"interfaces", ifaces}, {"public_ip", s.network.public_ip}}},
        {"system", oj{{"hostname", s.system.hostname}, {"os", s.system.os}, {"platform", s.system.platform},
                      {"platform_version", s.system.platform_version},
                      {"kernel_version", s.system.kernel_version}, {"architecture", s.system.architecture},
                      {"uptime", s.system.uptime}, {"uptime_human", s.system.uptime_human},
                      {"compiler_version", s.system.compiler_version}}},
    };
}

}  // namespace korvane::system
