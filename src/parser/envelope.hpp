#pragma once
// How a configuration file stores its text: encoding, byte-order mark and
// line ends. The writers see UTF-8 with line feeds; the patcher takes the
// envelope off what it read and puts the same one around what it writes, so
// a Windows game's UTF-16 INI file with CRLF stays exactly that.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace korvane::parser {

struct TextEnvelope {
    enum class Encoding { utf8, utf16le, utf16be, utf32le, utf32be };
    Encoding encoding = Encoding::utf8;
    bool bom = false;
    // Every line feed of the file follows a carriage return (and there is
    // one at least); a file of mixed line ends is handed on as it is.
    bool crlf = false;

    // Bytes of one code unit: 1, 2 or 4.
    std::size_t unit() const;
    std::string_view name() const;
};

// The encoding (and BOM) its first bytes show: a byte-order mark, or for a
// text without one, the zero bytes around its first (ASCII) characters.
TextEnvelope::Encoding sniffEncoding(std::string_view head, bool& bom);

// The file's bytes as UTF-8 with line feeds, and the envelope they came in.
// Fails, naming the encoding, when the bytes are not valid in it.
Result<std::string> openEnvelope(std::string bytes, TextEnvelope& env);

// The text (UTF-8, line feeds) in env's envelope. Fails when the text is not
// valid UTF-8 and has to be encoded, or when the result would pass maxBytes
// (checked before it is built).
Result<std::string> closeEnvelope(std::string text, const TextEnvelope& env, std::size_t maxBytes);

}  // namespace korvane::parser
