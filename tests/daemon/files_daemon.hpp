#pragma once
// The daemon binary started against the fake dashboard, which registers one
// server whose file root the tests prepare and inspect.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/docker_fixture.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace ktest {

struct FilesDaemon {
    TempDir dir;
    FakeDashboard fake;
    const std::string sid;
    const std::filesystem::path root;
    std::optional<DaemonProcess> daemon;
    std::map<std::string, std::string> env;  // the daemon's, beside SSL_CERT_FILE
    int calls = 0;

    // prefix keeps the server ids of tests running side by side apart.
    explicit FilesDaemon(const std::string& prefix)
        : sid(pidName(prefix)), root(dir.path() / "volumes" / sid / "serverfiles") {
        std::filesystem::create_directories(root);
        // Laid out as the daemon leaves it: an earlier run's job folder beside
        // the server's files (the account files the daemon writes at start).
        std::filesystem::create_directories(dir.path() / "volumes" / ".run" / sid);
        dir.write("volumes/.run/" + sid + "/job.json", "{}");
        // The dashboard knows the server, so reconciliation keeps its folder.
        fake.on_register([this](const nlohmann::json&, int) {
            return std::optional<nlohmann::json>(nlohmann::json{
                {"type", "registered"},
                {"serverRegistry", nlohmann::json::array({nlohmann::json{{"server_id", std::stoll(sid)}}})}});
        });
    }

    // Starts the daemon on the folder as prepared; true once it has checked
    // the registry. sftp is the daemon.yaml section of the SFTP service.
    bool start(const std::string& sftp = "sftp:\n  enabled: false\n") {
        using namespace std::chrono_literals;
        dir.write("daemon.yaml", "daemon:\n  name: e2e-daemon\n  daemon_id: 11111111-2222-3333-4444-555555555555\n"
                                 "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                     "\nfilesystem:\n  base_directory: " + (dir.path() / "volumes").string() +
                                     "\nlogging:\n  file: logs/daemon.log\n" + sftp);
        auto vars = env;
        vars["SSL_CERT_FILE"] = fake.ca_file().string();
        daemon.emplace(dir.path(), std::vector<std::string>{}, vars);
        return daemon->wait_for_output("✅ Server-Registry validiert: 1 autorisierte Server", 60s);
    }

    // The SFTP port of the daemon's registration; 0 when none came.
    int sftpPort() {
        using namespace std::chrono_literals;
        auto reg = fake.wait_frame([](const nlohmann::json& f) { return f.value("type", "") == "register"; }, 10s);
        if (!reg) return 0;
        const nlohmann::json& rp = reg->contains("payload") ? (*reg)["payload"] : *reg;
        return rp.value("sftp_port", 0);
    }

    // Sends a command and returns its id; wait takes its reply's payload.
    std::string send(const std::string& name, const nlohmann::json& payload) {
        const std::string id = "f" + std::to_string(++calls);
        EXPECT_TRUE(fake.send_command(id, name, payload));
        return id;
    }
    nlohmann::json wait(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto r = fake.wait_response(id, timeout);
        EXPECT_TRUE(r) << id << "\n" << daemon->output();
        return r ? (*r)["payload"] : nlohmann::json();
    }
    nlohmann::json call(const std::string& name, const nlohmann::json& payload,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait(send(name, payload), timeout);
    }
};

}  // namespace ktest
