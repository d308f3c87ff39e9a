/*
 * Encodes events to JSON text once and hands the shared bytes to bounded queues, kept in one list
 * per topic. A message goes from Publish through EncodeEvent into TryPush of each queue on the
 * topic, a reader takes it with Pop or TryPop, and ExtractData turns the text back into its data.
 * Publish and Bus::Close reach the queues while holding the bus's lock, so an onChange callback
 * must not call back into that bus.
 */
#include "events/bus.hpp"

#include <algorithm>
#include <cmath>

#include "common/text.hpp"

namespace korvane::events {

Queue::Queue(std::size_t capacity, std::function<void()> onChange)
    : capacity_(capacity), onChange_(std::move(onChange)) {}

bool Queue::TryPush(Message msg) {
    {
        std::lock_guard lk(itemsMu_);
        // Both tests share one lock with the push, so nothing is queued after Close and the size
        // cannot pass capacity_.
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(msg));
    }
    itemsCv_.notify_one();
    if (onChange_) onChange_();
    return true;
}

Result<Message> Queue::Pop(const Context& ctx) {
    std::unique_lock lk(itemsMu_);
    auto tok = ctx.token();
    // The predicate is checked again after each wake-up; a stop request on the token also ends the
    // wait.
    itemsCv_.wait(lk, tok, [&] { return !items_.empty() || closed_; });
    // Queued messages come before closing and cancellation, so even a cancelled context yields a
    // message if one is there.
    if (!items_.empty()) {
        Message m = std::move(items_.front());
        items_.pop_front();
        return m;
    }
    if (closed_) return Message{};
    return fail(ctx.err());
}

Message Queue::TryPop() {
    std::lock_guard lk(itemsMu_);
    if (items_.empty()) return {};
    Message m = std::move(items_.front());
    items_.pop_front();
    return m;
}

void Queue::Close() {
    {
        std::lock_guard lk(itemsMu_);
        closed_ = true;
    }
    itemsCv_.notify_all();
    if (onChange_) onChange_();
}

bool Queue::Closed() const {
    std::lock_guard lk(itemsMu_);
    return closed_;
}

std::size_t Queue::Size() const {
    std::lock_guard lk(itemsMu_);
    return items_.size();
}

namespace {

// JSON has no form for NaN or infinities; refuse them instead of letting the
// encoder write null. Text is made valid UTF-8 (each bad byte becomes U+FFFD).
Result<nlohmann::json> encodable(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::number_float:
        if (!std::isfinite(v.get<double>()))
            return failf("json: unsupported value: {}", format_float(v.get<double>()));
        return v;
    case nlohmann::json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        return nlohmann::json(sanitize_utf8(s));
    }
    case nlohmann::json::value_t::array: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) {
            auto r = encodable(e);
            // The first bad value at any depth ends the walk and fails the whole event.
            if (!r) return r;
            out.push_back(std::move(*r));
        }
        return out;
    }
    case nlohmann::json::value_t::object: {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = encodable(it.value());
            if (!r) return r;
            // Keys that become equal once repaired share one entry, and the later one wins.
            out[sanitize_utf8(it.key())] = std::move(*r);
        }
        return out;
    }
    default:
        return v;
    }
}

}  // namespace

Result<std::string> EncodeEvent(const Event& ev) {
    auto data = encodable(ev.Data);
    if (!data) return fail(data.error());
    try {
        // Put together by hand because nlohmann::json sorts object keys by default, which would
        // place "data" before "topic".
        std::string out = "{\"topic\":";
        out += nlohmann::json(sanitize_utf8(ev.Topic)).dump();
        out += ",\"data\":";
        out += data->dump();
        out += '}';
        return out;
    } catch (const std::exception& e) {
        return fail(std::string("json: ") + e.what());
    }
}

Status Bus::Publish(std::string_view topic, const nlohmann::json& data) {
    if (closedChan.load(std::memory_order_acquire)) return ok();
    auto enc = EncodeEvent(Event{std::string(topic), data});
    if (!enc) return fail(enc.error());
    // Encoded once, shared by every receiver.
    Message msg = std::make_shared<const std::string>(std::move(*enc));
    // A shared lock lets publishers run side by side while the lists stay unchanged; TryPush does
    // not wait for room, so a slow reader cannot hold it up.
    std::shared_lock lk(mu);
    auto it = channels.find(topic);
    if (it == channels.end()) return ok();
    for (const auto& q : it->second) q->TryPush(msg);  // a full queue misses this one
    return ok();
}

void Bus::Subscribe(const std::string& topic, std::shared_ptr<Queue> queue) {
    std::unique_lock lk(mu);
    // Tested under the lock, so no queue can join after Close has made its single pass.
    if (closed) return;
    channels[topic].push_back(std::move(queue));
}

void Bus::Unsubscribe(const std::string& topic, const std::shared_ptr<Queue>& queue) {
    std::unique_lock lk(mu);
    auto it = channels.find(topic);
    if (it == channels.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), queue);
    if (pos == list.end()) return;
    list.erase(pos);
    // Dropping the empty list keeps finished topics from piling up in the map.
    if (list.empty()) channels.erase(it);
}

void Bus::CloseTopic(std::string_view topic) {
    std::vector<std::shared_ptr<Queue>> ending;
    {
        std::unique_lock lk(mu);
        auto it = channels.find(topic);
        if (it == channels.end()) return;
        ending = std::move(it->second);
        channels.erase(it);
    }
    // Closed after the lock is released: the list was moved out above, so onChange callbacks run
    // here without holding up the bus.
    for (auto& q : ending) q->Close();
}

void Bus::Close() {
    std::unique_lock lk(mu);
    if (closed) return;
    closed = true;
    closedChan.store(true, std::memory_order_release);
    for (auto& [topic, list] : channels)
        for (auto& q : list) q->Close();
    channels.clear();
}

bool Bus::Closed() const {
    std::shared_lock lk(mu);
    return closed;
}

std::string ExtractData(std::string_view msg) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(msg);
    } catch (const std::exception&) {
        return std::string(msg);
    }
    // Only an object (or null) decodes as an event.
    if (!doc.is_object() && !doc.is_null()) return std::string(msg);
    if (doc.is_null() || !doc.contains("data")) return "null";
    const auto& data = doc["data"];
    // With data "a b" the result is a b without quotes, while {"n": 1} falls through to dump and
    // gives {"n":1}.
    if (data.is_string()) return data.get<std::string>();
    try {
        return data.dump();
    } catch (const std::exception&) {
        return std::string(msg);
    }
}

void SinkPool::Close() {
    std::unique_lock lk(mu);
    if (closed) return;
    closed = true;
    for (auto& q : channels) q->Close();
    channels.clear();
}

bool SinkPool::Closed() const {
    std::shared_lock lk(mu);
    return closed;
}

}  // namespace korvane::events
