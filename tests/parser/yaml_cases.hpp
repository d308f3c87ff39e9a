#pragma once
// YAML cases judged by the games' readers: one table of value texts, and a
// seeded generator of documents built from what real configs hold (block
// texts with every header and comments on it, flow mappings and lists,
// quoted and plain texts, comments everywhere, anchors, aliases and merges,
// with and without a final line feed, CRLF). A case is its text, the keys a
// patch sends and what each key's node reads a sent text as.
#include <cctype>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace yamltest {

// Texts a dashboard sends: the ones YAML 1.1 and 1.2 readers type apart or
// cannot load when written plain, and ordinary ones.
inline const std::vector<std::string>& valueTexts() {
    static const std::vector<std::string> v = {
        // words YAML 1.1 reads as booleans or null, in any case
        "yes", "no", "on", "off", "y", "n", "Y", "N", "YES", "No", "oFF", "True", "TRUE", "False", "null", "Null",
        "NULL", "~", "", "<nil>",
        // floats, infinities and not-a-number in the spellings a float parser takes
        "Nan", "nan", "NaN", "Inf", "-inf", "+Infinity", "infinity", "0x1p-2", "0x1.8p1", ".nan", ".inf", "-.inf",
        ".NaN", "+.inf", "1e+06", "2.5e+06", "1.234567e+06", "1e-05", "1E5", "0.5", "-0.0", "1.5", "3.14159", ".5",
        "5.", "1.0", "1e400", "1e-400", "1_000.5",
        // integers and what looks like one
        "25", "-17", "+5", "007", "010", "0", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
        "1_000", "0b101", "0o17", "0x10", "0x1F", "12:30", "1:20:30", "-1:30", "0123", "00", "-007",
        // integers beyond 64 bits
        "1234567890123456789012", "-98765432109876543210", "+000123456789012345678901", "18446744073709551616",
        // dates
        "2024-01-01", "2024-01-01 10:00:00", "2001-12-14t21:59:43.10-05:00",
        // characters YAML gives a meaning
        "a: b", "a:b", "a #b", "a#b", "#x", "https://x/?a=1", "?q", "a?b", "{x}", "[1]", "a,b", "a]b", "a}b", "-",
        "- x", "-x", "--", "---", "...", "@a", "`b", "%p", "&x", "*y", "!t", "|", "> f", "'q'", "\"dq\"", "it's",
        "say \"hi\"", "<<", "=", ":", "::1", "x:", "key: value # c", "\\", "C:\\new\\table", "back\\slash",
        // blanks and control characters
        " lead", "trail ", "  ", "tab\there", "\t", "line\nbreak", "two\nlines\n", "end\n\n", "crlf\r\nx", "\r",
        "\x7f", "\x01", "bell\a", "esc\x1b[0m",
        // line breaks and spaces YAML 1.1 takes apart
        "\xc2\x85", "x\xe2\x80\xa8" "y", "p\xe2\x80\xa9", "a\xc2\xa0" "b", "\xef\xbb\xbf" "bom", "\xc2\x9f",
        // ordinary texts
        "Hello World", "survival", "world_nether", "A Minecraft Server", "&cWelcome {PLAYER}!", "§aGreen",
        "é ü ß", "日本語", "\xf0\x9f\x98\x80", "25565", "0.0.0.0", "localhost", "user@example.com",
        "%player% joined", "{{NOT_SET}}", "/path/to/world", "a  b", "x y z",
    };
    return v;
}

// One key the patch sends.
struct CaseKey {
    std::string key;
    std::string value;
    bool asText = false;  // the node reads any text as a text (quoted, block, !!str)
    bool number = false;  // the node held a number
};
struct YamlCase {
    std::string name;
    std::string text;
    std::vector<CaseKey> keys;
    std::vector<std::string> repeated;  // dotted paths of keys a mapping holds twice (for some reader)
};

// The generator: cases(n) gives n documents and patches, the same for the
// same seed.
class YamlGenerator {
public:
    explicit YamlGenerator(std::uint64_t seed) : rng_(seed) {}

    std::vector<YamlCase> cases(std::size_t n) {
        std::vector<YamlCase> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(one(i));
        return out;
    }

private:
    struct Leaf {
        std::vector<std::string> path;
        bool asText;
        bool number = false;
    };

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
    template <class T>
    const T& any(const std::vector<T>& v) { return v[pick(v.size())]; }

    std::string pad(int n) const { return std::string(static_cast<std::size_t>(n), ' '); }
    std::string comment() { return "# c" + std::to_string(++comments_); }
    std::string key() { return "k" + std::to_string(++keys_); }
    std::string tail() { return chance(30) ? std::string(chance(50) ? " " : "   ") + comment() : std::string(); }
    void lineComments(int at) {
        if (chance(20)) text_ += "\n";
        if (chance(25)) text_ += pad(at) + comment() + "\n";
    }

    std::string plain() {
        // Texts of every first character that all readers read as texts.
        static const std::vector<std::string> v = {"5", "25565", "survival", "Hello World", "0.75", "true", "false",
                                                   "world_nether", "-3", "a.b.c", "x y", "changeme", "MyServer",
                                                   "./start.sh", "10m", "3.3.0", "${description}", "0.0.0.0:25565",
                                                   "Hello, world", "~/worlds", "-server", ".hidden", "$HOME"};
        return any(v);
    }
    static bool plainIsNumber(const std::string& v) { return v == "5" || v == "25565" || v == "0.75" || v == "-3"; }
    // Does every reader read the plain value as a text (so that the node
    // reads any value sent as a text)?
    static bool plainIsText(const std::string& v) { return !plainIsNumber(v) && v != "true" && v != "false"; }
    Leaf plainLeaf(std::vector<std::string> path, const std::string& v) { return {std::move(path), plainIsText(v), plainIsNumber(v)}; }
    std::string quoted() {
        static const std::vector<std::string> v = {"'It''s'", "'~'", "\"a\\tb\\n\"", "\"25\"", "'yes'", "\"\"",
                                                   "\"&c[Admin] {DISPLAYNAME}\"", "'<{DISPLAYNAME}> {MESSAGE}'"};
        return any(v);
    }

    // A block text after "key:" at the entries' indent at.
    void blockText(int at) {
        const std::string style = chance(50) ? "|" : ">";
        static const std::vector<std::string> chomp = {"", "-", "+"};
        const std::string c = any(chomp);
        const bool digit = chance(25);
        std::string header = style + (digit && chance(50) ? std::to_string(ind_) + c : c + (digit ? std::to_string(ind_) : ""));
        text_ += " " + header + tail() + "\n";
        if (chance(25)) {
            // An empty text: the next line stands no further in than the key
            // (a sibling, a comment, a blank line, the end of the file).
            if (chance(30)) text_ += "\n";
            return;
        }
        const int lines = 1 + static_cast<int>(pick(3));
        for (int l = 0; l < lines; ++l) {
            if (l > 0 && chance(25)) text_ += "\n";
            text_ += pad(at + ind_) + (digit && l == 0 && chance(50) ? "  " : "") + any(std::vector<std::string>{
                                                                                       "Welcome, {PLAYER}!", "Type /help",
                                                                                       "line # not a comment", "a: b"}) +
                     "\n";
        }
        for (int b = static_cast<int>(pick(3)); b > 0; --b) text_ += "\n";
    }

    void mapping(int at, std::vector<std::string> path, int depth, bool first) {
        const int entries = 1 + static_cast<int>(pick(depth == 0 ? 6 : 4));
        maps_.push_back(path);
        std::vector<std::string> names;
        for (int e = 0; e < entries; ++e) {
            if (!(first && e == 0)) {
                lineComments(at);
                text_ += pad(at);
            }
            const std::string k = key();
            names.push_back(k);
            auto here = path;
            here.push_back(k);
            text_ += k + ":";
            if (chance(6)) {
                // An explicit entry: "? key" and ": value" on lines of their own.
                text_.resize(text_.size() - k.size() - 1);
                text_ += "? " + k + tail() + "\n" + pad(at) + ":";
            }
            const std::size_t kind = pick(depth < 2 ? 13 : 10);
            switch (kind) {
            case 0:
            case 1: {
                const std::string v = plain();
                text_ += " " + v + tail() + "\n";
                leaves_.push_back(plainLeaf(here, v));
                break;
            }
            case 2:
                text_ += " " + quoted() + tail() + "\n";
                leaves_.push_back({here, true});
                break;
            case 3:
                blockText(at);
                leaves_.push_back({here, true});
                break;
            case 4: {  // a null, with a commented-out value below
                text_ += tail() + "\n";
                if (chance(40)) text_ += pad(at) + comment() + "\n";
                leaves_.push_back({here, false});
                break;
            }
            case 5: {  // a flow mapping, maybe over lines with its brace at column 0
                const std::string a = key(), b = key(), v = plain();
                if (chance(20))
                    text_ += " {\n" + pad(at + ind_) + a + ": " + v + ",\n" + pad(at + ind_) + b + ": " +
                             (chance(50) ? quoted() : plain()) + "\n}" + tail() + "\n";
                else
                    text_ += " {" + a + ": " + v + ", " + b + ": " + (chance(50) ? quoted() : plain()) + "}" + tail() + "\n";
                leaves_.push_back(plainLeaf(cat(here, a), v));
                maps_.push_back(here);
                break;
            }
            case 6:
                if (chance(25)) {  // closed at column 0, as JSON pasted into a value is
                    text_ += " [\n" + pad(at + ind_) + plain() + ",\n" + pad(chance(50) ? 0 : at) + quoted() + "\n]" +
                             tail() + "\n";
                    break;
                }
                text_ += " [" + plain() + ", " + quoted() + (chance(50) ? ",\n" + pad(at + ind_) + plain() : "") + "]" +
                         tail() + "\n";
                break;
            case 7: {  // an anchored scalar, or an alias of an earlier anchor
                if (!anchors_.empty() && chance(50)) {
                    text_ += " *" + any(anchors_) + tail() + "\n";
                    aliased_.push_back(here);
                } else {
                    const std::string a = "a" + std::to_string(++anchorCount_), v = plain();
                    text_ += " &" + a + " " + v + tail() + "\n";
                    anchors_.push_back(a);
                    leaves_.push_back(plainLeaf(here, v));
                }
                break;
            }
            case 8:
                text_ += " !!str " + std::string(chance(50) ? "25565" : "0042") + tail() + "\n";
                leaves_.push_back({here, true});
                break;
            case 9: {  // a list of texts or of mappings
                text_ += tail() + "\n";
                const int items = 1 + static_cast<int>(pick(3));
                for (int i = 0; i < items; ++i) {
                    lineComments(at + ind_);
                    if (chance(50)) text_ += pad(at + ind_) + "- " + plain() + tail() + "\n";
                    else text_ += pad(at + ind_) + "- " + key() + ": " + plain() + "\n" + pad(at + ind_ + 2) + key() +
                                  ": " + quoted() + tail() + "\n";
                }
                break;
            }
            default: {  // a nested mapping, maybe anchored, maybe merging an earlier one
                std::string props, a;
                if (chance(25)) {
                    a = "a" + std::to_string(++anchorCount_);
                    props = " &" + a;
                }
                text_ += props + tail() + "\n";
                if (!mapAnchors_.empty() && chance(30)) {
                    text_ += pad(at + ind_) + "<<: *" + any(mapAnchors_) + "\n";
                }
                mapping(at + ind_, here, depth + 1, false);
                // Aliases come after the whole mapping: one inside it would make it hold itself.
                if (!a.empty()) {
                    anchoredMaps_.push_back(here);
                    mapAnchors_.push_back(a);
                    anchors_.push_back(a);
                }
                break;
            }
            }
        }
        // A key the mapping holds twice (the readers take the last), or
        // two spellings of one boolean that YAML 1.1 readers take as one.
        if (chance(4) && !names.empty()) {
            const std::string k = any(names);
            lineComments(at);
            text_ += pad(at) + k + ": " + plain() + tail() + "\n";
            repeated_.push_back(dotted(cat(path, k)));
            leaves_.push_back({cat(path, k), false});
        } else if (chance(3)) {
            static const std::vector<std::pair<std::string, std::string>> same = {{"on", "yes"}, {"off", "No"}, {"true", "ON"}};
            const auto& [k1, k2] = any(same);
            text_ += pad(at) + k1 + ": " + plain() + "\n" + pad(at) + k2 + ": " + plain() + "\n";
            repeated_.push_back(dotted(cat(path, k1)));
            repeated_.push_back(dotted(cat(path, k2)));
            leaves_.push_back({cat(path, k1), false});
        } else if (chance(3)) {
            // Keys that are one for the readers (1 and the octal 01, two
            // nulls), and a text key beside a number key of the same text,
            // which the readers tell apart but a key sent cannot.
            static const std::vector<std::pair<std::string, std::string>> same = {{"1", "01"}, {"~", "null"}, {"'1'", "1"}};
            const auto& [k1, k2] = any(same);
            text_ += pad(at) + k1 + ": " + plain() + "\n" + pad(at) + k2 + ": " + plain() + "\n";
            const std::string name = k2 == "null" ? "~" : "1";
            repeated_.push_back(dotted(cat(path, name)));
            if (k1 != "'1'") repeated_.push_back(dotted(cat(path, k2)));
            leaves_.push_back({cat(path, name), false});
        }
    }

    static std::vector<std::string> cat(std::vector<std::string> p, const std::string& k) {
        p.push_back(k);
        return p;
    }
    static std::string dotted(const std::vector<std::string>& p) {
        std::string s;
        for (const auto& part : p) s += (s.empty() ? "" : ".") + part;
        return s;
    }

    YamlCase one(std::size_t i) {
        text_.clear();
        leaves_.clear();
        maps_.clear();
        aliased_.clear();
        anchors_.clear();
        mapAnchors_.clear();
        anchoredMaps_.clear();
        repeated_.clear();
        keys_ = comments_ = anchorCount_ = 0;
        ind_ = chance(50) ? 2 : 4;
        if (chance(30)) text_ += comment() + "\n" + (chance(50) ? "\n" : "");
        if (chance(10)) text_ += "---" + (chance(50) ? " " + comment() : std::string()) + "\n";
        mapping(0, {}, 0, false);
        if (chance(30)) text_ += (chance(50) ? "\n" : "") + comment() + "\n";
        if (chance(25) && !text_.empty() && text_.back() == '\n') text_.pop_back();
        YamlCase c;
        c.name = "case" + std::to_string(i) + ".yaml";
        const auto& values = valueTexts();
        const int n = 1 + static_cast<int>(pick(3));
        std::map<std::string, bool> used;
        for (int k = 0; k < n; ++k) {
            CaseKey ck;
            ck.value = any(values);
            const std::size_t what = pick(10);
            if (what < 6 && !leaves_.empty()) {
                const Leaf& l = any(leaves_);
                ck.key = dotted(l.path);
                ck.asText = l.asText;
                ck.number = l.number;
            } else if (what < 8) {
                ck.key = dotted(cat(any(maps_), "new" + std::to_string(k)));
            } else if (what < 9 && !aliased_.empty()) {
                ck.key = dotted(cat(any(aliased_), "x"));
            } else if (!anchoredMaps_.empty() && chance(50)) {
                ck.key = dotted(cat(any(anchoredMaps_), "port"));
            } else {
                ck.key = "top" + std::to_string(k) + ".sub";
            }
            if (used[ck.key]) continue;
            used[ck.key] = true;
            c.keys.push_back(ck);
        }
        const bool crlf = chance(15);
        if (crlf) {
            std::string t;
            for (char ch : text_) t += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            text_ = t;
        }
        c.text = text_;
        c.repeated = repeated_;
        return c;
    }

    std::mt19937_64 rng_;
    std::string text_;
    int ind_ = 2;
    int keys_ = 0, comments_ = 0, anchorCount_ = 0;
    std::vector<Leaf> leaves_;
    std::vector<std::vector<std::string>> maps_, aliased_, anchoredMaps_;
    std::vector<std::string> repeated_;
    std::vector<std::string> anchors_, mapAnchors_;
};

}  // namespace yamltest
