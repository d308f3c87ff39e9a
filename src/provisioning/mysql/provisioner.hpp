#pragma once
// Provisioning of a local MariaDB server and the daemon's database account,
// through the package manager, systemctl and the mysql client.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::provisioning::mysql {

struct Options {
    // Looks a program up on the search path (tests point it at stand-ins).
    std::function<std::optional<std::string>(const std::string&)> find;
    // The mysql client and the arguments before any other (tests add
    // --no-defaults and the socket of their own server).
    std::vector<std::string> mysql = {"mysql"};
    // Pause after the database service was started.
    std::chrono::milliseconds settle = std::chrono::seconds(5);
};

class Provisioner {
public:
    // Holds the shared Config; SetupKorvaneUser writes the sealed password into it.
    explicit Provisioner(config::Config& cfg, Options opts = {});

    // Installs mariadb-server when no mysql client is on the search path.
    Status EnsureInstalled(const Context& ctx);
    // Sets up the account database.mysql.username@localhost when
    // database.mysql.password is empty, and puts the sealed password into
    // the Config (the caller saves it). An account of that name that exists
    // already gets the new password, so the stored one always opens it.
    Status SetupKorvaneUser(const Context& ctx);

    // "apt", "dnf", "yum" or empty.
    std::string detectPackageManager() const;

private:
    Status install(const Context& ctx);
    // Runs the statement through the mysql client's standard input as the
    // database's root account; secret is blanked out of any error text.
    Status executeSQLAsRoot(const Context& ctx, const std::string& statement, const std::string& secret);

    config::Config& cfg_;
    Options opts_;
};

// A SQL string literal of text: quotes and backslashes (and the control
// characters the server reads as escapes) escaped.
std::string sql_literal(const std::string& text);

}  // namespace korvane::provisioning::mysql
