/*
 * Runs the two pairing probes, PruefeRegistry over HTTPS and Hole over WebSocket, against local
 * TLS servers with scripted answers. The registry rows check how a status, a redirect chain or a
 * certificate problem turns into two flags and a sentence for the operator. The Hole tests check
 * the decoded plan, the exact frame sent, and which of two error kinds a failure belongs to. The
 * tests with a TLS peer call trust() first, so that the client accepts the test CA.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fakes.hpp"
#include "kopplung/registry.hpp"
#include "kopplung/vorlauf.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::kopplung;

namespace {

using kfake::trust;

// Uses the name localhost, which the good certificate lists, so that the host name check can pass.
std::string loopback(unsigned short port) { return "localhost:" + std::to_string(port); }

// A complete positive reply; the success test reads its fields back one by one.
const char* kProbeOk =
    R"({"type":"probe_ok","rootserver":{"name":"rs-frankfurt","base_directory":"/srv/x","system_user":"gs",)"
    R"("absicht":{"fqdn":"dl.example.org","fastdl":true,"datenbanken":true,"db_je_server":3}}})";

}  // namespace

TEST(PruefeRegistry, AnswersAndFailures) {
    auto& t = trust();
    // n redirects to the same path, then the final answer.
    auto redirects = [](int n, unsigned final_status) {
        // Builds n redirects plus the final answer: redirects(10, 401) holds eleven answers, and
        // the probe reaches the 401. With eleven redirects the last one exceeds the limit of ten,
        // and the probe reports the registry as unreachable.
        std::vector<kfake::TlsServer::HttpAnswer> a(n, {307, "/v2/"});
        a.push_back({final_status, ""});
        return a;
    };
    struct Case {
        const char* name;
        const kfake::Pki* pki;  // nullptr: nothing listens
        std::vector<kfake::TlsServer::HttpAnswer> answers;
        bool erreichbar, anmeldung;
        // The sentence begins with the host, which holds a random port, so the rows give just the
        // text after it and, where it matters, the ending.
        std::string grund_prefix, grund_suffix;
    } cases[] = {
        {"200", &t.good, {{200, ""}}, true, false, " antwortet ohne Anmeldung.", ""},
        {"401", &t.good, {{401, ""}}, true, true, " verlangt eine Anmeldung (HTTP 401).", ""},
        {"404", &t.good, {{404, ""}}, true, false, " antwortet mit HTTP 404", "— unklar, ob eine Anmeldung nötig ist."},
        {"redirect to 401", &t.good, {{307, "/v2/auth"}, {401, ""}}, true, true, " verlangt eine Anmeldung", ""},
        {"ten redirects are followed", &t.good, redirects(10, 401), true, true, " verlangt eine Anmeldung", ""},
        {"eleven redirects are too many", &t.good, redirects(11, 401), false, false, " ist nicht erreichbar (",
         "nach 10 Weiterleitungen abgebrochen)."},
        {"untrusted certificate", &t.untrusted, {{200, ""}}, false, false, " ist nicht erreichbar (", ")."},
        {"certificate for another name", &t.wrong_name, {{200, ""}}, false, false, " ist nicht erreichbar (", ")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kfake::TlsServer srv(*c.pki);
        srv.http(c.answers);
        std::string host = loopback(srv.port());
        auto b = PruefeRegistry(Context::background(), host);
        EXPECT_EQ(b.Host, host);
        EXPECT_EQ(b.Erreichbar, c.erreichbar);
        EXPECT_EQ(b.AnmeldungNoetig, c.anmeldung);
        EXPECT_EQ(b.Grund.rfind(host + c.grund_prefix, 0), 0u) << b.Grund;
        EXPECT_TRUE(b.Grund.ends_with(c.grund_suffix)) << b.Grund;
        // Joins the server thread, so the record of the last connection is in place before seen()
        // is read.
        srv.stop();
        if (c.erreichbar) {
            auto seen = srv.seen();
            ASSERT_FALSE(seen.empty());
            // Checks the first request alone: the probe starts at /v2/ even where a redirect then
            // leads elsewhere.
            EXPECT_EQ(seen[0].target, "/v2/");
        }
    }
    auto leer = PruefeRegistry(Context::background(), "");
    EXPECT_EQ(leer.Grund, "Keine Registry angegeben.");
    EXPECT_FALSE(leer.Erreichbar);

    auto kaputt = PruefeRegistry(Context::background(), "bad host");
    EXPECT_EQ(kaputt.Grund.rfind("Adresse nicht verwendbar: ", 0), 0u) << kaputt.Grund;

    // A port where nothing listens.
    unsigned short frei;
    {
        // Takes a port from the system and gives it up again at the end of the block. No answers
        // were set, so there is no thread to stop.
        kfake::TlsServer s(t.good);
        frei = s.port();
    }
    auto weg = PruefeRegistry(Context::background(), loopback(frei));
    EXPECT_FALSE(weg.Erreichbar);
    EXPECT_TRUE(weg.Grund.starts_with(loopback(frei) + " ist nicht erreichbar (")) << weg.Grund;
}

// Follows one successful trial registration in both directions: the reply decoded into the plan,
// then the frame and close code the server saw.
TEST(Hole, TrialRegistration) {
    auto& t = trust();
    kfake::TlsServer srv(t.good);
    srv.ws({kProbeOk});
    std::string url = "wss://" + loopback(srv.port()) + "/ws";
    const std::string id = "cb7875e3-78aa-4fbb-8fbd-c8f9b678e5ac";
    const std::string token = std::string(40, 'a');
    auto v = Hole(Context::background(), url, id, token);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->Name, "rs-frankfurt");
    EXPECT_EQ(v->BaseDirectory, "/srv/x");
    EXPECT_EQ(v->SystemUser, "gs");
    EXPECT_EQ(v->Absicht.Fqdn, "dl.example.org");
    EXPECT_TRUE(v->Absicht.Fastdl);
    EXPECT_TRUE(v->Absicht.Datenbanken);
    EXPECT_EQ(v->Absicht.DbJeServer, 3);
    // Waits until the server has read the client's close frame; before that the close code might
    // not be recorded.
    srv.stop();
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].messages.size(), 1u);
    EXPECT_EQ(seen[0].messages[0],
              // Keys in ascending order at every level, one line feed, as every non-event frame.
              R"({"payload":{"daemon_id":")" + id + R"(","probe":true,"token":")" + token + R"("},"type":"register"})" + "\n");
    // 1000 is the WebSocket code for a normal closure, so the client has to say goodbye instead of
    // dropping the connection.
    EXPECT_EQ(seen[0].close_code, 1000);
}

// Separates two error kinds. A reply of type "error" means the dashboard refused the credentials;
// all other rows, from a reply of the wrong shape to a failed handshake, count as not reachable.
// The wizard can then ask for the token again in the first case and go on in the second.
TEST(Hole, RefusalsAndFailures) {
    auto& t = trust();
    struct Case {
        const char* name;
        const kfake::Pki* pki;
        std::string answer;
        bool abgelehnt;
        std::string text;  // the error text (exact when it ends the case, else a prefix)
        bool exact;
    } cases[] = {
        {"refused", &t.good, R"({"type":"error","error":"ungültiges token"})", true,
         "daemon-id oder token abgelehnt: ungültiges token", true},
        {"unexpected type", &t.good, R"({"type":"registered"})", false,
         "dashboard nicht erreichbar: unerwartete Antwort \"registered\"", true},
        {"not json", &t.good, "hallo", false, "dashboard nicht erreichbar: ", false},
        {"wrong member kind", &t.good, R"({"type":"probe_ok","rootserver":{"absicht":{"fastdl":"ja"}}})", false,
         "dashboard nicht erreichbar: json: fastdl ist kein Wahrheitswert", true},
        {"fraction for a count", &t.good, R"({"type":"probe_ok","rootserver":{"absicht":{"db_je_server":1.5}}})",
         false, "dashboard nicht erreichbar: json: db_je_server ist keine ganze Zahl", true},
        {"text of the wrong kind", &t.good, R"({"type":7})", false, "dashboard nicht erreichbar: json: type ist kein Text",
         true},
        {"folder list for an object", &t.good, R"({"type":"probe_ok","rootserver":[]})", false,
         "dashboard nicht erreichbar: json: rootserver ist kein Objekt", true},
        {"closed without answer", &t.good, "", false, "dashboard nicht erreichbar: ", false},
        {"untrusted certificate", &t.untrusted, kProbeOk, false, "dashboard nicht erreichbar: tls handshake: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kfake::TlsServer srv(*c.pki);
        // The empty string of the "closed without answer" row makes the server close after the
        // first message.
        srv.ws({c.answer});
        auto v = Hole(Context::background(), "wss://" + loopback(srv.port()) + "/ws", "0123456789abcdef0123456789abcdef",
                      std::string(32, 'x'));
        ASSERT_FALSE(v);
        EXPECT_EQ(Ist(v.error(), ErrAbgelehnt()), c.abgelehnt);
        // The exact opposite of the line above, so an error that matches both kinds, or neither,
        // fails the row.
        EXPECT_EQ(Ist(v.error(), ErrNichtErreichbar()), !c.abgelehnt);
        if (c.exact)
            EXPECT_EQ(v.error().text(), c.text);
        else
            EXPECT_EQ(v.error().text().rfind(c.text, 0), 0u) << v.error().text();
    }
    // A plain ws:// address would send the token in clear: refused before dialling.
    auto plain = Hole(Context::background(), "ws://127.0.0.1:1/ws", "x", "y");
    ASSERT_FALSE(plain);
    EXPECT_TRUE(Ist(plain.error(), ErrNichtErreichbar()));
}

TEST(Hole, CancelledContextEndsPromptly) {
    auto& t = trust();
    // A peer that accepts TCP but never speaks TLS.
    boost::asio::io_context io;
    // accept is not called: the kernel completes the TCP connection from the backlog, so the
    // client connects and then waits in the TLS handshake.
    kfake::tcp::acceptor acc(io, kfake::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    (void)t;
    auto ctx = Context::background().with_cancel();
    std::thread canceller([&] {
        // Gives Hole time to get into the handshake, so that the cancel has to interrupt a wait
        // already under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto v = Hole(ctx, "wss://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/ws", "x", "y");
    // Joined before the assertions, because an ASSERT that returns early would destroy a joinable
    // thread and end the process.
    canceller.join();
    ASSERT_FALSE(v);
    EXPECT_TRUE(Ist(v.error(), ErrNichtErreichbar()));
    // A generous limit: it tells a cancelled wait from one that runs on, without depending on the
    // speed of the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
