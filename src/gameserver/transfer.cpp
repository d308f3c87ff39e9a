/*
 * Streams migration archives to and from the dashboard over one TLS connection per transfer, in
 * pieces of at most 256 KiB, so memory use does not grow with the archive. Both directions resolve
 * the local path through the manager, join the dashboard's address with the payload's path,
 * connect, send a request with the bearer token and accept status 200 alone. The upload announces
 * the file's size, sends the raw bytes after the header and then reads the answer. The download
 * fills a temporary file and commits it once the body is complete.
 */
#include "gameserver/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/tls_exchange.hpp"
#include "gameserver/migration.hpp"

namespace korvane::gameserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

struct Target {
    std::string host;  // without brackets
    std::string port = "443";
    std::string target;  // base path + payload path
    std::string shown;   // https://authority + target, for the log
};

// The request always goes to the dashboard's own host and port: the payload
// contributes an absolute path only, so it can never name another host.
Result<Target> buildTarget(const std::string& base, const std::string& path) {
    constexpr std::string_view scheme = "https://";
    if (!base.starts_with(scheme)) return failf("ungültige Dashboard-Adresse {}", base);
    std::string rest = base.substr(scheme.size());
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string basePath = slash == std::string::npos ? "" : rest.substr(slash);
    while (basePath.ends_with("/")) basePath.pop_back();
    Target t;
    // An '@' would make the part before it user information and move the real host behind it, so
    // such an authority is refused.
    if (authority.empty() || authority.find('@') != std::string::npos)
        return failf("ungültige Dashboard-Adresse {}", base);
    if (!split_host_port(authority, t.host, t.port)) return failf("ungültige Dashboard-Adresse {}", base);
    if (t.host.empty() || t.port.empty() || t.port.find_first_not_of("0123456789") != std::string::npos)
        return failf("ungültige Dashboard-Adresse {}", base);
    // With an empty base path the payload path is the whole request target, and one starting with
    // "//" could be read as naming a host.
    if (!path.starts_with("/") || path.starts_with("//")) return failf("ungültiger Pfad {}", path);
    // A space or line break would end the request target early and let the path add header lines
    // of its own; '#' would start a fragment, which is not part of a request. The unsigned char
    // keeps bytes from 0x80 up from comparing as negative, so they pass.
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7f || c == '#') return failf("ungültiger Pfad {}", path);
    t.target = basePath + path;
    t.shown = std::string(scheme) + authority + t.target;
    return t;
}

// One TLS connection with a deadline for everything on it (the name lookup
// excepted, as the system's resolver bounds it), in the transfer's texts.
// The end of ctx closes the socket under the step in flight.
class Exchange {
public:
    // The deadline is fixed here, at construction, and is not renewed per step: connecting,
    // sending and reading the whole body share it. ctx is handed on by address and has to outlive
    // the exchange.
    Exchange(const Context& ctx, const TransferOptions& opts)
        : ex_({.deadline = deadline(ctx, opts), .ca_file = opts.ca_file, .ctx = &ctx, .bounded_lookup = false}) {}

    Status connect(const Target& t) {
        if (!ex_.setup()) return fail(ex_.setup().error());
        auto f = ex_.open(t.host, t.port);
        // An empty result means the connection stands; a filled one carries the step that failed
        // and its error code.
        if (!f) return ok();
        using Step = TlsExchange::Failure::Step;
        switch (f->step) {
        case Step::peer: return failf("TLS-Einrichtung für {} fehlgeschlagen", t.host);
        case Step::lookup: return failf("Namensauflösung: {}", f->ec.message());
        case Step::connect: return fail_wrap("verbinden", stepError(f->ec));
        case Step::handshake:
            // When the certificate check left a text, it is added in brackets, because the
            // handshake's error code alone need not say what was wrong with the certificate.
            if (auto v = f->verify_text(); !v.empty())
                return failf("TLS-Handshake: {} ({})", stepError(f->ec).text(), v);
            return fail_wrap("TLS-Handshake", stepError(f->ec));
        }
        return ok();
    }

    template <class Msg>
    Status writeHeader(Msg& req) {
        // Sends the header and nothing more, though the request may announce a Content-Length; the
        // caller owes exactly that many bytes through writeRaw afterwards.
        http::request_serializer<http::empty_body> sr(req);
        return result(ex_.run([&](auto h) { http::async_write_header(ex_.stream(), sr, std::move(h)); }));
    }
    template <class Msg>
    Status writeWhole(Msg& req) {
        return result(ex_.write(req));
    }
    Status writeRaw(const char* p, std::size_t n) {
        // async_write completes when all n bytes are out or an error occurs, so there are no short
        // writes to handle. The buffer is not copied and must stay valid until the call returns.
        return result(ex_.run([&](auto h) { net::async_write(ex_.stream(), net::buffer(p, n), std::move(h)); }));
    }
    // Reads the answer's header into the parser.
    Status readHeader(http::response_parser<http::buffer_body>& p) { return result(ex_.read_header(p)); }
    // Reads the next piece of the body into dst (filling it unless the body
    // ends first); returns the bytes read.
    Result<std::size_t> readBody(http::response_parser<http::buffer_body>& p, char* dst, std::size_t n) {
        // The parser writes into dst and lowers size to the room left over, from which the count
        // follows: n = 262144 with 62144 left means 200000 bytes were read.
        p.get().body().data = dst;
        p.get().body().size = n;
        if (auto st = result(ex_.read_body(p)); !st) return fail(st.error());
        return n - p.get().body().size;
    }

private:
    static TlsExchange::Clock::time_point deadline(const Context& ctx, const TransferOptions& opts) {
        auto d = TlsExchange::Clock::now() + opts.timeout;
        // The earlier end wins: a time-out of two hours under a context with ten minutes left
        // gives ten minutes.
        if (auto c = ctx.deadline(); c && *c < d) d = *c;
        return d;
    }
    static Error stepError(const beast::error_code& ec) {
        // The end of ctx closes the socket, and the step in flight then reports operation_aborted.
        // A passed deadline keeps its own code, Errc::timeout, so callers can tell it from a
        // connection error.
        if (ec == net::error::operation_aborted) return Error("abgebrochen");  // ended without an answer
        if (ec == beast::error::timeout) return Error("zeitlimit überschritten", Errc::timeout);
        return Error(ec.message(), Errc::io);
    }
    static Status result(const beast::error_code& ec) {
        if (!ec) return ok();
        return fail(stepError(ec));
    }

    TlsExchange ex_;
};

// A request to the dashboard with the headers every transfer sends first.
http::request<http::empty_body> dashboardRequest(http::verb verb, const Target& t, const std::string& token) {
    http::request<http::empty_body> req{verb, t.target, 11};
    // The host is stored without brackets, so a colon in it marks an IPv6 address, which needs
    // them back: "::1" and "443" give "[::1]:443".
    req.set(http::field::host, t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port);
    req.set(http::field::user_agent, "korvane-daemon");
    req.set(http::field::authorization, "Bearer " + token);
    return req;
}

// At most the first 512 bytes of a refused answer (for the log only).
std::string excerpt(Exchange& ex, http::response_parser<http::buffer_body>& p) {
    std::string out(512, '\0');
    std::size_t got = 0;
    // One read may bring less than asked, so it repeats until 512 bytes are there or the body
    // ends. A read error merely shortens the excerpt; the refused status stays the error that is
    // reported.
    while (got < out.size() && !p.is_done()) {
        auto n = ex.readBody(p, out.data() + got, out.size() - got);
        if (!n || *n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

Error sysError(int e) { return Error(std::strerror(e), e == ENOENT ? Errc::not_found : Errc::io); }

}  // namespace

std::string dashboardHTTPBase(const std::string& dashboardURL) {
    std::string base = dashboardURL;
    if (base.starts_with("wss://")) base = "https://" + base.substr(6);
    if (base.ends_with("/ws")) base.resize(base.size() - 3);
    return base;
}

Result<std::int64_t> UploadMigrationHTTP(const Manager& m, const Context& ctx, const std::string& dashboardURL,
                                         const std::string& backupPath, const std::string& uploadPath,
                                         const std::string& token, const TransferOptions& opts) {
    auto ap = resolveArchivePath(m, backupPath);
    if (!ap) return fail(ap.error());
    // The archive is opened and measured before any connection is made, so an unreadable backup
    // costs no network traffic.
    auto fd = openArchiveForRead(*ap);
    if (!fd) {
        log::linef("❌ [Migration] Upload-HTTP: Backup nicht lesbar: {}", fd.error());
        return failf("Backup nicht lesbar: {}", fd.error());
    }
    struct stat st{};
    // Asking the open descriptor rather than the path ties the size to the very file that is read
    // below, even if the name is replaced in between.
    if (::fstat(fd->get(), &st) != 0) return failf("Stat fehlgeschlagen: {}", sysError(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto t = buildTarget(dashboardHTTPBase(dashboardURL), uploadPath);
    log::linef("📤 [Migration] Streame Backup zum Dashboard: {} ({} Bytes)", t ? t->shown : dashboardHTTPBase(dashboardURL) + uploadPath, size);
    if (!t) return failf("Request-Fehler: {}", t.error());

    auto sendFailed = [](const Error& e) {
        log::linef("❌ [Migration] Upload-HTTP fehlgeschlagen: {}", e);
        return failf("Upload fehlgeschlagen: {}", e);
    };
    try {
        Exchange ex(ctx, opts);
        if (auto c = ex.connect(*t); !c) return sendFailed(c.error());
        auto req = dashboardRequest(http::verb::put, *t, token);
        req.set(http::field::content_type, "application/octet-stream");
        // This length is a promise to the receiver: the loop below has to send exactly size bytes
        // or give up. An empty archive sends none and still gets its answer read.
        req.set(http::field::content_length, std::to_string(size));
        req.set(http::field::connection, "close");
        if (auto w = ex.writeHeader(req); !w) return sendFailed(w.error());
        std::vector<char> buf(kChunk);
        std::uint64_t sent = 0;
        while (sent < size) {
            // Capping the read at size - sent keeps a file that grows meanwhile from overrunning
            // the announced length. With full reads, 600000 bytes go out as 262144, 262144 and
            // 75712.
            ssize_t n = ::read(fd->get(), buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - sent)));
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 before size is reached means the file shrank. The announced length can
            // no longer be met, so the upload fails instead of leaving the dashboard waiting for
            // the rest.
            if (n <= 0) return sendFailed(n < 0 ? sysError(errno) : Error("Datei während des Sendens gekürzt"));
            if (auto w = ex.writeRaw(buf.data(), static_cast<std::size_t>(n)); !w) return sendFailed(w.error());
            sent += static_cast<std::uint64_t>(n);
        }
        http::response_parser<http::buffer_body> p;
        // Beast's default body limit would turn a long announced answer into a parse error and
        // hide the status.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (auto r = ex.readHeader(p); !r) return sendFailed(r.error());
        int status = static_cast<int>(p.get().result_int());
        // Other success codes such as 201 or 204, and redirects, count as refusals too.
        if (status != 200) {
            log::linef("❌ [Migration] Upload-HTTP: Dashboard antwortete {}: {}", status, excerpt(ex, p));
            return failf("Dashboard antwortete HTTP {}", status);
        }
        log::linef("✅ [Migration] Upload-HTTP erfolgreich: {} Bytes", size);
        return static_cast<std::int64_t>(size);
    } catch (const std::exception& e) {
        // Exceptions, such as a failed allocation, leave as an ordinary error with the same log
        // line and reply text as a failed send.
        return sendFailed(Error(e.what()));
    }
}

Result<std::int64_t> DownloadMigrationHTTP(const Manager& m, const Context& ctx, const std::string& dashboardURL,
                                           const std::string& downloadPath, const std::string& targetPath,
                                           const std::string& token, const TransferOptions& opts) {
    auto ap = resolveArchivePath(m, targetPath);
    if (!ap) return fail(ap.error());
    auto t = buildTarget(dashboardHTTPBase(dashboardURL), downloadPath);
    log::linef("📥 [Migration] Lade Backup vom Dashboard: {} → {}", t ? t->shown : dashboardHTTPBase(dashboardURL) + downloadPath,
               targetPath);
    if (!t) return failf("Request-Fehler: {}", t.error());

    auto sendFailed = [](const Error& e) {
        log::linef("❌ [Migration] Download-HTTP fehlgeschlagen: {}", e);
        return failf("Download fehlgeschlagen: {}", e);
    };
    try {
        Exchange ex(ctx, opts);
        if (auto c = ex.connect(*t); !c) return sendFailed(c.error());
        auto req = dashboardRequest(http::verb::get, *t, token);
        req.set(http::field::connection, "close");
        if (auto w = ex.writeWhole(req); !w) return sendFailed(w.error());
        http::response_parser<http::buffer_body> p;
        // Beast's default limit is far below an archive's size. The limit is lifted here and
        // enforced by hand below, with its own error text.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (auto r = ex.readHeader(p); !r) return sendFailed(r.error());
        int status = static_cast<int>(p.get().result_int());
        if (status != 200) {
            log::linef("❌ [Migration] Download-HTTP: Dashboard antwortete {}: {}", status, excerpt(ex, p));
            return failf("Dashboard antwortete HTTP {}", status);
        }

        const std::uint64_t limit = opts.max_download_bytes;
        auto tooLarge = [&] { return Error(fmt::format("Archiv größer als die Download-Grenze von {} Bytes", limit)); };
        // Checked before a file is created. An answer without a Content-Length, such as a chunked
        // one, gets past this and is held by the running check in the loop.
        if (auto announced = p.content_length(); announced && *announced > limit)
            return sendFailed(Error(fmt::format("{} (angekündigt: {} Bytes)", tooLarge(), *announced)));

        // The body goes into a file beside the target and replaces it only
        // when it arrived whole; the target's folder must exist.
        auto dir = open_beneath(ap->base.get(), ap->parent.empty() ? "." : ap->parent, O_RDONLY | O_DIRECTORY);
        if (!dir) return failf("Zieldatei nicht erstellbar: {}", dir.error());
        struct stat old{};
        // The link itself is looked at, not what it points to, so a symbolic link in the target's
        // place fails the next check like a folder does.
        bool had = ::fstatat(dir->get(), ap->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (had && !S_ISREG(old.st_mode)) return failf("Zieldatei nicht erstellbar: {}", "keine reguläre Datei");
        auto tmp = TempFile::create(dir->get(), ap->name, {.mode = 0666});
        if (!tmp) return failf("Zieldatei nicht erstellbar: {}", tmp.error());
        // A replaced file keeps its permissions: an old mode of 0600 is not widened by the 0666
        // asked for above. Failing to set it does not stop the download.
        if (had) (void)::fchmod(tmp->fd(), old.st_mode & 07777);
        // Used for every failure inside the body loop and for the commit, network errors included;
        // the temporary file is discarded first, and the old target stays as it was.
        auto writeFailed = [&](const Error& e) {
            tmp->discard();
            log::linef("❌ [Migration] Download-HTTP: Schreiben fehlgeschlagen: {}", e);
            return failf("Schreiben fehlgeschlagen: {}", e);
        };
        std::vector<char> buf(kChunk);
        std::uint64_t written = 0;
        while (!p.is_done()) {
            auto n = ex.readBody(p, buf.data(), buf.size());
            if (!n) return writeFailed(n.error());
            // written stays at or below limit, so the subtraction cannot wrap, while written + *n
            // might. With a limit of 100 and 90 written, a piece of 20 exceeds the 10 left and is
            // refused before it reaches the disk.
            if (*n > limit - written) return writeFailed(tooLarge());
            if (auto w = write_fd(tmp->fd(), std::string_view(buf.data(), *n), tmp->temp_name()); !w)
                return writeFailed(w.error());
            written += *n;
        }
        // Reached once the parser reports the body complete; until then the target's name still
        // leads to the old file, or to none.
        if (auto c = tmp->commit(); !c) return writeFailed(c.error());
        log::linef("✅ [Migration] Download-HTTP erfolgreich: {} Bytes → {}", written, targetPath);
        return static_cast<std::int64_t>(written);
    } catch (const std::exception& e) {
        return sendFailed(Error(e.what()));
    }
}

}  // namespace korvane::gameserver
