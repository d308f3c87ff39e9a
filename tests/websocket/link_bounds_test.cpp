// The dashboard link against a peer that stops reading: what waits to be
// written is bounded in bytes as in frames, and what waits to be taken by
// the message loop holds the reading back until the write deadline ends
// the session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "harness.hpp"
#include "websocket/connection.hpp"

namespace {

using namespace wstest;
using korvane::Context;
using korvane::Status;
using korvane::websocket::Client;
using korvane::websocket::Command;
using korvane::websocket::Connection;
using korvane::websocket::DialOptions;
using korvane::websocket::Reply;

TEST(LinkBounds, SendersWaitOnceTheUnwrittenBytesPassTheBoundAndAllGoOutOnceTheyMove) {
    ktest::FakeDashboard fake;
    DialOptions o;
    o.caFile = fake.ca_file().string();
    o.sendQueueBytes = 1u << 20;
    auto c = Connection::Dial(Context::background(), fake.url(), o);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(fake.wait_connections(1, kWait));
    fake.set_reading(false);

    // Far fewer frames than their count bound, far more bytes than the
    // socket buffers and the byte bound take together.
    constexpr int kFrames = 64;
    const std::string frame(1u << 20, 'x');
    std::atomic<int> handed{0}, written{0}, failed{0};
    std::jthread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            (*c)->Send(frame, [&](const Status& st) { ++(st ? written : failed); });
            ++handed;
        }
    });
    // Until the sender stops moving.
    int seen = -1;
    ASSERT_TRUE(ktest::eventually(
        [&] {
            int now = handed.load();
            bool still = now == seen;
            seen = now;
            return still;
        },
        kWait, 500ms));
    EXPECT_LT(handed.load(), kFrames / 2) << "the sender never waited";

    fake.set_reading(true);
    EXPECT_TRUE(ktest::eventually([&] { return written.load() == kFrames; }, 3 * kWait)) << written.load();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(fake.wait_for([&](const auto& fs) { return fs.size() == kFrames; }, kWait));
}

TEST(LinkBounds, ALoopStuckOnAReplyHoldsTheReadingBackUntilTheWriteDeadlineEndsTheSession) {
    Harness h;
    h.standard_handlers = false;
    h.opts.inbound_bytes = 1u << 20;
    h.opts.write_timeout = 5s;
    Client& c = h.make();
    // Each reply is larger than the socket buffers take in a few.
    c.router().Add("test.large", [](const Context&, const Command&) {
        return Reply::Response("test.large", "", true, "", json{{"output", std::string(2u << 20, 'r')}});
    });
    h.start();
    ASSERT_TRUE(h.wait_connected());

    h.fake.set_reading(false);
    const std::size_t before = h.fake.written(1);
    constexpr std::size_t kCommands = 600;
    const std::string padding(64u << 10, 'p');
    for (std::size_t i = 0; i < kCommands; ++i)
        ASSERT_TRUE(h.fake.send_command("c" + std::to_string(i), "test.large", {{"padding", padding}}));

    // The stuck write breaks the session; the paused reader reports its end
    // and the client dials again.
    EXPECT_TRUE(h.fake.wait_connections(2, 12 * kWait));
    EXPECT_TRUE(ktest::eventually([&] { return c.Connected(); }, kWait));
    // Until then the daemon held back what it could not take: much of it
    // never left the peer (what the socket buffers took in a few dozen,
    // heartbeat answers a handful).
    const std::size_t taken = h.fake.written(1) - before;
    RecordProperty("commands_taken", static_cast<int>(taken));
    EXPECT_LT(taken, kCommands - 100) << "the daemon read on while its loop was stuck";
}

}  // namespace
