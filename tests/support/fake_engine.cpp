/*
 * Engine calls note what was asked, then run the function a test installed or look the answer up
 * in a table. Calls that yield a stream wrap text in a ScriptStream, which replays it and ends, or
 * fall back to a QuietStream, which blocks. One mutex guards the records and tables, and one
 * condition variable wakes waits when an exit code is posted. Scripted functions run with that
 * mutex free, so they may change the tables themselves.
 */
#include "support/fake_engine.hpp"

#include <algorithm>
#include <cstring>

namespace ktest {

using namespace korvane;
namespace dk = korvane::gameserver::docker;
using json = nlohmann::json;

// Hands out at most one chunk per call, so chunk borders show up as read borders: "abcdef" with a
// 4-byte buffer gives "abcd", then "ef". An empty chunk or an empty buffer reads as 0, just like
// the end.
Result<std::size_t> ScriptStream::Read(std::span<char> buf) {
    if (i_ >= chunks_.size()) {
        if (end_) return fail(*end_);
        return std::size_t{0};
    }
    auto& c = chunks_[i_];
    std::size_t n = std::min(buf.size(), c.size() - off_);
    std::memcpy(buf.data(), c.data() + off_, n);
    off_ += n;
    if (off_ == c.size()) ++i_, off_ = 0;
    return n;
}

Status ScriptStream::Write(std::string_view d) {
    std::lock_guard lk(mu);
    if (writeFails) return fail("broken pipe");
    written.emplace_back(d);
    return ok();
}

Result<std::size_t> QuietStream::Read(std::span<char>) {
    std::unique_lock lk(mu_);
    // Wakes on Close or on the context's stop token; both give 0 bytes, so the reader sees an end
    // and no error.
    cv_.wait(lk, ctx_.token(), [&] { return closed_; });
    return std::size_t{0};
}

void QuietStream::Close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

// A list entry carries State as a plain word, while an inspection answer nests it in an object.
json FakeEngine::container(const std::string& id, const std::string& serverID, const std::string& state) {
    return {{"Id", id},
            {"State", state},
            {"Image", "img"},
            {"Labels", {{"korvane.managed", "true"}, {"korvane.type", "runtime"}, {"korvane.server_id", serverID}}}};
}

json FakeEngine::running(const std::string& id, bool run) {
    return {{"Id", id}, {"Name", "/x"}, {"State", {{"Status", run ? "running" : "exited"}, {"Running", run}}}};
}

void FakeEngine::exit(const std::string& id, std::int64_t code) {
    {
        std::lock_guard lk(mu);
        // The code stays in the table, so every later wait on this id returns at once.
        exits[id] = code;
    }
    cv.notify_all();
}

Result<std::string> FakeEngine::ContainerCreate(const Context& ctx, const std::string& name, const json& body) {
    {
        std::lock_guard lk(mu);
        // Recorded ahead of the count, so a test that sees creates go up finds the body in place.
        createBodies.emplace_back(name, body);
    }
    ++creates;
    if (create) return create(ctx, name);
    return fail("fake: no containers");
}

Status FakeEngine::ContainerStart(const Context& ctx, const std::string& id) {
    if (start) return start(ctx, id);
    return fail("fake: no containers");
}

Status FakeEngine::ContainerStop(const Context&, const std::string& id, std::optional<int> t, const std::string&) {
    std::lock_guard lk(mu);
    stops.emplace_back(id, t.value_or(-1));
    if (stopError) return fail(*stopError);
    return ok();
}

Status FakeEngine::ContainerKill(const Context&, const std::string&, const std::string&) { return ok(); }

Status FakeEngine::ContainerRemove(const Context&, const std::string& id, bool, bool) {
    std::lock_guard lk(mu);
    removes.push_back(id);
    return ok();
}

Result<json> FakeEngine::ContainerList(const Context&, bool, const dk::Filters&) { return list(); }

Result<json> FakeEngine::ContainerInspect(const Context&, const std::string& id) {
    std::lock_guard lk(mu);
    auto it = inspect.find(id);
    if (it == inspect.end()) return fail("Error response from daemon: No such container: " + id, Errc::not_found);
    return it->second;
}

Result<std::int64_t> FakeEngine::ContainerWait(const Context& ctx, const std::string& id, const std::string&) {
    std::unique_lock lk(mu);
    cv.wait(lk, ctx.token(), [&] { return exits.count(id) > 0; });
    // No code after the wait means the context ended first.
    if (!exits.count(id)) return fail(ctx.err());
    return exits[id];
}

FakeEngine::StreamResult FakeEngine::ContainerAttach(const Context& ctx, const std::string&,
                                                     const dk::AttachOptions&) {
    std::function<StreamResult()> a;
    {
        std::lock_guard lk(mu);
        ++attachCalls;
        // Copied under the lock and called without it, so the script may lock mu.
        a = attach;
    }
    if (!a) return StreamResult(std::make_unique<QuietStream>(ctx));
    return a();
}

FakeEngine::StreamResult FakeEngine::ContainerLogs(const Context&, const std::string& id, const dk::LogsOptions&) {
    auto t = logs(id);
    if (!t) return fail(t.error());
    return std::unique_ptr<dk::Stream>(std::make_unique<ScriptStream>(std::vector<std::string>{*t}));
}

FakeEngine::StreamResult FakeEngine::ContainerStats(const Context&, const std::string&, bool) {
    std::lock_guard lk(mu);
    ++statsCalls;
    // Lets a test wait on cv for statsCalls to grow.
    cv.notify_all();
    std::string all;
    for (auto& d : statsDocs) all += d + "\n";
    return std::unique_ptr<dk::Stream>(std::make_unique<ScriptStream>(std::vector<std::string>{all}));
}

Result<json> FakeEngine::NetworkList(const Context&, const dk::Filters& f) {
    std::lock_guard lk(mu);
    // Only the first name given counts, and it matches as a substring: "kor" finds "korvane".
    // Without a name filter every network is listed.
    auto want = f.find("name");
    json out = json::array();
    for (auto& [name, id] : networks)
        if (want == f.end() || want->second.empty() || name.find(want->second.front()) != std::string::npos)
            out.push_back({{"Name", name}, {"Id", id}});
    return out;
}

Result<std::string> FakeEngine::NetworkCreate(const Context&, const json& body) {
    std::lock_guard lk(mu);
    std::string name = body.value("Name", "");
    // A new network "x" gets the id "n-x"; a taken name keeps its old id and the call fails.
    auto [it, added] = networks.emplace(name, "n-" + name);
    if (!added) return fail("network with name " + name + " already exists", Errc::exists);
    return it->second;
}

FakeEngine::StreamResult FakeEngine::ImagePull(const Context&, const std::string&, const std::string&) {
    return fail("fake: no pull");
}

}  // namespace ktest
