/*
 * Drives the Palworld REST driver against a scripted HTTP server and pins its error texts, its use
 * of one kept connection and its time limits. Each test dials through RestDialer, whose request
 * for /v1/api/info decides whether a driver comes back at all, and then passes paths to Execute on
 * that driver. That first request is recorded like any other, so the commands begin at index 1 of
 * the server's list.
 */
#include "gameserver/rcon/rest.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_rcon.hpp"

using namespace korvane;
using namespace korvane::gameserver::rcon;
using namespace std::chrono_literals;
using ktest::FakeHttpServer;

namespace {

RestOptions fast() {
    RestOptions o;
    o.connect_timeout = 1s;
    o.request_timeout = 1s;
    return o;
}

// Credentials are compared before the target, so a wrong password gets 401 even for an unknown
// path. A successful dial therefore also shows that the driver sent the expected Authorization
// header.
FakeHttpServer::Response api(const FakeHttpServer::Request& r) {
    if (r.headers.count("authorization") == 0 || r.headers.at("authorization") != "Basic YWRtaW46Z2VoZWlt")
        return {401, "unauthorized"};
    if (r.target == "/v1/api/info") return {200, R"({"version":"v0.1"})"};
    if (r.target == "/v1/api/players") return {200, R"({"players":[]})"};
    if (r.target == "/v1/api/big") return {200, std::string(5000, 'b')};
    if (r.target == "/v1/api/boom") return {503, "busy"};
    if (r.target == "/v1/api/bye") return {200, "closing", true};
    return {404, "not found"};
}

}  // namespace

TEST(RestDriver, DialProbesInfo) {
    struct Case {
        std::string password;
        int probeStatus;
        std::string error;
    };
    // The empty password is paired with a 200 answer, so its error can only come from the driver
    // itself. 401 and 404 have texts of their own, 500 falls to the general one with path and
    // number, and 204 passes although it carries no body.
    for (const auto& c : std::vector<Case>{
             {"", 200, "Palworld-REST: kein AdminPassword gesetzt"},
             {"geheim", 500, "Palworld-REST (/v1/api/info): HTTP 500"},
             {"geheim", 401, "Palworld-REST: Anmeldung abgelehnt - stimmt AdminPassword?"},
             {"geheim", 404, "Palworld-REST: Pfad /v1/api/info unbekannt - ist RESTAPIEnabled=True gesetzt?"},
             {"geheim", 204, ""}}) {
        SCOPED_TRACE(c.probeStatus);
        FakeHttpServer server([&](const FakeHttpServer::Request&) { return FakeHttpServer::Response{c.probeStatus}; });
        auto d = RestDialer(fast())(server.address(), c.password, kNoDeadline);
        if (c.error.empty()) {
            EXPECT_TRUE(d) << d.error().text();
        } else {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().text(), c.error);
        }
    }
    // Only the prefix is compared, since the rest of the text describes the failed connection.
    auto refused = RestDialer(fast())("127.0.0.1:" + std::to_string(ktest::closedPort()), "geheim", kNoDeadline);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("Palworld-REST (/v1/api/info): ")) << refused.error().text();
}

TEST(RestDriver, CommandsArePathsOnOneKeptConnection) {
    FakeHttpServer server(api);
    RestOptions o = fast();
    o.max_body = 1000;
    auto d = RestDialer(o)(server.address(), "geheim", kNoDeadline);
    ASSERT_TRUE(d) << d.error().text();

    // Blanks and the newline around a command are dropped and a missing leading slash is added:
    // this one arrives as /v1/api/players, checked below in reqs[1].
    auto players = (*d)->Execute("  v1/api/players \n");
    ASSERT_TRUE(players) << players.error().text();
    EXPECT_EQ(*players, R"({"players":[]})");
    auto big = (*d)->Execute("/v1/api/big");  // cut at the limit, no error
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, std::string(1000, 'b'));

    struct Case {
        std::string command, error;
    };
    // The first case and the last two fail on the command text itself. A blank or a line break
    // within the path is refused, as it would otherwise split the request line or add a header.
    for (const auto& c : std::vector<Case>{
             {"   ", "Palworld-REST: kein Pfad angegeben"},
             {"/v1/api/nope", "Palworld-REST: Pfad /v1/api/nope unbekannt - ist RESTAPIEnabled=True gesetzt?"},
             {"/v1/api/boom", "Palworld-REST (/v1/api/boom): HTTP 503"},
             {"/v1/api/x HTTP/1.1\r\nX-Evil: 1", "Palworld-REST: Anfrage nicht baubar: ungültiges Zeichen im Pfad"},
             {"/a b", "Palworld-REST: Anfrage nicht baubar: ungültiges Zeichen im Pfad"}}) {
        auto r = (*d)->Execute(c.command);
        ASSERT_FALSE(r) << c.command;
        EXPECT_EQ(r.error().text(), c.error);
    }

    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.headers.at("accept"), "application/json");
    }
    EXPECT_EQ(reqs[1].target, "/v1/api/players");
    // The probe and every command on one connection.
    EXPECT_EQ(server.connections(), 1);

    // A kept connection that the server closed is replaced once, unnoticed.
    ASSERT_TRUE((*d)->Execute("/v1/api/bye"));
    ASSERT_TRUE((*d)->Execute("/v1/api/players"));
    server.dropConnections();
    // Gives the close time to reach the client, so that the next command really meets a dead
    // connection.
    std::this_thread::sleep_for(50ms);
    auto again = (*d)->Execute("/v1/api/players");
    EXPECT_TRUE(again) << again.error().text();
    EXPECT_TRUE((*d)->Close());
}

// The command's deadline bounds a request whose own limit is far longer; a
// host name is looked up within it too.
TEST(RestDriver, TheCommandsDeadlineEndsASlowRequest) {
    // The slow answer comes only when the test lets it go (or after two
    // minutes), and the driver's own limits are a minute: a return within
    // half of that can only be the command's deadline.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    FakeHttpServer server([&](const FakeHttpServer::Request& r) {
        if (r.target == "/v1/api/slow") {
            std::unique_lock lk(m);
            cv.wait_for(lk, 120s, [&] { return released; });
        }
        return api(r);
    });
    // Declared after the server and so destroyed before it: a handler still waiting is let go even
    // when an ASSERT leaves the test early.
    struct Release {
        std::mutex& m;
        std::condition_variable& cv;
        bool& released;
        ~Release() {
            {
                // Set under the lock, or the handler could miss the wake-up between its check and
                // its wait.
                std::lock_guard lk(m);
                released = true;
            }
            cv.notify_all();
        }
    } release{m, cv, released};
    RestOptions o;
    o.connect_timeout = o.request_timeout = 60s;
    auto d = RestDialer(o)("localhost:" + std::to_string(server.port()), "geheim",
                           std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(d) << d.error().text();
    const auto start = std::chrono::steady_clock::now();
    auto r = (*d)->Execute("/v1/api/slow", start + 400ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Palworld-REST (/v1/api/slow): i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}
