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
// "help") or a whole JSON frame, sent to the daemon. "start" starts the demo
// game package on the demo image. Without --registry the "registered"
// answer carries no "serverRegistry", so the daemon reconciles nothing.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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
    ktest::FakeDashboard fake(port, host, dir);
    fake.on_register([&](const nlohmann::json& frame, int conn) -> std::optional<nlohmann::json> {
        nlohmann::json answer{{"type", "registered"}};
        if (!token.empty()) answer["sessionToken"] = token;
        if (registry) answer["serverRegistry"] = *registry;
        say("[conn " + std::to_string(conn) + "] daemon registered, version " +
            frame["payload"].value("version", "?") + "\n");
        return answer;
    });
    fake.on_frame([&](const nlohmann::json& frame, int) {
        if (frames.is_open()) {
            std::lock_guard l(out_mu);
            frames << frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
        }
        say(korvane::tools::DashboardShell::Describe(frame));
    });
    say("url: " + fake.url() + "\nca:  " + fake.ca_file().string() + "\n");

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    korvane::tools::DashboardShell shell(demo);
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
