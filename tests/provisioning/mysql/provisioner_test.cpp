// MariaDB provisioning against a MariaDB server that the test starts on a
// temporary data folder and socket, and against stand-in package managers.
#include "provisioning/mysql/provisioner.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/log.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "security/seal.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

// POSIX leaves this declaration to the program. posix_spawn needs it to hand the test's
// environment to the server.
extern char** environ;

namespace korvane::provisioning::mysql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One MariaDB server for the whole suite, never the system's service.
class MariaDB {
public:
    // The server starts with the first call and is stopped by the destructor when the process
    // exits. A failed start is kept too and not tried again.
    static MariaDB& get() {
        static MariaDB m;
        return m;
    }
    // After construction a positive pid means the server has answered a query; otherwise why()
    // holds the reason.
    bool up() const { return pid_ > 0; }
    const std::string& why() const { return why_; }
    const std::string& socket() const { return socket_; }
    // --no-defaults has to be the first option and keeps the machine's option files out. The
    // socket picks this server. The provisioner under test is given the same command.
    std::vector<std::string> client() const { return {"mysql", "--no-defaults", "--socket=" + socket_}; }

    // Runs SQL as the database's root account.
    Result<std::string> root_sql(const std::string& sql) const {
        // -N drops the column names and -B prints plain rows, so results can be compared as text.
        // No password is needed: root is set up for socket authentication, which admits the system
        // user of the same name.
        auto argv = client();
        argv.insert(argv.end(), {"-N", "-B", "-e", sql});
        auto r = run_process(Context::background(), argv, {.timeout = 30s});
        // Two failures are told apart: the client could not be run, or it ran and its output says
        // what went wrong.
        if (!r) return fail(r.error());
        if (!r->success()) return fail(r->output);
        return r->output;
    }

    // Logs in with a user and password from a 0600 defaults file; returns CURRENT_USER().
    Result<std::string> login(const std::string& user, const std::string& pw) const {
        fs::path f = dir_ / "login.cnf";
        {
            // The inner block closes the stream, so the file is complete before the client reads
            // it. Values go between double quotes unescaped, so callers pass none that contain a
            // double quote or a backslash.
            std::ofstream o(f);
            o << "[client]\nuser=\"" << user << "\"\npassword=\"" << pw << "\"\nsocket=" << socket_ << "\n";
        }
        ::chmod(f.c_str(), 0600);
        // CURRENT_USER() names the account the server matched, host included, and not merely the
        // name that was sent.
        auto r = run_process(Context::background(),
                             {"mysql", "--defaults-file=" + f.string(), "-N", "-B", "-e", "SELECT CURRENT_USER()"},
                             {.timeout = 30s});
        // Removed before the result is looked at, so the error returns leave no password behind
        // either.
        fs::remove(f);
        if (!r) return fail(r.error());
        if (!r->success()) return fail(r->output);
        return r->output;
    }

    // Waits for the server to end before deleting its folder, as it still writes there while
    // shutting down.
    ~MariaDB() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        // The overload with an error code does not throw, which matters in a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    // An early return leaves pid_ at -1 and the reason in why_, so tests that need the server are
    // skipped instead of failing.
    MariaDB() {
        for (const char* p : {"mariadbd", "mariadb-install-db", "mysql"})
            if (!find_executable(p) && !fs::exists(std::string("/usr/sbin/") + p)) {
                why_ = std::string(p) + " is missing (scripts/deps.sh installs mariadb-server)";
                return;
            }
        // A writable array, because mkdtemp replaces the X characters in place. The short path
        // also helps the socket, whose path may have only about a hundred bytes.
        char tmpl[] = "/tmp/korvane-mariadb-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        socket_ = (dir_ / "mysqld.sock").string();
        const std::string datadir = (dir_ / "data").string();
        // A temporary folder of its own: two test processes setting up their
        // servers at once collide on the temporary tables in a shared /tmp.
        const std::string tmpdir = (dir_ / "tmp").string();
        fs::create_directories(tmpdir);
        auto inst = run_process(Context::background(),
                                {"mariadb-install-db", "--no-defaults", "--datadir=" + datadir, "--tmpdir=" + tmpdir,
                                 "--user=root", "--auth-root-authentication-method=socket", "--skip-test-db"},
                                {.timeout = 120s});
        if (!inst || !inst->success()) {
            why_ = "mariadb-install-db failed: " + (inst ? inst->output : inst.error().text());
            return;
        }
        std::string daemon = find_executable("mariadbd").value_or("/usr/sbin/mariadbd");
        // Without networking the socket is the only way in, so no port can clash with a server
        // already running.
        std::vector<std::string> args = {daemon, "--no-defaults", "--datadir=" + datadir, "--tmpdir=" + tmpdir,
                                         "--socket=" + socket_,
                                         "--skip-networking", "--user=root", "--pid-file=" + (dir_ / "pid").string(),
                                         "--log-error=" + (dir_ / "error.log").string()};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change before the spawn. The list
        // has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, daemon.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            why_ = "mariadbd did not start";
            return;
        }
        pid_ = pid;
        // A started process does not answer at once, so a real query is repeated until it succeeds
        // or the time is up.
        if (!ktest::eventually([&] { return root_sql("SELECT 1").has_value(); }, 60s, 200ms)) {
            why_ = "mariadbd did not answer: " + ktest_read(dir_ / "error.log");
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            // The process is already reaped. Resetting the pid makes up() false and keeps the
            // destructor from signalling a number the system may have given to another process.
            pid_ = -1;
        }
    }
    static std::string ktest_read(const fs::path& p) {
        std::ifstream i(p);
        return std::string(std::istreambuf_iterator<char>(i), {});
    }

    fs::path dir_;
    std::string socket_, why_;
    pid_t pid_ = -1;
};

// Config, log capture and folder are new for each test, but the server is shared, so the tests
// that use it work with different account names.
class ProvisionerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This setting outlives the fixture, so TearDown resets it before the temporary folder
        // goes away.
        security::SetSealKeyPath(tmp / "seal.key");
        cfg.Database.MySQL.Enabled = true;
        cfg.Database.MySQL.Username = "korvane";
    }
    void TearDown() override {
        security::SetSealKeyPath({});
    }
    Options with_db() {
        Options o;
        o.mysql = MariaDB::get().client();
        o.settle = 0ms;
        return o;
    }
    // Opens the sealed password the provisioner stored in cfg. ASSERT cannot be used in a function
    // that returns a value, so a failure is recorded and the caller goes on with an empty text.
    std::string opened_password() {
        auto pw = security::Decrypt(cfg.Database.MySQL.Password);
        EXPECT_TRUE(pw) << (pw ? "" : pw.error().text());
        return pw.value_or("");
    }

    ktest::TempDir tmp;
    ktest::LogCapture logs;
    config::Config cfg;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper.
#define NEED_MARIADB()                                                                            \
    if (!MariaDB::get().up()) GTEST_SKIP() << "SKIPPED LOUDLY: no MariaDB: " << MariaDB::get().why()

TEST_F(ProvisionerTest, AccountIsMadeOnceAndTheStoredPasswordOpensIt) {
    NEED_MARIADB();
    // The quote makes the test depend on correct escaping in the SQL the provisioner builds.
    cfg.Database.MySQL.Username = "kor'vane";
    Provisioner p(cfg, with_db());
    ASSERT_TRUE(p.SetupKorvaneUser(Context::background()));
    const std::string pw = opened_password();
    // On a mismatch only the length is printed, not the password.
    EXPECT_TRUE(std::regex_match(pw, std::regex("[A-Za-z0-9]{32}"))) << pw.size();
    auto who = MariaDB::get().login("kor'vane", pw);
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ(*who, "kor'vane@localhost\n");
    // The C++ literal turns \\' into \', which SQL reads as a quote inside the name.
    auto grants = MariaDB::get().root_sql("SHOW GRANTS FOR 'kor\\'vane'@'localhost'");
    ASSERT_TRUE(grants) << grants.error().text();
    EXPECT_NE(grants->find("ALL PRIVILEGES ON *.*"), std::string::npos);
    EXPECT_NE(grants->find("WITH GRANT OPTION"), std::string::npos);
    EXPECT_EQ(logs.text().find(pw), std::string::npos);
    EXPECT_NE(logs.text().find("✅ Korvane MySQL-User erfolgreich eingerichtet"), std::string::npos);

    // Once a password is stored, nothing runs: a client that cannot start would fail.
    Options none;
    none.mysql = {"/nonexistent/mysql"};
    const std::string sealed = cfg.Database.MySQL.Password;
    ASSERT_TRUE(Provisioner(cfg, none).SetupKorvaneUser(Context::background()));
    EXPECT_EQ(cfg.Database.MySQL.Password, sealed);
}

TEST_F(ProvisionerTest, AnExistingAccountGetsTheStoredPassword) {
    NEED_MARIADB();
    cfg.Database.MySQL.Username = "leftover";
    // The account exists while the config holds no password, so creating it is not enough: the new
    // password has to replace the old one.
    ASSERT_TRUE(MariaDB::get().root_sql("CREATE USER 'leftover'@'localhost' IDENTIFIED BY 'old-password'"));
    // Shows that the old password worked before, so the refusal at the end really comes from the
    // change.
    ASSERT_TRUE(MariaDB::get().login("leftover", "old-password"));
    ASSERT_TRUE(Provisioner(cfg, with_db()).SetupKorvaneUser(Context::background()));
    EXPECT_TRUE(MariaDB::get().login("leftover", opened_password()));
    EXPECT_FALSE(MariaDB::get().login("leftover", "old-password"));
}

TEST_F(ProvisionerTest, AFailingClientShowsNoPassword) {
    Options o;
    // Echoes the statement it was given, as a client's syntax error would.
    o.mysql = {"sh", "-c", "cat; exit 3"};
    // cat repeats standard input, so the statement ends up in the error text, where its password
    // has to be masked.
    auto st = Provisioner(cfg, o).SetupKorvaneUser(Context::background());
    ASSERT_FALSE(st);
    const std::string e = st.error().text();
    EXPECT_EQ(e.rfind("SQL-Fehler: mysql exec error: exit status 3, output: ", 0), 0u) << e;
    EXPECT_NE(e.find("IDENTIFIED BY '***'"), std::string::npos) << e;
    // A generated password is 32 letters and digits, so no run of that form may appear.
    EXPECT_FALSE(std::regex_search(e, std::regex("[A-Za-z0-9]{32}"))) << e;
    // A stored password would make the next call do nothing, so a failed attempt must leave none.
    EXPECT_TRUE(cfg.Database.MySQL.Password.empty());
}

TEST_F(ProvisionerTest, InstallPicksThePackageManager) {
    ::unsetenv("DEBIAN_FRONTEND");  // only apt-get gets it, from the provisioner
    const fs::path bin = tmp / "bin", calls = tmp / "calls.txt";
    fs::create_directories(bin);
    // Writes a script that appends its name, arguments and DEBIAN_FRONTEND to the calls file,
    // prints an error line and exits with rc.
    auto stub = [&](const std::string& name, int rc) {
        std::ofstream(bin / name) << "#!/bin/sh\necho \"" << name << " $* DF=$DEBIAN_FRONTEND\" >> " << calls.string()
                                  << "\necho 'E: broken'\nexit " << rc << "\n";
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    auto calls_text = [&] {
        std::ifstream i(calls);
        return std::string(std::istreambuf_iterator<char>(i), {});
    };
    // With mysql present nothing runs. dnf is preferred to yum, and the service is enabled only if
    // systemctl is found. apt-get comes before dnf, and when it fails dnf is not tried instead.
    struct Case {
        std::vector<std::string> present;
        int rc;
        bool ok;
        std::string want_calls, want_error;
    } cases[] = {
        {{"mysql", "apt-get"}, 0, true, "", ""},
        {{"dnf", "yum", "systemctl"}, 0, true, "dnf install -y mariadb-server DF=\nsystemctl enable --now mariadb DF=\n", ""},
        {{"yum"}, 0, true, "yum install -y mariadb-server DF=\n", ""},
        {{"apt-get", "dnf"}, 1, false, "apt-get install -y mariadb-server DF=noninteractive\n",
         "installation fehlgeschlagen: exit status 1\nOutput: E: broken\n"},
        {{}, 0, false, "", "kein unterstützter Paketmanager gefunden (apt/yum/dnf)"},
    };
    for (const auto& c : cases) {
        fs::remove_all(bin);
        fs::create_directories(bin);
        fs::remove(calls);
        // rc applies to the package managers; systemctl succeeds in all rows.
        for (const auto& p : c.present) stub(p, p == "systemctl" ? 0 : c.rc);
        Options o;
        o.settle = 0ms;
        // Limits the lookup to the test's folder, so the machine's real package managers are
        // neither found nor run.
        o.find = [&](const std::string& n) -> std::optional<std::string> {
            if (fs::exists(bin / n)) return (bin / n).string();
            return std::nullopt;
        };
        auto st = Provisioner(cfg, o).EnsureInstalled(Context::background());
        EXPECT_EQ(st.has_value(), c.ok) << c.present.size();
        if (!c.ok) {
            EXPECT_EQ(st.error().text(), c.want_error);
        }
        std::string got = calls_text();
        // The exact text pins which commands ran, their order and their environment at once.
        EXPECT_EQ(got, c.want_calls);
    }
    EXPECT_NE(logs.text().find("📦 Führe Installation aus: " + (bin / "apt-get").string() + " install -y mariadb-server"),
              std::string::npos);
}

TEST(SqlLiteral, EscapesQuotesAndBackslashes) {
    // In the DROP USER row the quote after x is escaped, so the rest stays inside the literal
    // instead of becoming a statement.
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"korvane", "'korvane'"}, {"kor'vane", "'kor\\'vane'"}, {"a\\b", "'a\\\\b'"},
        {"x'; DROP USER root; --", "'x\\'; DROP USER root; --'"}, {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(sql_literal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvane::provisioning::mysql
