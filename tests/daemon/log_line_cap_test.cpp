// Lines of the log file are bounded: one long line neither fills the file
// nor rotates the copies before it away, and a cut line stays within the
// bound and, when it was a JSON object, stays one.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/jsonlog.hpp"
#include "daemon/logging.hpp"
#include "support/support.hpp"

namespace {

using korvane::daemon::RotatingFileWriter;
using korvane::daemon::RotationLimits;
using ojson = nlohmann::ordered_json;

// Where a plain cut line puts its mark.
std::string mark(std::size_t bytes) { return "… (gekürzt, " + std::to_string(bytes) + " Bytes)"; }

TEST(RotatingFileWriter, LongLinesAreCutAndRotateNothing) {
    ktest::TempDir dir;
    RotationLimits lim;
    // The lines come to 6 + 100 + 100 + 5 = 211 bytes once cut, well under 1000. Uncut, the
    // megabyte line alone would pass the rotation size.
    lim.max_bytes = 1000;
    lim.max_line_bytes = 100;
    {
        RotatingFileWriter w(dir / "daemon.log", lim);
        w.write("first\n");
        // The line break counts towards the bound: 100 letters alone would fit, the 101st byte
        // makes it too long.
        w.write(std::string(100, 'a') + "\n");   // 101 bytes: cut
        w.write(std::string(1 << 20, 'b') + "\n");  // far past the rotation size
        w.write("last\n");
        w.wait_idle();
    }
    EXPECT_EQ(ktest::names_in(dir.path()).size(), 1u) << "no rotation";
    // The mark is counted in bytes, not characters, and names the original length with its line
    // break. mark(101) takes 25 bytes, so 74 letters, the mark and the line break make exactly
    // 100; mark(1048577) takes 29 and leaves 70 letters.
    EXPECT_EQ(korvane::read_file(dir / "daemon.log").value_or(""),
              "first\n" + std::string(100 - 1 - mark(101).size(), 'a') + mark(101) + "\n" +
                  std::string(100 - 1 - mark(1048577).size(), 'b') + mark(1048577) + "\nlast\n");
}

// A line as the structured logger writes it.
std::string jsonLine(const ojson& fields) {
    // Keeps the order level, component, own fields, time, message. A field given by the caller
    // wins over the fixed time and message, which are only added when absent; the fixed time also
    // keeps line lengths predictable.
    ojson j{{"level", "error"}, {"component", "worker"}};
    for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
    if (!j.contains("time")) j["time"] = "2026-12-16T20:00:00+01:00";
    if (!j.contains("message")) j["message"] = "❌ Task fehlgeschlagen";
    return j.dump() + "\n";
}

// Each case writes one line to a fresh file. The loop checks what holds for all of them (bound,
// single line, still an object if it was one), and the case's own check looks at what was kept.
TEST(RotatingFileWriter, ACutLineStaysWithinTheBoundAndAJsonLineStaysJson) {
    constexpr std::size_t kMax = 64 * 1024;
    // 40000 characters of two bytes each, hence the 80000 in the marks below.
    const std::string umlauts = [] {
        std::string s;
        for (int i = 0; i < 40000; ++i) s += "ä";
        return s;
    }();
    // Members of their own (written out: an ordered object grows slowly).
    auto withKeys = [](const std::string& message) {
        std::string l = R"({"level":"error","component":"worker",)";
        // The members alone take 75780 bytes (5000 of 13, 900 of 11, 90 of 9 and 10 of 7), more
        // than the 65536 allowed, so shortening texts cannot make this line fit.
        for (int i = 0; i < 6000; ++i) l += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return l + R"("time":"2026-12-16T20:00:00+01:00","message":)" + ojson(message).dump() + "}\n";
    };
    const std::string many = withKeys("❌ Task fehlgeschlagen"), manyAndLong = withKeys(umlauts);
    struct Case {
        const char* name;
        std::string line;
        // Checks on the written line; null: written as it is.
        std::function<void(const std::string& out, const ojson& j)> check;
        bool json = true;
    };
    const Case cases[] = {
        {"plain line within the bound", "2026/12/16 20:00:00 kurz\n", nullptr, false},
        {"plain line at the bound", std::string(kMax - 1, 'a') + "\n", nullptr, false},
        {"JSON line at the bound", [] {
             // Measures the line with an empty message, then fills the rest. Since 'm' needs no
             // escaping, the result is exactly kMax bytes with its line break and must come
             // through unchanged.
             std::string l = jsonLine({{"message", ""}});
             return jsonLine({{"message", std::string(kMax - l.size(), 'm')}});
         }(), nullptr},
        {"plain line over the bound",
         std::string(kMax, 'a') + "\n",
         [](const std::string& out, const ojson&) {
             // One byte over the bound: 65508 letters, 27 bytes of mark and the line break give
             // 65536 again.
             EXPECT_EQ(out, std::string(kMax - 1 - mark(kMax + 1).size(), 'a') + mark(kMax + 1) + "\n");
         },
         false},
        {"plain line cut inside a character",
         "2026/12/16 20:00:00 " + umlauts + "\n",
         [](const std::string& out, const ojson&) {
             // Takes off the 20 bytes of date and time in front and the mark and line break
             // behind. What remains is only two-byte characters, so an odd length would mean half
             // of one was left.
             const std::string body = out.substr(20, out.size() - 20 - 1 - mark(20 + 80000 + 1).size());
             EXPECT_EQ(body.size() % 2, 0u) << "a character split";
             EXPECT_TRUE(out.ends_with(mark(80021) + "\n"));
         },
         false},
        {"line that only looks like JSON", "{" + std::string(kMax, 'z') + "\n",
         [](const std::string& out, const ojson&) { EXPECT_TRUE(out.ends_with(mark(kMax + 2) + "\n")); }, false},
        {"long message",
         jsonLine({{"message", std::string(100000, 'x')}}),
         [](const std::string& out, const ojson& j) {
             // A lower limit as well: cutting the message to almost nothing would keep the bound
             // but lose the text.
             EXPECT_GT(out.size(), kMax - 64) << "cut further than the bound asks";
             const auto m = j["message"].get<std::string>();
             EXPECT_TRUE(m.starts_with("xxxx")) << m.substr(0, 40);
             // In a JSON line the mark counts the bytes of the field's own text, not those of the
             // whole line.
             EXPECT_TRUE(m.ends_with(mark(100000))) << m.substr(m.size() - 40);
             EXPECT_EQ(j["level"], "error");
             EXPECT_EQ(j["component"], "worker");
             EXPECT_EQ(j["time"], "2026-12-16T20:00:00+01:00");
         }},
        {"text of escapes only",
         jsonLine({{"error", std::string(30000, '\x01')}}),
         [](const std::string&, const ojson& j) {
             const auto e = j["error"].get<std::string>();
             EXPECT_TRUE(e.ends_with(mark(30000))) << e.substr(e.size() - 40);
             EXPECT_EQ(j["message"], "❌ Task fehlgeschlagen");
         }},
        {"two long fields and a nested one",
         jsonLine({{"error", std::string(50000, 'e')},
                   {"output", {{"lines", ojson::array({std::string(50000, 'o'), "kurz"})}}},
                   {"message", std::string(50000, 'm')}}),
         [](const std::string&, const ojson& j) {
             EXPECT_TRUE(j["error"].get<std::string>().ends_with(mark(50000)));
             EXPECT_TRUE(j["message"].get<std::string>().ends_with(mark(50000)));
             // Texts inside nested objects and arrays are shortened too, each with its own mark,
             // while the short neighbour stays whole.
             EXPECT_TRUE(j["output"]["lines"][0].get<std::string>().ends_with(mark(50000)));
             EXPECT_EQ(j["output"]["lines"][1], "kurz");
         }},
        {"many keys", many,
         [&](const std::string&, const ojson& j) {
             // With too many members, the line shrinks to the four basic ones plus
             // truncated_bytes, the size of the whole original line. Comparing dumps checks their
             // order as well.
             EXPECT_EQ(j.dump(), ojson({{"level", "error"},
                                        {"component", "worker"},
                                        {"time", "2026-12-16T20:00:00+01:00"},
                                        {"message", "❌ Task fehlgeschlagen"},
                                        {"truncated_bytes", many.size()}})
                                     .dump());
         }},
        {"many keys and a long message", manyAndLong,
         [&](const std::string& out, const ojson& j) {
             // Both measures together: the extra members are dropped and the message is still cut,
             // so the line counts 80000 bytes in its mark and the full line size in
             // truncated_bytes.
             EXPECT_EQ(j["truncated_bytes"], manyAndLong.size());
             const auto m = j["message"].get<std::string>();
             EXPECT_TRUE(m.starts_with("ää")) << m.substr(0, 40);
             EXPECT_TRUE(m.ends_with(mark(80000))) << m.substr(m.size() - 40);
             EXPECT_GT(out.size(), kMax - 64);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktest::TempDir dir;
        RotationLimits lim;
        lim.max_line_bytes = kMax;
        {
            // The inner scope destroys the writer before the file is read.
            RotatingFileWriter w(dir / "daemon.log", lim);
            w.write(c.line);
        }
        const std::string out = korvane::read_file(dir / "daemon.log").value_or("");
        EXPECT_LE(out.size(), kMax);
        ASSERT_TRUE(out.ends_with('\n'));
        // The first line break is also the last byte, so nothing was split over two lines.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
        ojson j;
        if (c.json) {
            // Parsing without exceptions gives a discarded value for broken text, which the next
            // check reports along with the start of the line.
            j = ojson::parse(out, nullptr, false);
            ASSERT_TRUE(j.is_object()) << out.substr(0, 200);
        }
        if (c.check) {
            c.check(out, j);
        } else {
            EXPECT_EQ(out, c.line);
        }
    }
}

// The structured logger's long line reaches the file as JSON.
TEST(RotatingFileWriter, TheStructuredLoggersLongLineStaysJson) {
    ktest::TempDir dir;
    {
        // No limits are passed, so this runs with the defaults that the size check below refers
        // to. The pointer and the temporary loggers are gone at the closing brace, before the file
        // is read.
        auto w = std::make_shared<RotatingFileWriter>(dir / "daemon.log");
        korvane::jsonlog::Logger(w).with("component", "worker").error("❌ Task fehlgeschlagen",
                                                                       {{"error", std::string(256 << 10, 'e')}});
    }
    const std::string out = korvane::read_file(dir / "daemon.log").value_or("");
    EXPECT_LE(out.size(), RotationLimits{}.max_line_bytes);
    const ojson j = ojson::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out.substr(0, 200);
    EXPECT_EQ(j["component"], "worker");
    EXPECT_EQ(j["message"], "❌ Task fehlgeschlagen");
    EXPECT_TRUE(j["error"].get<std::string>().ends_with(mark(256 << 10)));
}

}  // namespace
