#pragma once
// Helpers shared by the store's source files.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"
#include "database/records.hpp"

namespace korvane::database::detail {

inline Error sql_error(const std::exception& e) { return Error(e.what()); }

// A DATETIME column as a time (nothing for NULL or an unreadable text).
inline std::optional<TimePoint> column_time(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return parse_sqlite_timestamp(c.getString());
}
// A DATETIME column as RFC 3339 UTC text; a text that is no time stays as it is.
inline std::optional<std::string> column_rfc3339(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    std::string s = c.getString();
    if (auto t = parse_sqlite_timestamp(s)) return rfc3339_utc(*t);
    return s;
}
// A time column that must be NULL or a readable time (a scan error otherwise).
inline Result<std::optional<TimePoint>> read_time(const SQLite::Column& c) {
    if (c.isNull()) return std::optional<TimePoint>();
    auto t = parse_sqlite_timestamp(c.getString());
    if (!t) return std::unexpected(Error("column " + std::string(c.getName()) + ": unreadable time " + quote(c.getString())));
    return t;
}

inline std::string column_text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }
inline std::optional<int64_t> column_opt_int(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getInt64();
}

inline void bind_text(SQLite::Statement& st, int i, std::string_view s) {
    st.bind(i, std::string(s));  // a text value (the pointer+size overload binds a blob)
}
inline void bind_opt_int(SQLite::Statement& st, int i, const std::optional<int64_t>& v) {
    if (v) st.bind(i, static_cast<int64_t>(*v));
    else st.bind(i);
}
inline void bind_opt_time(SQLite::Statement& st, int i, const std::optional<TimePoint>& v) {
    if (v) st.bind(i, sqlite_timestamp(*v));
    else st.bind(i);
}

// How a payload rests (the sealed column beside it): in the clear (an
// earlier build), sealed whole (an earlier build; a payload that is no JSON
// object), or as its JSON with the values that carry secrets sealed inside
// (payload_seal.cpp). Readers take the clear and the values form alike.
inline constexpr std::int64_t kSealedClear = 0;
inline constexpr std::int64_t kSealedWhole = 1;
inline constexpr std::int64_t kSealedValues = 2;

struct SealedPayload {
    std::string text;
    std::int64_t sealed = kSealedClear;
    bool changed = false;  // resealStored: whether the row must be written
};

// Payloads that carry secrets (start payloads: the game's passwords and the
// hoster's Steam login) rest with those secrets sealed under the
// installation's seal key, as the configuration's credentials do.
Result<SealedPayload> sealPayload(std::string_view payload);
// A stored payload with its secrets opened; as it stands when nothing in it
// is sealed.
Result<std::string> openPayloadText(std::string_view text, std::int64_t sealed);
Result<std::string> openPayload(const SQLite::Column& payload, const SQLite::Column& sealed);
// The same for a start record of the server, with an error that says the
// server is followed without it.
Result<std::string> openStartPayload(std::string_view serverID, const SQLite::Column& payload,
                                     const SQLite::Column& sealed);
// A stored payload in the form it rests in from now on: one sealed whole is
// opened and its secrets sealed inside it; secrets in the clear are sealed,
// values sealed before are kept. changed is false when the row already rests so.
Result<SealedPayload> resealStored(std::string_view text, std::int64_t sealed);

// Statements over sealed payloads run with secure_delete on: SQLite zeroes
// the bytes they free (old cells, overflow and freelist pages) instead of
// leaving them in the file. The connection's setting is restored after.
// Throws as SQLiteCpp does.
class SecureDelete {
public:
    explicit SecureDelete(SQLite::Database& db);
    ~SecureDelete();
    SecureDelete(const SecureDelete&) = delete;
    SecureDelete& operator=(const SecureDelete&) = delete;

private:
    SQLite::Database& db_;
    int was_ = 0;
};

// The -wal still holds the pages as they were before a delete: a checkpoint
// that truncates it writes the zeroed pages into the file and drops the old
// frames. Should it not finish, the next delete's does (logged).
void truncateWal(SQLite::Database& db);

}  // namespace korvane::database::detail
