#pragma once
// What the end-to-end tests of an init that talks to its agent socket share:
// a small static C program as the image's entry point, the daemon's
// configuration, and the start command of a server on that image.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon_e2e.hpp"
#include "gameserver/kxinit_image.hpp"
#include "support/daemon_test.hpp"
#include "support/docker_fixture.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace ktest {

// What every such init begins with: all() writes a whole buffer or ends the
// program, agentClient() listens on the agent socket and returns the daemon's
// connection (a failed listen ends the program, named after the init).
inline constexpr const char* kAgentInitPrelude = R"C(
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
static void all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) _exit(2);
        p += w;
        n -= (size_t)w;
    }
}
static int agentClient(const char* name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/run/kx/agent.sock");
    unlink(a.sun_path);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
        perror(name);
        _exit(1);
    }
    return accept(fd, 0, 0);
}
)C";

// Builds the image tag with source, compiled statically, as /name and its
// entry point. Nothing when it was made; else why not, and *skip when the
// host cannot build such a program (the test skips then).
inline std::optional<std::string> makeInitImage(const std::string& tag, const std::string& name,
                                                const std::string& source, bool* skip) {
    TempDir d;
    d.write(name + ".c", source);
    const std::string cc = "cc -static -O1 -o " + (d / name).string() + " " + (d / (name + ".c")).string();
    *skip = std::system(cc.c_str()) != 0;
    if (*skip) return "no static C build: " + cc;
    std::string why;
    if (!imageFromBusybox(tag, {{(d / name).string(), "/" + name}}, {"ENTRYPOINT [\"/" + name + "\"]"}, &why))
        return why;
    return std::nullopt;
}

// Whether a frame is a readiness event of server sid.
inline bool isReadinessOf(const nlohmann::json& f, const std::string& sid) {
    return f.value("type", "") == "event" && f.value("action", "") == "readiness" &&
           f["payload"].value("server_id", "") == sid;
}

// A daemon against a fake dashboard with one server started on an image
// whose init is a C program. The daemon stops with the fixture's members,
// before the fixture removes the server's container and the image.
class AgentInitE2E : public DaemonTest<> {
protected:
    // Makes the image of the init's source after kAgentInitPrelude (skips
    // loudly where the host cannot), starts the daemon
    // and sends the start of server sidBase (made unique per process); the
    // caller returns when IsSkipped() or HasFatalFailure().
    void startOnInit(const std::string& name, const char* source, const std::string& sidBase,
                     const std::string& daemonName, const std::string& daemonID) {
        std::string why;
        if (!canMakeImages(&why)) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;
        const std::string image = removeImageAtEnd(pidName("korvane-test/" + name + ":p"));
        bool skip = false;
        if (auto failed = makeInitImage(image, name, std::string(kAgentInitPrelude) + source, &skip)) {
            if (skip) GTEST_SKIP() << "SKIPPED LOUDLY: " << *failed;
            FAIL() << *failed;
        }
        sid = pidName(sidBase);
        removeServerContainerAtEnd(sid);
        dir.write("daemon.yaml", daemonTestConfig(daemonName, daemonID, fake.url(), dir.path()));
        daemon.emplace(dir.path(), std::vector<std::string>{},
                       std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        ASSERT_TRUE(daemon->wait_for_output("✅ Verbindung erfolgreich hergestellt", std::chrono::seconds(60)))
            << daemon->output();
        ASSERT_TRUE(fake.send_command("start", "gameserver.start", testStartPayload(sid, image)));
    }
    // Whether a frame is a readiness event of the server.
    bool readiness(const nlohmann::json& f) const { return isReadinessOf(f, sid); }

    std::string sid;
    TempDir dir;
    FakeDashboard fake;
    std::optional<DaemonProcess> daemon;  // last: stops first
};

}  // namespace ktest
