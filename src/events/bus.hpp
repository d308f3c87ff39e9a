#pragma once
// The per-server publish/subscribe bus and the sink pools. Publishing never
// waits: a subscriber whose queue is full loses that message, nobody else does.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::events {

// One encoded bus message; the bytes are shared read-only by every receiver.
using Message = std::shared_ptr<const std::string>;

// One bus message before encoding: {"topic": ..., "data": ...}.
struct Event {
    std::string Topic;
    nlohmann::json Data;
};

// A bounded first-in-first-out queue of messages that can be closed. The
// subscriber makes it with its own capacity and owns it. After Close a reader
// still gets what was queued, then learns that the queue is closed.
class Queue {
public:
    // onChange, when given, runs after each message queued and at Close,
    // outside the queue's lock: a reader that follows many queues from one
    // thread learns that one of them has something.
    explicit Queue(std::size_t capacity, std::function<void()> onChange = {});
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Offers a message without waiting: false when the queue is full or closed.
    bool TryPush(Message msg);
    // Waits for the next message. A null message means the queue is closed and
    // empty; an error is the context's own (cancelled or deadline passed).
    Result<Message> Pop(const Context& ctx);
    // The next message if one is queued, else nothing (also when closed).
    Message TryPop();
    // Idempotent; wakes every waiting reader.
    void Close();
    bool Closed() const;
    std::size_t Size() const;
    std::size_t Capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    const std::function<void()> onChange_;
    mutable std::mutex itemsMu_;
    std::condition_variable_any itemsCv_;
    std::deque<Message> items_;
    bool closed_ = false;
};

// Topics in use.
inline constexpr std::string_view TopicStatus = "status";
inline constexpr std::string_view TopicConsoleOutput = "console output";
inline constexpr std::string_view TopicStats = "stats";

class Bus {
public:
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Encodes {topic, data} once and offers it to every current subscriber of
    // the topic without waiting. Fails only when data cannot be encoded (then
    // nothing is delivered). After Close: success, nothing done.
    Status Publish(std::string_view topic, const nlohmann::json& data);
    // Adds the queue at the end of the topic's list; does nothing once closed.
    void Subscribe(const std::string& topic, std::shared_ptr<Queue> queue);
    // Removes the first occurrence of this very queue; does not close it.
    void Unsubscribe(const std::string& topic, const std::shared_ptr<Queue>& queue);
    // Closes and forgets the queues of one topic (their source has ended);
    // the bus stays open for later subscribers.
    void CloseTopic(std::string_view topic);
    // Ends the bus: closes every subscribed queue and forgets them. Idempotent.
    void Close();
    bool Closed() const;

private:
    mutable std::shared_mutex mu;  // guards channels and closed
    std::map<std::string, std::vector<std::shared_ptr<Queue>>, std::less<>> channels;
    bool closed = false;
    // Raised once by Close; Publish tests it without taking mu.
    std::atomic<bool> closedChan{false};
};

// Encodes an Event as the bus carries it ("topic" first, then "data").
Result<std::string> EncodeEvent(const Event& ev);

// The text of a received message's data: a JSON string unescaped, anything
// else as compact JSON; bytes that do not decode come back unchanged.
std::string ExtractData(std::string_view msg);

using SinkName = std::string;
inline constexpr std::string_view SinkConsole = "console";
inline constexpr std::string_view SinkInstall = "install";
inline constexpr std::string_view SinkTransfer = "transfer";

// A closable set of byte queues.
class SinkPool {
public:
    SinkPool() = default;
    SinkPool(const SinkPool&) = delete;
    SinkPool& operator=(const SinkPool&) = delete;
    // Closes every queue and forgets them. Idempotent.
    void Close();
    bool Closed() const;

private:
    mutable std::shared_mutex mu;  // guards channels and closed
    std::vector<std::shared_ptr<Queue>> channels;
    bool closed = false;
};

}  // namespace korvane::events
