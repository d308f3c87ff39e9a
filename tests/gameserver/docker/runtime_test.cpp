// Port map, port rule, container settings and input checks, without an engine.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/log.hpp"
#include "gameserver/docker/account.hpp"
#include "gameserver/docker/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
using json = nlohmann::json;

namespace {

// Checks the parts of the Docker runtime code that can be judged from return values alone: port
// conversion, port maps, the JSON body for creating a container, spec validation and names. Most
// tests run a table of cases through one function, and the create and validation tests start from
// the spec of baseSpec and change it. The system account source is shared state that outlives a
// test, so the test that sets it also clears it. The network tests at the end run the ensure
// functions against a fake engine that keeps its networks in memory, and look at the returned
// status, the create count and the log.
TEST(ToPortInt, Values) {
    struct Case {
        json in;
        // Fractions are cut toward zero (-3.7 gives -3), but a string must be a whole integer from
        // its first character to its last: "+80" gives 80, while " 80" and "27015.9" give 0.
        // Numbers beyond the range stop at INT64_MAX instead of wrapping, and a bool does not
        // count as 1.
        std::int64_t want;
    } cases[] = {
        {27015, 27015},     {27015.9, 27015}, {-3.7, -3},       {"27015", 27015}, {"+80", 80},
        {"abc", 0},         {"27015.9", 0},   {" 80", 0},       {"", 0},          {nullptr, 0},
        {true, 0},          {json::array(), 0}, {1e300, INT64_MAX}, {18446744073709551615ull, INT64_MAX},
    };
    for (auto& c : cases) EXPECT_EQ(toPortInt(c.in), c.want) << c.in.dump();
}

TEST(PortRule, ContainerAndHostPortOfAnEntry) {
    struct Case {
        json entry;
        // An empty optional means that the entry yields no usable port. A non-null internal wins
        // over default, and a missing or null external falls back to the container port, so
        // {internal: 80, external: null} gives 80 and 80. An external of 0 is a value, not a gap:
        // it gives no host port rather than 80.
        std::optional<int> cport, hport;
    } cases[] = {
        {{{"internal", "27015"}}, 27015, 27015},
        {{{"default", 7777}, {"external", 17777}}, 7777, 17777},
        {{{"internal", nullptr}, {"default", 25565}}, 25565, 25565},
        {{{"internal", 100}, {"default", 200}, {"external", 300}}, 100, 300},
        {{{"external", 300}}, std::nullopt, 300},
        {{{"internal", 70000}}, std::nullopt, std::nullopt},
        {{{"internal", "abc"}}, std::nullopt, std::nullopt},
        {{{"internal", 80}, {"external", 0}}, 80, std::nullopt},
        {{{"internal", 80}, {"external", nullptr}}, 80, 80},
        {json(5), std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        EXPECT_EQ(containerPortOf(c.entry), c.cport) << c.entry.dump();
        EXPECT_EQ(hostPortOf(c.entry), c.hport) << c.entry.dump();
    }
}

TEST(BuildPortMap, PublishesTcpAndUdpAndSkipsBadEntries) {
    ktest::LogCapture cap;
    // Each name stands for one way through the rule: "frac" is cut to 27020, "zero", "big" and
    // "text" have no valid number, "onlyext" has no container port, and "dup" shares container
    // port 27015 with "game".
    json ports = {
        {"game", {{"internal", "27015"}}},
        {"query", {{"default", 7777}, {"external", 17777}}},
        {"frac", {{"internal", 27020.9}}},
        {"zero", {{"internal", 0}}},
        {"big", {{"internal", 70000}}},
        {"text", {{"internal", "abc"}}},
        {"onlyext", {{"external", 1234}}},
        {"notobj", 42},
        {"dup", {{"internal", 27015}, {"external", 28015}}},
    };
    auto r = BuildPortMap(ports, "10.0.0.5");
    // Both entries for container port 27015 are kept as two bindings under one key. The JSON
    // object is walked in key order, so "dup" comes before "game" and 28015 stands before 27015;
    // the comparison depends on that order.
    PortMap want = {
        {"27015/tcp", {{"10.0.0.5", "28015"}, {"10.0.0.5", "27015"}}},
        {"27015/udp", {{"10.0.0.5", "28015"}, {"10.0.0.5", "27015"}}},
        {"7777/tcp", {{"10.0.0.5", "17777"}}},
        {"7777/udp", {{"10.0.0.5", "17777"}}},
        {"27020/tcp", {{"10.0.0.5", "27020"}}},
        {"27020/udp", {{"10.0.0.5", "27020"}}},
    };
    EXPECT_EQ(r.bindings, want);
    EXPECT_EQ(r.exposed, (PortSet{"27015/tcp", "27015/udp", "7777/tcp", "7777/udp", "27020/tcp", "27020/udp"}));
    auto log = cap.text();
    EXPECT_NE(log.find("[Docker/BuildPortMap] Port \"onlyext\" hat keinen internal/default-Wert – übersprungen"),
              std::string::npos);
    // A missing external is logged with the value it falls back to, here 70000 for both.
    EXPECT_NE(log.find("[Docker/BuildPortMap] Port \"big\": ungültige Port-Nummern (internal=70000, external=70000) – "
                       "übersprungen"),
              std::string::npos);
    EXPECT_NE(log.find("[Docker/BuildPortMap] Port \"text\": ungültige Port-Nummern (internal=abc, external=abc)"),
              std::string::npos);
    EXPECT_NE(log.find("[Docker/BuildPortMap] query: 10.0.0.5:17777 → container:7777/tcp+udp"), std::string::npos);
    // An entry that is not an object is skipped without a log line, unlike the other bad entries
    // checked above.
    EXPECT_EQ(log.find("notobj"), std::string::npos);

    auto plain = BuildPortMap({{"game", {{"internal", "27015"}}}}, "");
    EXPECT_EQ(plain.bindings.at("27015/udp"), (std::vector<PortBinding>{{"0.0.0.0", "27015"}}));
    EXPECT_TRUE(BuildPortMap(json::object(), "").bindings.empty());
    // A null table counts as an empty one, so a server without ports needs no special case at the
    // caller.
    EXPECT_TRUE(BuildPortMap(nullptr, "").exposed.empty());
}

TEST(CheckPortTable, RefusesBadPortsBeforeTheEngine) {
    EXPECT_TRUE(checkPortTable(nullptr));
    // The entry "x" is not an object and still passes, which matches BuildPortMap ignoring such
    // entries. Only the table itself has to be an object or null, as the array case below shows.
    EXPECT_TRUE(checkPortTable({{"game", {{"internal", "27015"}, {"external", 27016}}}, {"x", 5}}));
    // Where BuildPortMap skips a bad entry and goes on, this check refuses the whole table with
    // Errc::invalid. Its text shows external as it stands in the table, so a missing one reads
    // <nil> and not the value it would fall back to.
    struct Case {
        json table;
        std::string text;
    } cases[] = {
        {{{"game", {{"internal", "abc"}}}}, "Port \"game\": ungültige Port-Nummern (internal=abc, external=<nil>)"},
        {{{"game", {{"internal", 70000}}}}, "Port \"game\": ungültige Port-Nummern (internal=70000, external=<nil>)"},
        {{{"game", {{"internal", 80}, {"external", -1}}}}, "Port \"game\": ungültige Port-Nummern (internal=80, external=-1)"},
        {{{"q", {{"external", 80}}}}, "Port \"q\" hat keinen internal/default-Wert"},
        {json::array(), "ports ist kein Objekt"},
    };
    for (auto& c : cases) {
        auto st = checkPortTable(c.table);
        ASSERT_FALSE(st) << c.table.dump();
        EXPECT_EQ(st.error().text(), c.text);
        EXPECT_TRUE(st.error().is(Errc::invalid));
    }
}

// Gives the smallest spec these tests work from; ValidateSpec first checks that it is accepted as
// it stands. Memory, CPU, process limit and the optional paths are not set here, so a test that
// needs them must set them itself.
RuntimeSpec baseSpec() {
    RuntimeSpec s;
    s.ServerID = "srv1";
    s.GuildID = "g";
    s.Image = "korvane-test/busybox:latest";
    s.ServerFilesDir = "/v/srv1/serverfiles";
    s.NetworkMode = "korvane";
    return s;
}

TEST(CreateConfig, MountsLabelsUserAndHardening) {
    // The user is not part of the spec: buildCreateConfig reads it from this source at the time of
    // the call, which is why the same spec gives another user further down.
    SetSystemAccountSource([] { return std::optional<SystemAccount>(SystemAccount{1001, 1002}); });
    auto s = baseSpec();
    s.RunDir = "/v/.run/srv1";
    s.PasswdFile = "/v/.passwd/passwd";
    s.GroupFile = "/v/.passwd/group";
    s.DNS = {"1.1.1.1"};
    auto j = buildCreateConfig(s);
    EXPECT_EQ(j["User"], "1001:1002");
    // A null Cmd leaves the command to the image.
    EXPECT_TRUE(j["Cmd"].is_null());
    EXPECT_EQ(j["Labels"], (json{{"korvane.managed", "true"}, {"korvane.type", "runtime"},
                                 {"korvane.server_id", "srv1"}, {"korvane.guild_id", "g"}}));
    EXPECT_EQ(j["Tty"], true);
    EXPECT_EQ(j["OpenStdin"], true);
    // Stdin has to stay open after an attached client leaves, otherwise a later attach could no
    // longer send console input.
    EXPECT_EQ(j["StdinOnce"], false);
    auto& h = j["HostConfig"];
    // JSON arrays compare in order, so this fixes the sequence of the mounts as well as their
    // content. The two account files are read-only, while the server files and the run folder stay
    // writable.
    json mounts = json::array({
        {{"Type", "bind"}, {"Source", "/v/srv1/serverfiles"}, {"Target", "/home/container"}, {"ReadOnly", false}},
        {{"Type", "bind"}, {"Source", "/v/.run/srv1"}, {"Target", "/run/kx"}, {"ReadOnly", false}},
        {{"Type", "bind"}, {"Source", "/v/.passwd/passwd"}, {"Target", "/etc/passwd"}, {"ReadOnly", true}},
        {{"Type", "bind"}, {"Source", "/v/.passwd/group"}, {"Target", "/etc/group"}, {"ReadOnly", true}},
    });
    EXPECT_EQ(h["Mounts"], mounts);
    // With the root file system read-only, /tmp needs a writable mount of its own; exec lets
    // programs unpacked there run.
    EXPECT_EQ(h["Tmpfs"]["/tmp"], "rw,exec,nosuid,size=100M");
    EXPECT_EQ(h["ReadonlyRootfs"], true);
    EXPECT_EQ(h["RestartPolicy"]["Name"], "no");
    EXPECT_EQ(h["SecurityOpt"], json::array({"no-new-privileges"}));
    EXPECT_EQ(h["CapDrop"], json::array({"setpcap", "mknod", "audit_write", "net_raw", "dac_override", "fowner",
                                         "fsetid", "net_bind_service", "sys_chroot", "setfcap", "sys_ptrace"}));
    EXPECT_EQ(h["Dns"], json::array({"1.1.1.1"}));
    // Checks that the keys are absent, not merely false or empty.
    EXPECT_FALSE(h.contains("Privileged"));
    EXPECT_FALSE(h.contains("CapAdd"));

    s.IsWindows = true;
    // Empty paths mean no mount, so only the server files mount is left of the four.
    s.RunDir = s.PasswdFile = s.GroupFile = "";
    auto w = buildCreateConfig(s);
    EXPECT_EQ(w["HostConfig"]["ReadonlyRootfs"], false);
    EXPECT_EQ(w["HostConfig"]["Mounts"].size(), 1u);

    // A configured uid of 0 never makes a root container.
    SetSystemAccountSource([] { return std::optional<SystemAccount>(SystemAccount{0, 0}); });
    EXPECT_EQ(buildCreateConfig(s)["User"], "1000:1000");
    // A source that has no account to give leads to the same 1000:1000 as the root account above.
    SetSystemAccountSource([] { return std::optional<SystemAccount>(); });
    EXPECT_EQ(containerUser(), "1000:1000");
    // Without this the last source would stay in place for whatever test runs next in the process.
    SetSystemAccountSource(nullptr);
}

TEST(CreateConfig, MemoryAndProcessLimits) {
    constexpr std::int64_t GiB = 1ll << 30;
    struct Case {
        std::int64_t mem;
        double factor;
        std::int64_t pids;
        // The limit is memory times factor, cut to whole bytes: 1000 x 0.3333 = 333.3 gives 333,
        // and 1 GiB x 1.5 gives 1.5 GiB. A factor of 0 or below counts as 1, a process limit of 0
        // or below becomes 256, and a memory of 0 stays 0 whatever the factor.
        std::int64_t want_mem, want_pids;
    } cases[] = {
        {0, 1.5, 0, 0, 256},
        {GiB, 1.5, 0, GiB + GiB / 2, 256},
        {GiB, 1, 100, GiB, 100},
        {GiB, -2, -5, GiB, 256},
        {GiB, 0, 512, GiB, 512},
        {1000, 0.3333, 0, 333, 256},
    };
    for (auto& c : cases) {
        auto s = baseSpec();
        s.MemoryBytes = c.mem;
        s.MemoryFactor = c.factor;
        s.PidsLimit = c.pids;
        // The value counts billionths of a CPU, so this is one and a half CPUs; it must arrive
        // unchanged and is not touched by the memory factor.
        s.NanoCPUs = 1'500'000'000;
        auto h = buildCreateConfig(s)["HostConfig"];
        EXPECT_EQ(h["Memory"], c.want_mem) << c.mem << " x " << c.factor;
        EXPECT_EQ(h["PidsLimit"], c.want_pids);
        EXPECT_EQ(h["NanoCpus"], 1'500'000'000);
    }
}

TEST(ValidateSpec, RefusesBadInput) {
    EXPECT_TRUE(validateRuntimeSpec(baseSpec()));
    struct Case {
        const char* what;
        // Each change breaks the valid base spec in one respect, so a refusal points to that
        // input. The factor case needs two fields: 2^40 bytes x 1e12 is about 1.1e24, far above
        // INT64_MAX at about 9.2e18, although the memory and the factor are each finite numbers.
        std::function<void(RuntimeSpec&)> change;
    } cases[] = {
        {"image with space", [](RuntimeSpec& s) { s.Image = "busy box"; }},
        {"image with newline", [](RuntimeSpec& s) { s.Image = "busybox\n"; }},
        {"empty image", [](RuntimeSpec& s) { s.Image = ""; }},
        {"negative memory", [](RuntimeSpec& s) { s.MemoryBytes = -1; }},
        {"absurd memory", [](RuntimeSpec& s) { s.MemoryBytes = INT64_MAX; }},
        {"overflowing factor", [](RuntimeSpec& s) { s.MemoryBytes = 1ll << 40, s.MemoryFactor = 1e12; }},
        {"nan factor", [](RuntimeSpec& s) { s.MemoryFactor = std::nan(""); }},
        {"negative cpu", [](RuntimeSpec& s) { s.NanoCPUs = -1; }},
        {"absurd cpu", [](RuntimeSpec& s) { s.NanoCPUs = INT64_MAX; }},
        {"server id with slash", [](RuntimeSpec& s) { s.ServerID = "a/b"; }},
        {"server id dots", [](RuntimeSpec& s) { s.ServerID = ".."; }},
    };
    for (auto& c : cases) {
        // A fresh spec for every case, so that an earlier bad value cannot cause a later refusal.
        auto s = baseSpec();
        c.change(s);
        auto st = validateRuntimeSpec(s);
        ASSERT_FALSE(st) << c.what;
        EXPECT_TRUE(st.error().is(Errc::invalid)) << c.what;
    }
}

TEST(Names, ContainerAndIPNetwork) {
    EXPECT_EQ(containerName("abc"), "kx-abc");
    EXPECT_EQ(ipNetworkName("192.168.10.20"), "ip-192-168-10-20");
}

// The engine's network calls: a create takes a while (so concurrent ensures
// overlap), a second create of a name is the engine's conflict, and another
// process may have made the network before ours.
class NetworkEngine : public ktest::FakeEngine {
public:
    std::mutex netMu;  // guards the fields below
    std::set<std::string> networks;
    int creates = 0;
    bool othersCreateFirst = false;  // a create finds the network made by someone else meanwhile

    // Matches by substring, as the engine's own name filter does, so a caller must still compare
    // the full name: a search for "korvane" also returns "korvane-old". The filter has to hold at
    // least one name.
    Result<json> NetworkList(const Context&, const Filters& f) override {
        std::lock_guard lk(netMu);
        json out = json::array();
        for (auto& n : networks)
            if (n.find(f.at("name").front()) != std::string::npos) out.push_back({{"Name", n}});
        return out;
    }
    Result<std::string> NetworkCreate(const Context&, const json& body) override {
        // Sleeps before taking the lock; holding it here would line the creates up one after
        // another and hide an overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lk(netMu);
        // Counts attempts, including those that end in a conflict, so a superfluous create shows
        // up even when its caller recovers from it.
        ++creates;
        std::string name = body.at("Name");
        // Putting the name in first makes the insert below fail, which gives the conflict a real
        // race would give.
        if (othersCreateFirst) networks.insert(name);
        if (!networks.insert(name).second)
            return fail("cannot create network: conflicts with network: networks have same bridge name",
                        Errc::exists);
        return std::string("id-") + name;
    }
};

TEST(EnsureNetwork, ConcurrentEnsuresOfAMissingNetworkCreateItOnce) {
    ktest::LogCapture cap;
    NetworkEngine eng;
    eng.networks.insert("korvane-old");  // contains the name, is not it
    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves.
    std::vector<Status> results(8);
    {
        // The jthreads join when this block ends, so all results are written before they are read
        // and the engine's fields can then be read without the lock.
        std::vector<std::jthread> ts;
        for (std::size_t i = 0; i < results.size(); ++i)
            ts.emplace_back([&, i] {
                // Odd indexes ensure the plain network and even ones the address network, which
                // puts four threads on each name.
                results[i] = i % 2 ? EnsureNetwork(Context::background(), eng, "korvane")
                                   : EnsureIPNetwork(Context::background(), eng, "ip-10-0-0-1", "10.0.0.1");
            });
    }
    for (auto& r : results) EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // One create for each of the two names; a second attempt on either would raise the count even
    // though the engine refuses it.
    EXPECT_EQ(eng.creates, 2);
    EXPECT_TRUE(eng.networks.contains("korvane"));
    EXPECT_TRUE(eng.networks.contains("ip-10-0-0-1"));
}

TEST(EnsureNetwork, ACreateConflictWithAnotherProcessCountsAsExisting) {
    ktest::LogCapture cap;
    NetworkEngine eng;
    // The network is not there beforehand and appears only during the create, so the ensure has to
    // take the Errc::exists answer as success.
    eng.othersCreateFirst = true;
    EXPECT_TRUE(EnsureNetwork(Context::background(), eng, "korvane-x"));
    EXPECT_TRUE(EnsureIPNetwork(Context::background(), eng, "ip-10-0-0-2", "10.0.0.2"));
    EXPECT_NE(cap.text().find("Network 'korvane-x' existiert bereits"), std::string::npos) << cap.text();
}

TEST(EnsureNetwork, ACreateFailureWithoutTheNetworkIsReported) {
    ktest::LogCapture cap;
    // Keeps the inherited list, which stays empty, and fails each create without Errc::exists, so
    // nothing suggests that the network is there after all.
    struct Refusing : NetworkEngine {
        Result<std::string> NetworkCreate(const Context&, const json&) override { return fail("pool overlaps"); }
    } eng;
    auto st = EnsureNetwork(Context::background(), eng, "korvane-y");
    ASSERT_FALSE(st);
    // The engine's text is kept at the end, behind the network name; the address variant below
    // adds the host address as well.
    EXPECT_EQ(st.error().text(), "network erstellen fehlgeschlagen (korvane-y): pool overlaps");
    auto ip = EnsureIPNetwork(Context::background(), eng, "ip-10-0-0-3", "10.0.0.3");
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().text(), "ip-network erstellen fehlgeschlagen (ip-10-0-0-3, host_ipv4=10.0.0.3): pool overlaps");
}

}  // namespace
