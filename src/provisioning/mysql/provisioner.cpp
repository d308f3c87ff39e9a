/*
 * Installs a MariaDB server when no mysql client is found and sets up the daemon's administrative
 * account in it. On a fresh host EnsureInstalled has to come before SetupKorvaneUser, which pipes
 * its SQL into the mysql client. An empty password in the shared Config is the sign that the
 * account is still to be set up. It is filled in only after every statement and the sealing have
 * succeeded, so a run that failed halfway is repeated in full by the next call.
 */
#include "provisioning/mysql/provisioner.hpp"

#include <thread>

#include "common/log.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "security/seal.hpp"

namespace korvane::provisioning::mysql {
namespace {

// Replaces each occurrence of secret. The check for an empty secret is needed because an empty
// search text is found at every position, and the loop would never end.
std::string blank_out(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p)) text.replace(p, secret.size(), "***");
    return text;
}

}  // namespace

// The text it's becomes 'it\'s'. The result is right only while the server honours backslash
// escapes, which executeSQLAsRoot ensures for its session.
std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        switch (c) {
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\x1a': out += "\\Z"; break;
        default: out += c;
        }
    }
    return out + "'";
}

Provisioner::Provisioner(config::Config& cfg, Options opts) : cfg_(cfg), opts_(std::move(opts)) {
    // Calling an empty std::function throws, so a lookup is filled in before any method can use
    // it.
    if (!opts_.find) opts_.find = [](const std::string& n) { return find_executable(n); };
    if (opts_.mysql.empty()) opts_.mysql = {"mysql"};
}

Status Provisioner::EnsureInstalled(const Context& ctx) {
    if (opts_.find("mysql")) {
        log::line("✅ MySQL/MariaDB ist bereits installiert");
        return ok();
    }
    log::line("⚠️  MySQL/MariaDB fehlt - Starte Installation...");
    return install(ctx);
}

// The first hit wins, in the order apt-get, dnf, yum. The value for apt-get is "apt", which
// install maps back to the program name.
std::string Provisioner::detectPackageManager() const {
    if (opts_.find("apt-get")) return "apt";
    if (opts_.find("dnf")) return "dnf";
    if (opts_.find("yum")) return "yum";
    return "";
}

Status Provisioner::install(const Context& ctx) {
    const std::string pm = detectPackageManager();
    if (pm.empty()) return fail("kein unterstützter Paketmanager gefunden (apt/yum/dnf)");
    const std::string program = pm == "apt" ? "apt-get" : pm;
    std::vector<std::string> argv = {opts_.find(program).value_or(program), "install", "-y", "mariadb-server"};
    ProcessOptions po;
    // Keeps the Debian package scripts from stopping to ask questions that nobody would answer
    // here.
    if (pm == "apt") po.env_extra = {"DEBIAN_FRONTEND=noninteractive"};
    std::string shown;
    for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
    log::linef("📦 Führe Installation aus: {}", shown);
    auto r = run_process(ctx, argv, po);
    if (!r) return failf("installation fehlgeschlagen: {}\nOutput: {}", r.error().text(), "");
    if (!r->success())
        return failf("installation fehlgeschlagen: exit status {}\nOutput: {}", r->exit_code, r->output);
    (void)run_process(ctx, {opts_.find("systemctl").value_or("systemctl"), "enable", "--now", "mariadb"});
    // The result of systemctl is not looked at; the pause gives a service that is starting time to
    // accept connections before SQL is sent.
    ctx.sleep_for(opts_.settle);
    return ok();
}

Status Provisioner::executeSQLAsRoot(const Context& ctx, const std::string& statement, const std::string& secret) {
    // The statement travels over standard input because it can hold the new password, and
    // arguments would be visible in the process list. The closing semicolon is added here, so
    // callers pass statements without one.
    ProcessOptions po;
    // Backslash escapes in the literals must mean what they say whatever
    // the server's default mode.
    po.stdin_data = "SET SESSION sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n" + statement + ";\n";
    auto r = run_process(ctx, opts_.mysql, po);
    if (!r) return failf("mysql exec error: {}, output: {}", blank_out(r.error().text(), secret), "");
    if (!r->success())
        return failf("mysql exec error: exit status {}, output: {}", r->exit_code, blank_out(r->output, secret));
    return ok();
}

Status Provisioner::SetupKorvaneUser(const Context& ctx) {
    // A stored password means the set-up is done; going on would replace the password of a working
    // account.
    if (!cfg_.Database.MySQL.Password.empty()) return ok();
    log::line("⚙️  Richte Korvane MySQL-Admin ein...");
    auto pw = security::NeuesPasswort(32);
    if (!pw) return fail_wrap("passwort konnte nicht erzeugt werden", pw.error());
    // A user name of admin gives 'admin'@'localhost', an account limited to local connections.
    const std::string account = sql_literal(cfg_.Database.MySQL.Username) + "@'localhost'";
    const std::string secret = sql_literal(*pw);
    const std::vector<std::string> statements = {
        "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + secret,
        // An account left by an earlier, interrupted set-up keeps its old
        // password otherwise, and the stored one would not open it.
        "ALTER USER " + account + " IDENTIFIED BY " + secret,
        "GRANT ALL PRIVILEGES ON *.* TO " + account + " WITH GRANT OPTION",
        "FLUSH PRIVILEGES",
    };
    // Each statement runs in a client process of its own, and the first failure ends the set-up
    // with the Config unchanged. The next call then makes a new password, which ALTER USER puts on
    // an account that was already created.
    for (const auto& s : statements)
        if (auto st = executeSQLAsRoot(ctx, s, *pw); !st) return fail_wrap("SQL-Fehler", st.error());
    auto sealed = security::Encrypt(*pw);
    if (!sealed) return fail_wrap("passwort-verschlüsselung fehlgeschlagen", sealed.error());
    // From here on the Config holds only the sealed form; the plain password ends with this call.
    cfg_.Database.MySQL.Password = *sealed;
    log::line("✅ Korvane MySQL-User erfolgreich eingerichtet");
    return ok();
}

}  // namespace korvane::provisioning::mysql
