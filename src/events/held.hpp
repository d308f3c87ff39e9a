#pragma once
// Events that neither the connection nor the store's buffer took (the
// dashboard away while the store is full or failing): kept in memory, in
// their order, until one of the two takes them. Bounded by payload bytes
// sized to the host: beyond the bound the oldest streamed output is shed
// down to nine tenths and counted; an event that carries a state or an
// outcome is never shed, nor the newest of a group (an init's last stage),
// and is kept beyond the bound.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane::events {

struct HeldEvent {
    std::string ns;
    std::string action;
    nlohmann::json payload;
    std::size_t bytes = 0;  // of its payload text
    bool streamed = false;  // streamed output: may be shed
    // Non-empty: of the streamed events with this key, the newest is kept.
    std::string newestKept;
};

class HeldEvents {
public:
    explicit HeldEvents(std::size_t boundBytes) : bound_(boundBytes) {}

    // What one Hold did to stay within the bound.
    struct Held {
        std::size_t shed = 0;          // streamed events dropped now (the new one among them)
        bool overBound = false;        // only kept ones are left above the bound
        bool wasEmpty = false;         // nothing was held before it (none being released either)
    };
    Held Hold(HeldEvent e);
    // Hands the events to take, oldest first, until take declines one: that
    // one and those behind it stay. One release at a time; take runs without
    // the queue's lock, so events may be held meanwhile (behind). Returns the
    // number taken.
    std::size_t Release(const std::function<bool(const HeldEvent&)>& take);
    // The event being handed to take still counts as held: whoever asks
    // meanwhile sees it, so a retry is not given up and a new event does not
    // overtake it.
    bool Empty() const;
    std::size_t Size() const;
    std::size_t Bytes() const;
    std::size_t Bound() const { return bound_; }

private:
    void shed(Held& out);  // mu_ held

    std::mutex releaseMu_;  // one release at a time, so the order holds
    mutable std::mutex mu_;  // guards what follows
    std::deque<HeldEvent> q_;
    std::size_t bytes_ = 0;
    bool releasing_ = false;  // one event is out of q_, in a take
    const std::size_t bound_;
};

}  // namespace korvane::events
