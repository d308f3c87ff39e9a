// fake-dashboard: a local stand-in for the dashboard.
//
//   fake-dashboard [--port N] [--host ADDR] [--dir DIR] [--registry JSON] [--session-token TOKEN]
//                  [--demo-package FILE] [--demo-image IMAGE] [--frames FILE]
//
// Prints the address and the CA file; start the daemon with
// dashboard.url set to that address and SSL_CERT_FILE set to the CA file.
// Every frame received is shown as a readable line (heartbeats are left
// out; --frames appends every frame as received to a file). Every line typed
// on standard input is a short command ("start 1001", "send 1001 say hi",
// "help") or a whole JSON frame, sent to the daemon. "install" and "start"
// use the demo game package on the demo image; "sftp NAME" hands the terminal
// to OpenSSH's sftp client until it ends. The names of the backups made are
// kept in DIR/backups.json, as a dashboard keeps them. Without --registry the
// "registered" answer carries no "serverRegistry", so the daemon reconciles
// nothing.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_dashboard.hpp"
#include "tools/dashboard_shell.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// Frames arrive on the fake's thread while the terminal reads lines.
std::mutex out_mu;
void say(const std::string& text, std::ostream& os = std::cout) {
    if (text.empty()) return;
    std::lock_guard l(out_mu);
    os << text << std::flush;
}

extern "C" char** environ;

// Runs argv with this terminal until it ends. The program gets Ctrl+C
// (meanwhile ignored here, so it does not end the fake dashboard too).
void run_in_terminal(const std::vector<std::string>& argv) {
    struct sigaction ignore{}, old_int{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&at, &defaults);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, av[0], nullptr, &at, av.data(), environ);
    posix_spawnattr_destroy(&at);
    if (rc != 0) {
        say(argv[0] + std::string(" cannot be started: ") + std::strerror(rc) + "\n", std::cerr);
    } else {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        say(argv[0] + std::string(" ended") +
            (WIFEXITED(st) ? " with status " + std::to_string(WEXITSTATUS(st)) : std::string(" by a signal")) + "\n");
    }
    ::sigaction(SIGINT, &old_int, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string host = "127.0.0.1";
    std::string dir;
    std::optional<nlohmann::json> registry;
    std::string token;
    std::string frames_file;
    korvane::tools::Demo demo;
    demo.image = "korvane-test/kxdemo:latest";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") port = std::stoi(next());
        else if (a == "--host") host = next();
        else if (a == "--dir") dir = next();
        else if (a == "--registry") {
            auto j = nlohmann::json::parse(next(), nullptr, false);
            if (!j.is_array()) {
                std::fprintf(stderr, "--registry needs a JSON array\n");
                return 2;
            }
            registry = j;
        } else if (a == "--session-token") token = next();
        else if (a == "--demo-image") demo.image = next();
        else if (a == "--frames") frames_file = next();
        else if (a == "--demo-package") {
            std::ifstream f(next());
            std::stringstream ss;
            ss << f.rdbuf();
            demo.package = nlohmann::json::parse(ss.str(), nullptr, false);
            if (!f || !demo.package.is_object()) {
                std::fprintf(stderr, "--demo-package needs a readable JSON file\n");
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: fake-dashboard [--port N] [--host ADDR] [--dir DIR] [--registry JSON] "
                         "[--session-token TOKEN] [--demo-package FILE] [--demo-image IMAGE] [--frames FILE]\n");
            return 2;
        }
    }

    std::ofstream frames;
    if (!frames_file.empty()) frames.open(frames_file, std::ios::app);
    if (!dir.empty()) demo.knownHosts = (std::filesystem::path(dir) / "known_hosts").string();
    // Before the fake, whose thread uses it until the fake is gone.
    korvane::tools::DashboardShell shell(demo);
    const std::filesystem::path backups_file = dir.empty() ? "" : std::filesystem::path(dir) / "backups.json";
    if (!backups_file.empty()) {
        std::ifstream f(backups_file);
        if (f) shell.SetBackups(nlohmann::json::parse(f, nullptr, false));
    }
    ktest::FakeDashboard fake(port, host, dir);
    fake.on_register([&](const nlohmann::json& frame, int conn) -> std::optional<nlohmann::json> {
        nlohmann::json answer{{"type", "registered"}};
        if (!token.empty()) answer["sessionToken"] = token;
        if (registry) answer["serverRegistry"] = *registry;
        shell.Note(frame);
        say("[conn " + std::to_string(conn) + "] " + korvane::tools::DashboardShell::Describe(frame));
        return answer;
    });
    fake.on_frame([&](const nlohmann::json& frame, int) {
        if (frames.is_open()) {
            std::lock_guard l(out_mu);
            frames << frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
        }
        if (shell.Note(frame) && !backups_file.empty()) std::ofstream(backups_file) << shell.Backups().dump(2) << "\n";
        say(korvane::tools::DashboardShell::Describe(frame));
    });
    say("url: " + fake.url() + "\nca:  " + fake.ca_file().string() + "\n");

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (::isatty(0)) say(korvane::tools::DashboardShell::Help());
    // Standard input is polled beside the stop flag, so no reader thread
    // has to be abandoned at the end.
    std::string pending;
    bool input_open = true;
    while (!stop_requested) {
        pollfd p{0, POLLIN, 0};
        int r = input_open ? ::poll(&p, 1, 100) : (std::this_thread::sleep_for(std::chrono::milliseconds(100)), 0);
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            input_open = false;
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            auto in = shell.Parse(line);
            if (!in) {
                say(in.error().text() + "\n", std::cerr);
                continue;
            }
            if (auto* local = std::get_if<korvane::tools::Local>(&*in)) {
                if (*local == korvane::tools::Local::quit) stop_requested = 1;
                else say(korvane::tools::DashboardShell::Help());
            } else if (auto* print = std::get_if<korvane::tools::Print>(&*in)) {
                say(print->text);
            } else if (auto* run = std::get_if<korvane::tools::Program>(&*in)) {
                run_in_terminal(run->argv);
            } else if (auto* frame = std::get_if<nlohmann::json>(&*in)) {
                if (demo.package.is_null() && frame->value("command", "") == "gameserver.start")
                    say("note: no --demo-package given, the start carries no game package\n", std::cerr);
                if (!fake.send(*frame)) say("no daemon connected\n", std::cerr);
                else say("sent " + frame->value("id", "") + " " + frame->value("command", frame->value("type", "")) + "\n");
            }
        }
    }
    return 0;
}
