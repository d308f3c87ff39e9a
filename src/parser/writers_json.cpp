// The JSON writer: the file's value as a tree, set by dotted paths, written
// back in one fixed layout. Numbers that the patch does not set keep their
// text exactly (a 17-digit id stays that id).
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

using json = nlohmann::json;

namespace {

// A number read from the file that is not a 64-bit integer is kept as its
// source text in a binary value of this subtype; only the writer makes them.
constexpr std::uint64_t kRawNumber = 0x4e;

// Blanks of one line's indentation that the write limit counts.
std::size_t counted(std::size_t indent, std::size_t freeIndent) { return indent > freeIndent ? indent - freeIndent : 0; }

// The heap of a member's tree node beside its name and value (the tree's links).
constexpr std::size_t kMemberLinks = 32;

// What the tree bound counts for v and all below it: the heap blocks its
// texts, objects, members and lists take (its own slot is its parent's).
std::size_t treeBytesOf(const json& v) {
    std::size_t n = 0;
    switch (v.type()) {
    case json::value_t::string: return heapBytes(sizeof(json::string_t)) + textHeapBytes(v.get_ref<const std::string&>());
    case json::value_t::binary: return heapBytes(sizeof(json::binary_t)) + heapBytes(v.get_binary().size());
    case json::value_t::object:
        n = heapBytes(sizeof(json::object_t));
        for (auto it = v.begin(); it != v.end(); ++it)
            n += heapBytes(sizeof(json::object_t::value_type) + kMemberLinks) + textHeapBytes(it.key()) + treeBytesOf(it.value());
        return n;
    case json::value_t::array:
        n = heapBytes(sizeof(json::array_t)) + v.get_ref<const json::array_t&>().capacity() * sizeof(json);
        for (const auto& el : v) n += treeBytesOf(el);
        return n;
    default: return 0;
    }
}

// The blanks the early count of KeepingSax gives v, placed at depth.
std::size_t blanksOf(const json& v, std::size_t depth, std::size_t freeIndent) {
    std::size_t n = counted(4 * depth, freeIndent);
    if (v.is_structured())
        for (const auto& el : v) n += blanksOf(el, depth + 1, freeIndent);
    return n;
}

// Builds the tree like nlohmann's own DOM parser, but keeps float texts.
// It gives up once the blanks that writeValue puts in front of the elements
// alone would pass limit: nested deep, a file costs far more written back
// than read, and its tree is not built further than what could be written.
// Below a value the patch replaces (a key's path, "*" for every element of
// a list) nothing counts. It also gives up once the tree would take more
// than treeBytes of memory, whatever the file's layout: a minified list of
// millions of small values costs little to write but much to hold.
class KeepingSax {
public:
    KeepingSax(const KeyPaths& keys, std::size_t limit, std::size_t freeIndent, std::size_t treeBytes)
        : keys_(keys), limit_(limit), freeIndent_(freeIndent), treeBytes_(treeBytes) {}
    json root;
    bool overLimit = false;
    bool overTree = false;
    bool number_float(double, const std::string& raw) {
        json::binary_t b(std::vector<std::uint8_t>(raw.begin(), raw.end()), kRawNumber);
        return put(json::binary(std::move(b)));
    }
    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }
    std::string error;

private:
    struct Level {
        bool counted, tracked, pushed;
    };
    const KeyPaths& keys_;
    const std::size_t limit_, freeIndent_, treeBytes_;
    std::size_t blanks_ = 0;
    std::size_t bytes_ = 0;  // what the tree holds, as treeBytesOf counts it
    std::vector<Level> levels_;  // one per open container
    std::vector<PathStep> path_;  // the way to the open containers, while a key may lie below
    std::vector<json*> stack_;
    std::string key_;
    bool charge(std::size_t n) {
        bytes_ += n;
        if (bytes_ <= treeBytes_) return true;
        overTree = true;
        return false;
    }
    json* place(json v) {
        if (!charge(treeBytesOf(v))) return nullptr;
        const bool counting = !stack_.empty() && levels_.back().counted;
        if (counting) {
            blanks_ += counted(4 * stack_.size(), freeIndent_);
            if (blanks_ > limit_) {
                overLimit = true;
                return nullptr;
            }
        }
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            auto& arr = top.get_ref<json::array_t&>();
            if (!roomForOneMore(arr, bytes_, treeBytes_)) {
                overTree = true;
                return nullptr;
            }
            arr.push_back(std::move(v));
            return &arr.back();
        }
        if (auto it = top.find(key_); it != top.end()) {
            // A member named twice keeps its last value: what the first held
            // is freed and no longer counts (nor will it be written).
            bytes_ -= std::min(bytes_, treeBytesOf(*it));
            if (counting) blanks_ -= std::min(blanks_, blanksOf(*it, stack_.size(), freeIndent_));
            *it = std::move(v);
            return &*it;
        }
        if (!charge(heapBytes(sizeof(json::object_t::value_type) + kMemberLinks) + textHeapBytes(key_))) return nullptr;
        return &(top[key_] = std::move(v));
    }
    bool put(json v) { return place(std::move(v)) != nullptr; }
    bool open(json v) {
        Level lv{true, true, false};
        if (!stack_.empty()) {
            const Level& up = levels_.back();
            lv = {up.counted, false, false};
            if (up.tracked) {
                path_.push_back(PathStep{stack_.back()->is_array(), key_});
                const KeyMatch m = matchKeyPaths(keys_, path_);
                lv = {up.counted && m != KeyMatch::exact, m == KeyMatch::prefix, true};
            }
        }
        json* at = place(std::move(v));
        if (!at) return false;
        stack_.push_back(at);
        levels_.push_back(lv);
        return true;
    }
    bool close() {
        if (levels_.back().pushed) path_.pop_back();
        levels_.pop_back();
        stack_.pop_back();
        return true;
    }
};

// Where setting the path would run into a value that is not an object (a
// list, a text, a number, a boolean or null): the reason, naming the dotted
// prefix that holds it. Nothing when every step is an object, a missing
// member or a list under "*". Such a value is never replaced by an object,
// which would throw away what it held.
std::optional<std::string> blockedAt(const json& node, const std::vector<std::string>& path, size_t i) {
    if (i == path.size()) return std::nullopt;
    if (path[i] == "*") {
        if (node.is_array())
            for (const auto& el : node)
                if (auto b = blockedAt(el, path, i + 1)) return b;
        return std::nullopt;
    }
    if (!node.is_object()) {
        std::string prefix;
        for (size_t k = 0; k < i; ++k) prefix += (k ? "." : "") + path[k];
        const char* kind = node.is_binary() ? "number" : node.type_name();
        return fmt::format("{} ist kein Objekt ({})", i == 0 ? std::string("der oberste Wert") : quote(prefix), kind);
    }
    if (i + 1 == path.size()) return std::nullopt;
    auto it = node.find(path[i]);
    return it == node.end() ? std::nullopt : blockedAt(*it, path, i + 1);
}

// The value a member gets for text. One that held a text keeps holding a
// text, whatever the text sent looks like ("0123" for a password stays
// "0123"); any other, and a new one, gets what the text stands for, where an
// integer beyond 64 bits keeps its digits (readers such as Python's read
// them exactly) rather than becoming a double with other digits.
json memberValue(const json* old, const std::string& text) {
    if (old && old->is_string()) return text;
    const size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // Digits with a leading zero (a password, a PIN) are a text but where a
    // number stood: no user means an integer by them.
    const bool number = old && (old->is_number() || old->is_binary());
    if (!number && text.size() > sign + 1 && text[sign] == '0' && text.find_first_not_of("0123456789", sign) == std::string::npos)
        return text;
    if (text.size() > sign && text.find_first_not_of("0123456789", sign) == std::string::npos) {
        const json typed = typedJsonValue(text);
        if (typed.is_number_integer()) return typed;
        // JSON has no "+" and no leading zeros.
        const std::string digits = (text[0] == '-' ? "-" : "") + text.substr(text.find_first_not_of('0', sign));
        return json::binary(json::binary_t(std::vector<std::uint8_t>(digits.begin(), digits.end()), kRawNumber));
    }
    return typedJsonValue(text);
}

// A number as its double: a kept source text or a value set here.
std::optional<double> numberOf(const json& v) {
    if (v.is_binary()) {  // only numbers are kept as binary values
        const auto& b = v.get_binary();
        return std::strtod(std::string(b.begin(), b.end()).c_str(), nullptr);
    }
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// The dotted way to the first place where b, as read back, is not a, or
// nothing. Numbers compare by their digits where both kept them, else by
// value; member names and order as JSON readers take them.
std::optional<std::string> firstDifference(const json& a, const json& b, const std::string& at) {
    const auto na = numberOf(a), nb = numberOf(b);
    if (na || nb) {
        if (a.is_binary() && b.is_binary()) return a == b ? std::nullopt : std::optional(at);
        if (a.is_number_integer() && b.is_number_integer()) return a == b ? std::nullopt : std::optional(at);
        return na && nb && *na == *nb ? std::nullopt : std::optional(at);
    }
    if (a.type() != b.type()) return at;
    if (a.is_object()) {
        if (a.size() != b.size()) return at;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const std::string here = at.empty() ? it.key() : at + "." + it.key();
            auto other = b.find(it.key());
            if (other == b.end()) return here;
            if (auto d = firstDifference(it.value(), *other, here)) return d;
        }
        return std::nullopt;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return at;
        for (size_t i = 0; i < a.size(); ++i)
            if (auto d = firstDifference(a[i], b[i], at + "." + std::to_string(i))) return d;
        return std::nullopt;
    }
    return a == b ? std::nullopt : std::optional(at);
}

// Sets a path that blockedAt let through.
void setJsonValue(json& node, const std::vector<std::string>& path, size_t i, const std::string& text) {
    if (i == path.size()) {
        node = memberValue(&node, text);
        return;
    }
    if (path[i] == "*") {
        if (node.is_array())
            for (auto& el : node) setJsonValue(el, path, i + 1, text);
        return;
    }
    if (!node.is_object()) return;
    if (i + 1 == path.size()) {
        auto it = node.find(path[i]);
        json v = memberValue(it == node.end() ? nullptr : &*it, text);
        node[path[i]] = std::move(v);
        return;
    }
    auto it = node.find(path[i]);
    if (it == node.end()) it = node.emplace(path[i], json::object()).first;
    setJsonValue(*it, path, i + 1, text);
}

// The ECMAScript Number-to-String form of a finite double.
std::string ecmaNumber(double v) {
    if (v == 0) return "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    int exp = std::stoi(sci.substr(e + 1));
    int k = static_cast<int>(digits.size());
    int n = exp + 1;
    std::string out;
    if (k <= n && n <= 21) out = digits + std::string(static_cast<size_t>(n - k), '0');
    else if (0 < n && n <= 21) out = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
    else if (-6 < n && n <= 0) out = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    else {
        out = digits.substr(0, 1);
        if (k > 1) out += "." + digits.substr(1);
        out += (n - 1 < 0) ? "e-" : "e+";
        out += std::to_string(std::abs(n - 1));
    }
    return sign + out;
}

// The text being written and what of it counts against the limit.
struct Out {
    std::string text;
    const std::size_t limit, freeIndent;
    std::size_t free = 0;  // blanks of indentation that do not count
    bool over() const { return text.size() - free > limit; }
    // Its first freeIndent blanks do not count, up to limit in all (so the
    // text never passes twice the limit).
    void indent(std::size_t n) {
        text.append(n, ' ');
        free += std::min({n, freeIndent, limit - free});
    }
};

// False, with the text left past the limit, when the text would pass it.
bool writeString(Out& o, const std::string& raw) {
    std::string& out = o.text;
    // Most texts are ASCII, which needs no mending (and no copy).
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string mended;
    const std::string& s = ascii ? raw : (mended = sanitize_utf8(raw));
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        // Checked per character: one text may be as long as the file, and
        // escaping may make it six times that.
        if (o.over()) return false;
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{:04x}", c);
            } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return !o.over();
}

Status writeValue(Out& o, const json& v, std::size_t indent) {
    std::string& out = o.text;
    switch (v.type()) {
    case json::value_t::null: out += "null"; return ok();
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return ok();
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return ok();
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return ok();
    case json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) return failf("json: unsupported value: {}", format_float(d));
        out += ecmaNumber(d);
        return ok();
    }
    case json::value_t::binary: {
        const auto& b = v.get_binary();
        out.append(b.begin(), b.end());
        return ok();
    }
    case json::value_t::string:
        if (!writeString(o, v.get_ref<const std::string&>())) return fail(writeLimitPassed(o.limit));
        return ok();
    case json::value_t::object:
    case json::value_t::array: {
        const bool obj = v.is_object();
        if (v.empty()) {
            out += obj ? "{}" : "[]";
            return ok();
        }
        out += obj ? "{\n" : "[\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Each element costs its indentation at least: the check here
            // bounds what the layout adds, writeString what the texts add.
            if (o.over()) return fail(writeLimitPassed(o.limit));
            if (!first) out += ",\n";
            first = false;
            o.indent(indent + 4);
            if (obj) {
                if (!writeString(o, it.key())) return fail(writeLimitPassed(o.limit));
                out += ": ";
            }
            if (auto st = writeValue(o, it.value(), indent + 4); !st) return st;
        }
        out += '\n';
        o.indent(indent);
        out += obj ? '}' : ']';
        return ok();
    }
    case json::value_t::discarded: return fail("json: discarded value");
    }
    return ok();
}

}  // namespace

std::optional<std::vector<std::string>> splitKeyPath(const std::string& key, const std::string& path) {
    const auto count = static_cast<size_t>(std::count(key.begin(), key.end(), '.')) + 1;
    if (count > kMaxKeyParts) {
        skipKey(key, path, fmt::format("mehr als {} Teile ({})", kMaxKeyParts, count));
        return std::nullopt;
    }
    std::vector<std::string> parts;
    size_t s = 0;
    for (;;) {
        size_t e = key.find('.', s);
        parts.push_back(key.substr(s, e == std::string::npos ? std::string::npos : e - s));
        if (e == std::string::npos) return parts;
        s = e + 1;
    }
}

KeyPaths splitKeyPaths(const FlatKeys& keys, const std::string& path) {
    KeyPaths paths;
    paths.reserve(keys.size());
    for (const auto& [key, value] : keys) {
        auto parts = splitKeyPath(key, path);
        paths.push_back(parts ? std::move(*parts) : std::vector<std::string>{});
    }
    return paths;
}

KeyMatch matchKeyPaths(const KeyPaths& keys, const std::vector<PathStep>& way) {
    KeyMatch m = KeyMatch::none;
    for (const auto& k : keys) {
        if (k.empty() || k.size() < way.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < way.size(); ++i) same = k[i] == "*" || (!way[i].element && k[i] == way[i].name);
        if (!same) continue;
        if (k.size() == way.size()) return KeyMatch::exact;
        m = KeyMatch::prefix;
    }
    return m;
}

void skipKey(const std::string& key, const std::string& path, std::string_view why) {
    // A key may be as long as a frame: the line shows its beginning.
    constexpr size_t kShown = 80;
    const std::string shown = key.size() > kShown ? quote(key.substr(0, kShown)) + "…" : quote(key);
    log::linef("⚠️  [ConfigParser] Key {} in {} übersprungen: {}", shown, path, why);
}

std::optional<double> parseFloat64(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const bool sign = text[0] == '+' || text[0] == '-';
    const std::string body = to_lower(std::string_view(text).substr(sign ? 1 : 0));
    if (body == "inf" || body == "infinity")
        return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (body == "nan") {
        if (sign) return std::nullopt;
        return std::numeric_limits<double>::quiet_NaN();
    }
    // strtod reads more than the notations above (a hexadecimal number
    // without exponent, "nan(...)", leading blanks): those stay texts.
    const bool hex = body.starts_with("0x");
    if (body.empty() || (hex && body.find('p') == std::string::npos)) return std::nullopt;
    if (body.find_first_not_of(hex ? "0123456789abcdefx.p+-" : "0123456789.e+-") != std::string::npos)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    if (errno == ERANGE && std::isinf(d)) return std::nullopt;
    return d;
}

json typedJsonValue(const std::string& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    if (text == "null") return nullptr;
    if (!text.empty()) {
        std::string_view digits = text;
        if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            std::int64_t v = 0;
            std::string_view num = text[0] == '+' ? std::string_view(text).substr(1) : std::string_view(text);
            auto r = std::from_chars(num.data(), num.data() + num.size(), v);
            if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return v;
        }
        // A value that is not finite stays a text, so the file always stays
        // valid JSON.
        if (auto d = parseFloat64(text); d && std::isfinite(*d)) return *d;
    }
    return text;
}

std::size_t writeLimit(std::size_t inputBytes) {
    const std::size_t grown = inputBytes > SIZE_MAX / kWriteGrowth ? SIZE_MAX : inputBytes * kWriteGrowth;
    return std::min(static_cast<std::size_t>(kMaxConfigFileBytes), std::max(kMinWriteLimit, grown));
}

std::size_t countedBytes(std::string_view text, std::size_t freeIndent) {
    std::size_t free = 0;
    for (std::size_t ls = 0; ls < text.size();) {
        std::size_t i = ls;
        while (i < text.size() && i - ls < freeIndent && text[i] == ' ') ++i;
        free += i - ls;
        const std::size_t le = text.find('\n', i);
        if (le == std::string_view::npos) break;
        ls = le + 1;
    }
    return text.size() - free;
}

Error writeLimitPassed(std::size_t limit) {
    return Error(fmt::format("der neue Inhalt wäre größer als {} Bytes, die Datei bleibt unverändert", limit));
}

Error treeLimitPassed(std::size_t treeBytes) {
    return Error(fmt::format("die Datei bräuchte gelesen mehr als {} Bytes Speicher, die Datei bleibt unverändert",
                             treeBytes));
}

Result<std::string> writeJson(const json& v, std::size_t limit, std::size_t freeIndent) {
    Out o{{}, limit, freeIndent};
    // Reserved, not touched: the text never moves while it grows, so it
    // never takes twice its size.
    if (limit <= (1u << 30)) o.text.reserve(2 * limit);
    if (auto st = writeValue(o, v, 0); !st) return fail(st.error());
    if (o.text.size() - o.free >= limit) return fail(writeLimitPassed(limit));
    o.text += '\n';
    return std::move(o.text);
}

Result<std::string> parseJsonFile(std::string_view text, const FlatKeys& keys, const std::string& path) {
    return parseJsonFile(text, keys, path, writeLimit(text.size()), kFreeIndent, kMaxTreeBytes);
}

Result<std::string> parseJsonFile(std::string_view text, const FlatKeys& keys, const std::string& path,
                                  std::size_t limit, std::size_t freeIndent, std::size_t treeBytes) {
    // The tree is written (and copied) recursively: a file nesting deeper is
    // refused before it is parsed.
    if (!json_depth_within(text, kMaxGameDataDepth))
        return fail_wrap("json parsen fehlgeschlagen", too_deep(kMaxGameDataDepth));
    const KeyPaths paths = splitKeyPaths(keys, path);
    KeepingSax sax(paths, limit, freeIndent, treeBytes);
    bool parsed = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
    if (!parsed && sax.overTree) return fail_wrap("json parsen fehlgeschlagen", treeLimitPassed(treeBytes));
    if (!parsed && sax.overLimit) return fail_wrap("json serialisieren fehlgeschlagen", writeLimitPassed(limit));
    if (!parsed) return failf("json parsen fehlgeschlagen: {}", sax.error.empty() ? "unexpected end of JSON input" : sax.error);
    auto part = paths.begin();
    for (const auto& [key, value] : keys) {
        // A key of too many parts was left out (and logged) above.
        const std::vector<std::string>& parts = *part++;
        if (parts.empty()) continue;
        // The game would never see it: the file is refused, the key named.
        if (auto why = blockedAt(sax.root, parts, 0))
            return failf("json: Schlüssel {} nicht gesetzt: {}; die Datei bleibt unverändert", quote(key), *why);
        setJsonValue(sax.root, parts, 0, value);
    }
    auto out = writeJson(sax.root, limit, freeIndent);
    if (!out) return fail_wrap("json serialisieren fehlgeschlagen", out.error());
    // Read back as the file will be read: the tree the patch meant.
    const KeyPaths none;
    KeepingSax back(none, SIZE_MAX, freeIndent, treeBytes);
    if (!json::sax_parse(out->begin(), out->end(), &back, json::input_format_t::json, true))
        return failf("Prüfung nach dem Schreiben: der geschriebene Text liest sich nicht ({}); die Datei bleibt unverändert",
                     back.error);
    if (auto diff = firstDifference(sax.root, back.root, ""))
        return failf("Prüfung nach dem Schreiben: Schlüssel {} liest sich anders als gemeint; die Datei bleibt unverändert",
                     quote(*diff));
    return out;
}

}  // namespace korvane::parser
