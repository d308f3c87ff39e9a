#pragma once
// The set-up of tests against the real engine: the engine of the environment
// or a loud skip, the project's busybox image, names that carry the test
// process id (test programs run side by side on one engine), and removal of
// what a test made (containers, networks, the program's own image) at its end.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.hpp"
#include "common/process.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/engine.hpp"

namespace ktest {

inline constexpr const char* kBusyboxImage = "korvane-test/busybox:latest";

// prefix + the test process id + suffix: unique among programs running at once.
inline std::string pidName(std::string_view prefix, std::string_view suffix = {}) {
    return std::string(prefix) + std::to_string(::getpid()) + std::string(suffix);
}

inline korvane::Result<korvane::ProcessResult> dockerCli(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    korvane::ProcessOptions o;
    o.timeout = std::chrono::seconds(120);
    return korvane::run_process(korvane::Context::background(), args, o);
}

// The engine of the environment when it answers; otherwise null with *why set.
inline std::shared_ptr<korvane::gameserver::docker::Client> reachableEngine(std::string* why) {
    using namespace korvane;
    auto c = gameserver::docker::Client::FromEnv();
    if (!c) {
        *why = "no Docker engine configured (" + c.error().text() + ")";
        return nullptr;
    }
    if (auto v = (*c)->Ping(Context::background().with_timeout(std::chrono::seconds(5))); !v) {
        *why = "no Docker engine reachable (" + v.error().text() + ") — run `bash scripts/docker-up.sh`";
        return nullptr;
    }
    return *c;
}

// Whether test images can be made here: the engine answers and the docker
// command line is there. Otherwise false with *why set.
inline bool canMakeImages(std::string* why) {
    if (!reachableEngine(why)) return false;
    if (!korvane::find_executable("docker")) {
        *why = "docker command line not found (needed to make the test image)";
        return false;
    }
    return true;
}

// Commits the busybox image with files copied in (host path, path in the
// image) as tag, with the given "--change" instructions.
inline bool imageFromBusybox(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& files,
                             const std::vector<std::string>& changes, std::string* why) {
    const std::string tmp = pidName("kx-img-");
    auto c = dockerCli({"create", "--name", tmp, kBusyboxImage, "/bin/true"});
    bool copied = true;
    for (const auto& [from, to] : files) {
        auto cp = dockerCli({"cp", from, tmp + ":" + to});
        copied = copied && cp && cp->success();
    }
    std::vector<std::string> args = {"commit"};
    for (const auto& ch : changes) {
        args.push_back("--change");
        args.push_back(ch);
    }
    args.push_back(tmp);
    args.push_back(tag);
    auto commit = dockerCli(args);
    (void)dockerCli({"rm", "-f", tmp});
    if (!c || !c->success() || !copied || !commit || !commit->success()) {
        *why = std::string("could not make the test image from ") + kBusyboxImage + ": " +
               (commit ? commit->output : commit.error().text());
        return false;
    }
    return true;
}

// Base of a test against the real engine. With an image type (a static
// make(std::string* why) giving the tag, or empty with why set), the test
// program makes its image once for the suite (removed after it) and every test skips
// loudly when it could not; without one, a test needs the busybox image.
// A derived SetUp calls this one first and returns when it skipped or failed
// (Ready() says whether to go on); what the test registers for removal goes
// when the fixture is destroyed.
template <class Image = void>
class DockerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if constexpr (!std::is_void_v<Image>) image_ = Image::make(&skip_);
    }
    static void TearDownTestSuite() {
        if (!image_.empty()) (void)dockerCli({"rmi", "-f", image_});
        image_.clear();
        skip_.clear();
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << skip_;
        std::string why;
        engine_ = reachableEngine(&why);
        if (!engine_) GTEST_SKIP() << "!!! " << why << "; docker tests skipped !!!";
        if constexpr (std::is_void_v<Image>) {
            auto img = korvane::gameserver::docker::imageExists(korvane::Context::background().with_timeout(
                                                                    std::chrono::seconds(30)),
                                                                *engine_, kBusyboxImage);
            if (!img || !*img)
                GTEST_SKIP() << "!!! test image " << kBusyboxImage << " missing — run scripts/docker-up.sh !!!";
        }
    }
    // After the derived fixture's members are gone (its manager stopped).
    ~DockerTest() override {
        if (!engine_) return;
        for (const auto& c : containers_)
            (void)engine_->ContainerRemove(korvane::Context::background().with_timeout(std::chrono::seconds(20)), c,
                                           true);
        for (const auto& n : networks_) (void)dockerCli({"network", "rm", n});
    }

    bool Ready() const { return engine_ && !IsSkipped() && !HasFatalFailure(); }
    // The image the program made (the maker's tag).
    static const std::string& testImage() { return image_; }
    // The container (name or id) is removed at the end of the test.
    const std::string& removeContainerAtEnd(const std::string& c) { return containers_.emplace_back(c); }
    // The network is removed at the end of the test.
    const std::string& removeNetworkAtEnd(const std::string& n) { return networks_.emplace_back(n); }

    std::shared_ptr<korvane::gameserver::docker::Client> engine_;

private:
    static inline std::string image_, skip_;
    std::vector<std::string> containers_;
    std::vector<std::string> networks_;
};

}  // namespace ktest
