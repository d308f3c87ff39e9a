// A dial with this process's descriptor table full: an error of the dial,
// whatever part of the connection finds no descriptor, never a throw out of
// it; with descriptors free again the next dial goes through.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/detail/throw_error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "harness.hpp"
#include "support/descriptor_table.hpp"
#include "websocket/connection.hpp"

namespace {

using namespace wstest;

TEST(ConnectionExhaustion, FullDescriptorTableFailsTheDialAndTheNextOneGoesThrough) {
    ktest::FakeDashboard fake;
    ws::DialOptions o;
    o.caFile = fake.ca_file().string();
    o.timeout = 20s;
    {
        // A first dial with descriptors, so that the sanitizer's type check has
        // seen the objects involved (its probe of an unseen one needs a pipe).
        auto c = ws::Connection::Dial(korvane::Context::background(), fake.url(), o);
        ASSERT_TRUE(c) << c.error().text();
        try {
            boost::asio::detail::throw_error(
                boost::system::error_code(EMFILE, boost::system::system_category()), "epoll");
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("epoll"), std::string::npos);
            // The text the failed dial is made of, formatted as the dial formats it.
            EXPECT_NE(fmt::format("verbindungsaufbau: {}", e.what()).find("epoll"), std::string::npos);
        }
    }

    ktest::FullDescriptorTable table(512);
    ASSERT_TRUE(table.Full());

    // None free: the event queue cannot be made.
    auto failed = ws::Connection::Dial(korvane::Context::background(), fake.url(), o);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("verbindungsaufbau: "), std::string::npos) << failed.error().text();
    EXPECT_NE(failed.error().text().find(std::strerror(EMFILE)), std::string::npos) << failed.error().text();

    table.Release(512);
    auto again = ws::Connection::Dial(korvane::Context::background(), fake.url(), o);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(fake.wait_connections(2, kWait));
}

}  // namespace
