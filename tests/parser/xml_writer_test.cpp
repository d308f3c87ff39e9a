// The XML writer judged by an XML parser: in a 7 Days to Die-shaped
// serverconfig.xml (commented-out properties, two properties on one line,
// data-value, single quotes, blanks around "=", an element over three lines,
// a repeated property) each value text reads back as sent, under each key,
// comments and every other property as they were, and a second patch changes
// no byte; what an attribute cannot carry leaves the file as it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "game_readers.hpp"
#include "parser/writers.hpp"
#include "support/log_capture.hpp"

namespace {

using nlohmann::json;

// Every comment of a document, in order.
std::vector<std::string> comments(const std::string& doc) {
    std::vector<std::string> out;
    for (std::size_t a = doc.find("<!--"); a != std::string::npos; a = doc.find("<!--", a + 4)) {
        const std::size_t b = doc.find("-->", a + 4);
        if (b == std::string::npos) break;
        out.push_back(doc.substr(a, b + 3 - a));
        a = b;
    }
    return out;
}

TEST(XmlWriter, EveryValueReadsBackInAnXmlParser) {
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const std::string original = ktest::fixtureText("serverconfig.xml");
    const std::vector<std::string> keys = {
        "ServerSettings.ServerPort",  // a commented copy stands above it
        "ServerAdminSlots",           // data-value in front of value
        "ServerAdminSlotsPermission", // the second property of its line
        "ServerReservedSlots",        // single quotes, blanks around "="
        "TelnetPassword",             // over three lines
        "ServerMaxPlayerCount",       // twice in the file
        "ServerName",
    };
    struct Sent {
        std::string key, value, reads;
    };
    std::vector<Sent> sent;
    for (const auto& k : keys)
        for (const std::string v : {"26910", "", "A & B <\"x\">", "it's", "tab\there", "two\nlines", "cr\rhere",
                                    "Jürgen ✓ 😀", "]]>", "-->", "&amp; is text", "  blanks  "})
            sent.push_back({k, v, v});
    // A value given as a property element sets its value attribute, as XML reads it.
    sent.push_back({"ServerPort", "<property name=\"ServerPort\" data-value=\"9\" value='12'/>", "12"});
    sent.push_back({"ServerName", "<property name=\"ServerName\" value=\"a&amp;b\"/>", "a&b"});
    std::vector<json> finds;
    for (const auto& s : sent) finds.push_back({{s.key, s.value}});
    const auto run = ktest::patchEach(tmp, original, ".xml", "xml", finds);
    const json before = ktest::readXml({ktest::kParserTests + "/fixtures/serverconfig.xml"}).at(0);
    ASSERT_TRUE(before.is_array()) << before;
    const auto after = ktest::readXml(run.files);
    ASSERT_EQ(after.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(korvane::quote(sent[i].key) + " = " + korvane::quote(sent[i].value) + "\n" + run.once[i]);
        json want = before;
        const std::string name = sent[i].key.substr(sent[i].key.rfind('.') + 1);
        for (auto& p : want)
            if (p[0] == name) p[1] = sent[i].reads;
        EXPECT_EQ(after[i], want);
        EXPECT_FALSE(ktest::named(run, i));
        EXPECT_EQ(run.twice[i], run.once[i]) << "a second patch changed the file";
        EXPECT_EQ(comments(run.once[i]), comments(original));
    }
    EXPECT_TRUE(run.failed.empty()) << logs.text();
}

TEST(XmlWriter, CommentsAreNoPropertiesAndOnlyTheValueAttributeChanges) {
    const std::string doc =
        "<ServerSettings>\n"
        "\t<!-- <property name=\"UserDataFolder\" value=\"absolute path\" /> -->\n"
        "\t<!--\n"
        "\t<property name=\"ServerPort\" value=\"1\"/>\n"
        "\t-->\n"
        "\t<property name=\"ServerPort\" value=\"26900\"/>\n"
        "\t<![CDATA[ <property name=\"ServerPort\" value=\"2\"/> ]]>\n"
        "\t<property data-name=\"ServerPort\" name=\"Other\" value=\"3\"/>\n"
        "</ServerSettings>\n";
    testing::internal::CaptureStdout();
    auto r = korvane::parser::parseXmlFile(doc, {{"ServerPort", "26910"}, {"UserDataFolder", "/data"}}, "cfg.xml");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text();
    std::string want = doc;
    want.replace(want.find("26900"), 5, "26910");
    EXPECT_EQ(*r, want);
    EXPECT_EQ(out, "   → [xml] Property \"UserDataFolder\" nicht gefunden in cfg.xml\n");
}

TEST(XmlWriter, RefusesWhatAnAttributeCannotCarry) {
    const std::string doc = "<S>\n<property name=\"A\" value=\"1\"/>\n<property name=\"NoValue\"/>\n</S>\n";
    struct Case {
        korvane::parser::FlatKeys keys;
        std::string why;
    };
    for (const auto& c : std::vector<Case>{
             {{{"A", "\x01"}}, "U+0001"},
             {{{"A", "\xff"}}, "kein gültiges UTF-8"},
             {{{"NoValue", "1"}}, "kein value-Attribut"},
             {{{"X.A", "1"}, {"Y.A", "2"}}, "verschiedene Werte"},
         }) {
        auto r = korvane::parser::parseXmlFile(doc, c.keys, "f");
        ASSERT_FALSE(r) << *r;
        EXPECT_NE(r.error().text().find(c.why), std::string::npos) << r.error().text();
        EXPECT_NE(r.error().text().find("die Datei bleibt unverändert"), std::string::npos) << r.error().text();
    }
    // Through the patcher: the file stays byte for byte and is named.
    ktest::TempDir tmp;
    ktest::LogCapture logs;
    const auto run = ktest::patchEach(tmp, doc, ".xml", "xml", {json{{"A", "\x01"}}, json{{"A", "2"}}});
    EXPECT_EQ(run.once[0], doc);
    EXPECT_TRUE(ktest::named(run, 0));
    EXPECT_TRUE(logs.has("Fehler bei " + run.names[0] + ": der Wert für \"A\"")) << logs.text();
    EXPECT_FALSE(ktest::named(run, 1));
}

}  // namespace
