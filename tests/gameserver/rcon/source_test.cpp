#include "gameserver/rcon/source.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/text.hpp"
#include "gameserver/rcon/driver.hpp"
#include "support/fake_rcon.hpp"

using namespace korvane;
using namespace korvane::gameserver::rcon;
using namespace std::chrono_literals;
using ktest::FakeSourceServer;
using ktest::RconConn;

namespace {

SourceOptions fast() {
    SourceOptions o;
    o.connect_timeout = 2s;
    o.write_timeout = 2s;
    o.auth_timeout = 2s;
    o.first_packet_timeout = 2s;
    o.next_packet_timeout = 150ms;
    return o;
}

// Answers the password the standard way, then runs `rest` on the connection.
FakeSourceServer::Script authThen(std::function<void(RconConn&)> rest) {
    return [rest](RconConn& c) {
        auto p = c.read();
        if (!p) return;
        c.write(p->id, 0, "");
        c.write(p->id, 2, "");
        rest(c);
    };
}

}  // namespace

TEST(RconRegistry, NamesAndLookup) {
    Registry& r = DefaultRegistry();
    EXPECT_EQ(r.Protocols(), (std::vector<std::string>{"palworld_rest", "srcds"}));
    EXPECT_TRUE(r.Supported(""));
    EXPECT_TRUE(r.Supported("srcds"));
    EXPECT_FALSE(r.Supported("SRCDS"));
    auto bad = r.Open("SRCDS", "127.0.0.1:1", "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "RCON-Protokoll \"SRCDS\" wird nicht unterstützt (bekannt: [palworld_rest srcds])");

    // The empty name opens the Source driver.
    FakeSourceServer server;
    Registry own;
    own.Register("srcds", SourceDialer(fast()));
    auto d = own.Open("", server.address(), "geheim");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_TRUE((*d)->SupportsKeepAlive());
    auto out = (*d)->Execute("status");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "status");
    EXPECT_TRUE((*d)->Close());
}

TEST(SourceRcon, Authentication) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;  // encoded packets sent after the auth request
        std::string error;                 // empty: success
    };
    const auto empty = RconConn::encode(1, 0, "");
    for (const auto& c : std::vector<Case>{
             {"refused after empty value", {empty, RconConn::encode(-1, 2, "")},
              "RCON-Authentifizierung fehlgeschlagen: falsches Passwort"},
             {"any other id is success", {empty, RconConn::encode(77, 2, "")}, ""},
             {"answer without the empty value", {RconConn::encode(1, 2, "")}, ""},
             {"two packets without an answer", {empty, empty},
              "RCON-Authentifizierung: keine gültige Antwort erhalten"},
         }) {
        SCOPED_TRACE(c.name);
        FakeSourceServer server([&](RconConn& conn) {
            auto p = conn.read();
            if (!p || p->type != 3 || p->id != 1 || p->body != "pw") return;
            for (const auto& a : c.answers) conn.writeRaw(a);
            conn.read(2s);  // until the client closes
        });
        auto client = SourceClient::Connect(server.address(), "pw", fast());
        if (c.error.empty()) {
            EXPECT_TRUE(client) << client.error().text();
        } else {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().text(), c.error);
        }
    }

    // A refused password leaves no connection open, and the password appears in no error.
    FakeSourceServer real;
    auto wrong = SourceClient::Connect(real.address(), "falsch-123", fast());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text().find("falsch-123"), std::string::npos);
    EXPECT_EQ(real.passwords(), std::vector<std::string>{"falsch-123"});

    auto refused = SourceClient::Connect("127.0.0.1:" + std::to_string(ktest::closedPort()), "pw", fast());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("RCON-Verbindung fehlgeschlagen (127.0.0.1:")) << refused.error().text();
}

TEST(SourceRcon, PacketSizeBounds) {
    struct Case {
        std::int32_t size;
        std::string body;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{9, "", "ungültige RCON-Paketgröße: 9"},
                                           {4111, std::string(4101, 'x'), "ungültige RCON-Paketgröße: 4111"},
                                           {10, "", ""},
                                           {4110, std::string(4100, 'y'), ""}}) {
        SCOPED_TRACE(c.size);
        FakeSourceServer server(authThen([&](RconConn& conn) {
            auto cmd = conn.read();
            if (!cmd) return;
            conn.writeRaw(RconConn::encodeWithSize(c.size, cmd->id, 0, c.body));
            if (auto s = conn.read(1s)) conn.write(s->id, 0, "");  // the end marker's echo
            conn.read(1s);
        }));
        auto client = SourceClient::Connect(server.address(), "pw", fast());
        ASSERT_TRUE(client) << client.error().text();
        auto r = (*client)->Execute("x");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.body);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "Empfangen fehlgeschlagen: " + c.error);
        }
    }
}

TEST(SourceRcon, MultiPacketRepliesAndSplitWrites) {
    // Whole packets, and packets cut into pieces of 7 bytes (size fields split too).
    for (auto [chunk, big] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 4096}, {7, 300}}) {
        SCOPED_TRACE(chunk);
        FakeSourceServer::Behaviour b;
        b.chunk = chunk;
        b.reply = [big](const std::string& cmd) {
            return std::vector<std::string>{cmd + "-1|", std::string(big, 'z'), "|" + cmd + "-3"};
        };
        FakeSourceServer server(b);
        // Each reply ends on its end-marker echo: a slow writer of small pieces
        // must not be taken for a server without that echo.
        auto opts = fast();
        opts.next_packet_timeout = 2s;
        auto client = SourceClient::Connect(server.address(), "geheim", opts);
        ASSERT_TRUE(client) << client.error().text();
        // On a kept connection each reply is that of its own command, although
        // the server sends a further packet after each end-marker echo.
        for (std::string cmd : {"a", "bb", "ccc"}) {
            auto r = (*client)->Execute(cmd);
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_TRUE(*r == cmd + "-1|" + std::string(big, 'z') + "|" + cmd + "-3") << r->size();
        }
        EXPECT_FALSE((*client)->NoSentinel());
        EXPECT_EQ(server.commands(), (std::vector<std::string>{"a", "bb", "ccc"}));
    }
}

// A server that never echoes the end marker: the first reply ends at the
// short time-out, later replies at the first body shorter than 4094 bytes.
// A late packet of the earlier command is not taken for the next answer.
TEST(SourceRcon, NoSentinelModeAndLatePackets) {
    FakeSourceServer server(authThen([](RconConn& conn) {
        auto first = conn.read();
        if (!first) return;
        conn.write(first->id, 0, "eins");
        auto marker = conn.read(1s);  // the end marker, left unanswered
        if (!marker) return;
        auto second = conn.read(2s);
        if (!second) return;
        conn.write(first->id, 0, "eins-spaet");  // late, of the first command
        conn.write(second->id, 0, std::string(4094, 'a'));
        conn.write(second->id, 0, "ende");
        conn.write(second->id, 0, "danach");  // after the short body: not part of it
        conn.read(2s);
    }));
    auto client = SourceClient::Connect(server.address(), "pw", fast());
    ASSERT_TRUE(client);
    auto r1 = (*client)->Execute("first");
    ASSERT_TRUE(r1) << r1.error().text();
    EXPECT_EQ(*r1, "eins");
    EXPECT_TRUE((*client)->NoSentinel());
    auto r2 = (*client)->Execute("second");
    ASSERT_TRUE(r2) << r2.error().text();
    EXPECT_EQ(*r2, std::string(4094, 'a') + "ende");
}

TEST(SourceRcon, ReplyFailures) {
    struct Case {
        std::string name;
        std::function<void(RconConn&, std::int32_t id)> answer;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"nothing within the first wait", [](RconConn& conn, std::int32_t) { conn.read(10s); },
              "Empfangen fehlgeschlagen: size lesen fehlgeschlagen: i/o timeout"},
             {"refusal id", [](RconConn& conn, std::int32_t) { conn.write(-1, 0, ""); },
              "RCON: Authentifizierung abgelehnt"},
             {"closed mid-packet",
              [](RconConn& conn, std::int32_t id) { conn.writeRaw(RconConn::encode(id, 0, "abcdef").substr(0, 9)); },
              "Empfangen fehlgeschlagen: payload lesen fehlgeschlagen: EOF"},
         }) {
        SCOPED_TRACE(c.name);
        SourceOptions o = fast();
        // Long enough that the answering cases never meet it on a busy host.
        o.first_packet_timeout = 2s;
        FakeSourceServer server(authThen([&](RconConn& conn) {
            if (auto cmd = conn.read()) c.answer(conn, cmd->id);
        }));
        auto client = SourceClient::Connect(server.address(), "pw", o);
        ASSERT_TRUE(client);
        auto r = (*client)->Execute("x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(SourceRcon, PacketLayout) {
    EXPECT_EQ(encodePacket(2, 2, "status"), std::string("\x10\0\0\0\x02\0\0\0\x02\0\0\0status\0\0", 20));
    EXPECT_EQ(encodePacket(-1, 0, ""), std::string("\x0a\0\0\0\xff\xff\xff\xff\0\0\0\0\0\0", 14));
}

// One deadline for the whole command: a peer that answers only with packets
// of other ids (each well within the per-packet limit), or that stalls the
// password answer, is cut off at the deadline with the deadline's error,
// also after part of a reply has come.
TEST(SourceDeadline, EndsTheCommandWhateverThePeerSends) {
    struct Case {
        const char* what;
        FakeSourceServer::Script script;
        bool failsInConnect;
    } cases[] = {
        {"foreign ids after the command",
         authThen([](RconConn& c) {
             auto cmd = c.read();
             for (int i = 0; cmd && i < 12; ++i) {
                 c.write(cmd->id + 1000, 0, "noise");
                 std::this_thread::sleep_for(100ms);
             }
         }),
         false},
        {"part of a reply, then foreign ids",
         authThen([](RconConn& c) {
             auto cmd = c.read();
             if (!cmd) return;
             c.write(cmd->id, 0, "part");
             (void)c.read();  // the end marker, never echoed
             for (int i = 0; i < 12; ++i) {
                 c.write(cmd->id + 1000, 0, "noise");
                 std::this_thread::sleep_for(100ms);
             }
         }),
         false},
        {"no password answer",
         [](RconConn& c) {
             if (c.read()) (void)c.read(4s);
         },
         true},
    };
    for (auto& c : cases) {
        FakeSourceServer server(c.script);
        // Limits of their own far beyond the deadline: only it can end the command early.
        SourceOptions o = fast();
        o.auth_timeout = o.first_packet_timeout = o.next_packet_timeout = 120s;
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + 700ms;
        auto client = SourceClient::Connect(server.address(), "geheim", o, deadline);
        if (c.failsInConnect) {
            ASSERT_FALSE(client) << c.what;
            EXPECT_EQ(client.error().text(), "Auth-Antwort Empfangsfehler: size lesen fehlgeschlagen: i/o timeout")
                << c.what;
        } else {
            ASSERT_TRUE(client) << c.what << ": " << client.error().text();
            auto r = (*client)->Execute("status", deadline);
            ASSERT_FALSE(r) << c.what << ": " << *r;
            EXPECT_EQ(r.error().text(), "Empfangen fehlgeschlagen: Zeitlimit des RCON-Befehls überschritten") << c.what;
            EXPECT_TRUE(r.error().is(Errc::timeout)) << c.what;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << c.what;
    }
}
