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

// The Image of DockerTest that stands for the project's busybox image, which
// scripts/docker-up.sh loads: the test needs it and the engine, or skips.
struct BusyboxImage {};
// The Image of DockerTest for a test that needs no engine: nothing is skipped
// for want of one, and the engine is looked up only for the removals.
struct EngineIfThere {};

// Base of a test against the real engine. With an image type (a static
// make(std::string* why) giving the tag, or empty with why set), the test
// program makes its image once for the suite (removed after it) and every test skips
// loudly when it could not; with BusyboxImage (the default), a test needs the
// busybox image; with EngineIfThere, it needs no engine at all.
// A derived SetUp calls this one first and returns when it skipped or failed
// (Ready() says whether to go on); what the test registers for removal goes
// when the fixture is destroyed.
template <class Image = BusyboxImage>
class DockerTest : public ::testing::Test {
    static constexpr bool kMadeImage = !std::is_same_v<Image, BusyboxImage> && !std::is_same_v<Image, EngineIfThere>;

protected:
    static void SetUpTestSuite() {
        if constexpr (kMadeImage) image_ = Image::make(&skip_);
    }
    static void TearDownTestSuite() {
        if (!image_.empty()) (void)dockerCli({"rmi", "-f", image_});
        image_.clear();
        skip_.clear();
    }

    void SetUp() override {
        if constexpr (std::is_same_v<Image, EngineIfThere>) return;
        if (!skip_.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << skip_;
        std::string why;
        engine_ = reachableEngine(&why);
        if (!engine_) GTEST_SKIP() << "!!! " << why << "; docker tests skipped !!!";
        if constexpr (std::is_same_v<Image, BusyboxImage>) {
            auto img = korvane::gameserver::docker::imageExists(korvane::Context::background().with_timeout(
                                                                    std::chrono::seconds(30)),
                                                                *engine_, kBusyboxImage);
            if (!img || !*img)
                GTEST_SKIP() << "!!! test image " << kBusyboxImage << " missing — run scripts/docker-up.sh !!!";
        }
    }
    // After the derived fixture's members are gone (its manager or daemon
    // stopped): the containers, then the networks and images they used.
    ~DockerTest() override {
        if (engine_)
            for (const auto& c : containers_)
                (void)engine_->ContainerRemove(korvane::Context::background().with_timeout(std::chrono::seconds(20)),
                                               c, true);
        for (const auto& n : networks_) (void)dockerCli({"network", "rm", n});
        for (const auto& i : images_) (void)dockerCli({"rmi", "-f", i});
    }

    bool Ready() const {
        return (engine_ || std::is_same_v<Image, EngineIfThere>) && !IsSkipped() && !HasFatalFailure();
    }
    // The image the program made (the maker's tag).
    static const std::string& testImage() { return image_; }
    // The container (name or id) is removed at the end of the test.
    const std::string& removeContainerAtEnd(const std::string& c) {
        if (!engine_) {
            std::string why;
            engine_ = reachableEngine(&why);  // none: there is no container to remove either
        }
        return containers_.emplace_back(c);
    }
    // The daemon's container of a server ("kx-<server id>") is removed at the end of the test.
    const std::string& removeServerContainerAtEnd(const std::string& serverId) {
        return removeContainerAtEnd("kx-" + serverId);
    }
    // The network is removed at the end of the test.
    const std::string& removeNetworkAtEnd(const std::string& n) { return networks_.emplace_back(n); }
    // The image (a tag) is removed at the end of the test, after the containers.
    const std::string& removeImageAtEnd(const std::string& tag) { return images_.emplace_back(tag); }
    // An image of this test alone, made by make (the tag, or empty with *why
    // set) and removed at its end. Empty when it could not be made: the test
    // is then skipped loudly with the maker's reason (IsSkipped() says so).
    template <class Make>
    std::string imageForTest(Make&& make) {
        std::string why;
        std::string tag = std::forward<Make>(make)(&why);
        if (tag.empty()) {
            [&] { GTEST_SKIP() << "SKIPPED LOUDLY: " << why; }();
            return {};
        }
        return removeImageAtEnd(tag);
    }

    std::shared_ptr<korvane::gameserver::docker::Client> engine_;

private:
    static inline std::string image_, skip_;
    std::vector<std::string> containers_;
    std::vector<std::string> networks_;
    std::vector<std::string> images_;
};

}  // namespace ktest
