// A console's input against a connection whose game reads only when the test
// lets it: lines go out in order and whole, what does not fit is refused at
// once, and a write that misses its deadline ends the input.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gameserver/docker/console.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
using namespace std::chrono_literals;

namespace {

// The game's end of a console connection: it takes `room` more bytes, then
// a writer waits until the game reads again, the connection closes or the
// write's limit passes.
class Pipe : public Stream {
public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
    Status Write(std::string_view d) override { return WriteWithin(d, 1h); }
    Result<std::size_t> TryWrite(std::string_view d) override {
        std::lock_guard lk(mu);
        if (broken) return fail("broken pipe", Errc::io);
        return take(d);
    }
    Status WriteWithin(std::string_view d, std::chrono::milliseconds limit) override {
        std::unique_lock lk(mu);
        ++waitingWrites;
        auto until = std::chrono::steady_clock::now() + limit;
        Status st = ok();
        while (!d.empty()) {
            if (!cv.wait_until(lk, until, [&] { return room > 0 || closed || broken; })) {
                st = fail("write: Zeitüberschreitung", Errc::timeout);
                break;
            }
            if (closed || broken) {
                st = fail(closed ? "write: connection closed" : "broken pipe", Errc::io);
                break;
            }
            d.remove_prefix(take(d));
        }
        --waitingWrites;
        return st;
    }
    void Close() override {
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
    }
    // The game reads n bytes.
    void read(std::size_t n) {
        std::lock_guard lk(mu);
        room += n;
        cv.notify_all();
    }
    void breakIt() {
        std::lock_guard lk(mu);
        broken = true;
        cv.notify_all();
    }
    std::string got() {
        std::lock_guard lk(mu);
        return written;
    }
    bool writing() {
        std::lock_guard lk(mu);
        return waitingWrites > 0;
    }

    std::size_t room = 0;  // guarded by mu

private:
    std::size_t take(std::string_view d) {
        std::size_t n = std::min(room, d.size());
        written.append(d.substr(0, n));
        room -= n;
        return n;
    }
    std::mutex mu;  // guards everything
    std::condition_variable cv;
    std::string written;
    bool closed = false, broken = false;
    int waitingWrites = 0;
};

std::string lines(char from, char to, std::size_t len) {
    std::string s;
    for (char c = from; c <= to; ++c) s += std::string(len, c) + "\n";
    return s;
}

// The game stops reading after part of the first line: the rest of it and
// the next lines wait, whatever passes either bound is refused at once, and
// once the game reads again everything arrives whole and in order.
TEST(ConsoleInput, QueuesWhileTheGameDoesNotReadAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* what;
        ConsoleInputLimits limits;
        std::size_t len;      // of each line
        char lastTaken;       // lines 'a'.. up to this one are taken
        std::string refusal;  // of the next one
    } cases[] = {
        {"line bound", {4, 1024, 1h}, 10, 'd', "Console-Puffer voll (4 Zeilen / 1 KiB warten) – der Server liest seine Console nicht"},
        {"byte bound", {64, 1024, 1h}, 299, 'c', "Console-Puffer voll (3 Zeilen / 1 KiB warten) – der Server liest seine Console nicht"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pipe = std::make_shared<Pipe>();
        pipe->read(3);  // the game takes three bytes, then reads no more
        ConsoleStream con(nullptr, pipe, [pipe] { pipe->Close(); }, c.limits, "t");
        for (char l = 'a'; l <= c.lastTaken; ++l) ASSERT_TRUE(con.SendCommand(std::string(c.len, l))) << l;
        auto refused = con.SendCommand(std::string(c.len, c.lastTaken + 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.refusal);
        auto tooLong = con.SendCommand(std::string(c.limits.maxBytes, 'z'));
        ASSERT_FALSE(tooLong);
        EXPECT_EQ(tooLong.error().text(),
                  fmt::format("Console-Zeile zu lang ({} Bytes, höchstens {})", c.limits.maxBytes,
                              c.limits.maxBytes - 1));
        EXPECT_EQ(pipe->got(), std::string(3, 'a'));

        pipe->read(1 << 20);  // the game reads again
        const std::string want = lines('a', c.lastTaken, c.len);
        ASSERT_TRUE(ktest::eventually([&] { return pipe->got() == want; }, 10s)) << pipe->got();
        // Drained: the next line goes out at once again.
        ASSERT_TRUE(ktest::eventually([&] { return !pipe->writing(); }, 10s));
        ASSERT_TRUE(con.SendCommand("next"));
        ASSERT_TRUE(ktest::eventually([&] { return pipe->got() == want + "next\n"; }, 10s));
        con.Close();
    }
}

// A line that cannot be written in time ends the input: it and the waiting
// lines are dropped with a log line, every later line is refused at once
// with the reason, and a game that reads again changes nothing.
TEST(ConsoleInput, AWriteThatMissesItsDeadlineEndsTheInput) {
    ktest::LogCapture logs;
    auto pipe = std::make_shared<Pipe>();
    ConsoleStream con(nullptr, pipe, [pipe] { pipe->Close(); }, {8, 4096, 200ms}, "abc123");
    ASSERT_TRUE(con.SendCommand("first"));
    ASSERT_TRUE(con.SendCommand("second"));
    const std::string reason =
        "Console-Eingabe blockiert: der Server liest seine Console nicht (Zeile nicht binnen 200ms geschrieben)";
    ASSERT_TRUE(ktest::eventually([&] { return logs.has(reason); }, 10s));
    pipe->read(1 << 20);
    for (int i = 0; i < 3; ++i) {
        auto st = con.SendCommand("later");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), reason);
        EXPECT_TRUE(st.error().is(Errc::timeout));
    }
    EXPECT_NE(logs.text().find("⚠️  [Docker/Console] " + reason + " (abc123): 1 wartende Zeilen verworfen"),
              std::string::npos)
        << logs.text();
    EXPECT_EQ(pipe->got(), "");
    con.Close();
}

// Other ways the input ends: a connection that breaks under a waiting line,
// and a close while a line is being written (no stall is logged then, and
// the writer ends with the close rather than with its deadline).
TEST(ConsoleInput, BrokenOrClosedConnectionEndsTheInput) {
    {
        auto pipe = std::make_shared<Pipe>();
        ConsoleStream con(nullptr, pipe, nullptr, {8, 4096, 1h}, "t");
        ASSERT_TRUE(con.SendCommand("queued"));
        ASSERT_TRUE(ktest::eventually([&] { return pipe->writing(); }, 10s));
        pipe->breakIt();
        ASSERT_TRUE(ktest::eventually([&] { return !con.SendCommand("x"); }, 10s));
        EXPECT_EQ(con.SendCommand("x").error().text(), "Console-Eingabe beendet: broken pipe");
    }
    {
        ktest::LogCapture logs;
        auto pipe = std::make_shared<Pipe>();
        auto con = std::make_unique<ConsoleStream>(nullptr, pipe, [pipe] { pipe->Close(); },
                                                   ConsoleInputLimits{8, 4096, 1h}, "t");
        ASSERT_TRUE(con->SendCommand("queued"));
        ASSERT_TRUE(ktest::eventually([&] { return pipe->writing(); }, 10s));
        con->Close();
        EXPECT_EQ(con->SendCommand("x").error().text(), "Console wurde geschlossen");
        con.reset();  // joins the writer, which the close has ended
        EXPECT_FALSE(pipe->writing());
        EXPECT_EQ(logs.text().find("[Docker/Console]"), std::string::npos) << logs.text();
    }
}

}  // namespace
