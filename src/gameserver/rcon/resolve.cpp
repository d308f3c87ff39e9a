#include "gameserver/rcon/resolve.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/thread.hpp"

namespace korvane::gameserver::rcon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What the lookup task hands back; shared, because the caller may be gone when it ends.
struct Lookup {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool done = false;
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
};

}  // namespace

Result<std::vector<tcp::endpoint>> ResolveWithin(const std::string& host, const std::string& port,
                                                 Deadline deadline) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    unsigned short number = 0;
    const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!ec && perr == std::errc() && end == port.data() + port.size())
        return std::vector<tcp::endpoint>{tcp::endpoint(ip, number)};

    auto lookup = std::make_shared<Lookup>();
    // Detached: the caller's deadline may pass before the system's lookup returns.
    auto made = startThread("lookup " + host, [lookup, host, port] {
        asio::io_context io;
        tcp::resolver resolver(io);
        boost::system::error_code e;
        auto results = resolver.resolve(host, port, e);
        std::vector<tcp::endpoint> eps;
        for (const auto& r : results) eps.push_back(r.endpoint());
        {
            std::lock_guard lk(lookup->mu);
            lookup->ec = e;
            lookup->endpoints = std::move(eps);
            lookup->done = true;
        }
        lookup->cv.notify_all();
    });
    // No thread for the lookup (the host's limit): this dial fails and is tried again later.
    if (!made) return fail(Error(fmt::format("lookup {}: {}", host, made.error().text()), Errc::io));
    made->detach();

    std::unique_lock lk(lookup->mu);
    if (deadline == kNoDeadline)
        lookup->cv.wait(lk, [&] { return lookup->done; });
    else if (!lookup->cv.wait_until(lk, deadline, [&] { return lookup->done; }))
        return fail(Error("i/o timeout", Errc::timeout));
    if (lookup->ec) return fail(Error(lookup->ec.message(), Errc::io));
    if (lookup->endpoints.empty()) return fail(Error("no such host", Errc::io));
    return std::move(lookup->endpoints);
}

}  // namespace korvane::gameserver::rcon
