#pragma once
// Errors are values: every fallible operation returns Result<T>.
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// Coarse error class, for callers that must tell a few cases apart
// (a cancelled context, a missing object) without parsing the text.
enum class Errc {
    generic,
    cancelled,   // context cancelled
    timeout,     // deadline passed
    not_found,
    exists,
    invalid,     // bad input
    io,
    already,     // the object is already in the state asked for ("server is already running")
    busy,        // refused: another operation holds the object
    in_use,      // a file another process holds (a lease): not opened, nothing changed
};

class Error {
public:
    Error() = default;
    explicit Error(std::string text, Errc code = Errc::generic) : text_(std::move(text)), code_(code) {}

    // "context: cause" — the cause's code is kept so callers can still test it.
    static Error wrap(std::string_view context, const Error& cause) {
        Error e(std::string(context) + ": " + cause.text_, cause.code_);
        e.cause_ = std::make_shared<Error>(cause);
        return e;
    }
    // A text that already embeds the cause's text somewhere in the middle.
    static Error wrap_text(std::string text, const Error& cause) {
        Error e(std::move(text), cause.code_);
        e.cause_ = std::make_shared<Error>(cause);
        return e;
    }

    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept { return text_.c_str(); }
    Errc code() const noexcept { return code_; }
    const Error* cause() const noexcept { return cause_.get(); }
    // True when this error or any wrapped cause has the code.
    bool is(Errc c) const noexcept {
        for (const Error* e = this; e; e = e->cause_.get())
            if (e->code_ == c) return true;
        return false;
    }
    bool operator==(const Error& o) const noexcept { return text_ == o.text_ && code_ == o.code_; }

private:
    std::string text_;
    Errc code_ = Errc::generic;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, Errc code = Errc::generic) {
    return std::unexpected<Error>(Error(std::move(text), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_wrap(std::string_view context, const Error& cause) {
    return std::unexpected<Error>(Error::wrap(context, cause));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> fmt, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(fmt, std::forward<Args>(args)...)));
}
inline Status ok() { return {}; }

// Returns the result of expr from the calling function when it failed.
#define KORVANE_TRY(expr)                         \
    do {                                          \
        if (auto _st = (expr); !_st) return _st; \
    } while (0)

}  // namespace korvane

template <>
struct fmt::formatter<korvane::Error> : fmt::formatter<std::string_view> {
    auto format(const korvane::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
