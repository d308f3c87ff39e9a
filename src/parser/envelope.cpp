/*
 * Converts file bytes to UTF-8 text with plain line feeds and back, so that the writers need to
 * know only one form. openEnvelope sniffs the encoding, decodes the wider ones and strips carriage
 * returns, noting each step in the TextEnvelope. closeEnvelope reads those notes to redo the steps
 * in reverse, after working out the exact output size. The caller must therefore pass the same
 * envelope to both.
 */
#include "parser/envelope.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "parser/writers.hpp"

namespace korvane::parser {

using Encoding = TextEnvelope::Encoding;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The lengths are given explicitly because the UTF-32 marks contain zero bytes, at which a plain
// literal would end.
std::string_view bomOf(Encoding e) {
    switch (e) {
    case Encoding::utf8: return kUtf8Bom;
    case Encoding::utf16le: return std::string_view("\xFF\xFE", 2);
    case Encoding::utf16be: return std::string_view("\xFE\xFF", 2);
    case Encoding::utf32le: return std::string_view("\xFF\xFE\x00\x00", 4);
    case Encoding::utf32be: return std::string_view("\x00\x00\xFE\xFF", 4);
    }
    return {};
}

bool littleEndian(Encoding e) { return e == Encoding::utf16le || e == Encoding::utf32le; }

// Reads from the most significant byte down, so bytes 41 00 in little-endian order give 0x0041.
// The caller makes sure that i + width lies within s.
std::uint32_t unitAt(std::string_view s, std::size_t i, std::size_t width, bool le) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < width; ++k) {
        const auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + (le ? width - 1 - k : k)]));
        v = (v << 8) | b;
    }
    return v;
}

void putUnit(std::string& out, std::uint32_t v, std::size_t width, bool le) {
    for (std::size_t k = 0; k < width; ++k) {
        const std::size_t shift = 8 * (le ? k : width - 1 - k);
        out += static_cast<char>((v >> shift) & 0xFF);
    }
}

Error invalid(const TextEnvelope& env, std::string_view why) {
    return Error(fmt::format("kein gültiges {}: {}", env.name(), why), Errc::invalid);
}

// The code units of s (BOM taken off) as UTF-8.
Result<std::string> decode(std::string_view s, const TextEnvelope& env) {
    const std::size_t w = env.unit();
    const bool le = littleEndian(env.encoding);
    if (s.size() % w != 0) return fail(invalid(env, fmt::format("{} Bytes sind keine ganze Zahl von Zeichen", s.size())));
    std::string out;
    // A two-byte unit becomes at most three UTF-8 bytes, and a surrogate pair turns four bytes
    // into four, so the UTF-16 reserve is enough.
    out.reserve(w == 2 ? s.size() / 2 * 3 : s.size());
    for (std::size_t i = 0; i < s.size(); i += w) {
        char32_t c = unitAt(s, i, w, le);
        if (w == 2 && c >= 0xD800 && c <= 0xDBFF) {
            // At the end of the text lo becomes 0, which fails the range check below like any
            // other missing low half.
            const char32_t lo = i + 2 < s.size() ? unitAt(s, i + 2, 2, le) : 0;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(invalid(env, fmt::format("unvollständiges Surrogat bei Byte {}", i)));
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            // Skips the low half; the loop's own step covers the high one.
            i += 2;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            return fail(invalid(env, fmt::format("ungültiges Zeichen bei Byte {}", i)));
        }
        appendUtf8(out, c);
    }
    return out;
}

}  // namespace

std::size_t TextEnvelope::unit() const {
    switch (encoding) {
    case Encoding::utf8: return 1;
    case Encoding::utf16le:
    case Encoding::utf16be: return 2;
    case Encoding::utf32le:
    case Encoding::utf32be: return 4;
    }
    return 1;
}

std::string_view TextEnvelope::name() const {
    switch (encoding) {
    case Encoding::utf8: return "UTF-8";
    case Encoding::utf16le: return "UTF-16LE";
    case Encoding::utf16be: return "UTF-16BE";
    case Encoding::utf32le: return "UTF-32LE";
    case Encoding::utf32be: return "UTF-32BE";
    }
    return "UTF-8";
}

Encoding sniffEncoding(std::string_view h, bool& bom) {
    auto at = [&](std::size_t i) { return i < h.size() ? static_cast<unsigned char>(h[i]) : 0x100u; };
    // UTF-32LE's mark begins with UTF-16LE's: the longer one first.
    for (Encoding e : {Encoding::utf32le, Encoding::utf32be, Encoding::utf8, Encoding::utf16le, Encoding::utf16be})
        if (h.starts_with(bomOf(e))) {
            bom = true;
            return e;
        }
    bom = false;
    // A configuration file begins with an ASCII character (a bracket, a
    // letter, "#"): in the wider encodings its other bytes are zero. UTF-8
    // text never holds a zero byte there.
    if (h.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) != 0) return Encoding::utf32be;
    // The four-byte patterns must be tried before the two-byte ones: 41 00 00 00 would also pass
    // the UTF-16LE test below.
    if (h.size() >= 4 && at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0) return Encoding::utf32le;
    if (h.size() >= 2 && at(0) == 0 && at(1) != 0) return Encoding::utf16be;
    if (h.size() >= 2 && at(0) != 0 && at(1) == 0) return Encoding::utf16le;
    return Encoding::utf8;
}

Result<std::string> openEnvelope(std::string bytes, TextEnvelope& env) {
    env = {};
    env.encoding = sniffEncoding(bytes, env.bom);
    std::string text;
    if (env.encoding == Encoding::utf8) {
        if (env.bom) bytes.erase(0, kUtf8Bom.size());
        text = std::move(bytes);
    } else {
        auto d = decode(std::string_view(bytes).substr(env.bom ? bomOf(env.encoding).size() : 0), env);
        if (!d) return d;
        // Frees the raw bytes now, so that they are not held beside the decoded text any longer
        // than needed.
        std::string().swap(bytes);
        text = std::move(*d);
    }
    // CRLF only when every line feed has its carriage return: taking each
    // one's off (in place) is then undone exactly by putting one before
    // every line feed again.
    std::size_t lf = 0;
    bool all = true;
    for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
        ++lf;
        if (i == 0 || text[i - 1] != '\r') {
            all = false;
            break;
        }
    }
    env.crlf = lf > 0 && all;
    if (env.crlf) {
        // Compacts in place: w never passes r, so no unread byte is overwritten. Only a carriage
        // return directly before a line feed goes; a lone one stays as text.
        std::size_t w = 0;
        for (std::size_t r = 0; r < text.size(); ++r) {
            if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;
            text[w++] = text[r];
        }
        text.resize(w);
    }
    return text;
}

Result<std::string> closeEnvelope(std::string text, const TextEnvelope& env, std::size_t maxBytes) {
    const bool plain = env.encoding == Encoding::utf8;
    // With nothing to put back, the text is returned without a copy, and only the size limit
    // applies.
    if (plain && !env.bom && !env.crlf) {
        if (text.size() > maxBytes) return fail(writeLimitPassed(maxBytes));
        return text;
    }
    // The size first: nothing is built that would be refused.
    const std::size_t w = env.unit();
    std::size_t units = 0, lf = 0;
    // Counts output units and line feeds, and checks the UTF-8 on the way when it has to be
    // re-encoded. For UTF-8 output a unit is simply one byte.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        if (!plain) {
            auto [c, len] = utf8_at(text, i);
            if (len == 0)
                return failf("der Text enthält bei Byte {} kein gültiges UTF-8 und lässt sich nicht als {} schreiben", i,
                             env.name());
            n = len;
            // Characters from 0x10000 up need a surrogate pair in UTF-16, hence two units.
            units += (w == 2 && c >= 0x10000) ? 2 : 1;
        } else {
            ++units;
        }
        lf += text[i] == '\n';
        i += n;
    }
    if (!env.crlf) lf = 0;
    // Each restored carriage return costs one more unit. "a" and a line feed in UTF-16LE with mark
    // and CRLF take 2 + (2 + 1) * 2 = 8 bytes.
    const std::size_t size = (env.bom ? bomOf(env.encoding).size() : 0) + (units + lf) * w;
    if (size > maxBytes) return fail(writeLimitPassed(maxBytes));
    std::string out;
    out.reserve(size);
    if (env.bom) out += bomOf(env.encoding);
    const bool le = littleEndian(env.encoding);
    for (std::size_t i = 0; i < text.size();) {
        // Adds only the carriage return; the line feed itself is written by the code below.
        if (text[i] == '\n' && env.crlf) {
            if (plain) out += '\r';
            else putUnit(out, '\r', w, le);
        }
        if (plain) {
            out += text[i++];
            continue;
        }
        // The counting pass has already refused invalid sequences, so n is above zero here and the
        // loop moves on.
        auto [c, n] = utf8_at(text, i);
        i += n;
        if (w == 2 && c >= 0x10000) {
            // The inverse of the pairing in decode: 0x1F600 is split into D83D from its upper bits
            // and DE00 from its lower ten.
            putUnit(out, 0xD800 + ((c - 0x10000) >> 10), 2, le);
            putUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, le);
        } else {
            putUnit(out, c, w, le);
        }
    }
    return out;
}

}  // namespace korvane::parser
