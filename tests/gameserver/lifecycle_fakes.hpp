/*
 * Stands in for the container engine, the database and the event sender, so that tests can script
 * what a container does and look at what was asked of it. A test fills the engine's fields with
 * answers, errors and exit codes; the overridden calls answer from them and note stops, removals
 * and call counts. A wait for a container blocks until the test reports its exit or the context
 * ends. Each recorder has its own public mutex, which a test must hold when it reads the lists
 * while other threads may still write.
 */
#pragma once
// A scriptable engine for the stop, exit-watch, console-reader and recovery
// tests, a recording store and event sender.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/manager.hpp"
#include "support/log_capture.hpp"

namespace lft {

using namespace korvane;
namespace gs = korvane::gameserver;
namespace dk = korvane::gameserver::docker;
using json = nlohmann::json;

// Bytes handed out in the given chunks, then the end (or an error).
class ScriptStream : public dk::Stream {
public:
    // Without an error in end, Read gives 0 bytes once the chunks are used up; with one, each
    // further Read fails with it.
    explicit ScriptStream(std::vector<std::string> chunks, std::optional<Error> end = {})
        : chunks_(std::move(chunks)), end_(std::move(end)) {}
    // The read position has no lock, so only one thread may read at a time.
    Result<std::size_t> Read(std::span<char> buf) override {
        if (i_ >= chunks_.size()) {
            if (end_) return fail(*end_);
            return std::size_t{0};
        }
        auto& c = chunks_[i_];
        // One call never crosses a chunk border, so the reader meets the chunks as the test cut
        // them. With the chunk "abcdef" and a buffer of 4, the reads give 4 and then 2 bytes, and
        // only then does the next chunk begin. An empty chunk gives a read of 0, which looks like
        // the end.
        std::size_t n = std::min(buf.size(), c.size() - off_);
        std::memcpy(buf.data(), c.data() + off_, n);
        off_ += n;
        if (off_ == c.size()) ++i_, off_ = 0;
        return n;
    }
    Status Write(std::string_view d) override {
        std::lock_guard lk(mu);
        if (writeFails) return fail("broken pipe");
        written.emplace_back(d);
        return ok();
    }
    // Only sets the flag; a Read after it still hands out what is left. The flag is atomic so that
    // a test can look at it from another thread.
    void Close() override { closed = true; }
    std::mutex mu;  // guards written
    std::vector<std::string> written;
    bool writeFails = false;
    std::atomic<bool> closed{false};

private:
    std::vector<std::string> chunks_;
    std::size_t i_ = 0, off_ = 0;
    std::optional<Error> end_;
};

class Engine : public dk::Engine {
public:
    std::mutex mu;  // guards everything below
    // The _any kind is needed because ContainerWait passes a stop token to the wait.
    std::condition_variable_any cv;
    std::vector<std::pair<std::string, int>> stops;  // id, time-out
    std::vector<std::string> removes;
    std::optional<Error> stopError;
    // Inspection answer by name or id (missing: not found).
    std::map<std::string, Result<json>> inspect;
    // Exit codes the next waits give, by container id; absent: blocks until the context ends.
    std::map<std::string, std::int64_t> exits;
    int statsCalls = 0;
    int attachCalls = 0;
    std::vector<std::string> statsDocs;
    // Left empty, an attach fails with "no attach".
    std::function<Result<std::unique_ptr<dk::Stream>>()> attach;

    // Lets the container end. The code stays in the map, so a later wait for the same id returns
    // at once. All waiters are woken because waits for different ids share cv, and this happens
    // after the lock is released so that they can take it straight away.
    void exit(const std::string& id, std::int64_t code) {
        {
            std::lock_guard lk(mu);
            exits[id] = code;
        }
        cv.notify_all();
    }
    // Builds the part of an inspection answer that tells the state; with run false it describes an
    // exited container.
    static json running(const std::string& id, bool run = true) {
        return {{"Id", id}, {"Name", "/x"}, {"State", {{"Status", run ? "running" : "exited"}, {"Running", run}}}};
    }

    Result<std::string> Ping(const Context&) override { return std::string("1.41"); }
    Result<std::string> ContainerCreate(const Context&, const std::string&, const json&) override {
        return fail("unused");
    }
    Status ContainerStart(const Context&, const std::string&) override { return fail("unused"); }
    // A stop is noted before stopError is looked at, so failed ones are in the list too. A missing
    // time-out is noted as -1. The container does not end by this; a test that needs that calls
    // exit.
    Status ContainerStop(const Context&, const std::string& id, std::optional<int> t, const std::string&) override {
        std::lock_guard lk(mu);
        stops.emplace_back(id, t.value_or(-1));
        if (stopError) return fail(*stopError);
        return ok();
    }
    // Succeeds without a trace: no list entry and no exit code.
    Status ContainerKill(const Context&, const std::string&, const std::string&) override { return ok(); }
    Status ContainerRemove(const Context&, const std::string& id, bool, bool) override {
        std::lock_guard lk(mu);
        removes.push_back(id);
        return ok();
    }
    Result<json> ContainerList(const Context&, bool, const dk::Filters&) override { return json::array(); }
    // An unknown name gives not_found, which callers can tell from other errors. An entry may
    // itself hold an error, which is then the answer.
    Result<json> ContainerInspect(const Context&, const std::string& id) override {
        std::lock_guard lk(mu);
        auto it = inspect.find(id);
        if (it == inspect.end()) return fail("Error response from daemon: No such container: " + id, Errc::not_found);
        return it->second;
    }
    Result<std::int64_t> ContainerWait(const Context& ctx, const std::string& id, const std::string&) override {
        std::unique_lock lk(mu);
        cv.wait(lk, ctx.token(), [&] { return exits.count(id) > 0; });
        // The wait also returns when the context is cancelled, so the map has to be looked at
        // again. If both happened, the exit code wins.
        if (!exits.count(id)) return fail(ctx.err());
        return exits[id];
    }
    Result<std::unique_ptr<dk::Stream>> ContainerAttach(const Context&, const std::string&,
                                                        const dk::AttachOptions&) override {
        std::function<Result<std::unique_ptr<dk::Stream>>()> a;
        {
            std::lock_guard lk(mu);
            ++attachCalls;
            // The function is copied under the lock and called after it, so it may block or lock
            // mu itself.
            a = attach;
        }
        if (!a) return fail("no attach");
        return a();
    }
    Result<std::unique_ptr<dk::Stream>> ContainerLogs(const Context&, const std::string&, const dk::LogsOptions&) override {
        return fail("unused");
    }
    Result<std::unique_ptr<dk::Stream>> ContainerStats(const Context&, const std::string&, bool) override {
        std::lock_guard lk(mu);
        ++statsCalls;
        // Wakes a test that waits on cv for statsCalls to rise.
        cv.notify_all();
        std::string all;
        // All documents go out as one chunk, each ended by a line feed, and the stream then ends.
        // Each call starts again from the first document.
        for (auto& d : statsDocs) all += d + "\n";
        return std::unique_ptr<dk::Stream>(new ScriptStream({all}));
    }
    Result<json> NetworkList(const Context&, const dk::Filters&) override { return json::array(); }
    Result<std::string> NetworkCreate(const Context&, const json&) override { return std::string("n"); }
    Result<json> ImageInspect(const Context&, const std::string&) override { return json::object(); }
    Result<std::unique_ptr<dk::Stream>> ImagePull(const Context&, const std::string&, const std::string&) override {
        return fail("unused");
    }
};

class Store : public gs::DBUpdater, public gs::DatabaseHeartbeater {
public:
    std::mutex mu;  // guards the lists
    std::vector<std::pair<std::string, std::string>> statuses;
    std::vector<std::pair<double, std::int64_t>> heartbeats;
    // The optional number is dropped; only id and status can be checked.
    Status UpdateServerStatus(const std::string& id, const std::string& st, std::optional<std::int64_t>) override {
        std::lock_guard lk(mu);
        statuses.emplace_back(id, st);
        return ok();
    }
    Status UpdateServerHeartbeat(const std::string&, double cpu, std::int64_t ram) override {
        std::lock_guard lk(mu);
        heartbeats.emplace_back(cpu, ram);
        return ok();
    }
    // Takes the lock itself, so a test can poll it while heartbeats still come in.
    std::size_t heartbeatCount() {
        std::lock_guard lk(mu);
        return heartbeats.size();
    }
};

struct Events {
    std::mutex mu;  // guards sent
    std::vector<std::pair<std::string, json>> sent;  // action, payload
    // The returned function points back to this object, which must therefore outlive each sender
    // it is bound to. A wrong namespace fails the test, but the event is still noted.
    korvane::events::EventSender func() {
        return [this](const Context&, const std::string& ns, const std::string& action, const json& p) {
            std::lock_guard lk(mu);
            EXPECT_EQ(ns, "gameserver");
            sent.emplace_back(action, p);
            return ok();
        };
    }
};

using Capture = ktest::LogCapture;

}  // namespace lft
