/*
 * Checks the detection of web server, virtualisation and database against a host faked in memory,
 * so the results do not depend on the machine. A test fills the sets and strings of a FakeHost,
 * and quellen() turns them into what the detection reads: two socket table files, a command lookup
 * and a process runner that answers from the sets. The expectations cover the class found, the
 * exact German reason, the port flags and the JSON form. The socket table reader is also called
 * directly, and the last test runs without any fake sources.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "befund/maschinenbefund.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::befund;

namespace {

const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// local is address:port in hex and state the hex socket state, laid out as in /proc/net/tcp. 0050
// is port 80, 01BB is 443, and state 0A marks a listening socket.
std::string tcp_line(const std::string& local, const std::string& state) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000     0        0 1\n";
}

// A host made of tables: commands on the search path, unit files, active units.
struct FakeHost {
    // units holds full names such as httpd.service while active holds bare ones such as httpd,
    // because each set is matched against the argument of a different systemctl call. A name in
    // the wrong form is simply not found.
    std::set<std::string> commands, units, active;
    std::string virt = "none\n";
    bool virt_missing = false;
    std::vector<std::vector<std::string>> calls;
    ktest::TempDir tmp;
    std::string tcp = "", tcp6 = "";

    // The tables are written at this call, so tcp and tcp6 must be set before it. The lambdas
    // capture this, so the FakeHost must stay in place and outlive the Quellen; later changes to
    // the sets or to virt still show through them.
    Quellen quellen() {
        tmp.write("tcp", kHeader + tcp);
        tmp.write("tcp6", kHeader + tcp6);
        Quellen q;
        q.tcp = (tmp / "tcp").string();
        q.tcp6 = (tmp / "tcp6").string();
        q.befehl = [this](const std::string& c) { return commands.contains(c); };
        q.run = [this](const Context&, const std::vector<std::string>& argv,
                       const ProcessOptions&) -> Result<ProcessResult> {
            // Recorded before any branch, so a start that fails counts as a call too.
            calls.push_back(argv);
            ProcessResult r;
            r.exit_code = 0;
            if (argv[0] == "systemd-detect-virt") {
                if (virt_missing) return fail("spawn systemd-detect-virt: No such file or directory");
                r.output = virt;
                // Without virtualisation the tool prints none and exits with 1, so the detection
                // has to use the output and must not treat that exit code as an error.
                r.exit_code = virt == "none\n" ? 1 : 0;
            } else if (argv.at(1) == "list-unit-files") {
                std::string unit = argv.at(2);
                // Title and footer appear even when no unit matches, so non-empty output proves
                // nothing; the unit's own line must be there.
                r.output = "UNIT FILE STATE VENDOR PRESET\n";
                if (units.contains(unit)) r.output += unit + " disabled enabled\n";
                r.output += "\n1 unit files listed.\n";
            } else if (argv.at(1) == "is-active") {
                bool on = active.contains(argv.at(2));
                r.output = on ? "active\n" : "inactive\n";
                // systemctl reports an inactive unit with exit code 3, which is an answer and not
                // a failed call.
                r.exit_code = on ? 0 : 3;
            }
            return r;
        };
        return q;
    }
};

}  // namespace

// A running server outranks a stopped one, two running ones give mehrere, and apache2 and httpd
// share the class apache. In the foreign listener case the tcp row for port 80 has state 06 and
// does not count, so port80 comes from the 0A row in tcp6 alone. A listener on 443 only leaves the
// class at keiner.
TEST(Befund, WebserverClassification) {
    struct Case {
        const char* name;
        std::set<std::string> commands, units, active;
        std::string tcp, tcp6;
        std::string art, grund;
        std::vector<std::pair<std::string, bool>> gefunden;
        bool port80, port443;
    } cases[] = {
        {"nginx running, apache2 stopped", {"nginx", "apache2"}, {}, {"nginx"}, "", "", "nginx", "nginx läuft",
         {{"nginx", true}, {"apache2", false}}, false, false},
        {"nginx and httpd running", {"nginx"}, {"httpd.service"}, {"nginx", "httpd"}, "", "", "mehrere",
         "Es laufen mehrere Webserver: nginx und httpd", {{"nginx", true}, {"httpd", true}}, false, false},
        {"apache2 and httpd present, stopped", {}, {"apache2.service", "httpd.service"}, {}, "", "", "apache",
         "apache2 und httpd installiert, aber nicht laufend", {{"apache2", false}, {"httpd", false}}, false, false},
        {"foreign listener on 80 in tcp6 only", {}, {}, {}, tcp_line("00000000:0050", "06"),
         tcp_line("00000000000000000000000000000000:0050", "0A"), "fremd",
         "Port 80 ist belegt, aber weder nginx noch apache sind installiert — ein anderer Dienst hört dort.", {},
         true, false},
        {"only 443 listening", {}, {}, {}, tcp_line("0100007F:01BB", "0A"), "", "keiner",
         "Kein Webserver installiert, Port 80 ist frei.", {}, false, true},
    };
    for (auto& c : cases) {
        FakeHost h;
        h.commands = c.commands;
        h.units = c.units;
        h.active = c.active;
        h.tcp = c.tcp;
        h.tcp6 = c.tcp6;
        auto w = ermittleWebserver(Context::background(), h.quellen());
        SCOPED_TRACE(c.name);
        EXPECT_EQ(w.Art, c.art);
        EXPECT_EQ(w.Grund, c.grund);
        std::vector<std::pair<std::string, bool>> got;
        // The vectors are compared in order, so this also fixes the sequence nginx, apache2,
        // httpd.
        for (const auto& k : w.Gefunden) got.emplace_back(k.Dienst, k.Laeuft);
        EXPECT_EQ(got, c.gefunden);
        EXPECT_EQ(w.Installed, !c.gefunden.empty());
        // Holds because active names only web servers in these cases.
        EXPECT_EQ(w.Laeuft, !c.active.empty());
        EXPECT_EQ(w.Port80, c.port80);
        EXPECT_EQ(w.Port443, c.port443);
        auto j = ToJson(w);
        // An empty list is written as JSON null, not as an empty array.
        EXPECT_EQ(j["gefunden"].is_null(), c.gefunden.empty());
    }
}

TEST(Befund, ListeningTable) {
    ktest::TempDir tmp;
    // A header line that itself would match must be skipped; a non-listening 0050 does not count.
    tmp.write("t1", std::string("x 00000000:0050 y 0A\n") + tcp_line("00000000:0050", "01"));
    // 1F90 is 8080 and 0050 is 80. Port 80 stands in the second row, so a reader that looked only
    // at the first would fail here.
    tmp.write("t2", kHeader + tcp_line("0100007F:1F90", "0A") + tcp_line("0100007F:0050", "0A"));
    tmp.write("t3", std::string(kHeader) + "   0: 0050 00000000:0000 0A\n");  // local field without a colon
    EXPECT_FALSE(lauschtIn((tmp / "t1").string(), 80));
    EXPECT_TRUE(lauschtIn((tmp / "t2").string(), 80));
    EXPECT_TRUE(lauschtIn((tmp / "t2").string(), 8080));
    EXPECT_FALSE(lauschtIn((tmp / "t2").string(), 443));
    EXPECT_FALSE(lauschtIn((tmp / "t3").string(), 80));
    // A table that cannot be opened reads as nothing listening.
    EXPECT_FALSE(lauschtIn((tmp / "missing").string(), 80));
}

TEST(Befund, VirtualisationAndDatabase) {
    {
        FakeHost h;
        EXPECT_EQ(ermittleVirtualisierung(Context::background(), h.quellen()), "none");
        // Blank output with exit code 0 must give the same unbekannt as a tool that cannot be
        // started.
        h.virt = "  \n";
        EXPECT_EQ(ermittleVirtualisierung(Context::background(), h.quellen()), "unbekannt");
        h.virt_missing = true;
        EXPECT_EQ(ermittleVirtualisierung(Context::background(), h.quellen()), "unbekannt");
    }
    struct Case {
        // An active unit without an installed command counts as neither present nor running (first
        // case). Once a command is found, mysqld or mariadb being active is enough for running,
        // even when the command is mysql.
        std::set<std::string> commands, active;
        bool known;
        bool vorhanden, laeuft;
        std::string grund;
    } cases[] = {
        {{}, {"mysql"}, true, false, false, "Kein MySQL/MariaDB auf dieser Maschine."},
        {{"mariadb"}, {}, false, true, false, "MySQL ist installiert, läuft aber nicht."},
        {{"mysql"}, {"mysqld"}, true, true, true, "MySQL läuft, Zugangsdaten sind hinterlegt."},
        {{"mysql"}, {"mariadb"}, false, true, true, "MySQL läuft, wir haben aber kein eigenes Konto darauf."},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.commands = c.commands;
        h.active = c.active;
        auto d = ermittleDatenbank(Context::background(), c.known, h.quellen());
        EXPECT_EQ(d.Vorhanden, c.vorhanden) << c.grund;
        EXPECT_EQ(d.Laeuft, c.laeuft) << c.grund;
        EXPECT_EQ(d.Bekannt, c.known) << c.grund;
        EXPECT_EQ(d.Grund, c.grund);
    }
}

TEST(Befund, WholeFindingsAndJson) {
    FakeHost h;
    h.virt = "kvm\n";
    h.commands = {"nginx", "mysql"};
    h.active = {"nginx", "mysql"};
    auto m = ErmittleMaschinenbefund(Context::background(), true, h.quellen());
    EXPECT_EQ(m.Virtualisierung, "kvm");
    EXPECT_EQ(m.Webserver.Art, "nginx");
    EXPECT_TRUE(m.Datenbank.Laeuft);
    // At most ten external commands; every systemctl call is bounded.
    EXPECT_LE(h.calls.size(), 10u);
    auto j = ToJson(m);
    // Compared as text, so key order and the unescaped umlauts are fixed as well as the values.
    EXPECT_EQ(j.dump(),
              R"({"virtualisierung":"kvm","webserver":{"art":"nginx","gefunden":[{"art":"nginx","dienst":"nginx",)"
              R"("laeuft":true}],"installiert":true,"laeuft":true,"port80_belegt":false,"port443_belegt":false,)"
              R"("grund":"nginx läuft"},"datenbank":{"vorhanden":true,"laeuft":true,"bekannt":true,)"
              R"("grund":"MySQL läuft, Zugangsdaten sind hinterlegt."}})");
}

// The machine's state is unknown here, so only what must hold on any host is checked: no field is
// empty, and Bekannt repeats the false passed in.
TEST(Befund, RealHostNeverFails) {
    auto m = ErmittleMaschinenbefund(Context::background().with_timeout(std::chrono::seconds(30)), false);
    EXPECT_FALSE(m.Virtualisierung.empty());
    EXPECT_FALSE(m.Webserver.Art.empty());
    EXPECT_FALSE(m.Datenbank.Grund.empty());
    EXPECT_FALSE(m.Datenbank.Bekannt);
}
