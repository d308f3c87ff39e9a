#pragma once
// The one shape of a dashboard event sender, and the slot that holds the
// dashboard client's sender: the client exists only at the end of start-up,
// after everything that sends events was built.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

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
    // Binds the client's sending method; the slot keeps the client alive.
    template <class C>
    bool BindClient(std::shared_ptr<C> client) {
        if (!client) return false;
        return Bind([client](const Context& ctx, const std::string& ns, const std::string& action,
                             const nlohmann::json& payload) { return client->SendEvent(ctx, ns, action, payload); });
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

}  // namespace korvane::events
