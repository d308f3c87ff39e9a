// The YAML writer. libfyaml parses the file into events, from which this
// writer builds a tree of its own with the source range of every node; the
// comments and blank lines are taken from the source between the nodes (so
// nothing depends on the library's experimental comment parsing), and the
// tree is written back with four blanks per level. A node the patch does not
// touch is written in its source form (quotes, block headers, flow layout).
#include <libfyaml.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

namespace {

constexpr size_t npos = std::string::npos;

// Most directives (%YAML, %TAG) a file may have.
constexpr std::size_t kMaxYamlDirectives = 64;

// One node, kept small: a file may hold millions of them. What few nodes
// have (an anchor, a tag) lives beside the node.
struct YNode {
    enum Kind : std::uint8_t { Scalar, Mapping, Sequence, Alias } kind = Scalar;
    std::int8_t style = FYNS_PLAIN;
    bool changed = false;             // value set by the patch
    bool dirty = false;               // something at or below changed
    bool openEnd = false;             // block scalar: its last line ends the file without a line break
    bool repeated = false;            // mapping key: the mapping holds it more than once (for some reader)
    bool heldText = false;            // changed scalar: the node it replaced read as a text in every reader
    bool heldNumber = false;          // changed scalar: the node it replaced read as a number in every reader
    bool explicitKey = false;         // mapping key written as "? key"
    size_t start = npos, end = npos;  // source range, quotes and brackets included
    size_t header = npos;             // block scalar: position of "|" or ">"
    std::string value;                // scalar text, alias name
    struct Props {
        std::string anchor;  // without "&"
        std::string tag;     // as written in the file; for a changed scalar the one it keeps
        size_t anchorPos = npos;  // where the anchor stands in the file
    };
    std::unique_ptr<Props> props;
    std::vector<YNode> kids;  // mapping: key, value, key, value, …; sequence: the items

    const std::string& anchor() const { return props ? props->anchor : none(); }
    const std::string& tag() const { return props ? props->tag : none(); }
    void setAnchor(std::string a) { own().anchor = std::move(a); }
    void setTag(std::string t) { own().tag = std::move(t); }
    size_t pairs() const { return kids.size() / 2; }
    YNode& key(size_t i) { return kids[2 * i]; }
    const YNode& key(size_t i) const { return kids[2 * i]; }
    YNode& val(size_t i) { return kids[2 * i + 1]; }
    const YNode& val(size_t i) const { return kids[2 * i + 1]; }

private:
    static const std::string& none() {
        static const std::string empty;
        return empty;
    }
    Props& own() {
        if (!props) props = std::make_unique<Props>();
        return *props;
    }
};

struct Note {
    size_t pos;
    int line;
    bool blank;
    int lead;  // blanks in front of the "#"
    std::string text;
};

std::string tokenText(fy_token* t) {
    size_t len = 0;
    const char* s = t ? fy_token_get_text(t, &len) : nullptr;
    return s ? std::string(s, len) : std::string();
}

// Most blank lines in a row one scalar may hold. The library takes time
// with the square of such a run to give the scalar's text (a run of a
// million lines: many minutes), and a block scalar keeps a piece per line
// of it; no configuration has more than a few in a row.
constexpr std::size_t kMaxBlankRun = 64;

// What the text of a scalar whose content stands at body costs while it is
// taken from the library: the library's copy of the text (an escape may
// give up to half again as many bytes as it takes: "\L" is U+2028), the
// writer's own copy, and the list of pieces the library cuts a line of the
// scalar into while it decodes it (a run of blank lines counting as one
// line, with a piece for each): two for each "''" (that is, one per quote),
// at most two for each backslash escape (the escape and the run of text
// before it), each kLibraryPieceBytes, in a list that doubles as it grows
// (so at most three times the pieces are held at once while it moves). One
// line of a million "''" took 64 MiB there (counted: 192 MiB).
constexpr std::size_t kLibraryPieceBytes = 32;
struct ScalarCost {
    std::size_t bytes = 0;
    std::size_t blankRun = 0;  // the most blank lines in a row
};
ScalarCost scalarCost(std::string_view body, int style) {
    const bool quoted = style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED;
    const char escape = style == FYNS_SINGLE_QUOTED ? '\'' : '\\';
    const std::size_t perEscape = style == FYNS_SINGLE_QUOTED ? 1 : 2;
    ScalarCost c;
    std::size_t mostPieces = 0, pieces = 0, run = 0;
    for (size_t ls = 0; ls < body.size();) {
        size_t le = body.find('\n', ls);
        if (le == npos) le = body.size();
        const std::string_view line = body.substr(ls, le - ls);
        if (line.find_first_not_of(" \t\r") == npos) {
            ++pieces;
            c.blankRun = std::max(c.blankRun, ++run);
        } else {
            pieces = 0;
            run = 0;
            if (quoted)
                for (char ch : line) pieces += ch == escape ? perEscape : 0;
        }
        mostPieces = std::max(mostPieces, pieces);
        ls = le + 1;
    }
    const std::size_t text = body.size() + body.size() / 2;
    c.bytes = 2 * heapBytes(text + 1) + 3 * (mostPieces + 2) * kLibraryPieceBytes;
    return c;
}

// --- how readers read a scalar ---
//
// The games load their files with YAML 1.1 readers (SnakeYAML 1.x, PyYAML),
// other tools with YAML 1.2 ones; they type plain scalars apart (SnakeYAML
// takes "09" and "1e3" for floats, PyYAML for texts; YAML 1.1 reads "0123" as
// an octal, "yes" as a boolean). A reading is a scalar's type and its value
// in one form per type, so that two readings compare as the readers' values.
enum class Flavour : std::uint8_t { snake, pyyaml, core };
constexpr Flavour kFlavours[] = {Flavour::snake, Flavour::pyyaml, Flavour::core};
const char* flavourName(Flavour f) {
    switch (f) {
    case Flavour::snake: return "SnakeYAML (YAML 1.1)";
    case Flavour::pyyaml: return "PyYAML (YAML 1.1)";
    default: return "YAML 1.2";
    }
}

struct Reading {
    std::string type;  // "str", "int", "float", "bool", "null", "timestamp", "merge", "value" or a tag
    std::string value;
    bool operator==(const Reading&) const = default;
    auto operator<=>(const Reading&) const = default;
};
std::string describe(const Reading& r) {
    if (r.type == "null") return "null";
    return fmt::format("{} {}", r.type, quote(r.value));
}

// The integer a plain text of the form the resolver took stands for, as
// decimal digits (beyond 128 bits in another base: the text).
std::string intValue(const std::string& text, Flavour f) {
    std::string t;
    for (char c : text)
        if (c != '_') t += c;
    bool neg = false;
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    std::string body = t.substr(i);
    int base = 10;
    if (body.starts_with("0b")) base = 2, body.erase(0, 2);
    else if (body.starts_with("0x")) base = 16, body.erase(0, 2);
    else if (body.starts_with("0o")) base = 8, body.erase(0, 2);
    else if (f != Flavour::core && body.size() > 1 && body[0] == '0') base = 8, body.erase(0, 1);
    std::string digits;
    if (body.find(':') != npos) {
        // Sexagesimal (YAML 1.1): 1:20:30.
        unsigned __int128 v = 0;
        for (size_t s = 0; s <= body.size();) {
            size_t e = std::min(body.find(':', s), body.size());
            v = v * 60 + static_cast<unsigned>(std::strtoul(body.substr(s, e - s).c_str(), nullptr, 10));
            s = e + 1;
        }
        while (v) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10))), v /= 10;
    } else if (base == 10) {
        const size_t nz = body.find_first_not_of('0');
        digits = nz == npos ? std::string() : body.substr(nz);
    } else {
        unsigned __int128 v = 0;
        const unsigned __int128 top = ~static_cast<unsigned __int128>(0) / 16;
        for (char c : body) {
            if (v > top) return text;
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
        }
        while (v) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10))), v /= 10;
    }
    if (digits.empty()) return "0";
    return (neg ? "-" : "") + digits;
}

std::string floatValue(const std::string& text) {
    std::string t;
    for (char c : text)
        if (c != '_') t += c;
    std::string lower(t);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ".nan") return "nan";
    if (lower.ends_with(".inf")) return lower[0] == '-' ? "-inf" : "inf";
    if (t.find(':') != npos) return t;  // sexagesimal: no game writes one
    return fmt::format("{}", std::strtod(t.c_str(), nullptr));
}

Reading plainReading(const std::string& t, Flavour f) {
    struct Rules {
        RE2 boolean, integer, floating, null, timestamp;
    };
    static const std::string ts =
        R"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)";
    static const std::string bool11 = "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF";
    static const std::string int11 =
        R"([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)";
    static const Rules snake{RE2(bool11), RE2(int11),
                             RE2(R"([-+]?(\.[0-9]+|[0-9_]+(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))"),
                             RE2("~|null|Null|NULL| |"), RE2(ts)};
    static const Rules py{RE2(bool11), RE2(int11),
                          RE2(R"([-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))"),
                          RE2("~|null|Null|NULL|"), RE2(ts)};
    static const Rules core{RE2("true|True|TRUE|false|False|FALSE"), RE2(R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)"),
                            RE2(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"),
                            RE2("~|null|Null|NULL|"), RE2("$^")};
    const Rules& r = f == Flavour::snake ? snake : f == Flavour::pyyaml ? py : core;
    if (RE2::FullMatch(t, r.boolean)) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
        return {"bool", c == 'y' || c == 't' || (c == 'o' && t.size() == 2) ? "true" : "false"};
    }
    // SnakeYAML tries integers before floats ("1_000" is an integer there).
    if (RE2::FullMatch(t, r.integer)) return {"int", intValue(t, f)};
    if (RE2::FullMatch(t, r.floating)) return {"float", floatValue(t)};
    if (RE2::FullMatch(t, r.null)) return {"null", ""};
    if (f != Flavour::core && t == "<<") return {"merge", ""};
    if (f == Flavour::pyyaml && t == "=") return {"value", ""};
    if (RE2::FullMatch(t, r.timestamp)) return {"timestamp", t};
    return {"str", t};
}

bool coreTag(const std::string& tag) { return tag.starts_with("!!") || tag.starts_with("!<tag:yaml.org,2002:"); }
bool strTag(const std::string& tag) { return tag == "!!str" || tag == "!<tag:yaml.org,2002:str>" || tag == "!"; }

// A scalar as a reader reads it: quoted and block texts, !!str and the
// non-specific "!" give a text, a core tag its type, a tag of the game's
// own the text under that tag, a plain scalar what the resolver finds.
Reading scalarReading(std::int8_t style, const std::string& tag, const std::string& value, Flavour f) {
    if (strTag(tag)) return {"str", value};
    if (!tag.empty()) {
        if (coreTag(tag)) {
            const std::string name = tag.substr(tag.starts_with("!!") ? 2 : 20);
            Reading plain = plainReading(value, f);
            if (name.starts_with(plain.type)) return plain;
            return {name, value};
        }
        return {tag, value};
    }
    if (style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED || style == FYNS_LITERAL || style == FYNS_FOLDED)
        return {"str", value};
    return plainReading(value, f);
}

// A block text whose last line ends the file without a line break reads
// without one in the games' readers; the library gives it one.
Reading keyReading(const YNode& k, Flavour f) {
    if (k.openEnd && k.value.ends_with('\n')) return scalarReading(k.style, k.tag(), k.value.substr(0, k.value.size() - 1), f);
    return scalarReading(k.style, k.tag(), k.value, f);
}

// Does every reader read the node as a text, or as a number?
bool readsAs(const YNode& n, std::initializer_list<std::string_view> types) {
    if (n.kind != YNode::Scalar || n.start == npos) return false;
    for (Flavour f : kFlavours)
        if (std::find(types.begin(), types.end(), keyReading(n, f).type) == types.end()) return false;
    return true;
}

// Texts of digits with a leading zero (a password, a PIN): no user means an
// integer by them, and YAML 1.1 would read an octal.
bool leadingZeroDigits(const std::string& t) {
    const size_t s = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    return t.size() > s + 1 && t[s] == '0' && t.find_first_not_of("0123456789", s) == npos;
}

// What the file's text tells about its nodes beyond the tree: which anchors
// aliases use (by the position of the anchor in the file), and comments
// inside a flow collection.
struct TreeFacts {
    std::string_view src;
    int lineAt(size_t pos) const {
        return 1 + static_cast<int>(std::count(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(std::min(pos, src.size())), '\n'));
    }
    std::vector<size_t> used;  // sorted
    bool aliased(const YNode& n) const {
        return n.props && !n.anchor().empty() && std::binary_search(used.begin(), used.end(), n.props->anchorPos);
    }
    // An anchor that an alias uses stands inside the node.
    bool holds(const YNode& n) const {
        if (n.kind == YNode::Scalar || n.start == npos || n.end == npos) return false;
        auto it = std::lower_bound(used.begin(), used.end(), n.start);
        return it != used.end() && *it < n.end;
    }
    // A comment inside a flow collection, which is written anew on one line
    // once the patch changes it (a "#" after a blank, quoted or not: a
    // false alarm only refuses the file).
    bool commentInFlow(const YNode& n) const {
        if (n.style != FYNS_FLOW || n.start == npos || n.end == npos || n.end > src.size()) return false;
        const std::string_view body = src.substr(n.start, n.end - n.start);
        for (size_t i = body.find('#'); i != npos; i = body.find('#', i + 1))
            if (i > 0 && (body[i - 1] == ' ' || body[i - 1] == '\t' || body[i - 1] == '\n')) return true;
        return false;
    }
};

// Where a node stands, for the blanks the emitter will write in front of
// each entry of a block collection (see Emitter::block): the indent of the
// entries around it, what holds it, whether those blanks count (not below a
// flow collection, nor where the patch replaces the node by a value), and
// whether its key path may still lead to a key of the patch.
struct Place {
    enum From { root, value, item, key } from = root;
    int around = 0;
    bool counted = true;
    bool tracked = true;
    // The column of what the node's content must stand further in than
    // (its key's, or its "- "'s), -1 at the top.
    int column = -1;
};

class Builder {
public:
    // The tree is given up once the blanks alone would pass limit: a file
    // nested deep costs far more written back than read, and its tree is
    // not built further than what could be written. It is given up as well
    // once it would hold more than treeBytes, whatever its style.
    // emptyHeaders: the block headers (sorted) that stand for an empty text
    // and were given to the library as a plain placeholder (see misparsed).
    Builder(fy_parser* p, std::string_view src, fy_diag* diag, const KeyPaths& keys, std::size_t limit,
            std::size_t freeIndent, std::size_t treeBytes, const std::vector<size_t>& emptyHeaders)
        : p_(p), diag_(diag), src_(src), cov_(src.size(), 0), keys_(keys), limit_(limit), freeIndent_(freeIndent),
          treeBytes_(treeBytes), emptyHeaders_(emptyHeaders) {}
    // Block headers the library read wrongly: it takes lines that stand no
    // further in than the key (or "- ") above for the text's content when
    // that key is indented itself, where every reader of the games ends the
    // text there, empty. A parse with such headers is given up and made
    // again with a placeholder for them.
    const std::vector<size_t>& misparsed() const { return misparsed_; }
    // Counts bytes held beside the tree for the parse; false past the bound.
    bool chargeBytes(std::size_t bytes) { return charge(bytes); }
    bool overLimit() const { return blanks_ > limit_; }
    bool overTree() const { return overTree_; }

    struct Event {
        fy_parser* p;
        fy_event* e;
        Event(fy_parser* parser, fy_event* event) : p(parser), e(event) {}
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;
        ~Event() {
            if (e) fy_parser_event_free(p, e);
        }
    };
    std::unique_ptr<Event> next() {
        auto ev = std::make_unique<Event>(p_, fy_parser_parse(p_));
        if (ev->e) {
            if (auto* m = fy_event_end_mark(ev->e)) lastLine_ = m->line;
        }
        return ev;
    }

    Result<YNode> node(fy_event* e, const Place& at = {}) {
        YNode n;
        auto cover = [&](size_t a, size_t b) {
            for (size_t i = a; i < b && i < cov_.size(); ++i) cov_[i] = 1;
        };
        auto props = [&](fy_token* anchor, fy_token* tag) {
            if (anchor) {
                n.setAnchor(tokenText(anchor));
                n.props->anchorPos = defineAnchor(anchor);
                markToken(anchor, '&');
            }
            if (tag) {
                auto* a = fy_token_start_mark(tag);
                auto* b = fy_token_end_mark(tag);
                if (a && b) {
                    n.setTag(std::string(src_.substr(a->input_pos, b->input_pos - a->input_pos)));
                    cover(a->input_pos, b->input_pos);
                }
            }
        };
        switch (e->type) {
        case FYET_SCALAR: {
            props(e->scalar.anchor, e->scalar.tag);
            n.kind = YNode::Scalar;
            n.style = static_cast<std::int8_t>(fy_event_get_node_style(e));
            auto* a = fy_event_start_mark(e);
            auto* b = fy_event_end_mark(e);
            if (a && std::binary_search(emptyHeaders_.begin(), emptyHeaders_.end(), a->input_pos)) {
                // An empty block text: its header, and the blank lines
                // after it as its content (a text set here replaces them).
                n.style = src_[a->input_pos] == '|' ? FYNS_LITERAL : FYNS_FOLDED;
                n.header = a->input_pos;
                cover(n.header, headerEnd(n.header));
                const size_t lb = src_.find('\n', n.header);
                n.start = n.end = lb == npos ? src_.size() : lb + 1;
                for (size_t ls = n.start; ls < src_.size();) {
                    const size_t le = src_.find('\n', ls);
                    if (le == npos || src_.find_first_not_of(" \t\r", ls) < le) break;
                    ls = n.end = le + 1;
                }
                cover(n.start, n.end);
                if (!charge(n)) return fail(treeLimitPassed(treeBytes_));
                return n;
            }
            // The library builds the text only when asked for it, and what
            // it builds on the way counts as well.
            if (a && b) {
                const ScalarCost cost = scalarCost(src_.substr(a->input_pos, b->input_pos - a->input_pos), n.style);
                if (cost.blankRun > kMaxBlankRun)
                    return failf("ein Wert ab Zeile {} hat mehr als {} Leerzeilen in Folge, die Datei bleibt unverändert",
                                 a->line + 1, kMaxBlankRun);
                if (!fits(cost.bytes)) return fail(treeLimitPassed(treeBytes_));
            }
            n.value = tokenText(e->scalar.value);
            if (a && b) {
                n.start = a->input_pos;
                n.end = b->input_pos;
                if (n.style == FYNS_SINGLE_QUOTED || n.style == FYNS_DOUBLE_QUOTED) {
                    if (n.start > 0) --n.start;
                    if (n.end < src_.size()) ++n.end;
                }
                if (n.style == FYNS_LITERAL || n.style == FYNS_FOLDED) {
                    // The header stands before the content on the line of the key.
                    size_t h = src_.find_last_of(n.style == FYNS_LITERAL ? '|' : '>', n.start ? n.start - 1 : 0);
                    if (h != npos) {
                        n.header = h;
                        const size_t he = headerEnd(h);
                        cover(h, he);
                        if (swallows(h, he, b->input_pos, at.column)) misparsed_.push_back(h);
                    }
                    // The content ends with its last line break, or with the
                    // file when its last line has none.
                    size_t lb = src_.rfind('\n', n.end ? n.end - 1 : 0);
                    const size_t lineEnd = src_.find('\n', lb == npos ? 0 : lb + 1);
                    if (lineEnd == npos && n.end >= src_.size() && src_.find_first_not_of(" \t", lb == npos ? 0 : lb + 1) != npos) {
                        n.end = src_.size();
                        n.openEnd = true;
                    } else if (lb != npos && lb >= n.start) {
                        n.end = lb + 1;
                    }
                }
                cover(n.start, n.end);
            }
            if (!charge(n)) return fail(treeLimitPassed(treeBytes_));
            return n;
        }
        case FYET_ALIAS: {
            n.kind = YNode::Alias;
            n.style = FYNS_ALIAS;
            n.value = tokenText(e->alias.anchor);
            if (!useAnchor(n.value)) return fail(undefinedAlias(e, n.value));
            auto* a = fy_event_start_mark(e);
            auto* b = fy_event_end_mark(e);
            if (a && b) {
                n.start = a->input_pos;
                n.end = b->input_pos;
                if (n.start > 0 && src_[n.start - 1] == '*') --n.start;
                cover(n.start, n.end);
            }
            if (!charge(n)) return fail(treeLimitPassed(treeBytes_));
            return n;
        }
        case FYET_MAPPING_START:
        case FYET_SEQUENCE_START: {
            const bool map = e->type == FYET_MAPPING_START;
            if (map) props(e->mapping_start.anchor, e->mapping_start.tag);
            else props(e->sequence_start.anchor, e->sequence_start.tag);
            n.kind = map ? YNode::Mapping : YNode::Sequence;
            n.style = static_cast<std::int8_t>(fy_event_get_node_style(e));
            if (auto* a = fy_event_start_mark(e)) n.start = a->input_pos;
            if (!charge(n)) return fail(treeLimitPassed(treeBytes_));
            // A flow collection that no key walks into is written back from
            // its source: nothing below it is built, however many items it
            // has. Sequences are never walked by a key.
            if (n.style == FYNS_FLOW && (!map || !at.tracked)) return skipped(std::move(n));
            // Building, writing and freeing the tree recurse once per level.
            if (++depth_ > kMaxGameDataDepth) return fail_wrap("yaml", too_deep(kMaxGameDataDepth));
            // The indent block() gives this collection's entries, and
            // whether the first one continues the line of a "- ".
            const bool block = n.style != FYNS_FLOW && at.counted && at.from != Place::key;
            const bool inlineFirst = at.from == Place::item && map && !n.props;
            const int indent = at.from == Place::root ? 0 : at.around + (inlineFirst ? 2 : 4);
            for (std::size_t entry = 0;; ++entry) {
                auto ev = next();
                if (!ev->e) return fail(parseError());
                if (ev->e->type == FYET_MAPPING_END || ev->e->type == FYET_SEQUENCE_END) {
                    if (auto* b = fy_event_end_mark(ev->e)) n.end = b->input_pos;
                    break;
                }
                if (block && !(inlineFirst && entry == 0)) {
                    const auto blanks = static_cast<std::size_t>(indent);
                    blanks_ += blanks > freeIndent_ ? blanks - freeIndent_ : 0;
                    if (overLimit()) return fail(writeLimitPassed(limit_));
                }
                // Sequences are never walked by a key, and a key's own
                // collection is written inline.
                Place sub{map ? Place::key : Place::item, indent, block, false};
                if (!map && n.style != FYNS_FLOW) sub.column = columnOf(n.start);
                auto child = node(ev->e, sub);
                if (!child) return child;
                if (!map) {
                    if (!room(n.kids)) return fail(treeLimitPassed(treeBytes_));
                    n.kids.push_back(std::move(*child));
                    continue;
                }
                auto vev = next();
                if (!vev->e) return fail(parseError());
                sub.from = Place::value;
                // An explicit key's value stands further in than its "?".
                const size_t keyAt = child->header != npos ? child->header : child->start;
                const size_t question = n.style != FYNS_FLOW ? explicitIndicator(keyAt) : npos;
                child->explicitKey = question != npos;
                sub.column = n.style != FYNS_FLOW ? columnOf(question != npos ? question : child->start) : -1;
                if (at.tracked && child->kind == YNode::Scalar) {
                    path_.push_back(PathStep{false, child->value});
                    const KeyMatch match = matchKeyPaths(keys_, path_);
                    sub.counted = block && match != KeyMatch::exact;
                    sub.tracked = match == KeyMatch::prefix;
                }
                auto val = node(vev->e, sub);
                if (at.tracked && child->kind == YNode::Scalar) path_.pop_back();
                if (!val) return val;
                if (!room(n.kids)) return fail(treeLimitPassed(treeBytes_));
                n.kids.push_back(std::move(*child));
                if (!room(n.kids)) return fail(treeLimitPassed(treeBytes_));
                n.kids.push_back(std::move(*val));
            }
            --depth_;
            if (n.style == FYNS_FLOW) cover(n.start, n.end);
            if (map) markRepeatedKeys(n);
            return n;
        }
        default: return fail(parseError());
        }
    }

    Error parseError() const {
        void* it = nullptr;
        if (fy_diag_error* d = diag_ ? fy_diag_errors_iterate(diag_, &it) : nullptr; d && d->msg)
            return Error(fmt::format("yaml: line {}: {}", d->line + 1, d->msg));
        return Error(fmt::format("yaml: ungültiges YAML nach Zeile {}", lastLine_ + 1));
    }

    // Comments and blank lines outside every node, and the directives in
    // front of the document (before docStart), each kept as its whole line;
    // nothing once they would pass what the tree bound leaves.
    std::optional<std::vector<Note>> notes(size_t docStart) {
        std::vector<Note> out;
        int line = 0;
        for (size_t ls = 0; ls < src_.size(); ++line) {
            size_t le = src_.find('\n', ls);
            const bool terminated = le != npos;
            if (!terminated) le = src_.size();
            if (ls < docStart && src_[ls] == '%') {
                size_t te = le;
                if (te > ls && src_[te - 1] == '\r') --te;
                if (!room(out)) return std::nullopt;
                out.push_back(Note{ls, line, false, 0, std::string(src_.substr(ls, te - ls))});
                if (!charge(textHeapBytes(out.back().text))) return std::nullopt;
                ls = le + 1;
                continue;
            }
            bool blank = true;
            for (size_t i = ls; i < le; ++i) {
                if (cov_[i]) {
                    blank = false;
                    continue;
                }
                char c = src_[i];
                if (c == '#' && (i == ls || std::isspace(static_cast<unsigned char>(src_[i - 1])))) {
                    size_t te = le;
                    if (te > i && src_[te - 1] == '\r') --te;
                    int lead = 0;
                    for (size_t k = i; k > ls && (src_[k - 1] == ' ' || src_[k - 1] == '\t'); --k) ++lead;
                    if (!room(out)) return std::nullopt;
                    out.push_back(Note{i, line, false, lead, std::string(src_.substr(i, te - i))});
                    if (!charge(textHeapBytes(out.back().text))) return std::nullopt;
                    blank = false;
                    break;
                }
                if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
            }
            // A blank line inside a node (a block scalar's, a flow
            // collection's, a quoted text's) is written with the node.
            if (blank && terminated && !cov_[le]) {
                if (!room(out)) return std::nullopt;
                out.push_back(Note{ls, line, true, 0, {}});
            }
            ls = le + 1;
        }
        return out;
    }

    // Counts the line index the emitter keeps; false when it passes the bound.
    bool chargeLines(std::size_t lines) { return charge(lines * sizeof(std::uint32_t)); }

    // The anchors that aliases use, once the tree is built.
    TreeFacts anchorUse() const {
        TreeFacts u;
        u.src = src_;
        for (const auto& a : anchors_)
            if (a.used) u.used.push_back(a.pos);
        std::sort(u.used.begin(), u.used.end());
        return u;
    }

private:
    // Room for bytes held for a moment beside the tree.
    bool fits(std::size_t bytes) {
        if (bytes_ + bytes > treeBytes_) overTree_ = true;
        return !overTree_;
    }
    bool charge(std::size_t bytes) {
        bytes_ += bytes;
        if (bytes_ > treeBytes_) overTree_ = true;
        return !overTree_;
    }
    bool charge(const YNode& n) {
        std::size_t bytes = textHeapBytes(n.value);
        if (n.props) bytes += heapBytes(sizeof(YNode::Props)) + textHeapBytes(n.anchor()) + textHeapBytes(n.tag());
        return charge(bytes);
    }
    // Room for one more element of v within the bound.
    template <class T>
    bool room(std::vector<T>& v) {
        if (roomForOneMore(v, bytes_, treeBytes_)) return true;
        overTree_ = true;
        return false;
    }

    // The column of a position, in bytes (what stands in front of a block
    // collection's entry on its line is blanks and "- ").
    int columnOf(size_t pos) const {
        if (pos == npos || pos > src_.size()) return -1;
        const size_t lb = pos == 0 ? npos : src_.rfind('\n', pos - 1);
        return static_cast<int>(pos - (lb == npos ? 0 : lb + 1));
    }
    // Where the "?" of an explicit key starting at pos stands: only blanks
    // between them, and only blanks or "- " in front of it on its line.
    size_t explicitIndicator(size_t pos) const {
        if (pos == npos || pos == 0 || pos > src_.size()) return npos;
        size_t q = pos;
        while (q > 0 && (src_[q - 1] == ' ' || src_[q - 1] == '\t')) --q;
        if (q == 0 || src_[q - 1] != '?' || q == pos) return npos;
        --q;
        for (size_t i = q; i > 0 && src_[i - 1] != '\n'; --i)
            if (src_[i - 1] != ' ' && src_[i - 1] != '-' && src_[i - 1] != '\t') return npos;
        return q;
    }
    // The end of a block header: "|" or ">" and its indicators.
    size_t headerEnd(size_t h) const {
        size_t he = h + 1;
        while (he < src_.size() && (src_[he] == '-' || src_[he] == '+' || std::isdigit(static_cast<unsigned char>(src_[he])))) ++he;
        return he;
    }
    // Does the block text whose header ends at he (and whose text the
    // library ends at end) take in a line that stands no further in than
    // column? Its first line that is not blank decides (the games' readers
    // find the text's indentation there); a header with an indentation
    // digit is read right.
    bool swallows(size_t h, size_t he, size_t end, int column) const {
        if (column < 0) return false;
        for (size_t i = h + 1; i < he; ++i)
            if (std::isdigit(static_cast<unsigned char>(src_[i]))) return false;
        size_t ls = src_.find('\n', he);
        while (ls != npos && ls + 1 < end) {
            ++ls;
            const size_t le = std::min(src_.find('\n', ls), src_.size());
            const size_t k = src_.find_first_not_of(' ', ls);
            if (k >= le || src_.find_first_not_of(" \t\r", ls) >= le) {
                ls = le == src_.size() ? npos : le;
                continue;  // a blank line
            }
            return k - ls <= static_cast<size_t>(column);
        }
        return false;
    }

    // The events of a flow collection that is not built, up to its end.
    Result<YNode> skipped(YNode n) {
        if (depth_ + 1 > kMaxGameDataDepth) return fail_wrap("yaml", too_deep(kMaxGameDataDepth));
        for (std::size_t open = 1; open > 0;) {
            auto ev = next();
            if (!ev->e) return fail(parseError());
            switch (ev->e->type) {
            case FYET_MAPPING_START:
            case FYET_SEQUENCE_START:
                if (depth_ + ++open > kMaxGameDataDepth) return fail_wrap("yaml", too_deep(kMaxGameDataDepth));
                if (auto* a = ev->e->type == FYET_MAPPING_START ? ev->e->mapping_start.anchor : ev->e->sequence_start.anchor)
                    defineAnchor(a);
                break;
            case FYET_SCALAR:
                if (ev->e->scalar.anchor) defineAnchor(ev->e->scalar.anchor);
                break;
            case FYET_ALIAS:
                if (const std::string name = tokenText(ev->e->alias.anchor); !useAnchor(name))
                    return fail(undefinedAlias(ev->e, name));
                break;
            case FYET_MAPPING_END:
            case FYET_SEQUENCE_END:
                if (--open == 0)
                    if (auto* b = fy_event_end_mark(ev->e)) n.end = b->input_pos;
                break;
            default: break;
            }
        }
        for (size_t i = n.start; i < n.end && i < cov_.size(); ++i) cov_[i] = 1;
        return n;
    }

    // An anchor as the file defines it; a later one of the same name takes
    // over the aliases after it.
    size_t defineAnchor(fy_token* t) {
        auto* a = fy_token_start_mark(t);
        const size_t pos = a ? a->input_pos : npos;
        anchorAt_[tokenText(t)] = anchors_.size();
        anchors_.push_back(AnchorDef{pos, false});
        return pos;
    }
    bool useAnchor(const std::string& name) {
        auto it = anchorAt_.find(name);
        if (it == anchorAt_.end()) return false;
        anchors_[it->second].used = true;
        return true;
    }
    Error undefinedAlias(fy_event* e, const std::string& name) const {
        auto* m = fy_event_start_mark(e);
        return Error(fmt::format("yaml: line {}: Alias *{} ohne Anker davor (found undefined alias)", m ? m->line + 1 : 0, name));
    }
    // Keys a mapping holds more than once: readers take the last, YAML 1.2
    // forbids it, and a patch would set the first. Only a patch whose path
    // meets such a key is refused (setYamlValue); the rest of the file, the
    // repeated pairs included, is written back as it was.
    static void markRepeatedKeys(YNode& map) {
        for (Flavour f : kFlavours) {
            std::vector<std::pair<Reading, size_t>> ks;
            ks.reserve(map.pairs());
            for (size_t i = 0; i < map.pairs(); ++i)
                if (map.key(i).kind == YNode::Scalar) ks.emplace_back(keyReading(map.key(i), f), i);
            std::sort(ks.begin(), ks.end());
            for (size_t i = 1; i < ks.size(); ++i)
                if (ks[i].first == ks[i - 1].first) map.key(ks[i].second).repeated = map.key(ks[i - 1].second).repeated = true;
        }
    }

    void markToken(fy_token* t, char sigil) {
        auto* a = fy_token_start_mark(t);
        auto* b = fy_token_end_mark(t);
        if (!a || !b) return;
        size_t s = a->input_pos;
        if (s > 0 && src_[s - 1] == sigil) --s;
        for (size_t i = s; i < b->input_pos && i < cov_.size(); ++i) cov_[i] = 1;
    }

    fy_parser* p_;
    fy_diag* diag_;
    std::string_view src_;
    std::vector<char> cov_;
    const KeyPaths& keys_;
    const std::size_t limit_, freeIndent_, treeBytes_;
    std::vector<PathStep> path_;  // the mapping keys down to the node being built
    std::size_t blanks_ = 0;        // the blanks written in front of entries so far, as the limit counts them
    std::size_t bytes_ = 0;         // what the tree and its notes hold
    bool overTree_ = false;
    std::size_t depth_ = 0;
    int lastLine_ = 0;
    struct AnchorDef {
        size_t pos;
        bool used;
    };
    std::vector<AnchorDef> anchors_;
    std::unordered_map<std::string, size_t> anchorAt_;
    const std::vector<size_t>& emptyHeaders_;
    std::vector<size_t> misparsed_;
};

// --- values the patch sets ---
//
// A value is written so that it reads as the value sent under YAML 1.1 (the
// readers of plugin servers) and 1.2 alike: true and false as booleans, a
// base-10 64-bit integer as that integer, YAML's own float spellings as that
// double, and every other text as that text, quoted wherever a reader of
// either version would take it for something else or stop in it.

bool isInt64(const std::string& t) {
    if (t.empty()) return false;
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size() || t.find_first_not_of("0123456789", i) != npos) return false;
    errno = 0;
    char* end = nullptr;
    (void)std::strtoll(t.c_str(), &end, 10);
    return errno != ERANGE;
}

// An integer beyond 64 bits in base-10 digits, as every YAML reader reads
// it (exactly: SnakeYAML as a BigInteger, the Python readers as an int):
// its digits without "+" and leading zeros (a leading zero is octal in
// YAML 1.1). Nothing for any other text.
std::optional<std::string> bigInteger(const std::string& t) {
    const size_t sign = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (sign == t.size() || t.find_first_not_of("0123456789", sign) != npos || isInt64(t)) return std::nullopt;
    const size_t first = t.find_first_not_of('0', sign);
    return (t[0] == '-' ? "-" : "") + t.substr(first);
}

// The double a text stands for in YAML's own float spellings: digits with an
// optional point and exponent, .inf, -.inf and .nan. Not the words a number
// parser also takes (nan, Inf, infinity, hexadecimal floats): no YAML reader
// reads those as numbers, and a float tag in front of them makes some fail.
std::optional<double> yamlFloat(const std::string& t) {
    static const RE2 number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    static const RE2 inf(R"([-+]?\.(inf|Inf|INF))");
    static const RE2 nan(R"(\.(nan|NaN|NAN))");
    if (RE2::FullMatch(t, inf)) return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (RE2::FullMatch(t, nan)) return NAN;
    if (!RE2::FullMatch(t, number)) return std::nullopt;
    errno = 0;
    const double d = std::strtod(t.c_str(), nullptr);
    if (errno == ERANGE) return std::nullopt;
    return d;
}

// A double in a form both versions read as it: a point in the mantissa and
// a signed exponent (YAML 1.1 reads 1e+06 as a text; 1.0e+06 it reads).
std::string yamlFloatText(const std::string& sent, double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    static const RE2 both(R"([-+]?[0-9]+\.[0-9]*([eE][-+][0-9]+)?)");
    if (RE2::FullMatch(sent, both)) return sent;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    const size_t e = s.find('e');
    const std::string mantissa = s.substr(0, e);
    if (mantissa.find('.') == npos) s.insert(e == npos ? s.size() : e, ".0");
    return s;
}

// A code point that a plain or single-quoted text may hold as it is: the
// printable ones, less those YAML 1.1 takes for a line break (U+0085,
// U+2028, U+2029) and the byte-order mark.
bool plainChar(char32_t c) {
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return false;
    return c != 0x2028 && c != 0x2029 && c != 0xfeff && c != 0xfffe && c != 0xffff;
}
bool plainChars(std::string_view t, bool lineBreaks) {
    for (size_t i = 0; i < t.size();) {
        auto [c, len] = utf8_at(t, i);
        if (len == 0) return false;
        if (!plainChar(c) && !(lineBreaks && c == '\n')) return false;
        i += len;
    }
    return true;
}

// Can the text stand as a plain scalar, as far as the structure goes? In a
// flow collection, YAML 1.1 readers also stop a plain text at "?" and ":".
bool plainShape(const std::string& t, bool flow) {
    if (t.empty() || t.front() == ' ' || t.back() == ' ') return false;
    static const std::string badFirst = "-?:,[]{}#&*!|>'\"%@`.~";
    if (badFirst.find(t[0]) != npos) return false;
    if (t.find(": ") != npos || t.find(" #") != npos || t.back() == ':') return false;
    if (t.find_first_of(flow ? ",[]{}?:#" : ",[]{}") != npos) return false;
    return plainChars(t, false);
}

// Does a plain text read as that text, under YAML 1.1 and 1.2 alike? Not
// when either takes it for a boolean (yes, no, on, off, y, n: any case), a
// null, a number of any base, a sexagesimal, a date, or a merge key.
bool plainText(const std::string& t, bool flow) {
    if (!plainShape(t, flow)) return false;
    std::string lower(t);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const words[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "<<", "="};
    for (const char* w : words)
        if (lower == w) return false;
    const auto digit = [&](size_t i) { return i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); };
    if (digit(0) || ((t[0] == '+' || t[0] == '-') && (digit(1) || (t.size() > 1 && t[1] == '.')))) return false;
    return true;
}

// A double-quoted text with the escapes both versions know; a byte that is
// not UTF-8 becomes U+FFFD.
std::string doubleQuoted(const std::string& raw) {
    const std::string t = sanitize_utf8(raw);
    std::string out = "\"";
    for (size_t i = 0; i < t.size();) {
        auto [c, len] = utf8_at(t, i);
        if (len == 0) len = 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case 0x1b: out += "\\e"; break;
        case 0x85: out += "\\N"; break;
        case 0x2028: out += "\\L"; break;
        case 0x2029: out += "\\P"; break;
        default:
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
            else if (c == 0xfeff || c == 0xfffe || c == 0xffff) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else out.append(t, i, len);
        }
        i += len;
    }
    return out + "\"";
}

std::string singleQuoted(const std::string& t) {
    if (!plainChars(t, false)) return doubleQuoted(t);
    std::string out = "'";
    for (char c : t) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A text as a literal block ("|" or "|-", the header first, then the lines
// at indent), or nothing when a block would not read as it: a first line
// that starts with a blank, a line of blanks only, characters that need an
// escape, or line breaks at the end that the blank lines after the block
// would add to.
std::optional<std::string> literalBlock(const std::string& t, int indent) {
    // An empty text: the header alone (the next line stands no further in).
    if (t.empty()) return std::string("|-");
    std::string body = t;
    const bool clip = !body.empty() && body.back() == '\n';
    if (clip) body.pop_back();
    if (body.empty() || body.back() == '\n' || body[0] == ' ' || body[0] == '\n') return std::nullopt;
    if (!plainChars(body, true) || body.find('\t') != npos) return std::nullopt;
    std::string r = clip ? "|" : "|-";
    const std::string pad(static_cast<size_t>(indent), ' ');
    for (size_t ls = 0; ls <= body.size();) {
        size_t le = body.find('\n', ls);
        if (le == npos) le = body.size();
        const std::string_view line(body.data() + ls, le - ls);
        if (!line.empty() && line.find_first_not_of(' ') == npos) return std::nullopt;
        r += "\n";
        if (!line.empty()) r += pad + std::string(line);
        ls = le + 1;
    }
    return r;
}


// The scalar a patched node becomes. A tag of the game's own and !!str stay
// (the node then reads the text as it is); so do the style and comments of
// a scalar. A collection's tag goes with the collection.
void applyYamlValue(YNode& n, const std::string& text) {
    // A plain text that every reader reads as a text stays a text, whatever
    // the value sent looks like ("0123" for a password stays "0123"); a
    // number, a boolean, a null or a new key take the value's own type.
    n.heldText = n.style == FYNS_PLAIN && n.tag().empty() && !n.changed && readsAs(n, {"str"});
    n.heldNumber = !n.changed && readsAs(n, {"int", "float"});
    std::string keptTag;
    if (n.kind == YNode::Scalar && (strTag(n.tag()) || (!n.tag().empty() && !coreTag(n.tag())))) keptTag = n.tag();
    if (n.kind != YNode::Scalar) {
        n.kind = YNode::Scalar;
        n.style = FYNS_PLAIN;
        n.kids.clear();
        n.header = npos;
    }
    n.value = text;
    n.changed = n.dirty = true;
    if (n.props || !keptTag.empty()) n.setTag(keptTag);
}

YNode plainKey(const std::string& name) {
    YNode k;
    k.value = name;
    k.changed = true;
    return k;
}

// Why the key at k of map cannot be set: the mapping holds it more than
// once (for one of the readers), with the lines it stands on.
std::string repeatedKey(const YNode& map, size_t k, const TreeFacts& facts) {
    std::string lines;
    for (Flavour f : kFlavours) {
        const Reading self = keyReading(map.key(k), f);
        size_t same = 0;
        std::string these;
        for (size_t i = 0; i < map.pairs(); ++i)
            if (map.key(i).kind == YNode::Scalar && keyReading(map.key(i), f) == self) {
                ++same;
                these += (these.empty() ? "" : ", ") + std::to_string(facts.lineAt(map.key(i).start));
            }
        if (same > 1) {
            lines = these;
            break;
        }
    }
    return fmt::format("der Schlüssel {} steht mehrfach in einer Abbildung (Zeilen {}); Leser nehmen den letzten, "
                       "YAML 1.2 verbietet das",
                       quote(map.key(k).value), lines);
}

// Sets the key, or tells why it cannot be set so that the file reads as
// before plus the key: the way runs through an alias (the key would be set
// nowhere, or in the node the alias shares), or the node it changes is one
// that aliases elsewhere use (they would change with it, or be left
// without their anchor), or the way runs into a text or a list (the game
// would never see the key), or the key's text names two keys the readers
// tell apart ('1' and 1).
std::optional<std::string> setYamlValue(YNode& n, const std::vector<std::string>& path, size_t i,
                                        const std::string& text, const TreeFacts& anchors) {
    if (i >= path.size()) return std::nullopt;
    if (n.kind == YNode::Alias)
        return fmt::format("der Weg führt durch den Alias *{}, den die Datei an anderer Stelle verankert", n.value);
    if (n.kind != YNode::Mapping)
        return fmt::format("der Weg führt bei {} in {}, nicht in eine Abbildung", quote(i == 0 ? "" : path[i - 1]),
                           n.kind == YNode::Sequence ? "eine Liste" : "einen einfachen Wert");
    {
        std::string lines;
        size_t same = 0;
        for (size_t k = 0; k < n.pairs(); ++k)
            if (n.key(k).kind == YNode::Scalar && n.key(k).value == path[i] && !n.key(k).repeated) {
                ++same;
                lines += (lines.empty() ? "" : ", ") + std::to_string(anchors.lineAt(n.key(k).start));
            }
        if (same > 1)
            return fmt::format("der Schlüssel {} steht in der Abbildung in Schreibweisen, die Leser als verschiedene "
                               "Schlüssel lesen (Zeilen {}); welcher gemeint ist, ist nicht eindeutig",
                               quote(path[i]), lines);
    }
    if (anchors.aliased(n))
        return fmt::format("die Abbildung mit dem Anker &{} wird über Aliase auch an anderer Stelle gelesen", n.anchor());
    if (anchors.commentInFlow(n))
        return std::string("die Flow-Abbildung enthält Kommentare, die ein neu geschriebener Wert verlöre");
    for (size_t k = 0; k < n.pairs(); ++k) {
        if (n.key(k).kind != YNode::Scalar || n.key(k).value != path[i]) continue;
        if (n.key(k).repeated) return repeatedKey(n, k, anchors);
        YNode& v = n.val(k);
        if (i + 1 == path.size()) {
            if (anchors.aliased(v))
                return fmt::format("der Wert mit dem Anker &{} wird über Aliase auch an anderer Stelle gelesen", v.anchor());
            if (anchors.holds(v)) return std::string("der Wert enthält einen Anker, den Aliase an anderer Stelle lesen");
            applyYamlValue(v, text);
            n.dirty = true;
            return std::nullopt;
        }
        auto why = setYamlValue(v, path, i + 1, text, anchors);
        if (v.dirty) n.dirty = true;
        return why;
    }
    n.kids.push_back(plainKey(path[i]));
    YNode v;
    if (i + 1 == path.size()) {
        applyYamlValue(v, text);
    } else {
        v.kind = YNode::Mapping;
        v.style = FYNS_BLOCK;
        v.dirty = true;
        (void)setYamlValue(v, path, i + 1, text, anchors);
    }
    n.kids.push_back(std::move(v));
    n.dirty = true;
    return std::nullopt;
}

// --- writing ---

class Emitter {
public:
    Emitter(std::string_view src, std::vector<Note> notes, std::size_t limit, std::size_t freeIndent)
        : src_(src), notes_(std::move(notes)), limit_(limit), freeIndent_(freeIndent) {
        lineStarts_.reserve(static_cast<size_t>(std::count(src.begin(), src.end(), '\n')));
        for (size_t i = 0; i < src.size(); ++i)
            if (src[i] == '\n') lineStarts_.push_back(static_cast<std::uint32_t>(i + 1));
        // Reserved, not touched: the text never moves while it grows, so it
        // never takes twice its size.
        if (limit <= kMaxReserve) out_.reserve(2 * limit);
    }

    // The text, or the refusal when it would have passed the limit.
    Result<std::string> take() {
        if (full_) return fail(writeLimitPassed(limit_));
        return std::move(out_);
    }

    int lineOf(size_t pos) const {
        return static_cast<int>(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), pos,
                                                 [](size_t p, std::uint32_t s) { return p < s; }) -
                                lineStarts_.begin());
    }

    void flushBefore(size_t pos, int indent) {
        while (!full_ && next_ < notes_.size() && notes_[next_].pos < pos) {
            const Note& n = notes_[next_++];
            if (n.blank) put('\n');
            else {
                blanks(indent);
                put(n.text);
                put('\n');
            }
        }
    }
    void rightComment(int line) {
        if (line < 0) return;
        // Blank-line notes between the node's start and its end belong to it.
        if (next_ < notes_.size() && !notes_[next_].blank && notes_[next_].line == line) {
            const Note& n = notes_[next_++];
            blanks(std::max(1, n.lead));
            put(n.text);
        }
    }

    static bool isBlockCollection(const YNode& n) {
        return (n.kind == YNode::Mapping || n.kind == YNode::Sequence) && n.style != FYNS_FLOW && !n.kids.empty();
    }

    std::string props(const YNode& n) const {
        std::string p;
        if (!n.anchor().empty()) p += "&" + n.anchor();
        // A changed scalar keeps only a tag that reads its text as a text.
        if (!n.tag().empty()) p += (p.empty() ? "" : " ") + n.tag();
        return p;
    }

    // A source slice whose later lines are indented anew; it stops growing
    // once past the room left (put then refuses it).
    std::string reindent(std::string_view s, int indent) const {
        std::string r;
        size_t ls = 0;
        bool first = true;
        while (ls <= s.size() && r.size() <= room()) {
            size_t le = s.find('\n', ls);
            std::string_view line = s.substr(ls, le == npos ? npos : le - ls);
            if (!first) {
                size_t k = line.find_first_not_of(" \t");
                line = k == npos ? std::string_view() : line.substr(k);
                r += '\n';
                if (!line.empty()) r += std::string(static_cast<size_t>(indent), ' ');
            }
            r += line;
            first = false;
            if (le == npos) break;
            ls = le + 1;
        }
        return r;
    }

    // A patched scalar at indent; flow: inside a flow collection. A node
    // that was quoted, a block text, or tagged !!str or with a tag of the
    // game's own reads the value as a text and keeps its style where the
    // text allows it; one that was a plain text reads it as a text too,
    // quoted where it must be; any other gets the value's type.
    std::string changedScalar(const YNode& n, int indent, bool flow) const {
        const std::string& t = n.value;
        const bool styled = n.style == FYNS_SINGLE_QUOTED || n.style == FYNS_DOUBLE_QUOTED ||
                            n.style == FYNS_LITERAL || n.style == FYNS_FOLDED;
        if (!n.tag().empty() || styled) {
            if (n.style == FYNS_SINGLE_QUOTED) return singleQuoted(t);
            if (n.style == FYNS_LITERAL || n.style == FYNS_FOLDED) {
                if (auto block = literalBlock(t, indent)) return *block;
                return doubleQuoted(t);
            }
            if (n.style == FYNS_PLAIN && plainShape(t, flow)) return t;
            return doubleQuoted(t);
        }
        if (n.heldText || (leadingZeroDigits(t) && !n.heldNumber)) return plainText(t, flow) ? t : doubleQuoted(t);
        if (t == "true" || t == "false") return t;
        if (isInt64(t)) return std::to_string(std::strtoll(t.c_str(), nullptr, 10));
        if (auto big = bigInteger(t)) return *big;
        if (auto d = yamlFloat(t)) return yamlFloatText(t, *d);
        return plainText(t, flow) ? t : doubleQuoted(t);
    }

    // Block scalar from its source: the header, then the content lines
    // indented anew. parent: the indentation the header's digit counts
    // from (that of the entries holding the scalar; -1 at the top).
    void blockScalar(const YNode& n, int indent, int parent) {
        size_t he = n.header + 1;
        while (he < src_.size() && (src_[he] == '-' || src_[he] == '+' || std::isdigit(static_cast<unsigned char>(src_[he])))) ++he;
        std::string header(src_.substr(n.header, he - n.header));
        std::string_view body = src_.substr(n.start, n.end - n.start);
        if (n.value.empty() && body.find_first_not_of(" \t\r\n") == npos) {
            // An empty text: the header alone, and the blank lines as empty
            // lines (their blanks, the next line's indentation among them,
            // would be re-indented into the text at every patch).
            put(header);
            rightComment(lineOf(n.header));
            put('\n');
            for (char c : body)
                if (c == '\n') put('\n');
            return;
        }
        // The content's own indentation: that of its least indented line.
        size_t m = npos;
        size_t firstLead = npos;  // blanks in front of its first line that is not blank
        for (size_t ls = 0; ls < body.size();) {
            size_t le = body.find('\n', ls);
            if (le == npos) le = body.size();
            std::string_view line = body.substr(ls, le - ls);
            size_t k = line.find_first_not_of(' ');
            if (k != npos && line.find_first_not_of(" \r") != npos) {
                m = std::min(m, k);
                if (firstLead == npos) firstLead = k;
            }
            ls = le + 1;
        }
        if (m == npos) m = 0;
        if (parent >= 0 && header.find_first_of("0123456789") != npos && firstLead != npos) {
            // Explicit indentation, for a text whose first line starts with
            // blanks: the content stands as far in as that line less the
            // blanks the text starts with, and the digit counts the new
            // indentation from the new one of the entries around it.
            const size_t text = n.value.find_first_not_of('\n');
            const size_t word = text == npos ? npos : n.value.find_first_not_of(' ', text);
            const size_t own = word == npos ? 0 : word - text;
            m = firstLead >= own ? firstLead - own : firstLead;
            std::string h(1, header[0]);
            for (char c : header)
                if (c == '-' || c == '+') h += c;
            header = h + std::to_string(std::clamp(indent - parent, 1, 9));
        }
        if (n.openEnd && header.find('-') == npos) {
            // Its last line ends the file without a line break: kept and
            // clipped texts then end without one. Written with one, strip
            // says the same.
            std::string h = header.substr(0, 1) + "-";
            for (char c : header)
                if (std::isdigit(static_cast<unsigned char>(c))) h += c;
            header = h;
        }
        put(header);
        rightComment(lineOf(n.header));
        if (parent < 0 && header.find_first_of("0123456789") != npos) {
            // At the top the entries around it do not move: kept as written.
            put('\n');
            put(body);
            return;
        }
        for (size_t ls = 0; ls < body.size() && !full_;) {
            size_t le = body.find('\n', ls);
            if (le == npos) le = body.size();
            std::string_view line = body.substr(ls, le - ls);
            put('\n');
            if (line.find_first_not_of(" \r") != npos || line.size() > m) {
                blanks(indent);
                put(line.substr(std::min(m, line.size())));
            }
            ls = le + 1;
        }
        put('\n');
    }

    // A node that fits on the line after "key:" or "-".
    std::string inlineText(const YNode& n, int indent, bool flow = false) const {
        if (n.kind == YNode::Alias) return "*" + n.value;
        // An empty plain scalar (a null written as nothing) has no text in
        // the file; written as nothing it stays the null it was.
        if (isUntouchedEmpty(n)) return {};
        if (!n.dirty && n.start != npos && n.end != npos && (n.kind != YNode::Scalar || n.header == npos))
            return reindent(src_.substr(n.start, n.end - n.start), indent);
        if (n.kind == YNode::Scalar) return changedScalar(n, indent, flow);
        // A flow collection that changed, or an empty one made here.
        std::string r = n.kind == YNode::Mapping ? "{" : "[";
        if (n.kind == YNode::Mapping) {
            for (size_t i = 0; i < n.pairs() && r.size() <= room(); ++i) {
                if (i) r += ", ";
                r += keyText(n.key(i), indent, true) + ": " + withProps(n.val(i), indent, true);
            }
        } else {
            for (size_t i = 0; i < n.kids.size() && r.size() <= room(); ++i) {
                if (i) r += ", ";
                r += withProps(n.kids[i], indent, true);
            }
        }
        return r + (n.kind == YNode::Mapping ? "}" : "]");
    }
    std::string withProps(const YNode& n, int indent, bool flow) const {
        std::string p = props(n);
        std::string t = inlineText(n, indent, flow);
        return p.empty() ? t : t.empty() ? p : p + " " + t;
    }
    std::string keyText(const YNode& k, int indent, bool flow) const {
        if (k.changed) return plainText(k.value, flow) ? k.value : doubleQuoted(k.value);
        return withProps(k, indent, flow);
    }

    static bool isUntouchedEmpty(const YNode& n) { return n.kind == YNode::Scalar && !n.changed && n.start == npos; }

    // The comment lines right below an entry whose value is empty (no blank
    // line between, indented at least as deep as its key): commented-out
    // values of that key. They stay below it, also when the patch adds
    // entries after it.
    void commentsBelow(size_t keyStart, int indent) {
        auto column = [&](size_t pos, int line) {
            return static_cast<int>(pos - (line == 0 ? 0 : lineStarts_[static_cast<size_t>(line - 1)]));
        };
        const int line = lineOf(keyStart);
        const int keyColumn = column(keyStart, line);
        for (int want = line + 1; !full_ && next_ < notes_.size(); ++want) {
            const Note& n = notes_[next_];
            // A comment on a line of its own: only blanks in front of it.
            if (n.blank || n.line != want || n.lead != column(n.pos, n.line) || n.lead < keyColumn) return;
            ++next_;
            blanks(indent);
            put(n.text);
            put('\n');
        }
    }

    // The ":" of an explicit key's value after the key ending at from, past
    // blanks, line breaks and comment lines.
    size_t colonAfter(size_t from) const {
        for (size_t i = from; i < src_.size(); ++i) {
            const char c = src_[i];
            if (c == ':') return i;
            if (c == '#') {
                i = src_.find('\n', i);
                if (i == npos) return npos;
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                return npos;
            }
        }
        return npos;
    }

    int commentLine(const YNode& n) const {
        if (n.end == npos || n.end == 0) return -1;
        return lineOf(n.end - 1);
    }

    // Writes what follows "key:" or "-" (the line break included).
    void afterIndicator(const YNode& v, int childIndent, int keyLine) {
        std::string p = props(v);
        if (isBlockCollection(v)) {
            if (!p.empty()) put(" " + p);
            rightComment(keyLine);
            put('\n');
            block(v, childIndent, false);
            return;
        }
        if (v.kind == YNode::Scalar && !v.changed && v.header != npos && v.start != npos) {
            put(" ");
            if (!p.empty()) put(p + " ");
            blockScalar(v, childIndent, childIndent - 4);
            return;
        }
        std::string t = inlineText(v, childIndent);
        if (!p.empty()) put(" " + p);
        if (v.kind == YNode::Scalar && v.changed && !t.empty() && t[0] == '|') {
            // A block text: the comment of its header line stays on the
            // header, outside the text.
            const size_t header = std::min(t.find('\n'), t.size());
            put(" " + t.substr(0, header));
            rightComment(v.header != npos ? lineOf(v.header) : keyLine);
            put(std::string_view(t).substr(header));
            put('\n');
            return;
        }
        if (!t.empty()) put(" " + t);
        rightComment(keyLine);
        if (commentLine(v) != keyLine) rightComment(commentLine(v));
        put('\n');
    }

    // A block collection at indent; with firstInline the first entry
    // continues the line of a "- ".
    void block(const YNode& n, int indent, bool firstInline) {
        if (n.kind == YNode::Mapping) {
            for (size_t i = 0; i < n.pairs() && !full_; ++i) {
                const YNode& k = n.key(i);
                if (!(firstInline && i == 0)) {
                    if (k.start != npos) flushBefore(k.start, indent);
                    blanks(indent);
                }
                if (k.explicitKey && !k.changed) {
                    // "? key" and ": value", each on its own line: a block
                    // text key stays one, and so does the value's form.
                    put("?");
                    afterIndicator(k, indent + 4, commentLine(k));
                    const size_t colon = colonAfter(k.end);
                    if (colon != npos) flushBefore(colon, indent);
                    blanks(indent);
                    put(":");
                    afterIndicator(n.val(i), indent + 4, colon != npos ? lineOf(colon) : -1);
                    continue;
                }
                put(keyText(k, indent, false) + ":");
                afterIndicator(n.val(i), indent + 4, commentLine(k));
                if (isUntouchedEmpty(n.val(i)) && k.start != npos) commentsBelow(k.start, indent);
            }
            return;
        }
        for (const YNode& item : n.kids) {
            if (full_) return;
            // A block text starts after its header, whose comment stays on it.
            const size_t at = item.header != npos && item.header < item.start ? item.header : item.start;
            if (at != npos) flushBefore(at, indent);
            blanks(indent);
            put('-');
            if (item.kind == YNode::Mapping && isBlockCollection(item) && props(item).empty()) {
                put(" ");
                block(item, indent + 2, true);
            } else {
                afterIndicator(item, indent + 4, item.start != npos ? lineOf(item.start) : -1);
            }
        }
    }

    void document(const YNode& root, bool explicitStart, size_t docStart) {
        // The properties of a block collection at the top stand on a line
        // of their own, that of "---" when there is one.
        const std::string rootProps = isBlockCollection(root) ? props(root) : std::string();
        if (explicitStart) {
            flushBefore(docStart, 0);
            put("---");
            if (!rootProps.empty()) put(" " + rootProps);
            rightComment(lineOf(docStart));
            put('\n');
        }
        if (root.start != npos) flushBefore(root.start, 0);
        else flushBefore(npos, 0);
        if (isBlockCollection(root)) {
            if (!explicitStart && !rootProps.empty()) put(rootProps + "\n");
            block(root, 0, false);
        } else {
            std::string p = props(root);
            if (root.kind == YNode::Scalar && !root.changed && root.header != npos && root.start != npos) {
                if (!p.empty()) put(p + " ");
                blockScalar(root, 4, -1);
            } else {
                std::string t = inlineText(root, 4);
                put(p.empty() ? t : t.empty() ? p : p + " " + t);
                rightComment(commentLine(root));
                put('\n');
            }
        }
        flushBefore(npos, 0);
    }

private:
    // Every byte goes through here: once the text would pass the limit,
    // nothing more is added and the walks below end early.
    void put(std::string_view s) {
        if (full_) return;
        if (s.size() > room()) {
            full_ = true;
            return;
        }
        out_.append(s);
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    // Indentation: its first freeIndent blanks do not count, up to limit in
    // all (so the text never passes twice the limit).
    void blanks(int n) {
        if (full_) return;
        const auto want = static_cast<size_t>(n);
        const size_t free = std::min({want, freeIndent_, limit_ - free_});
        if (want - free > room()) {
            full_ = true;
            return;
        }
        out_.append(want, ' ');
        free_ += free;
    }
    // What may still be added; a text built aside stops growing past it.
    std::size_t room() const { return limit_ - (out_.size() - free_); }

    static constexpr std::size_t kMaxReserve = 1u << 30;
    std::string_view src_;
    std::vector<Note> notes_;
    const std::size_t limit_, freeIndent_;
    std::string out_;
    std::size_t free_ = 0;  // blanks of indentation that do not count against limit_
    bool full_ = false;
    size_t next_ = 0;
    std::vector<std::uint32_t> lineStarts_;  // a config file is far below 4 GiB (kMaxConfigFileBytes)
};

// The library holds every token of a flow collection that opens where a
// block key may stand (at the start of a line, after "- ", "? " or "---",
// behind an anchor or tag) for as long as its line goes on, as the line may
// still turn out to be a key: some 800 bytes an entry. The most entries
// (counted by their flow indicators, quoted ones too) any such line holds.
std::size_t keyLineEntries(std::string_view text) {
    std::size_t most = 0;
    for (size_t ls = 0; ls < text.size();) {
        size_t le = text.find('\n', ls);
        if (le == npos) le = text.size();
        size_t i = ls;
        auto blanks = [&] {
            while (i < le && (text[i] == ' ' || text[i] == '\t')) ++i;
        };
        blanks();
        for (bool more = true; more && i < le;) {
            more = false;
            const bool indicator = (text[i] == '-' || text[i] == '?') && (i + 1 == le || text[i + 1] == ' ' || text[i + 1] == '\t');
            if (indicator || text.compare(i, 3, "---") == 0) {
                i += indicator ? 1 : 3;
                more = true;
            } else if (text[i] == '&' || text[i] == '!') {
                while (i < le && text[i] != ' ' && text[i] != '\t') ++i;
                more = true;
            }
            blanks();
        }
        if (i < le && (text[i] == '[' || text[i] == '{')) {
            std::size_t n = 0;
            for (; i < le; ++i) n += text[i] == ',' || text[i] == '[' || text[i] == '{';
            most = std::max(most, n);
        }
        ls = le + 1;
    }
    return most;
}

// Lines that open with "%": the library reads each as a directive (only a
// block scalar at the top may hold such a line as its text). It checks
// every %TAG against all before it and looks every tag up through all of
// them, so their number bounds the parse: a real file has a handful.
std::size_t directiveLines(std::string_view text) {
    std::size_t n = !text.empty() && text[0] == '%';
    for (size_t i = text.find("\n%"); i != npos; i = text.find("\n%", i + 1)) ++n;
    return n;
}

struct DiagDeleter {
    void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
    void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// Most parses of one file: each finds the empty block texts that the
// library read wrongly in the one before, and a row of them comes to light
// one per parse. No configuration holds more than a few in a row.
constexpr std::size_t kMaxYamlEmptyBlockPasses = 16;

// One parse of the file: the library, what was built from its events, and
// the document's root.
struct Parsed {
    // The block headers given to the library as a placeholder, and the text
    // with them (empty while there are none).
    std::vector<size_t> emptyHeaders;
    std::string placeholders;
    std::unique_ptr<fy_diag, DiagDeleter> diag;
    std::unique_ptr<fy_parser, ParserDeleter> p;
    std::unique_ptr<Builder> b;  // holds p: goes first
    std::optional<YNode> root;
    bool explicitStart = false;
    size_t docStart = 0;
};

// Parses text (or out's copy of it with placeholders) into out; the nodes
// are built from text.
Status parseTree(Parsed& out, std::string_view text, const KeyPaths& paths, std::size_t limit,
                 std::size_t freeIndent, std::size_t treeBytes) {
    const std::vector<size_t>& emptyHeaders = out.emptyHeaders;
    const std::string_view parseText = emptyHeaders.empty() ? text : std::string_view(out.placeholders);
    const std::size_t copyBytes = out.placeholders.size();
    // The library's messages are collected, never printed; the first one
    // becomes the error text.
    fy_diag_cfg dcfg{};
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    out.diag.reset(fy_diag_create(&dcfg));
    if (!out.diag) return fail("yaml parsen fehlgeschlagen: parser nicht verfügbar");
    fy_diag_set_collect_errors(out.diag.get(), true);
    fy_parse_cfg cfg{};
    // Flow collections are read as the games' readers read them: their
    // content and closing bracket may stand at any column (a "]" at the
    // start of a line, as JSON pasted into a value has it).
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_SLOPPY_FLOW_INDENTATION);
    cfg.diag = out.diag.get();
    out.p.reset(fy_parser_create(&cfg));
    if (!out.p) return fail("yaml parsen fehlgeschlagen: parser nicht verfügbar");
    if (fy_parser_set_string(out.p.get(), parseText.data(), parseText.size()) != 0)
        return fail("yaml parsen fehlgeschlagen: eingabe nicht lesbar");
    out.b = std::make_unique<Builder>(out.p.get(), text, out.diag.get(), paths, limit, freeIndent, treeBytes, emptyHeaders);
    Builder& b = *out.b;
    if (!b.chargeLines(static_cast<size_t>(std::count(text.begin(), text.end(), '\n'))) ||
        !b.chargeBytes(heapBytes(copyBytes) + emptyHeaders.capacity() * sizeof(size_t)))
        return fail_wrap("yaml parsen fehlgeschlagen", treeLimitPassed(treeBytes));
    std::optional<YNode>& root = out.root;
    for (;;) {
        auto ev = b.next();
        if (!ev->e) {
            if (fy_parser_get_stream_error(out.p.get())) return fail_wrap("yaml parsen fehlgeschlagen", b.parseError());
            break;
        }
        auto type = ev->e->type;
        if (type == FYET_STREAM_START || type == FYET_DOCUMENT_END) continue;
        if (type == FYET_STREAM_END) break;
        if (type == FYET_DOCUMENT_START) {
            if (root) return fail("yaml parsen fehlgeschlagen: mehrere Dokumente in einer Datei werden nicht unterstützt");
            out.explicitStart = !ev->e->document_start.implicit;
            if (auto* m = fy_event_start_mark(ev->e)) out.docStart = m->input_pos;
            auto content = b.next();
            if (!content->e) return fail_wrap("yaml parsen fehlgeschlagen", b.parseError());
            auto n = b.node(content->e);
            if (!n && b.overLimit() && !b.overTree()) return fail_wrap("yaml serialisieren fehlgeschlagen", n.error());
            if (!n) return fail_wrap("yaml parsen fehlgeschlagen", n.error());
            root = std::move(*n);
            continue;
        }
        return fail_wrap("yaml parsen fehlgeschlagen", b.parseError());
    }
    return ok();
}

// A text without any node holds one empty mapping.
void emptyToMapping(std::optional<YNode>& root) {
    if (root && !(root->kind == YNode::Scalar && root->style == FYNS_PLAIN && root->value.empty() && !root->props))
        return;
    root = YNode{};
    root->kind = YNode::Mapping;
    root->style = FYNS_BLOCK;
}

// The file's tree. The library reads some empty block texts wrongly; each
// parse finds those of the one before, which the next gets as placeholders
// (a row of them comes to light one per parse).
Result<std::unique_ptr<Parsed>> parseYaml(std::string_view text, const KeyPaths& paths, std::size_t limit,
                                          std::size_t freeIndent, std::size_t treeBytes) {
    std::vector<size_t> emptyHeaders;
    for (std::size_t pass = 0;; ++pass) {
        auto parsed = std::make_unique<Parsed>();
        parsed->emptyHeaders = emptyHeaders;
        if (!emptyHeaders.empty()) {
            parsed->placeholders.assign(text);
            for (size_t h : emptyHeaders)
                for (size_t i = h; i < h + 3 && i < parsed->placeholders.size() &&
                                   (i == h || parsed->placeholders[i] == '-' || parsed->placeholders[i] == '+');
                     ++i)
                    parsed->placeholders[i] = 'x';
        }
        auto st = parseTree(*parsed, text, paths, limit, freeIndent, treeBytes);
        const auto& more = parsed->b ? parsed->b->misparsed() : std::vector<size_t>{};
        if (more.empty()) {
            if (!st) return fail(st.error());
            return parsed;
        }
        // The passes after the first each find at least one more.
        if (pass == kMaxYamlEmptyBlockPasses)
            return failf("yaml parsen fehlgeschlagen: die Datei hat mehr als {} leere Blocktexte in Folge, die Datei "
                         "bleibt unverändert",
                         kMaxYamlEmptyBlockPasses);
        emptyHeaders.insert(emptyHeaders.end(), more.begin(), more.end());
        std::sort(emptyHeaders.begin(), emptyHeaders.end());
        emptyHeaders.erase(std::unique(emptyHeaders.begin(), emptyHeaders.end()), emptyHeaders.end());
    }
}

// --- the written text read back ---
//
// Before a patched text replaces the file it is read back with the same
// parser and compared, as each reader types it, with what the patch meant:
// every node of the original that no key reaches reads as before (keys,
// values, types, block texts' contents, anchors and aliases), every key
// sent reads as its value, typed as the writer's rules say. Whatever the
// writers' own rules miss ends here, as a refusal that names the key.

// What a key sent means for the node it replaces (nullptr: a new key), as
// a reader reads it: a node that held a text reads the value as a text (a
// tag of the game's own as that tag), a number node and a new one the
// value's own type, a text of digits with a leading zero a text but where a
// number stood.
Reading intended(const YNode* old, const std::string& text, Flavour f) {
    if (old && old->kind == YNode::Scalar) {
        if (strTag(old->tag()) || (!old->tag().empty() && !coreTag(old->tag()))) return scalarReading(FYNS_PLAIN, old->tag(), text, f);
        if (old->tag().empty() && (old->style == FYNS_SINGLE_QUOTED || old->style == FYNS_DOUBLE_QUOTED ||
                                   old->style == FYNS_LITERAL || old->style == FYNS_FOLDED))
            return {"str", text};
        if (old->style == FYNS_PLAIN && old->tag().empty() && readsAs(*old, {"str"})) return {"str", text};
    }
    const bool number = old && readsAs(*old, {"int", "float"});
    if (leadingZeroDigits(text) && !number) return {"str", text};
    if (text == "true" || text == "false") return {"bool", text};
    if (isInt64(text)) return {"int", std::to_string(std::strtoll(text.c_str(), nullptr, 10))};
    if (auto big = bigInteger(text)) return {"int", *big};
    if (auto d = yamlFloat(text)) return {"float", floatValue(yamlFloatText(text, *d))};
    return {"str", text};
}

struct Want {
    const std::string* key;
    const std::vector<std::string>* path;
    const std::string* text;
};

class ReadBack {
public:
    ReadBack(Flavour f, std::string_view before, std::string_view after) : f_(f), before_(before), after_(after) {}
    const std::string& why() const { return why_; }

    // The original node o (nullptr where the patch makes one) against the
    // written node w, with the keys that lead through it (their part i
    // names the key in o); at: the dotted way down to it.
    bool node(const YNode* o, const YNode& w, const std::vector<const Want*>& wants, size_t i, const std::string& at) {
        if (wants.empty()) return o ? same(*o, w, at) : differs(at, "eine neue Abbildung fehlt");
        if (o && o->kind != YNode::Mapping) return differs(*wants.front()->key, "der Weg führt nicht durch eine Abbildung");
        if (w.kind != YNode::Mapping) return differs(*wants.front()->key, "keine Abbildung auf dem Weg");
        const size_t had = o ? o->pairs() : 0;
        // The keys sent below each original key, then the new keys in the
        // order the patch adds them.
        std::vector<std::vector<const Want*>> below(had);
        std::vector<std::pair<std::string, std::vector<const Want*>>> added;
        for (const Want* want : wants) {
            const std::string& part = (*want->path)[i];
            size_t k = 0;
            while (k < had && !(o->key(k).kind == YNode::Scalar && o->key(k).value == part)) ++k;
            if (k < had) {
                below[k].push_back(want);
                continue;
            }
            auto g = std::find_if(added.begin(), added.end(), [&](const auto& a) { return a.first == part; });
            if (g == added.end()) added.emplace_back(part, std::vector<const Want*>{want});
            else g->second.push_back(want);
        }
        if (w.pairs() != had + added.size())
            return differs(at.empty() ? *wants.front()->key : at,
                           fmt::format("die Abbildung hat {} statt {} Schlüssel", w.pairs(), had + added.size()));
        for (size_t k = 0; k < had + added.size(); ++k) {
            const bool old = k < had;
            const auto& sub = old ? below[k] : added[k - had].second;
            const std::string name = old ? o->key(k).value : added[k - had].first;
            const std::string here = at.empty() ? name : at + "." + name;
            if (old) {
                if (!same(o->key(k), w.key(k), here)) return false;
            } else if (w.key(k).kind != YNode::Scalar || keyReading(w.key(k), f_) != Reading{"str", name}) {
                return differs(here, "der neue Schlüssel liest sich anders");
            }
            const YNode* ov = old ? &o->val(k) : nullptr;
            const Want* ends = nullptr;
            std::vector<const Want*> deeper;
            for (const Want* want : sub) {
                if (want->path->size() == i + 1) ends = want;
                else deeper.push_back(want);
            }
            if (ends && !deeper.empty()) return differs(*deeper.front()->key, "der Weg führt durch einen gesendeten Wert");
            if (ends) {
                const Reading want = intended(ov, *ends->text, f_);
                if (w.val(k).kind != YNode::Scalar) return differs(*ends->key, "kein einfacher Wert, " + describe(want) + " gesendet");
                if (const Reading got = keyReading(w.val(k), f_); got != want)
                    return differs(*ends->key, fmt::format("{} liest {} statt {}", flavourName(f_), describe(got), describe(want)));
                continue;
            }
            if (!node(ov, w.val(k), deeper, i + 1, here)) return false;
        }
        return true;
    }

private:
    bool differs(const std::string& key, const std::string& what) {
        why_ = fmt::format("Schlüssel {}: {}", quote(key), what);
        return false;
    }
    // A node no key reaches: it reads as it did.
    bool same(const YNode& o, const YNode& w, const std::string& at) {
        auto unsent = [&](const std::string& what) {
            why_ = fmt::format("der nicht gesendete Schlüssel {} liest sich in {} anders: {}", quote(at), flavourName(f_), what);
            return false;
        };
        if (o.kind != w.kind) return unsent("eine andere Art von Knoten");
        if (o.anchor() != w.anchor()) return unsent("ein anderer Anker");
        switch (o.kind) {
        case YNode::Alias:
            return o.value == w.value || unsent("ein anderer Alias");
        case YNode::Scalar:
            if (const Reading a = keyReading(o, f_), b = keyReading(w, f_); a != b)
                return unsent(fmt::format("{} statt {}", describe(b), describe(a)));
            return true;
        case YNode::Sequence:
            if (o.style == FYNS_FLOW && o.kids.empty() && w.kids.empty())
                return flowText(before_, o) == flowText(after_, w) || unsent("eine andere Flow-Liste");
            if (o.kids.size() != w.kids.size()) return unsent("eine Liste anderer Länge");
            for (size_t k = 0; k < o.kids.size(); ++k)
                if (!same(o.kids[k], w.kids[k], at + "." + std::to_string(k))) return false;
            return true;
        case YNode::Mapping:
            if (o.style == FYNS_FLOW && o.kids.empty() && w.kids.empty())
                return flowText(before_, o) == flowText(after_, w) || unsent("eine andere Flow-Abbildung");
            if (o.pairs() != w.pairs()) return unsent("eine Abbildung mit anderen Schlüsseln");
            for (size_t k = 0; k < o.pairs(); ++k) {
                const std::string here = (at.empty() ? "" : at + ".") + o.key(k).value;
                if (!same(o.key(k), w.key(k), here) || !same(o.val(k), w.val(k), here)) return false;
            }
            return true;
        }
        return true;
    }

    // A flow collection's text without the blanks that begin its lines
    // (the writer indents them anew).
    static std::string flowText(std::string_view src, const YNode& n) {
        if (n.start == npos || n.end == npos || n.end > src.size()) return {};
        std::string out;
        bool lineStart = false;
        for (char c : src.substr(n.start, n.end - n.start)) {
            if (lineStart && (c == ' ' || c == '\t')) continue;
            lineStart = c == '\n';
            out += c;
        }
        return out;
    }

    Flavour f_;
    std::string_view before_, after_;
    std::string why_;
};

// Reads written back and the original (both whole), and compares them as
// each reader reads them.
Status readBack(std::string_view text, std::string_view written, const FlatKeys& keys, const KeyPaths& paths,
                std::size_t freeIndent, std::size_t treeBytes) {
    // Both as the writer read the file: flow collections no key walks into
    // stay unbuilt and are compared by their text.
    auto before = parseYaml(text, paths, SIZE_MAX, freeIndent, treeBytes);
    if (!before) return fail_wrap("die Datei liest sich nicht ein zweites Mal", before.error());
    auto after = parseYaml(written, paths, SIZE_MAX, freeIndent, treeBytes);
    if (!after) return fail_wrap("der geschriebene Text liest sich nicht", after.error());
    emptyToMapping((*before)->root);
    if (!(*after)->root) return fail("der geschriebene Text hat kein Dokument");
    std::vector<const Want*> wants;
    std::vector<Want> all;
    all.reserve(keys.size());
    auto part = paths.begin();
    for (const auto& [key, value] : keys) {
        if (!part->empty()) all.push_back(Want{&key, &*part, &value});
        ++part;
    }
    for (const Want& w : all) wants.push_back(&w);
    for (Flavour f : kFlavours) {
        ReadBack rb(f, text, written);
        if (!rb.node(&*(*before)->root, *(*after)->root, wants, 0, "")) return fail(rb.why());
    }
    return ok();
}

}  // namespace

Result<std::string> parseYamlFile(std::string_view text, const FlatKeys& keys, const std::string& path) {
    return parseYamlFile(text, keys, path, writeLimit(text.size()), kFreeIndent, kMaxTreeBytes);
}

Result<std::string> parseYamlFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t limit, std::size_t freeIndent, std::size_t treeBytes) {
    // Positions of the line index are 32 bits wide.
    if (text.size() >= UINT32_MAX) return fail("yaml parsen fehlgeschlagen: eingabe zu groß");
    if (keyLineEntries(text) > treeBytes / 4096) return fail_wrap("yaml parsen fehlgeschlagen", treeLimitPassed(treeBytes));
    if (directiveLines(text) > kMaxYamlDirectives)
        return failf("yaml parsen fehlgeschlagen: die Datei hat mehr als {} Direktiven (%YAML, %TAG), die Datei bleibt "
                     "unverändert",
                     kMaxYamlDirectives);
    const KeyPaths paths = splitKeyPaths(keys, path);
    auto parsed = parseYaml(text, paths, limit, freeIndent, treeBytes);
    if (!parsed) return fail(parsed.error());
    Builder& b = *(*parsed)->b;
    std::optional<YNode>& root = (*parsed)->root;
    const bool explicitStart = (*parsed)->explicitStart;
    const size_t docStart = (*parsed)->docStart;
    emptyToMapping(root);
    const TreeFacts anchors = b.anchorUse();
    auto part = paths.begin();
    for (const auto& [key, value] : keys) {
        // A key of too many parts was left out (and logged) above.
        if (!part->empty())
            if (auto why = setYamlValue(*root, *part, 0, value, anchors))
                return failf("yaml: Schlüssel {} nicht gesetzt: {}; die Datei bleibt unverändert", quote(key), *why);
        ++part;
    }
    auto notes = b.notes(explicitStart ? docStart : 0);
    if (!notes) return fail_wrap("yaml parsen fehlgeschlagen", treeLimitPassed(treeBytes));
    Emitter em(text, std::move(*notes), limit, freeIndent);
    em.document(*root, explicitStart, docStart);
    auto out = em.take();
    if (!out) return fail_wrap("yaml serialisieren fehlgeschlagen", out.error());
    parsed->reset();
    if (auto st = readBack(text, *out, keys, paths, freeIndent, treeBytes); !st)
        return failf("Prüfung nach dem Schreiben: {}; die Datei bleibt unverändert", st.error().text());
    return out;
}

}  // namespace korvane::parser
