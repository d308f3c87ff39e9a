// fake-dashboard: a local stand-in for the dashboard.
//
//   fake-dashboard [--port N] [--host ADDR] [--dir DIR] [--registry JSON] [--session-token TOKEN]
//
// Prints the address and the CA file; start the daemon with
// dashboard.url set to that address and SSL_CERT_FILE set to the CA file.
// Every frame received is printed on standard output; every line typed on
// standard input (a JSON object) is sent to the daemon. Without --registry
// the "registered" answer carries no "serverRegistry", so the daemon
// reconciles nothing.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "support/fake_dashboard.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string host = "127.0.0.1";
    std::string dir;
    std::optional<nlohmann::json> registry;
    std::string token;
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
        else {
            std::fprintf(stderr,
                         "usage: fake-dashboard [--port N] [--host ADDR] [--dir DIR] [--registry JSON] "
                         "[--session-token TOKEN]\n");
            return 2;
        }
    }

    ktest::FakeDashboard fake(port, host, dir);
    fake.on_register([&](const nlohmann::json& frame, int conn) -> std::optional<nlohmann::json> {
        nlohmann::json answer{{"type", "registered"}};
        if (!token.empty()) answer["sessionToken"] = token;
        if (registry) answer["serverRegistry"] = *registry;
        std::cout << "[conn " << conn << "] register, version " << frame["payload"].value("version", "?") << "\n"
                  << std::flush;
        return answer;
    });
    fake.on_frame([](const nlohmann::json& frame, int conn) {
        std::cout << "[conn " << conn << "] " << frame.dump() << "\n" << std::flush;
    });
    std::cout << "url: " << fake.url() << "\n"
              << "ca:  " << fake.ca_file().string() << "\n"
              << std::flush;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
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
            if (line.empty()) continue;
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object()) {
                std::cerr << "not a JSON object\n";
                continue;
            }
            if (!fake.send(j)) std::cerr << "no daemon connected\n";
        }
    }
    return 0;
}
