// The engine client without an engine: URL encoding, the frame demultiplexer,
// JSON document streams, statistics, registry credential, and a fake engine on
// a Unix socket that fails or hangs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "gameserver/docker/console.hpp"
#include "gameserver/docker/engine.hpp"
#include "support/fake_engine.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using ktest::ScriptStream;

// Builds one frame as the engine sends it for a container without a terminal: stream number in
// byte 0, zeros in bytes 1 to 3, payload length in bytes 4 to 7, highest byte first. A payload of
// 70000 bytes is 0x00011170, so its length bytes are 00 01 11 70.
std::string frame(unsigned char stream, std::string_view payload) {
    std::string h(8, '\0');
    h[0] = static_cast<char>(stream);
    auto n = payload.size();
    h[4] = static_cast<char>((n >> 24) & 0xff);
    h[5] = static_cast<char>((n >> 16) & 0xff);
    h[6] = static_cast<char>((n >> 8) & 0xff);
    h[7] = static_cast<char>(n & 0xff);
    return h + std::string(payload);
}

TEST(UrlEscape, EncodesEverythingButUnreserved) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"kx-abc_1.2~", "kx-abc_1.2~"},
        {"a/b", "a%2Fb"},
        {"../x", "..%2Fx"},
        {"a b?c&d=e#f", "a%20b%3Fc%26d%3De%23f"},
        {"reg:5000/img:tag", "reg%3A5000%2Fimg%3Atag"},
        {std::string("\xc3\xa4\x01", 3), "%C3%A4%01"},
    };
    for (auto& c : cases) EXPECT_EQ(urlEscape(c.in), c.out) << c.in;
}

// A colon marks a tag only after the last slash: in reg.example:5000/a/b it belongs to the port,
// so the tag falls back to latest. A reference with a digest stays whole and gets an empty tag.
TEST(SplitImageRef, RepositoryAndTag) {
    struct Case {
        std::string in, repo, tag;
    } cases[] = {
        {"busybox", "busybox", "latest"},
        {"korvane-test/busybox:latest", "korvane-test/busybox", "latest"},
        {"reg.example:5000/a/b", "reg.example:5000/a/b", "latest"},
        {"reg.example:5000/a/b:1.2", "reg.example:5000/a/b", "1.2"},
        {"img@sha256:abc", "img@sha256:abc", ""},
    };
    for (auto& c : cases) {
        auto [r, t] = splitImageRef(c.in);
        EXPECT_EQ(r, c.repo) << c.in;
        EXPECT_EQ(t, c.tag) << c.in;
    }
}

// The first frame takes 14 bytes, the second 12 and the empty third 8, so the fourth begins at
// byte 34. Cuts from 0 to 39 therefore fall inside headers, inside payloads, on frame edges and
// inside the header of the large frame.
TEST(Demuxer, MergesFramesSplitAnywhere) {
    std::string wire = frame(1, "hello ") + frame(2, "err\n") + frame(1, "") + frame(1, std::string(70000, 'x'));
    std::string want = "hello err\n" + std::string(70000, 'x');
    // Every split position of the first 40 bytes, plus byte-by-byte.
    for (std::size_t cut = 0; cut < 40; ++cut) {
        Demuxer d;
        std::string out;
        d.Feed(std::string_view(wire).substr(0, cut), out);
        d.Feed(std::string_view(wire).substr(cut), out);
        EXPECT_EQ(out, want) << cut;
        EXPECT_TRUE(d.AtBoundary());
    }
    Demuxer d;
    std::string out;
    // Thirty bytes end four bytes into the header of the empty frame. The finished payloads must
    // be out already, while AtBoundary has to say that a frame is still open.
    for (char c : wire.substr(0, 30)) d.Feed(std::string_view(&c, 1), out);
    EXPECT_EQ(out, "hello err\n");
    EXPECT_FALSE(d.AtBoundary());
}

// The chunks cut a document in two, and the last one has no line feed, so the end of the stream
// must finish it. Next answers on two levels: a failed Result is an error, a good one with nothing
// in it is the normal end.
TEST(JsonDocReader, OneDocumentAtATimeAcrossChunks) {
    ScriptStream s({"{\"a\":1}\r\n{\"a\"", ":2}\n\n", "{\"a\":3}"});
    JsonDocReader r(s);
    for (int want = 1; want <= 3; ++want) {
        auto d = r.Next();
        ASSERT_TRUE(d) << d.error().text();
        ASSERT_TRUE(*d);
        EXPECT_EQ((**d)["a"], want);
    }
    auto end = r.Next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    ScriptStream bad({"{\"a\":1}\n{broken\n"});
    JsonDocReader rb(bad);
    EXPECT_TRUE(rb.Next());
    EXPECT_FALSE(rb.Next());
}

// A percpu of 0 leaves the per-CPU list out instead of adding an empty one. The extra members are
// merged at the top level, so a cpu_stats in extra would replace the one built here.
json statsDoc(double total, double system, int percpu, json extra = json::object()) {
    json d = {{"cpu_stats", {{"cpu_usage", {{"total_usage", total}}}, {"system_cpu_usage", system}}}};
    if (percpu > 0) d["cpu_stats"]["cpu_usage"]["percpu_usage"] = std::vector<int>(percpu, 1);
    d.update(extra);
    return d;
}

// The figure is CPU delta over system delta, times the length of the per-CPU list, times 100:
// 0.5e9 / 4e9 * 4 * 100 = 50. With no list it counts as one CPU, giving 12.5. The calculator keeps
// the last counters between calls, so the first document yields 0 and each case needs a new
// calculator.
TEST(StatsCalculator, CpuPercentFromConsecutiveDocuments) {
    struct Case {
        int percpu;
        double cpu_delta, sys_delta, want;
    } cases[] = {
        {4, 0.5e9, 4e9, 50},
        {0, 0.5e9, 4e9, 12.5},
        {4, 0.5e9, 0, 0},  // system counter did not advance
        {2, 0, 4e9, 0},
    };
    for (auto& c : cases) {
        StatsCalculator calc("s1");
        auto first = calc.Next(statsDoc(1e9, 100e9, c.percpu));
        EXPECT_EQ(first.CPUPercent, 0);
        auto second = calc.Next(statsDoc(1e9 + c.cpu_delta, 100e9 + c.sys_delta, c.percpu));
        EXPECT_DOUBLE_EQ(second.CPUPercent, c.want) << c.percpu << " " << c.cpu_delta << " " << c.sys_delta;
        EXPECT_EQ(second.ServerID, "s1");
    }
}

// Network bytes are summed over the interfaces. Of the block entries just those spelled Read and
// Write count, giving 5 + 1 = 6 and 7; the entries of 100 would show up at once in a wrong sum.
TEST(StatsCalculator, MemoryNetworkAndBlockSums) {
    StatsCalculator calc("s");
    json extra = {
        {"memory_stats", {{"usage", 1000}, {"limit", 4000}}},
        {"networks", {{"eth0", {{"rx_bytes", 10}, {"tx_bytes", 20}}}, {"eth1", {{"rx_bytes", 1}, {"tx_bytes", 2}}}}},
        {"blkio_stats",
         {{"io_service_bytes_recursive",
           {{{"op", "Read"}, {"value", 5}},
            {{"op", "Write"}, {"value", 7}},
            {{"op", "Read"}, {"value", 1}},
            {{"op", "read"}, {"value", 100}},
            {{"op", "write"}, {"value", 100}},
            {{"op", "Total"}, {"value", 100}}}}}},
    };
    auto s = calc.Next(statsDoc(0, 0, 0, extra));
    EXPECT_EQ(s.MemUsage, 1000u);
    EXPECT_EQ(s.MemLimit, 4000u);
    EXPECT_EQ(s.NetRx, 11u);
    EXPECT_EQ(s.NetTx, 22u);
    EXPECT_EQ(s.BlockRead, 6u);
    EXPECT_EQ(s.BlockWrite, 7u);
}

// The first part of a reference names a host when it has a dot or a port or is localhost, so
// library and user do not. Case is ignored. A host given without a port matches a reference that
// has one, while a host with a port needs the same port in the reference.
TEST(Registry, GehoertZu) {
    struct Case {
        std::string ref, host;
        bool want;
    } cases[] = {
        {"busybox", "registry.example.com", false},
        {"library/busybox", "library", false},
        {"user/image:1", "user", false},
        {"registry.example.com/a/b:1", "registry.example.com", true},
        {"REGISTRY.example.com/a", "registry.EXAMPLE.com", true},
        {"registry.example.com:5000/a", "registry.example.com", true},
        {"registry.example.com:5000/a", "registry.example.com:5000", true},
        {"registry.example.com/a", "registry.example.com:5000", false},
        {"registry.example.com:6000/a", "registry.example.com:5000", false},
        {"localhost/a", "localhost", true},
        {"other.example.com/a", "registry.example.com", false},
    };
    for (auto& c : cases) EXPECT_EQ(gehoertZu(c.ref, c.host), c.want) << c.ref << " @ " << c.host;
}

// SetzeRegistryZugang sets state that the whole process shares and authFuer reads, so the test
// clears it at the end to let later tests start without a credential.
TEST(Registry, AuthFuerEncodesOnlyForItsHost) {
    SetzeRegistryZugang(Zugang{"registry.example.com", "bob", "s3cr+t/?"});
    std::string a = authFuer("registry.example.com/game/img:1");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.find_first_of("+/"), std::string::npos);  // URL-safe alphabet
    // Decode back (URL-safe alphabet, padding kept).
    std::string std64 = a;
    for (auto& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    EXPECT_EQ(std64.size() % 4, 0u);
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string dec;
    // val collects six bits per character, and bits counts those below the next whole byte,
    // starting at -8 because a byte needs eight. After one character bits is -2 and nothing comes
    // out; after two it is 4, so val >> 4 is the first byte. Bits already used stay in val, and
    // the mask with 0xff removes them.
    int val = 0, bits = -8;
    for (char c : std64) {
        if (c == '=') break;
        val = (val << 6) + static_cast<int>(alphabet.find(c));
        bits += 6;
        if (bits >= 0) {
            dec += static_cast<char>((val >> bits) & 0xff);
            bits -= 8;
        }
    }
    EXPECT_EQ(dec, R"({"username":"bob","password":"s3cr+t/?","serveraddress":"registry.example.com"})");
    EXPECT_EQ(authFuer("busybox"), "");
    EXPECT_EQ(authFuer("user/busybox"), "");
    SetzeRegistryZugang(Zugang{"registry.example.com", "", "pw"});
    EXPECT_EQ(authFuer("registry.example.com/game/img:1"), "");
    SetzeRegistryZugang(std::nullopt);
}

// The stream notes each write as one entry, so the list shows that text and line feed go out
// together. Outer spaces are kept, and an empty command still sends a bare line feed.
TEST(Console, SendCommandWritesLineAndOneLineFeedAsOneWrite) {
    auto s = std::make_shared<ScriptStream>(std::vector<std::string>{});
    ConsoleStream c(s, s, nullptr);
    ASSERT_TRUE(c.SendCommand("  say hi  "));
    ASSERT_TRUE(c.SendCommand(""));
    EXPECT_EQ(s->written, (std::vector<std::string>{"  say hi  \n", "\n"}));
    c.Close();  // no close operation: nothing happens
    ConsoleStream empty;
    auto st = empty.SendCommand("x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "console stream nicht verbunden");
}

// Empty lines at the end are dropped, those in the middle stay. A carriage return is left on its
// line, so a reader of terminal output must strip it itself.
TEST(Logs, SplitLines) {
    struct Case {
        std::string in;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"\n\n\n", {}},
        {"a\n\nb\n\n\n", {"a", "", "b"}},
        {"a\r\nb", {"a\r", "b"}},
    };
    for (auto& c : cases) EXPECT_EQ(splitLogLines(c.in), c.want) << c.in;
}

// New judges the options by their form and opens no connection, so this runs without an engine. An
// empty version is accepted and leaves the version to be negotiated with the engine later.
TEST(ClientOptions, HostsAndVersions) {
    struct Case {
        std::string host, version;
        bool ok;
    } cases[] = {
        {"unix:///var/run/docker.sock", "", true},
        {"tcp://127.0.0.1:2375", "1.41", true},
        {"tcp://[::1]:2375", "", true},
        {"unix://", "", false},
        {"ssh://host", "", false},
        {"tcp://:2375", "", false},
        {"tcp://h:x1", "", false},
        {"unix:///s", "1.x", false},
    };
    for (auto& c : cases) {
        ClientOptions o;
        o.host = c.host;
        o.api_version = c.version;
        EXPECT_EQ(Client::New(o).has_value(), c.ok) << c.host << " " << c.version;
    }
}

// A fake engine: answers every request with a fixed reply, or never answers.
class FakeEngine {
public:
    FakeEngine(const std::filesystem::path& sock, std::string reply) : path_(sock), reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The struct is zeroed and one byte less than the field is copied, so the path stays
        // terminated. A longer path would be cut and no longer match host().
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        thr_ = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                // A negative result is the normal way out: the destructor shuts the listening
                // socket down, which wakes a blocked accept.
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string req;
                char buf[4096];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    auto n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, n);
                }
                ++requests;
                if (!reply_.empty()) {
                    (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                    ::close(c);
                } else {
                    // Closing here would look to the client like a failed request; an open, silent
                    // connection is what makes it hang.
                    held_.push_back(c);  // never answers
                }
            }
        });
    }
    // The order matters. The stop request alone does not wake accept, the shutdown does. The
    // descriptor is closed after the join, or its number could be reused while the thread still
    // calls accept on it. The held connections come last, because the thread adds to that list
    // without a lock.
    ~FakeEngine() {
        thr_.request_stop();
        ::shutdown(fd_, SHUT_RDWR);
        thr_.join();
        ::close(fd_);
        for (int c : held_) ::close(c);
    }
    std::string host() const { return "unix://" + path_.string(); }
    std::atomic<int> requests{0};

private:
    std::filesystem::path path_;
    std::string reply_;
    int fd_ = -1;
    std::vector<int> held_;
    std::jthread thr_;
};

// The fake sends the same 500 whatever it is asked, so the version is set beforehand. A plain call
// and one that returns a stream must both fail at the call itself.
TEST(Client, EngineFailureCarriesItsMessage) {
    ktest::TempDir tmp;
    std::string body = R"({"message":"something broke inside"})";
    FakeEngine fake(tmp / "e.sock", fmt::format("HTTP/1.1 500 Internal Server Error\r\nApi-Version: 1.41\r\n"
                                                "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                body.size(), body));
    ClientOptions o;
    o.host = fake.host();
    o.api_version = "1.41";
    auto c = Client::New(o);
    ASSERT_TRUE(c);
    auto st = (*c)->ContainerStart(Context::background().with_timeout(5s), "kx-a/../b");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("something broke inside"), std::string::npos) << st.error().text();
    auto logs = (*c)->ContainerLogs(Context::background().with_timeout(5s), "x", LogsOptions{});
    ASSERT_FALSE(logs);
    EXPECT_NE(logs.error().text().find("something broke inside"), std::string::npos) << logs.error().text();
}

// A deadline must give timeout, a cancel from another thread cancelled. The bound of 60 s is wide
// because it just tells an ended call from a hung one and does not measure speed.
TEST(Client, HungEngineEndsWithTheContext) {
    ktest::TempDir tmp;
    FakeEngine fake(tmp / "h.sock", "");
    ClientOptions o;
    o.host = fake.host();  // version negotiation itself hangs too
    auto c = Client::New(o);
    ASSERT_TRUE(c);
    auto t0 = std::chrono::steady_clock::now();
    auto r = (*c)->ContainerWait(Context::background().with_timeout(300ms), "x");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // the engine never answers
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::timeout)) << r.error().text();

    Context cctx = Context::background().with_cancel();
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cctx.cancel();
    });
    auto s = (*c)->ContainerStats(cctx, "x", true);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(Errc::cancelled)) << s.error().text();
}

TEST(Client, EngineDownIsAnError) {
    ktest::TempDir tmp;
    ClientOptions o;
    o.host = "unix://" + (tmp / "none.sock").string();
    auto c = Client::New(o);
    ASSERT_TRUE(c);
    auto r = (*c)->Ping(Context::background().with_timeout(2s));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("none.sock"), std::string::npos) << r.error().text();
}

}  // namespace

namespace {

// An engine whose pull answers with a given progress stream.
class PullEngine : public ktest::FakeEngine {
public:
    bool present = false;
    std::string progress;
    std::vector<std::pair<std::string, std::string>> pulls;  // ref, auth
    Result<nlohmann::json> ImageInspect(const Context&, const std::string&) override {
        if (present) return nlohmann::json::object();
        return fail("Error response from daemon: No such image", Errc::not_found);
    }
    // Opening the stream succeeds whatever progress holds, so a failure has to be found by reading
    // the documents. The call is noted first, so pulls that end in an error count too.
    Result<std::unique_ptr<Stream>> ImagePull(const Context&, const std::string& ref, const std::string& auth) override {
        pulls.emplace_back(ref, auth);
        return std::unique_ptr<Stream>(new ktest::ScriptStream({progress}));
    }
};

TEST(Pull, ProgressErrorsCredentialAndForce) {
    PullEngine e;
    e.progress = R"({"status":"Pulling fs layer","id":"l1","progress":"[=>  ]"})" "\n"
                 R"({"status":"Downloading","id":"l1","error":"unauthorized: login needed"})" "\n";
    std::vector<std::string> seen;
    auto cb = [&](const std::string& st, const std::string& pr, const std::string& id, const std::string& err) {
        seen.push_back(st + "|" + pr + "|" + id + "|" + err);
    };
    SetzeRegistryZugang(Zugang{"reg.example:5000", "bob", "pw"});
    auto st = PullImage(Context::background(), e, "reg.example:5000/g/img:2", false, cb);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "pull fehlgeschlagen: unauthorized: login needed");
    EXPECT_EQ(seen, (std::vector<std::string>{"Pulling fs layer|[=>  ]|l1|", "Downloading||l1|unauthorized: login needed"}));
    ASSERT_EQ(e.pulls.size(), 1u);
    EXPECT_FALSE(e.pulls[0].second.empty());  // the credential went along

    auto en = EnsureImage(Context::background(), e, "busybox:1");
    ASSERT_FALSE(en);
    EXPECT_EQ(en.error().text(), "pull fehlgeschlagen: unauthorized: login needed");
    EXPECT_EQ(e.pulls.back().second, "");  // no credential for the public registry
    SetzeRegistryZugang(std::nullopt);

    // Present: no pull, unless forced.
    e.present = true;
    e.progress = "{\"status\":\"Status: Image is up to date\"}\n";
    // Later counts are relative to n, which is 2 after the two failed pulls. The forced pull makes
    // 3, the one with the broken stream 4, and the bad reference must leave it at 4.
    auto n = e.pulls.size();
    EXPECT_TRUE(PullImage(Context::background(), e, "busybox:1", false, nullptr));
    EXPECT_TRUE(EnsureImage(Context::background(), e, "busybox:1"));
    EXPECT_EQ(e.pulls.size(), n);
    EXPECT_TRUE(PullImage(Context::background(), e, "busybox:1", true, nullptr));
    EXPECT_EQ(e.pulls.size(), n + 1);

    // A document cut off in the middle is a read error with its own wording. It is found although
    // the callback is null.
    e.progress = "{broken";
    auto bad = PullImage(Context::background(), e, "busybox:1", true, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("pull stream lesen fehlgeschlagen: "));
    // A bad reference never reaches the engine.
    EXPECT_FALSE(PullImage(Context::background(), e, "busy box", true, nullptr));
    EXPECT_EQ(e.pulls.size(), n + 2);
}

}  // namespace
