#include "gameserver/agent/agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <mutex>

#include "support/support.hpp"

namespace korvane::gameserver::agent {
namespace {

using namespace std::chrono_literals;

// The init's side of the socket: listens, accepts one connection, writes.
class FakeInit {
public:
    explicit FakeInit(const std::string& pfad) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, pfad.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~FakeInit() {
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    void accept() { conn_ = ::accept(fd_, nullptr, nullptr); }
    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(conn_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void hangUp() {
        ::close(conn_);
        conn_ = -1;
    }

private:
    int fd_ = -1;
    int conn_ = -1;
};

struct Empfang {
    std::mutex mu;
    std::vector<AgentMessage> msgs;
    void operator()(const AgentMessage& m) {
        std::lock_guard l(mu);
        msgs.push_back(m);
    }
    std::vector<AgentMessage> get() {
        std::lock_guard l(mu);
        return msgs;
    }
};

TEST(ParseMessage, Forms) {
    auto m = ParseMessage(R"({"type":"ready","id":"3","payload":{"stage":"boot"},"error":"e","extra":1})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "ready");
    EXPECT_EQ(m->id, "3");
    EXPECT_EQ(m->payload["stage"], "boot");
    EXPECT_EQ(m->error, "e");
    auto leer = ParseMessage(R"({"type":"started"})");
    ASSERT_TRUE(leer);
    EXPECT_TRUE(leer->payload.is_null());
    for (const char* schlecht : {"", "not json", "[1]", "5", R"({"type":5})", R"({"payload":[1]})", R"({"error":{}})"})
        EXPECT_FALSE(ParseMessage(schlecht)) << schlecht;
}

TEST(Client, ReadsLinesInOrderUntilTheInitHangsUp) {
    ktest::TempDir tmp;
    const std::string pfad = (tmp / "agent.sock").string();
    FakeInit init(pfad);
    Empfang e;
    Client c(pfad, std::ref(e));
    ASSERT_TRUE(c.Verbinde(Context::background()));
    init.accept();
    // Split writes, a carriage return, empty and malformed lines, and a last
    // line without its line feed.
    init.send("{\"type\":\"progress\",\"error\":\"lädt\"}\r\n\n garbage\n{\"type\":\"re");
    init.send("ady\",\"payload\":{\"stage\":\"world\"}}\n{\"type\":7}\n");
    init.send("{\"type\":\"exited\",\"payload\":{\"exit_code\":0}}");
    init.hangUp();
    auto ctx = Context::background().with_timeout(10s);
    ASSERT_TRUE(c.WarteAufEnde(ctx));
    EXPECT_TRUE(c.Beendet());
    auto msgs = e.get();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].type, "progress");
    EXPECT_EQ(msgs[0].error, "lädt");
    EXPECT_EQ(msgs[1].type, "ready");
    EXPECT_EQ(msgs[1].payload["stage"], "world");
    EXPECT_EQ(msgs[2].type, "exited");
    EXPECT_TRUE(c.Schliesse());  // nothing left to close
}

TEST(Client, OverlongLineEndsTheReading) {
    ktest::TempDir tmp;
    const std::string pfad = (tmp / "agent.sock").string();
    FakeInit init(pfad);
    Empfang e;
    Client c(pfad, std::ref(e));
    ASSERT_TRUE(c.Verbinde(Context::background()));
    init.accept();
    init.send("{\"type\":\"started\"}\n");
    // A line of exactly the limit still counts; one byte more ends the reading.
    std::string gross = "{\"type\":\"progress\",\"error\":\"";
    gross += std::string(kMaxZeile - gross.size() - 2, 'x') + "\"}";
    ASSERT_EQ(gross.size(), kMaxZeile);
    init.send(gross + "\n");
    init.send(std::string(kMaxZeile + 1, 'y'));
    init.send("\n{\"type\":\"ready\"}\n");
    auto ctx = Context::background().with_timeout(10s);
    ASSERT_TRUE(c.WarteAufEnde(ctx));
    auto msgs = e.get();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].error.size(), kMaxZeile - 30);
}

TEST(Client, SchliesseWakesTheReader) {
    ktest::TempDir tmp;
    const std::string pfad = (tmp / "agent.sock").string();
    FakeInit init(pfad);
    Client c(pfad, nullptr);
    ASSERT_TRUE(c.Verbinde(Context::background()));
    init.accept();
    EXPECT_FALSE(c.Beendet());
    EXPECT_TRUE(c.Schliesse());
    auto ctx = Context::background().with_timeout(10s);
    EXPECT_TRUE(c.WarteAufEnde(ctx));
}

TEST(Client, MissingSocket) {
    ktest::TempDir tmp;
    const std::string pfad = (tmp / "agent.sock").string();
    Client c(pfad, nullptr);
    auto s = c.Verbinde(Context::background());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("Agent-Socket " + pfad + " nicht erreichbar: ")) << s.error().text();
    // Waiting on a client that never connected ends with its context.
    auto ctx = Context::background().with_timeout(50ms);
    EXPECT_FALSE(c.WarteAufEnde(ctx));
}

}  // namespace
}  // namespace korvane::gameserver::agent

namespace korvane::gameserver::agent {
namespace {

// The container can write the socket's folder: a link planted for the socket,
// or for the folder, must not lead the daemon to another socket.
TEST(Client, PlantedLinksAreNotFollowed) {
    ktest::TempDir tmp;
    std::filesystem::create_directories(tmp / "elsewhere");
    FakeInit other((tmp / "elsewhere" / "other.sock").string());
    std::filesystem::create_directories(tmp / "run");
    std::filesystem::create_symlink(tmp / "elsewhere" / "other.sock", tmp / "run" / "agent.sock");
    std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
    for (const auto& pfad : {(tmp / "run" / "agent.sock").string(), (tmp / "linked" / "other.sock").string()}) {
        Client c(pfad, nullptr);
        auto s = c.Verbinde(Context::background());
        EXPECT_FALSE(s) << pfad;
    }
    // The real socket itself connects.
    Client c((tmp / "elsewhere" / "other.sock").string(), nullptr);
    EXPECT_TRUE(c.Verbinde(Context::background()));
    other.accept();
}

}  // namespace
}  // namespace korvane::gameserver::agent
