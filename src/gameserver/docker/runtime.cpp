/*
 * Turns a runtime spec into the engine's create request and drives the resulting container through
 * its life by way of an `Engine`. A create runs in a fixed order: check the spec, remove a
 * leftover container of the same name, find out the log driver, then send the JSON body. The
 * labels written at creation are what the listing later filters on and reads the server and guild
 * from. Networks are looked up and created under a lock per name, and port tables go through the
 * same helpers when they are checked and when the bindings are built. State shared between calls
 * is the log driver kept in the engine and the process-wide map of network locks.
 */
#include "gameserver/docker/runtime.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/fs.hpp"
#include "common/json_field.hpp"
#include "common/json_int.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/docker/account.hpp"
#include "gameserver/docker/volume.hpp"

namespace korvane::gameserver::docker {

using json = nlohmann::json;

namespace {

// Limits beyond any real host: larger values are input faults, not settings.
constexpr std::int64_t kMaxMemoryBytes = std::int64_t{1} << 50;            // 1 PiB
constexpr std::int64_t kMaxNanoCPUs = std::int64_t{4096} * 1'000'000'000;  // 4096 CPUs

// Taken away from every container by buildCreateConfig. Capabilities of the engine's default set
// that are not named here, such as chown, setuid and setgid, stay with the container.
const char* const kCapDrop[] = {"setpcap",          "mknod",      "audit_write", "net_raw",
                                "dac_override",     "fowner",     "fsetid",      "net_bind_service",
                                "sys_chroot",       "setfcap",    "sys_ptrace"};

// Truncates toward zero: 1000 bytes at factor 1.5005 give 1500. A limit of 0 (no limit) and a
// factor of 0, below 0 or exactly 1 leave the value as it is, without a detour through double.
std::int64_t scaledMemory(std::int64_t bytes, double factor) {
    if (bytes > 0 && factor > 0 && factor != 1) return static_cast<std::int64_t>(std::trunc(double(bytes) * factor));
    return bytes;
}

// ListManagedContainers finds containers by the first two labels and reads the IDs back from the
// other two, so a change here hides containers that already exist.
json labelsFor(const RuntimeSpec& s) {
    return json{{kLabelManaged, "true"},
                {kLabelType, "runtime"},
                {kLabelServerID, s.ServerID},
                {kLabelGuildID, s.GuildID}};
}

}  // namespace

// The name depends on the server ID alone ("abc" gives "kx-abc"), so a server has one container
// name and Create can remove a predecessor without knowing its ID.
std::string containerName(const std::string& server_id) { return "kx-" + server_id; }

namespace {
// The driver rotates its files, so a container's logs take up at most about the file size times
// the file count.
json logBound(std::string_view driver) {
    return {{"Type", driver}, {"Config", {{"max-size", kLogFileSize}, {"max-file", kLogFiles}}}};
}
}  // namespace

json boundedLogConfig() { return logBound(kLogDriver); }

// An unknown driver (empty) gets the bounded default. Only json-file and local are given the two
// size options; for another driver nothing is returned and the create body leaves the log setting
// to the engine, because drivers refuse options they do not know.
std::optional<json> logConfigFor(std::string_view driver) {
    if (driver.empty()) return boundedLogConfig();
    if (driver == "json-file" || driver == "local") return logBound(driver);
    return std::nullopt;
}

// Never fails: when the engine does not answer, LogDriver gives an empty name and the bounded
// default applies.
std::optional<json> hostLogConfig(const Context& ctx, Engine& engine) { return logConfigFor(engine.LogDriver(ctx)); }

std::string Engine::LogDriver(const Context& ctx) {
    {
        // Held only for the look at the kept name; the block ends before Info is called.
        std::lock_guard lk(logDriverMu_);
        if (!logDriver_.empty()) return logDriver_;
    }
    // Asked outside the lock: creates waiting on one slow answer would only queue.
    auto info = Info(ctx);
    std::string driver = info ? json_text(*info, "LoggingDriver") : std::string();
    if (driver.empty()) {
        log::linef("⚠️  [Docker] Log-Treiber der Engine unbekannt ({}) – Container loggen begrenzt über {}",
                   info ? std::string("kein LoggingDriver") : info.error().text(), kLogDriver);
        // Nothing is stored here, so the next call asks the engine again.
        return driver;
    }
    std::lock_guard lk(logDriverMu_);
    // Several callers may have asked at the same time. The first one back stores its answer and
    // logs it; the others return the stored name, even if their own answer differed.
    if (logDriver_.empty()) {
        logDriver_ = driver;
        if (logConfigFor(driver))
            log::linef("[Docker] Log-Treiber der Engine: {} (je Container höchstens {} Dateien zu {})", driver,
                       kLogFiles, kLogFileSize);
        else
            log::linef("[Docker] Log-Treiber der Engine: {} – Container-Logs bleiben, wie der Host sie eingerichtet hat",
                       driver);
    }
    return logDriver_;
}

// Checks only for emptiness, length and blanks; whether the reference is well formed and exists is
// left to the engine.
Status validateImageRef(const std::string& ref) {
    if (ref.empty()) return fail("image name ist leer", Errc::invalid);
    // Counts bytes: 255 pass, 256 do not. The message quotes just the first 40.
    if (ref.size() > 255) return failf("image name {} ist zu lang", quote(ref.substr(0, 40) + "…"));
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    for (unsigned char c : ref)
        if (c <= 0x20 || c == 0x7f)
            return fail(fmt::format("ungültiger image name {}: Leer- oder Steuerzeichen", quote(ref)), Errc::invalid);
    return ok();
}

// Stops at the first fault. It has to pass before buildCreateConfig, which takes the values over
// unchecked.
Status validateRuntimeSpec(const RuntimeSpec& s) {
    if (!is_plain_name(s.ServerID))
        return fail(fmt::format("ungültige Server-ID {}", quote(s.ServerID)), Errc::invalid);
    if (auto st = validateImageRef(s.Image); !st) return st;
    // 0 is accepted and means no limit for the engine; the same holds for the CPU value below.
    if (s.MemoryBytes < 0 || s.MemoryBytes > kMaxMemoryBytes)
        return fail(fmt::format("ungültiges Memory-Limit {} Bytes", s.MemoryBytes), Errc::invalid);
    if (s.NanoCPUs < 0 || s.NanoCPUs > kMaxNanoCPUs)
        return fail(fmt::format("ungültiges CPU-Limit {} NanoCPUs", s.NanoCPUs), Errc::invalid);
    // NaN makes every comparison false, so the product check below would let it through. Factors
    // of 0 or less pass, since scaledMemory ignores them.
    if (std::isnan(s.MemoryFactor) || std::isinf(s.MemoryFactor))
        return fail("ungültiger Memory-Faktor", Errc::invalid);
    // Uses the same condition as scaledMemory and compares as double, before that function casts
    // to an integer, where a value out of range would be undefined behaviour. Example: 512 TiB
    // times 3 is 1.5 PiB and is refused, though each value alone is allowed.
    if (s.MemoryBytes > 0 && s.MemoryFactor > 0 && s.MemoryFactor != 1 &&
        double(s.MemoryBytes) * s.MemoryFactor > double(kMaxMemoryBytes))
        return fail(fmt::format("Memory-Limit {} Bytes mal Faktor {} ist zu groß", s.MemoryBytes,
                                format_float(s.MemoryFactor)),
                    Errc::invalid);
    // There is no lower bound, because buildCreateConfig replaces 0 and negative values with 256.
    if (s.PidsLimit > 4'194'304) return fail(fmt::format("ungültiges Prozess-Limit {}", s.PidsLimit), Errc::invalid);
    if (s.ServerFilesDir.empty()) return fail("Server-Verzeichnis ist leer", Errc::invalid);
    return ok();
}

json buildCreateConfig(const RuntimeSpec& s, const std::optional<json>& logConfig) {
    // Starts as an object so that a spec without ports sends {} and not null. The engine wants a
    // set here, written as keys with empty objects.
    json exposed = json::object();
    for (auto& k : s.ExposedPorts) exposed[k] = json::object();
    json bindings = json::object();
    // One container port may have several host bindings, hence an array under each key.
    for (auto& [k, list] : s.PortBindings) {
        json arr = json::array();
        for (auto& b : list) arr.push_back({{"HostIp", b.HostIP}, {"HostPort", b.HostPort}});
        bindings[k] = std::move(arr);
    }
    json mounts = json::array();
    auto mount = [&](const std::string& src, const char* target, bool ro) {
        mounts.push_back({{"Type", "bind"}, {"Source", src}, {"Target", target}, {"ReadOnly", ro}});
    };
    // The server's files must be mounted writable, as the root file system is read-only except for
    // Windows servers. The mounts below are added only when their path is set, and the account
    // files are read-only for the container.
    mount(s.ServerFilesDir, "/home/container", false);
    if (!s.RunDir.empty()) mount(s.RunDir, "/run/kx", false);
    if (!s.PasswdFile.empty()) mount(s.PasswdFile, "/etc/passwd", true);
    if (!s.GroupFile.empty()) mount(s.GroupFile, "/etc/group", true);

    // Besides the writable mounts, /tmp is the place to write under a read-only root: it lies in
    // memory and ends at 100 MB. The restart policy "no" keeps the engine from bringing a stopped
    // container back by itself.
    json host = {
        {"Mounts", mounts},
        {"Tmpfs", {{"/tmp", "rw,exec,nosuid,size=100M"}}},
        {"NetworkMode", s.NetworkMode},
        {"PortBindings", bindings},
        {"Dns", s.DNS},
        {"RestartPolicy", {{"Name", "no"}}},
        {"ReadonlyRootfs", !s.IsWindows},
        {"Memory", scaledMemory(s.MemoryBytes, s.MemoryFactor)},
        {"NanoCpus", s.NanoCPUs},
        {"PidsLimit", s.PidsLimit > 0 ? s.PidsLimit : 256},
        {"SecurityOpt", {"no-new-privileges"}},
        {"CapDrop", json::array()},
    };
    // Without a value the key is left out altogether, and the engine then applies its own log
    // driver and options.
    if (logConfig) host["LogConfig"] = *logConfig;
    for (auto* c : kCapDrop) host["CapDrop"].push_back(c);
    // With a terminal the engine sends output as raw bytes, not in frames. OpenStdin together with
    // StdinOnce=false keeps the input open when an attached client leaves, so a later attach can
    // still send commands.
    json cfg = {
        {"Image", s.Image},
        {"Env", s.Env},
        {"User", containerUser()},
        {"ExposedPorts", exposed},
        {"Labels", labelsFor(s)},
        {"Tty", true},
        {"AttachStdin", true},
        {"AttachStdout", true},
        {"AttachStderr", true},
        {"OpenStdin", true},
        {"StdinOnce", false},
        {"HostConfig", host},
    };
    // An empty command leaves the image's own; the engine takes null for that.
    cfg["Cmd"] = s.Cmd.empty() ? json(nullptr) : json(s.Cmd);
    return cfg;
}

RuntimeClient::RuntimeClient(std::shared_ptr<Engine> engine, std::shared_ptr<VolumeManager> volumes)
    : engine_(std::move(engine)), volumes_(std::move(volumes)) {}

// The spec is checked before anything is removed, so a bad spec leaves an existing container of
// that server untouched.
Result<std::string> RuntimeClient::Create(const Context& ctx, RuntimeSpec rs) {
    std::string name = containerName(rs.ServerID);
    if (auto st = validateRuntimeSpec(rs); !st)
        return fail(Error::wrap(fmt::format("container erstellen fehlgeschlagen ({})", name), st.error()));
    log::linef("[Docker/Container] Erstelle Container: {} (Image: {})", name, rs.Image);
    // A container left from an earlier run never blocks the create.
    (void)engine_->ContainerRemove(ctx, name, true, false);
    // The result of the removal is ignored because usually there is nothing to remove; if it
    // really failed, the name is still taken and this call reports the conflict. Finding the log
    // driver may cost an extra engine call until one is known.
    auto id = engine_->ContainerCreate(ctx, name, buildCreateConfig(rs, hostLogConfig(ctx, *engine_)));
    if (!id) return fail(Error::wrap(fmt::format("container erstellen fehlgeschlagen ({})", name), id.error()));
    log::linef("[Docker/Container] Container erstellt: {} (ID: {})", name, short_id(*id));
    return id;
}

Status RuntimeClient::Start(const Context& ctx, const std::string& id) {
    if (auto st = engine_->ContainerStart(ctx, id); !st)
        return fail(Error::wrap(fmt::format("container starten fehlgeschlagen ({})", short_id(id)), st.error()));
    log::linef("[Docker/Container] Container gestartet: {}", short_id(id));
    return ok();
}

// Passes no signal, so the container's own stop signal is used; the engine kills the container
// when the timeout runs out.
Status RuntimeClient::Stop(const Context& ctx, const std::string& id, int timeout_s) {
    if (auto st = engine_->ContainerStop(ctx, id, timeout_s); !st)
        return fail(Error::wrap(fmt::format("container stoppen fehlgeschlagen ({})", short_id(id)), st.error()));
    log::linef("[Docker/Container] Container gestoppt: {}", short_id(id));
    return ok();
}

Status RuntimeClient::Kill(const Context& ctx, const std::string& id, const std::string& signal) {
    if (auto st = engine_->ContainerKill(ctx, id, signal); !st)
        return fail(Error::wrap(fmt::format("container kill fehlgeschlagen ({})", short_id(id)), st.error()));
    return ok();
}

// The volumes flag is false: anonymous volumes of the container remain in the engine.
Status RuntimeClient::Remove(const Context& ctx, const std::string& id, bool force) {
    if (auto st = engine_->ContainerRemove(ctx, id, force, false); !st)
        return fail(Error::wrap(fmt::format("container entfernen fehlgeschlagen ({})", short_id(id)), st.error()));
    log::linef("[Docker/Container] Container entfernt: {}", short_id(id));
    return ok();
}

// An empty string is a regular result and means that no address is known, be it that the container
// is missing or that it has none. Only a failed inspection is an error.
Result<std::string> RuntimeClient::ContainerIP(const Context& ctx, const std::string& name_or_id) {
    auto j = engine_->ContainerInspect(ctx, name_or_id);
    if (!j) {
        if (j.error().is(Errc::not_found)) return std::string();
        return fail(Error::wrap("container inspect fehlgeschlagen", j.error()));
    }
    auto ns = j->find("NetworkSettings");
    if (ns == j->end() || !ns->is_object()) return std::string();
    auto ipOf = [](const json& ep) -> std::string {
        return json_text(ep, "IPAddress");
    };
    auto nets = ns->find("Networks");
    if (nets != ns->end() && nets->is_object()) {
        // The default network comes first, so a container in several networks gives the same
        // answer each time. If its entry has no address, the search goes on.
        if (auto k = nets->find(kDefaultNetwork); k != nets->end()) {
            if (auto ip = ipOf(*k); !ip.empty()) return ip;
        }
        // The JSON object iterates in key order, so the first other network by name that has an
        // address wins.
        for (auto it = nets->begin(); it != nets->end(); ++it) {
            if (it.key() == kDefaultNetwork) continue;
            if (auto ip = ipOf(*it); !ip.empty()) return ip;
        }
    }
    // Last resort: the address field directly under the network settings, outside the per-network
    // entries.
    return ipOf(*ns);
}

Result<std::vector<ManagedContainer>> RuntimeClient::ListManagedContainers(const Context& ctx) {
    // The engine requires both labels to match. The `true` in the list call below includes stopped
    // containers.
    Filters f{{"label", {std::string(kLabelManaged) + "=true", std::string(kLabelType) + "=runtime"}}};
    auto j = engine_->ContainerList(ctx, true, f);
    if (!j) return fail(Error::wrap("container liste fehlgeschlagen", j.error()));
    std::vector<ManagedContainer> out;
    if (!j->is_array()) return out;
    for (auto& c : *j) {
        if (!c.is_object()) continue;
        ManagedContainer m;
        m.ContainerID = c.value("Id", "");
        auto labels = c.contains("Labels") ? c["Labels"] : json();
        m.ServerID = json_text(labels, kLabelServerID);
        m.GuildID = json_text(labels, kLabelGuildID);
        // In the engine's list, "State" is the short word such as "running", while its "Status" is
        // a sentence for people such as "Up 5 minutes".
        m.Status = c.value("State", "");
        m.Image = c.value("Image", "");
        out.push_back(std::move(m));
    }
    return out;
}

Result<ContainerInfo> InspectContainer(const Context& ctx, Engine& engine, const std::string& name_or_id) {
    auto j = engine.ContainerInspect(ctx, name_or_id);
    // Passed on without added text, so the caller can test the engine's own error code, such as
    // Errc::not_found.
    if (!j) return std::unexpected(j.error());
    ContainerInfo info;
    // value() falls back only when a key is missing; a key holding another type, or an answer that
    // is no object, throws. The catch turns that into an ordinary error.
    try {
        info.ID = j->value("Id", "");
        info.Name = j->value("Name", "");
        // The engine reports names with a leading slash: "/kx-abc" becomes "kx-abc", the form
        // containerName gives.
        if (!info.Name.empty() && info.Name.front() == '/') info.Name.erase(0, 1);
        if (auto st = j->find("State"); st != j->end() && st->is_object()) {
            info.Status = st->value("Status", "");
            info.Running = st->value("Running", false);
            info.ExitCode = st->value("ExitCode", std::int64_t{0});
        }
        if (auto cfg = j->find("Config"); cfg != j->end() && cfg->is_object()) info.Image = cfg->value("Image", "");
    } catch (const std::exception& e) {
        return failf("container inspect: ungültige Antwort: {}", e.what());
    }
    return info;
}

namespace {

// The engine's name filter also matches parts of names: asking for "game" returns "game2" too.
// Hence the exact comparison on the results.
Result<bool> networkExists(const Context& ctx, Engine& engine, const std::string& name) {
    auto list = engine.NetworkList(ctx, Filters{{"name", {name}}});
    if (!list) return fail(Error::wrap("network list fehlgeschlagen", list.error()));
    if (list->is_array())
        for (auto& n : *list)
            if (n.is_object() && n.value("Name", "") == name) return true;
    return false;
}

// A bridge network of ours: inter-container traffic and masquerading on,
// MTU 1500, plus the options that tell the two kinds apart.
json bridgeNetworkBody(const std::string& name, const json& extraOptions) {
    json options = {{"com.docker.network.bridge.default_bridge", "false"},
                    {"com.docker.network.bridge.enable_icc", "true"},
                    {"com.docker.network.bridge.enable_ip_masquerade", "true"},
                    {"com.docker.network.driver.mtu", "1500"}};
    // An extra option with the same key replaces the common one.
    options.update(extraOptions);
    return json{{"Name", name},
                {"Driver", "bridge"},
                {"EnableIPv6", false},
                {"CheckDuplicate", true},
                {"Labels", {{kLabelManaged, "true"}}},
                {"Options", std::move(options)}};
}

// One creation per network name in the process: ensures of the same name
// queue behind each other, so the second one finds what the first made. The
// map holds one lock per name ever ensured (a handful per host).
std::mutex& networkNameLock(const std::string& name) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    // Covers only the map lookup. The caller locks the returned mutex after this guard is gone, so
    // ensures of different names do not wait for each other. The reference stays valid because
    // entries are never erased and each mutex has its own allocation.
    std::lock_guard g(mu);
    auto& m = locks[name];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// Looks the network up and creates it when missing. Another process on the
// same engine may create it between the look and the create; the engine then
// refuses ours (name taken, same bridge name): a network of that name found
// on a second look counts as existing.
enum class Ensured { existed, created };
// A failed create is wrapped in createFailure.
Result<Ensured> ensureBridge(const Context& ctx, Engine& engine, const std::string& name, const json& body,
                             const std::string& createFailure) {
    // Held across the look, the create and the second look; released earlier, two threads could
    // both find nothing and both create.
    std::lock_guard g(networkNameLock(name));
    auto exists = networkExists(ctx, engine, name);
    if (!exists) return fail(exists.error());
    if (*exists) return Ensured::existed;
    auto r = engine.NetworkCreate(ctx, body);
    if (r) return Ensured::created;
    // When the second look fails or finds nothing, the error of the create is reported, since that
    // is the actual cause.
    if (auto again = networkExists(ctx, engine, name); again && *again) return Ensured::existed;
    return fail(Error::wrap(createFailure, r.error()));
}

}  // namespace

Status EnsureNetwork(const Context& ctx, Engine& engine, const std::string& name) {
    // The Linux bridge interface gets the network's name, so the name must also be valid as an
    // interface name (at most 15 characters).
    json body = bridgeNetworkBody(name, {{"com.docker.network.bridge.host_binding_ipv4", "0.0.0.0"},
                                         {"com.docker.network.bridge.name", name}});
    auto r = ensureBridge(ctx, engine, name, body, fmt::format("network erstellen fehlgeschlagen ({})", name));
    if (!r) return fail(r.error());
    // An existing network is accepted by name alone; its options are not compared with the body.
    if (*r == Ensured::existed) {
        log::linef("[Docker] Network '{}' existiert bereits", name);
        return ok();
    }
    log::linef("[Docker] Network '{}' erstellt (Bridge, ICC=true, HostBinding=0.0.0.0)", name);
    return ok();
}

Status EnsureIPNetwork(const Context& ctx, Engine& engine, const std::string& name, const std::string& host_ipv4) {
    // Sets the host address that outgoing traffic of this network carries. No bridge name is
    // given, so the engine picks one.
    json body = bridgeNetworkBody(name, {{"com.docker.network.host_ipv4", host_ipv4}});
    auto r = ensureBridge(ctx, engine, name, body,
                          fmt::format("ip-network erstellen fehlgeschlagen ({}, host_ipv4={})", name, host_ipv4));
    if (!r) return fail(r.error());
    if (*r == Ensured::existed) {
        log::linef("[Docker] IP-Network '{}' existiert bereits (host_ipv4={})", name, host_ipv4);
        return ok();
    }
    log::linef("[Docker] IP-Network '{}' erstellt (Bridge, host_ipv4={})", name, host_ipv4);
    return ok();
}

// The same address always gives the same name, which is how a later ensure finds the network
// again.
std::string ipNetworkName(const std::string& host_ipv4) {
    std::string n = "ip-" + host_ipv4;
    for (auto& c : n)
        if (c == '.') c = '-';
    return n;
}

// Gives 0 for anything that is not a whole number; validPort refuses 0, so callers need no
// separate error path. The range is not checked here: "70000" gives 70000.
std::int64_t toPortInt(const json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        std::int64_t out = 0;
        const char* b = s.data();
        const char* e = s.data() + s.size();
        // from_chars takes a minus sign but no plus, so "+80" is accepted by skipping the sign.
        if (b != e && *b == '+') ++b;
        auto [p, ec] = std::from_chars(b, e, out);
        // The whole string has to be used up: "80x", " 80", an empty string, a lone "+" and a
        // number beyond 64 bits all give 0.
        if (ec != std::errc() || p != e || b == e) return 0;
        return out;
    }
    auto n = json_integer(v);
    return n ? n->value : 0;
}

namespace {
// "internal", else "default" (missing or null internal).
const json* containerPortValue(const json& entry) {
    const json* in = json_member(entry, "internal");
    if (in && !in->is_null()) return in;
    const json* def = json_member(entry, "default");
    if (def) return def;
    // Reached only without a "default": gives the null "internal" if there is one, else nullptr.
    // Callers treat nullptr as a missing value and the null as a present one.
    return in;
}
bool validPort(std::int64_t p) { return p >= 1 && p <= 65535; }
}  // namespace

std::optional<int> containerPortOf(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const json* v = containerPortValue(entry);
    if (!v) return std::nullopt;
    auto p = toPortInt(*v);
    // The range check comes before the cast, so a large 64-bit value cannot wrap into a valid
    // port.
    if (!validPort(p)) return std::nullopt;
    return static_cast<int>(p);
}

std::optional<int> hostPortOf(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const json* ext = json_member(entry, "external");
    // Only an absent or null "external" falls back to the container port. With internal 25565, an
    // external null gives 25565, while an external 70000 gives nothing.
    if (ext && !ext->is_null()) {
        auto p = toPortInt(*ext);
        if (!validPort(p)) return std::nullopt;
        return static_cast<int>(p);
    }
    return containerPortOf(entry);
}

// Reports the first bad entry as an error, where BuildPortMap logs it and skips it. Null counts as
// a table without ports.
Status checkPortTable(const json& ports) {
    if (ports.is_null()) return ok();
    if (!ports.is_object()) return fail("ports ist kein Objekt", Errc::invalid);
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        // Entries that are no objects are passed over, just as BuildPortMap does.
        if (!it->is_object()) continue;
        const json* cv = containerPortValue(*it);
        if (!cv) return fail(fmt::format("Port {} hat keinen internal/default-Wert", quote(it.key())), Errc::invalid);
        const json* ext = json_member(*it, "external");
        if (!containerPortOf(*it) || !hostPortOf(*it))
            return fail(fmt::format("Port {}: ungültige Port-Nummern (internal={}, external={})", quote(it.key()),
                                    value_text(*cv), ext ? value_text(*ext) : "<nil>"),
                        Errc::invalid);
    }
    return ok();
}

PortMapResult BuildPortMap(const json& ports, const std::string& bind_ip) {
    PortMapResult r;
    if (!ports.is_object()) return r;
    // Without an address the ports are published on all IPv4 interfaces of the host.
    std::string host_ip = bind_ip.empty() ? "0.0.0.0" : bind_ip;
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        const json& entry = *it;
        if (!entry.is_object()) continue;
        const json* cv = containerPortValue(entry);
        if (!cv) {
            log::linef("[Docker/BuildPortMap] Port {} hat keinen internal/default-Wert – übersprungen", quote(it.key()));
            continue;
        }
        auto cport = containerPortOf(entry);
        auto hport = hostPortOf(entry);
        if (!cport || !hport) {
            const json* ext = json_member(entry, "external");
            // The raw host value is the container port's when "external" is absent.
            std::string ext_text = ext && !ext->is_null() ? value_text(*ext) : value_text(*cv);
            log::linef("[Docker/BuildPortMap] Port {}: ungültige Port-Nummern (internal={}, external={}) – übersprungen",
                       quote(it.key()), value_text(*cv), ext_text);
            continue;
        }
        // Each entry is opened for both protocols: internal 25565 with external 30000 gives
        // "25565/tcp" and "25565/udp", both bound to host port 30000.
        for (const char* proto : {"/tcp", "/udp"}) {
            std::string key = std::to_string(*cport) + proto;
            // Appends, so two entries with the same container port publish it on both host ports.
            r.bindings[key].push_back(PortBinding{host_ip, std::to_string(*hport)});
            r.exposed.insert(key);
        }
        log::linef("[Docker/BuildPortMap] {}: {}:{} → container:{}/tcp+udp", it.key(), host_ip, *hport, *cport);
    }
    return r;
}

}  // namespace korvane::gameserver::docker
