#pragma once
// A scriptable stand-in for the container engine. Each call records what it
// was asked and answers from what the test scripted: per-call functions
// where a test sets them, otherwise the answer tables below (inspections and
// exit codes by id, statistics documents, networks by name). Without any
// script the engine knows no container, creates none and blocks waits until
// the caller's context ends.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gameserver/docker/engine.hpp"

namespace ktest {

// Bytes handed out in the given chunks, then the end (or an error); writes
// are recorded.
class ScriptStream : public korvane::gameserver::docker::Stream {
public:
    explicit ScriptStream(std::vector<std::string> chunks, std::optional<korvane::Error> end = {})
        : chunks_(std::move(chunks)), end_(std::move(end)) {}
    korvane::Result<std::size_t> Read(std::span<char> buf) override;
    korvane::Status Write(std::string_view d) override;
    void Close() override { closed = true; }

    std::mutex mu;  // guards written
    std::vector<std::string> written;
    bool writeFails = false;
    std::atomic<bool> closed{false};

private:
    std::vector<std::string> chunks_;
    std::size_t i_ = 0, off_ = 0;
    std::optional<korvane::Error> end_;
};

// A console the game never writes to: reads wait until it is closed or ctx
// ends, writes are taken. What an engine's attach gives for a quiet game.
class QuietStream : public korvane::gameserver::docker::Stream {
public:
    explicit QuietStream(korvane::Context ctx) : ctx_(std::move(ctx)) {}
    korvane::Result<std::size_t> Read(std::span<char> buf) override;
    korvane::Status Write(std::string_view) override { return korvane::ok(); }
    void Close() override;

private:
    korvane::Context ctx_;
    std::mutex mu_;  // guards closed_
    std::condition_variable_any cv_;
    bool closed_ = false;
};

class FakeEngine : public korvane::gameserver::docker::Engine {
public:
    using json = nlohmann::json;
    using Context = korvane::Context;
    using Status = korvane::Status;
    using StreamResult = korvane::Result<std::unique_ptr<korvane::gameserver::docker::Stream>>;

    // One entry of the engine's container list.
    static json container(const std::string& id, const std::string& serverID, const std::string& state);
    // An inspection answer of a running (or exited) container.
    static json running(const std::string& id, bool run = true);

    // Lets the next waits on id give code.
    void exit(const std::string& id, std::int64_t code);

    std::mutex mu;  // guards everything below but the functions, which the test sets before use
    std::condition_variable_any cv;

    // What was asked.
    std::atomic<int> creates{0};
    std::vector<std::pair<std::string, json>> createBodies;  // name, body
    std::vector<std::pair<std::string, int>> stops;  // id, time-out (-1: the engine's default)
    std::vector<std::string> removes;
    int attachCalls = 0;
    int statsCalls = 0;

    // Scripted answers.
    std::optional<korvane::Error> stopError;               // set: every stop fails with it
    std::map<std::string, korvane::Result<json>> inspect;  // by name or id; missing: not found
    std::map<std::string, std::int64_t> exits;             // by id; missing: the wait blocks
    std::vector<std::string> statsDocs;                    // the statistics stream, one document a line
    std::map<std::string, std::string> networks{{"korvane", "n1"}};  // name -> id

    // Answers a test sets per call.
    std::function<korvane::Result<json>()> list = [] { return korvane::Result<json>(json::array()); };
    std::function<korvane::Result<std::string>(const std::string&)> logs = [](const std::string&) {
        return korvane::Result<std::string>(std::string());
    };
    std::function<StreamResult()> attach;  // unset: a quiet console (QuietStream)
    std::function<korvane::Result<json>()> info = [] { return korvane::Result<json>(json{{"LoggingDriver", "json-file"}}); };
    // unset: no container is made, none starts
    std::function<korvane::Result<std::string>(const Context&, const std::string& name)> create;
    std::function<Status(const Context&, const std::string& id)> start;

    korvane::Result<std::string> Ping(const Context&) override { return std::string("1.41"); }
    korvane::Result<json> Info(const Context&) override { return info(); }
    korvane::Result<std::string> ContainerCreate(const Context&, const std::string&, const json&) override;
    Status ContainerStart(const Context&, const std::string&) override;
    Status ContainerStop(const Context&, const std::string& id, std::optional<int> t, const std::string&) override;
    Status ContainerKill(const Context&, const std::string&, const std::string&) override;
    Status ContainerRemove(const Context&, const std::string& id, bool, bool) override;
    korvane::Result<json> ContainerList(const Context&, bool, const korvane::gameserver::docker::Filters&) override;
    korvane::Result<json> ContainerInspect(const Context&, const std::string& id) override;
    korvane::Result<std::int64_t> ContainerWait(const Context& ctx, const std::string& id,
                                                const std::string&) override;
    StreamResult ContainerAttach(const Context&, const std::string&,
                                 const korvane::gameserver::docker::AttachOptions&) override;
    StreamResult ContainerLogs(const Context&, const std::string& id,
                               const korvane::gameserver::docker::LogsOptions&) override;
    StreamResult ContainerStats(const Context&, const std::string&, bool) override;
    korvane::Result<json> NetworkList(const Context&, const korvane::gameserver::docker::Filters& f) override;
    korvane::Result<std::string> NetworkCreate(const Context&, const json& body) override;
    korvane::Result<json> ImageInspect(const Context&, const std::string&) override { return json::object(); }
    StreamResult ImagePull(const Context&, const std::string&, const std::string&) override;
};

}  // namespace ktest
