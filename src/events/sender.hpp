#pragma once
// The one shape of a dashboard event sender, the slot that holds the
// dashboard client's sender (the client exists only at the end of start-up,
// after everything that sends events was built), and the one form of the
// "status_changed" event that every part reports a server's state with.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::events {

// Sends one dashboard event: context, namespace ("gameserver", "install",
// "console"), action, payload.
using EventSender = std::function<Status(const Context& ctx, const std::string& ns, const std::string& action,
                                         const nlohmann::json& payload)>;

// The dashboard client's sending method as an EventSender; the client must
// outlive every copy.
template <class C>
EventSender clientSender(C* client) {
    return [client](const Context& ctx, const std::string& ns, const std::string& action,
                    const nlohmann::json& payload) { return client->SendEvent(ctx, ns, action, payload); };
}

// A sender bound once; until then every send does nothing and succeeds.
// Read and bound atomically, so the binding may happen while others send.
class SenderSlot {
public:
    // Only the first binding takes effect (false afterwards, and for an empty sender).
    bool Bind(EventSender send) {
        if (!send) return false;
        std::shared_ptr<const EventSender> none;
        return sender_.compare_exchange_strong(none, std::make_shared<const EventSender>(std::move(send)));
    }
    bool Bound() const { return sender_.load() != nullptr; }
    // Null while unbound.
    std::shared_ptr<const EventSender> Get() const { return sender_.load(); }
    // The sender's result; unbound: success.
    Status Send(const Context& ctx, const std::string& ns, const std::string& action,
                const nlohmann::json& payload) const {
        auto send = sender_.load();
        if (!send) return ok();
        return (*send)(ctx, ns, action, payload);
    }
    // Send with a fresh root context.
    Status Send(const std::string& ns, const std::string& action, const nlohmann::json& payload) const {
        return Send(Context::background(), ns, action, payload);
    }

private:
    std::atomic<std::shared_ptr<const EventSender>> sender_;
};

// What a "status_changed" payload carries beside "server_id" and "status".
// Each place that reports a state keeps the keys it has always sent.
struct StatusDetail {
    std::optional<long long> timestamp;  // Unix seconds
    std::optional<std::string> error;
};

// The payload of "gameserver" "status_changed".
nlohmann::json statusPayload(const std::string& serverID, std::string_view status, const StatusDetail& detail = {});

// Sends "gameserver" "status_changed" through send. An exception of the
// sender comes back as the error; an empty sender does nothing and succeeds.
Status sendStatus(const EventSender& send, const Context& ctx, const std::string& serverID, std::string_view status,
                  const StatusDetail& detail = {});
// The same through the slot; unbound: nothing is sent, success.
Status sendStatus(const SenderSlot& slot, const Context& ctx, const std::string& serverID, std::string_view status,
                  const StatusDetail& detail = {});

}  // namespace korvane::events
