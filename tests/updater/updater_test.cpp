/*
 * Checks the daemon's self-update from version comparison to restart, with downloads served over
 * real TLS by a server inside the test process. The fixture makes a certificate, gives it to the
 * server and names it in SSL_CERT_FILE, so the updater verifies its peer as usual. A test sets a
 * Route for a path and calls the updater, and the server's one thread answers. The file to be
 * replaced is a dummy in a temporary directory, made known through SetExecutablePath. That path
 * and the environment are process-wide, so the fixture sets them before each test and clears them
 * after. Replacing the running program and restarting it are tried in child processes.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "common/context.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace up = korvane::updater;
using tcp = net::ip::tcp;

namespace {

// A self-signed certificate for "localhost" and 127.0.0.1, made per test run.
struct TestCert {
    std::string cert_pem, key_pem;
    // The san argument sets the names a client may reach the server by; a test passes a foreign
    // name to provoke a mismatch.
    explicit TestCert(const char* san = "DNS:localhost,IP:127.0.0.1") {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        // X.509 counts versions from zero: 2 means version 3, the one that allows the extensions
        // added below.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from an hour ago to an hour ahead, which covers a test run and a start time
        // rounded to whole seconds.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer equals subject and the key signs its own certificate, so a client accepts it once
        // this same certificate is in its trust file. The name is copied here, so the subject
        // entry has to be filled in first.
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        for (auto [nid, val] : {std::pair{NID_subject_alt_name, san},
                                {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, val);
            // The certificate takes a copy of the extension, so each round still owns ext and
            // frees it.
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers the names, dates, key and extensions, so signing comes after the
        // last change to the certificate.
        X509_sign(x, key, EVP_sha256());
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, x);
        cert_pem = drain(b);
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        key_pem = drain(b);
        BIO_free(b);
        X509_free(x);
        EVP_PKEY_free(key);
    }
    // Returns what was written to b and empties it. The pointer leads into the BIO's own buffer,
    // so the bytes are copied before the reset; without the reset key_pem would start with the
    // certificate again.
    static std::string drain(BIO* b) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        std::string s(p, static_cast<size_t>(n));
        (void)BIO_reset(b);
        return s;
    }
};

// A constructor rather than an aggregate: g++ 12 at -O2 and above warns that
// the body of an aggregate Route in a table of cases "may be used
// uninitialized" when the table is destroyed (a false positive).
struct Route {
    // The defaults keep case tables short: {200, body} is a plain answer, {200, body, true} a cut
    // one and {200, body, false, true} a held one.
    Route(int s = 200, std::string b = {}, bool cut = false, bool h = false)
        : status(s), body(std::move(b)), cut_in_half(cut), hold(h) {}
    int status = 200;
    std::string body;
    bool cut_in_half = false;  // announce the whole length, send half, close
    bool hold = false;         // wait until released
};

// A small HTTPS server on 127.0.0.1 that answers by path.
class TlsServer {
public:
    explicit TlsServer(const TestCert& cert) : tls_(ssl::context::tls_server), acceptor_(ioc_) {
        tls_.use_certificate_chain(net::buffer(cert.cert_pem));
        tls_.use_private_key(net::buffer(cert.key_pem), ssl::context::pem);
        // Port 0 lets the kernel choose a free port, read back below, so parallel test runs do not
        // collide.
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The first accept is queued before the thread starts, because run() returns at once when
        // it has no work.
        accept();
        thread_ = std::jthread([this] { ioc_.run(); });
    }
    ~TlsServer() {
        // A held request blocks the server thread inside serve(), where stop() cannot reach it.
        // Releasing first lets the handler finish, so that the join in the destructor of thread_
        // can return.
        release();
        ioc_.stop();
    }
    std::string base(const std::string& host = "localhost") const { return fmt::format("https://{}:{}", host, port_); }
    // Replaces an earlier route for the same path, so a loop over cases can reuse one URL. The
    // lock is needed because the server thread reads the table.
    void route(const std::string& path, Route r) {
        std::lock_guard lk(mu_);
        routes_[path] = std::move(r);
    }
    // Waits until a held request has arrived.
    bool wait_held() {
        // held_ only counts up, so a request that arrived before this call is noticed too. Gives
        // false after 10 seconds rather than hanging the test.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_ > 0; });
    }
    void release() {
        std::lock_guard lk(mu_);
        // Stays set for the server's lifetime: after a release, held routes are answered without
        // waiting.
        released_ = true;
        cv_.notify_all();
    }

private:
    // Takes one connection at a time: the next accept is queued only after serve() has returned,
    // so a held request keeps later clients waiting. An accept error ends the chain, and run()
    // with it.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
            if (ec) return;
            serve(std::move(sock));
            accept();
        });
    }
    // Handles one request per connection with blocking calls on the server thread. Errors go to ec
    // instead of being thrown, since an exception would leave run() and end the process.
    void serve(tcp::socket sock) {
        boost::system::error_code ec;
        ssl::stream<tcp::socket> s(std::move(sock), tls_);
        s.handshake(ssl::stream_base::server, ec);
        // An expected outcome: a client that rejects the certificate breaks off here, and the
        // server goes on to the next connection.
        if (ec) return;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(s, buf, req, ec);
        if (ec) return;
        // The answer for a path without a route.
        Route r{404, "not found"};
        {
            std::unique_lock lk(mu_);
            auto it = routes_.find(std::string(req.target()));
            // Copied under the lock, so that route() may replace the entry while this answer is
            // still being sent.
            if (it != routes_.end()) r = it->second;
            if (r.hold) {
                ++held_;
                cv_.notify_all();
                // Waiting gives up mu_, which lets wait_held(), route() and release() take it in
                // the meantime.
                cv_.wait(lk, [&] { return released_; });
            }
        }
        if (r.cut_in_half) {
            // The header is written by hand because prepare_payload() would announce the true
            // length. A body of 100010 bytes is announced in full, but only 50005 bytes follow.
            std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", r.body.size());
            net::write(s, net::buffer(head), ec);
            net::write(s, net::buffer(r.body.data(), r.body.size() / 2), ec);
            // Closes the TCP socket under the TLS stream without a TLS goodbye, so the client sees
            // a broken transfer and not an orderly end.
            s.next_layer().close(ec);
            return;
        }
        // The 11 is Beast's notation for HTTP/1.1.
        http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
        res.body() = r.body;
        res.prepare_payload();
        http::write(s, res, ec);
        s.shutdown(ec);
    }

    net::io_context ioc_;
    ssl::context tls_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::mutex mu_;  // guards routes_, held_, released_
    std::condition_variable cv_;
    std::map<std::string, Route> routes_;
    int held_ = 0;
    bool released_ = false;
    // Declared last and so destroyed first: the thread is joined while the mutex, the routes and
    // the io_context it uses still exist.
    std::jthread thread_;
};

// The digest as 64 lowercase hex digits, the form in which the tests hand it to
// PerformUpdateFromURL.
std::string sha256(const std::string& s) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

// Gives each test its own certificate, server and directory with a dummy executable. cert_ stands
// before server_ because the server is built from it.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("ca.pem", cert_.cert_pem);
        ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
        exe_ = dir_ / "bin" / "korvane-daemon";
        // Content and mode are markers: a failed update must leave "OLD-BINARY" in place, and the
        // backup of a good one must carry both this text and mode 0750.
        dir_.write("bin/korvane-daemon", "OLD-BINARY");
        ::chmod(exe_.c_str(), 0750);
        up::SetExecutablePath(exe_);
    }
    void TearDown() override {
        up::SetExecutablePath({});
        ::unsetenv("SSL_CERT_FILE");
    }
    std::vector<std::string> bin_files() const { return ktest::names_in(exe_.parent_path()); }
    std::string wss() const { return "wss://localhost:" + server_.base().substr(server_.base().rfind(':') + 1) + "/ws"; }

    TestCert cert_;
    TlsServer server_{cert_};
    ktest::TempDir dir_;
    fs::path exe_;
    ktest::LogCapture capture_;
};

// Only a final "/ws" segment is dropped, so "/api/ws" becomes "/api" while "/wsx" stays whole. Any
// scheme other than wss, and an empty address, gives an empty result, which CheckForUpdates
// reports as a missing dashboard URL.
TEST(HTTPBasis, OnlyWssAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"wss://dash.example.test/ws", "https://dash.example.test"},
        {"wss://dash.example.test:8443/api/ws", "https://dash.example.test:8443/api"},
        {"wss://dash.example.test/wsx", "https://dash.example.test/wsx"},
        {"wss://dash.example.test", "https://dash.example.test"},
        {"ws://dash.example.test/ws", ""},
        {"https://dash.example.test", ""},
        {"", ""},
    };
    for (auto [in, want] : cases) EXPECT_EQ(up::HTTPBasis(in), want) << in;
}

TEST(Versions, ParseAndCompare) {
    struct Case {
        const char* a;
        const char* b;
        // Sign of a compared with b; not looked at when err is set.
        int want;
        const char* err;  // the whole error text, or null
    };
    // Parts compare as numbers, so 1.10.0 is newer than 1.9.99 although it sorts lower as text.
    // One leading sign is accepted, but a blank, a double sign or a suffix is refused. The last
    // case has the smallest 64-bit value as its patch: an ordering by subtraction would overflow
    // there.
    const Case cases[] = {
        {"v1.0.45", "1.0.44", 1, nullptr},
        {"1.0.44", "1.0.44", 0, nullptr},
        {"1.0.43", "1.0.44", -1, nullptr},
        {"1.10.0", "1.9.99", 1, nullptr},
        {"2.0.0", "1.99.99", 1, nullptr},
        {"+1.0.44", "1.0.44", 0, nullptr},
        {"1.0", "1.0.44", 0, "version1 parsen fehlgeschlagen: ungültiges versions-format: 1.0 (erwartet: MAJOR.MINOR.PATCH)"},
        {"1.0.44", "v1.0.44.1", 0,
         "version2 parsen fehlgeschlagen: ungültiges versions-format: 1.0.44.1 (erwartet: MAJOR.MINOR.PATCH)"},
        {"1.0.45-beta", "1.0.44", 0, "version1 parsen fehlgeschlagen: patch version ungültig: \"45-beta\" ist keine ganze Zahl"},
        {"1. 0.4", "1.0.44", 0, "version1 parsen fehlgeschlagen: minor version ungültig: \" 0\" ist keine ganze Zahl"},
        {"x.0.4", "1.0.44", 0, "version1 parsen fehlgeschlagen: major version ungültig: \"x\" ist keine ganze Zahl"},
        {"1.0.+-5", "1.0.44", 0, "version1 parsen fehlgeschlagen: patch version ungültig: \"+-5\" ist keine ganze Zahl"},
        {"1.--1.0", "1.0.44", 0, "version1 parsen fehlgeschlagen: minor version ungültig: \"--1\" ist keine ganze Zahl"},
        {"1.0.-9223372036854775808", "1.0.44", -1, nullptr},
    };
    for (const auto& c : cases) {
        auto r = up::CompareVersions(c.a, c.b);
        if (c.err) {
            ASSERT_FALSE(r) << c.a;
            EXPECT_EQ(r.error().text(), c.err);
        } else {
            ASSERT_TRUE(r) << c.a << ": " << r.error().text();
            EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
        }
    }
    // Tag keeps the "v" as given, whereas the error texts above quote the version without it.
    EXPECT_EQ(up::ParseVersion("v1.2.3")->Tag, "v1.2.3");
}

TEST_F(UpdaterTest, CheckForUpdates) {
    struct Case {
        const char* name;
        Route route;
        bool available;
        const char* err;  // prefix of the error, or null
    };
    // In the cut case 10 of the 20 announced bytes arrive, and the error has to be about reading,
    // not about unreadable JSON. In "two parts" the message says version1, so the server's version
    // is the first operand of the comparison.
    const Case cases[] = {
        {"newer with v", {200, R"({"version":"v1.0.45","built_at":"x","sha256":"ab"})"}, true, nullptr},
        {"same", {200, R"({"version":"1.0.44"})"}, false, nullptr},
        {"older", {200, R"({"version":"1.0.43"})"}, false, nullptr},
        {"two parts", {200, R"({"version":"1.0"})"}, false,
         "versions-vergleich fehlgeschlagen: version1 parsen fehlgeschlagen: ungültiges versions-format: 1.0"},
        {"not found", {404, "nope"}, false, "version.json nicht abrufbar (status 404)"},
        {"no version", {200, R"({"built_at":"x"})"}, false, "version.json enthält keine Version"},
        {"not json", {200, "<html>"}, false, "version.json unlesbar: "},
        {"cut", {200, R"({"version":"1.0.45"})", true}, false, "version.json lesen fehlgeschlagen: "},
    };
    for (const auto& c : cases) {
        server_.route("/downloads/daemon/version.json", c.route);
        auto r = up::CheckForUpdates(wss(), "1.0.44");
        if (c.err) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().text().starts_with(c.err)) << c.name << ": " << r.error().text();
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(r->Available, c.available) << c.name;
        EXPECT_EQ(r->CurrentVersion, "1.0.44");
        // Checked for the cases without an update too: the URL is filled in whatever the
        // comparison says.
        EXPECT_EQ(r->DownloadURL, server_.base() + "/downloads/daemon/binaries/linux-amd64/korvane-daemon");
    }
    // An unencrypted address is refused as if none were configured.
    auto none = up::CheckForUpdates("ws://localhost/ws", "1.0.44");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "keine dashboard-url konfiguriert");
}

TEST_F(UpdaterTest, PeerMustBeTrustedAndNamed) {
    server_.route("/downloads/daemon/version.json", {200, R"({"version":"1.0.45"})"});
    // Signed by nobody we trust.
    dir_.write("other.pem", TestCert().cert_pem);
    ::setenv("SSL_CERT_FILE", (dir_ / "other.pem").c_str(), 1);
    // The certificate now trusted has the same names as the server's but a key of its own, so the
    // refusal can only come from the signature check, not from the name.
    auto untrusted = up::CheckForUpdates(wss(), "1.0.44");
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().text().starts_with("version.json abrufen fehlgeschlagen: ")) << untrusted.error().text();
    EXPECT_NE(untrusted.error().text().find("TLS-Handshake"), std::string::npos) << untrusted.error().text();

    // Trusted, but made out to another name.
    TestCert foreign("DNS:other.test");
    TlsServer elsewhere(foreign);
    elsewhere.route("/downloads/daemon/version.json", {200, R"({"version":"1.0.45"})"});
    dir_.write("foreign.pem", foreign.cert_pem);
    ::setenv("SSL_CERT_FILE", (dir_ / "foreign.pem").c_str(), 1);
    // Here the certificate itself is in the trust file, which leaves the name as the reason to
    // refuse. Its common name is still "localhost"; the alternative name "other.test" has to take
    // precedence over it.
    auto misnamed = up::FetchDashboardVersion(elsewhere.base());
    ASSERT_FALSE(misnamed);
    EXPECT_NE(misnamed.error().text().find("TLS-Handshake"), std::string::npos) << misnamed.error().text();

    // The trusted certificate also serves an address by IP.
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    // Matches through the IP entry of the certificate, since a DNS entry does not cover an
    // address.
    auto by_ip = up::FetchDashboardVersion(server_.base("127.0.0.1"));
    EXPECT_TRUE(by_ip) << by_ip.error().text();
}

TEST_F(UpdaterTest, PerformUpdate) {
    // 100010 bytes, so that the cut case loses a real part of the file and the good one has to
    // store a longer body completely.
    const std::string fresh = std::string(100000, 'N') + "NEW-BINARY";
    const std::string path = "/downloads/daemon/binaries/linux-amd64/korvane-daemon";
    struct Case {
        const char* name;
        Route route;
        std::string digest;
        const char* err;  // prefix, or null for success
    };
    // The order matters: the failing cases come first and each must leave the directory as it was,
    // old backup included. Only the last one may change it.
    const Case cases[] = {
        {"wrong digest", {200, fresh}, sha256("something else"), "verifikation fehlgeschlagen: sha256 stimmt nicht"},
        {"no digest", {200, fresh}, "", "verifikation fehlgeschlagen: keine sha256"},
        {"cut in half", {200, fresh, true}, sha256(fresh), "download fehlgeschlagen: download lesen fehlgeschlagen: "},
        {"not found", {404, "x"}, sha256(fresh), "download fehlgeschlagen: download error: status 404"},
        {"good", {200, fresh}, sha256(fresh), nullptr},
    };
    // Backups of earlier updates: one past the 7 days, one within them, and an unrelated file.
    auto old_b = exe_.string() + ".backup.20000101-000000";
    auto young_b = exe_.string() + ".backup.20991231-000000";
    dir_.write("bin/korvane-daemon.backup.20000101-000000", "old");
    dir_.write("bin/korvane-daemon.backup.20991231-000000", "young");
    dir_.write("bin/other.backup.1", "other");
    // The files were written a moment ago, so their access and modification times are set back by
    // hand: 8 days puts one a day past the limit, 6 days leaves the other a day within it.
    auto set_age = [](const std::string& p, std::chrono::hours age) {
        auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    };
    set_age(old_b, std::chrono::hours(24 * 8));
    set_age(young_b, std::chrono::hours(24 * 6));
    // Taken after the backups are laid out, as the state every failed update has to come back to.
    const auto before = bin_files();

    for (const auto& c : cases) {
        server_.route(path, c.route);
        auto st = up::PerformUpdateFromURL(server_.base() + path, c.digest);
        if (c.err) {
            ASSERT_FALSE(st) << c.name;
            EXPECT_TRUE(st.error().text().starts_with(c.err)) << c.name << ": " << st.error().text();
            EXPECT_EQ(korvane::read_file(exe_).value_or(""), "OLD-BINARY") << c.name;
            EXPECT_EQ(bin_files(), before) << c.name << ": no backup, no .tmp left";
            continue;
        }
        ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    }
    EXPECT_EQ(korvane::read_file(exe_).value_or(""), fresh);
    struct stat st{};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    // The mask drops the file type bits. The new file gets 0755 and does not inherit the 0750 of
    // the one it replaces.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    auto files = bin_files();
    EXPECT_FALSE(fs::exists(exe_.string() + ".tmp"));
    EXPECT_FALSE(fs::exists(old_b)) << "older than 7 days";
    EXPECT_TRUE(fs::exists(young_b));
    EXPECT_TRUE(fs::exists(exe_.parent_path() / "other.backup.1"));
    // What remains besides the young backup must be the single one made by the good update; the
    // failed cases may not have added any.
    std::vector<std::string> backups;
    for (auto& f : files)
        if (f.starts_with("korvane-daemon.backup.") && f != fs::path(young_b).filename()) backups.push_back(f);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(korvane::read_file(exe_.parent_path() / backups[0]).value_or(""), "OLD-BINARY");
    ASSERT_EQ(::stat((exe_.parent_path() / backups[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "backup keeps the executable's mode";
    // The count covers the one expired backup, not the one just made.
    EXPECT_NE(capture_.text().find("🗑️  1 alte Backup(s) gelöscht"), std::string::npos);
}

TEST_F(UpdaterTest, OneUpdateAtATime) {
    const std::string body = "NEW";
    const std::string path = "/downloads/daemon/binaries/linux-amd64/korvane-daemon";
    // The held route stops the first update in the middle of its download, which makes the overlap
    // certain rather than a matter of timing.
    server_.route(path, {200, body, false, true});
    korvane::Status first;
    std::jthread t([&] { first = up::PerformUpdateFromURL(server_.base() + path, sha256(body)); });
    // Without this wait the second call could come first and would then be the one that runs.
    ASSERT_TRUE(server_.wait_held());
    auto second = up::PerformUpdateFromURL(server_.base() + path, sha256(body));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "update läuft bereits");
    // Has to come before the join: the first update gets its answer only after the release. Its
    // result is read after the join, when the thread no longer writes it.
    server_.release();
    t.join();
    EXPECT_TRUE(first) << first.error().text();
    EXPECT_EQ(korvane::read_file(exe_).value_or(""), body);
}

// Run as a copy of this program with KORVANE_REPLACE_SELF set: rename a new
// file over the own path as an update does, then prune the backups beside the
// running executable. The exit status says whether its path was still found.
const bool replace_self_helper = [] {
    // This initialiser runs before main(). In a normal run it returns here; in the copy it ends
    // the process itself, so none of the tests start there.
    if (!std::getenv("KORVANE_REPLACE_SELF")) return false;
    korvane::log::set_sinks({});
    // Read before the rename: once the file has been replaced, Linux shows this link with "
    // (deleted)" appended, which is the situation CleanupOldBackups has to cope with.
    auto self = fs::read_symlink("/proc/self/exe");
    auto fresh = self;
    fresh += ".new";
    // Exit status 2 marks a failed preparation, apart from the 1 for a path that was not found.
    if (!korvane::write_file_atomic(fresh, "NEW-BINARY") || ::rename(fresh.c_str(), self.c_str()) != 0) std::_Exit(2);
    std::_Exit(up::CleanupOldBackups() ? 0 : 1);
}();

TEST(ExecutablePath, FoundAfterTheFileWasReplaced) {
    ktest::TempDir dir;
    auto exe = dir / "korvane-daemon";
    // A copy, because the child renames a new file over its own executable; the test program
    // itself must stay intact.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
    ::chmod(exe.c_str(), 0755);
    auto old_backup = dir / "korvane-daemon.backup.20000101-000000";
    dir.write(old_backup.filename().string(), "old");
    struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old_backup.c_str(), old, 0), 0);
    auto r = korvane::run_process(korvane::Context::background(), {exe.string()},
                                  {.timeout = std::chrono::seconds(60), .env_extra = {"KORVANE_REPLACE_SELF=1"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 0) << r->output;
    // The exit status alone would not show which directory was searched; the vanished backup does.
    EXPECT_FALSE(fs::exists(old_backup));
}

// The restart ends the process; it runs in a child of the test.
TEST(RestartDaemon, SystemctlOrSuccessor) {
    ktest::TempDir dir;
    // The successor writes its arguments one per line, then its working directory, then an
    // environment variable, so one file shows whether all three were handed on.
    dir.write("successor.sh", "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; pwd; echo \"$KORVANE_MARK_ENV\"; } > \"$KORVANE_MARK\"\n");
    ::chmod((dir / "successor.sh").c_str(), 0755);
    struct Case {
        const char* name;
        std::vector<std::string> restart;
        bool successor_runs;
    };
    // /bin/true and /bin/false stand for a service manager that succeeds or fails, and the missing
    // path for one that cannot be started. Only the first makes a successor unnecessary.
    const Case cases[] = {
        {"systemctl works", {"/bin/true"}, false},
        {"systemctl missing", {"/nonexistent/systemctl", "restart", "korvane-daemon"}, true},
        {"systemctl fails", {"/bin/false"}, true},
    };
    // The kernel ends each argument with a NUL byte: for "prog\0--x\0" the loop takes "prog" at 0,
    // "--x" at 5, and stops at 9, the size.
    auto own = korvane::read_file("/proc/self/cmdline").value_or("");
    std::vector<std::string> args;
    for (size_t p = 0, z; p < own.size() && (z = own.find('\0', p)) != std::string::npos; p = z + 1)
        args.push_back(own.substr(p, z - p));
    for (const auto& c : cases) {
        auto mark = dir / (std::string(c.name) + ".mark");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("KORVANE_MARK", mark.c_str(), 1);
            ::setenv("KORVANE_MARK_ENV", "env-kept", 1);
            ::chdir(dir.path().c_str());
            korvane::log::set_sinks({});
            // Set in the child only, so neither the path nor the restart command reaches the
            // parent or the next case.
            up::SetExecutablePath(dir / "successor.sh");
            up::SetRestartCommand(c.restart);
            (void)up::RestartDaemon();
            // Reached only if RestartDaemon returns; status 3 then fails the check for 0 below.
            // _Exit also keeps the child from running on into the parent's tests.
            std::_Exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
        if (!c.successor_runs) {
            EXPECT_FALSE(fs::exists(mark)) << c.name;
            continue;
        }
        // The child's end does not mean that the successor has finished writing, so the file is
        // polled. The variable is its last line; once it is there, the lines before it are
        // complete.
        ASSERT_TRUE(ktest::eventually([&] {
            auto t = korvane::read_file(mark);
            return t && t->find("env-kept") != std::string::npos;
        }, std::chrono::seconds(10))) << c.name;
        std::string want;
        // Starts at 1 because "$@" in the script leaves out the program's own name.
        for (size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
        want += dir.path().string() + "\nenv-kept\n";
        EXPECT_EQ(korvane::read_file(mark).value_or(""), want) << c.name;
    }
}

}  // namespace
