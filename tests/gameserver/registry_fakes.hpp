/*
 * Stands in for the container engine and the installer so that server code can run without Docker.
 * Container lists and log text come from replaceable function members; the remaining engine calls
 * give fixed answers, such as success for a stop and failure for a create. The installer half
 * parks its caller on a condition variable: a test sets hold before the update begins, waits in
 * waitEntered until the call is inside, then calls release or cancels the context. One mutex
 * covers the flag, the counter, the recorded requests and the canned answers.
 */
#pragma once
// Fakes for the server object and registry tests: an engine whose calls are
// answered by functions the test sets, and installation services whose game
// update the test can hold and release.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "gameserver/docker/engine.hpp"
#include "gameserver/server.hpp"
#include "gameserver/services.hpp"

namespace ktest {

using namespace korvane;
namespace gs = korvane::gameserver;
namespace dk = korvane::gameserver::docker;

// A stream over fixed bytes.
class TextStream : public dk::Stream {
public:
    explicit TextStream(std::string text) : text_(std::move(text)) {}
    // Hands out the text in pieces no larger than the buffer and moves the position on. "hello"
    // read through a 3-byte buffer gives 3, then 2, then 0 bytes, and that 0 marks the end.
    Result<std::size_t> Read(std::span<char> buf) override {
        std::size_t n = std::min(buf.size(), text_.size() - pos_);
        std::copy_n(text_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }
    Status Write(std::string_view) override { return fail("read-only"); }
    void Close() override {}

private:
    std::string text_;
    std::size_t pos_ = 0;
};

class FakeEngine : public dk::Engine {
public:
    // Called afresh for each ContainerList, which drops its flag and filters, so a replacement has
    // to do its own selecting.
    std::function<Result<nlohmann::json>()> list = [] { return nlohmann::json::array(); };
    std::function<Result<std::string>(const std::string&)> logs = [](const std::string&) {
        return Result<std::string>(std::string());
    };
    std::atomic<int> creates{0};

    // One entry of the engine's container list.
    static nlohmann::json container(const std::string& id, const std::string& serverID, const std::string& state) {
        return {{"Id", id},
                {"State", state},
                {"Image", "img"},
                {"Labels", {{"korvane.managed", "true"}, {"korvane.type", "runtime"}, {"korvane.server_id", serverID}}}};
    }

    Result<std::string> Ping(const Context&) override { return std::string("1.41"); }
    Result<std::string> ContainerCreate(const Context&, const std::string&, const nlohmann::json&) override {
        ++creates;
        // The attempt is counted before it fails, so a test can tell that a start got as far as
        // creating a container.
        return fail("fake: no containers");
    }
    Status ContainerStart(const Context&, const std::string&) override { return fail("fake"); }
    Status ContainerStop(const Context&, const std::string&, std::optional<int>, const std::string&) override {
        return ok();
    }
    Status ContainerKill(const Context&, const std::string&, const std::string&) override { return ok(); }
    Status ContainerRemove(const Context&, const std::string&, bool, bool) override { return ok(); }
    Result<nlohmann::json> ContainerList(const Context&, bool, const dk::Filters&) override { return list(); }
    Result<nlohmann::json> ContainerInspect(const Context&, const std::string&) override {
        return fail("No such container", Errc::not_found);
    }
    Result<std::int64_t> ContainerWait(const Context& ctx, const std::string&, const std::string&) override {
        // Parks the caller until its context ends or an hour passes; no exit code is ever
        // reported, so a watcher does not mistake the fake for a container that exited.
        ctx.sleep_for(std::chrono::hours(1));
        return fail(ctx.err());
    }
    Result<std::unique_ptr<dk::Stream>> ContainerAttach(const Context&, const std::string&,
                                                        const dk::AttachOptions&) override {
        return fail("fake: no attach");
    }
    Result<std::unique_ptr<dk::Stream>> ContainerLogs(const Context&, const std::string& id,
                                                      const dk::LogsOptions&) override {
        auto t = logs(id);
        if (!t) return fail(t.error());
        // Each call gets a stream of its own, so every reader starts at the first byte.
        return std::unique_ptr<dk::Stream>(std::make_unique<TextStream>(*t));
    }
    Result<std::unique_ptr<dk::Stream>> ContainerStats(const Context&, const std::string&, bool) override {
        return fail("fake: no stats");
    }
    Result<nlohmann::json> NetworkList(const Context&, const dk::Filters&) override {
        return nlohmann::json::array({{{"Name", "korvane"}, {"Id", "n1"}}});
    }
    Result<std::string> NetworkCreate(const Context&, const nlohmann::json&) override { return std::string("n1"); }
    Result<nlohmann::json> ImageInspect(const Context&, const std::string&) override {
        return nlohmann::json::object();
    }
    Result<std::unique_ptr<dk::Stream>> ImagePull(const Context&, const std::string&, const std::string&) override {
        return fail("fake: no pull");
    }
};

// Installation services whose game update can be held open by the test.
class FakeInstall : public gs::InstallServices {
public:
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;      // the update waits while this is set
    int entered = 0;        // updates begun
    Status result = ok();   // what the update returns
    std::vector<gs::GameserverUpdateRequest> requests;
    std::vector<std::string> lines;  // lines the update reports

    // Returns at once if n updates have already begun. There is no timeout: the caller hangs if
    // the update is not reached.
    void waitEntered(int n) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return entered >= n; });
    }
    void release() {
        {
            std::lock_guard lk(m);
            hold = false;
        }
        // Notified after the lock is dropped, so the woken update need not wait for this thread to
        // let go of the mutex.
        cv.notify_all();
    }

    Status UpdateGameserverViaDocker(const Context& ctx, const gs::LineCallback& on_line,
                                     gs::GameserverUpdateRequest req) override {
        std::unique_lock lk(m);
        requests.push_back(req);
        ++entered;
        cv.notify_all();
        // Held until released or until the caller gives up.
        while (hold && !ctx.done()) cv.wait_for(lk, std::chrono::milliseconds(5));
        // If hold is still set, the loop ended because of the context. A release that came first
        // wins over a cancellation, and the canned result is returned.
        if (hold) return fail(ctx.err());
        auto out = lines;
        auto r = result;
        // The copies above let the callback run without the mutex, so it may take as long as it
        // likes or touch this fake.
        lk.unlock();
        for (const auto& l : out)
            if (on_line) on_line(l);
        return r;
    }

};

}  // namespace ktest
