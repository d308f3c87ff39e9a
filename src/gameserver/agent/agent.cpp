#include "gameserver/agent/agent.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/json_field.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace korvane::gameserver::agent {

using nlohmann::json;

// One socket connection. Closing shuts the socket down, which wakes the
// blocked reader; the descriptor itself is released with the last owner, so
// it is never closed under a reader that still uses it.
struct Client::Verbindung {
    UniqueFd fd;
    Status schliesse() {
        if (::shutdown(fd.get(), SHUT_RDWR) != 0 && errno != ENOTCONN)
            return fail(Error(fmt::format("shutdown: {}", std::strerror(errno)), Errc::io));
        return ok();
    }
};

std::optional<AgentMessage> ParseMessage(std::string_view line) {
    json j = parse_json_bounded(line);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    AgentMessage m;
    auto text = [&](const char* key, std::string& out) {
        const json* it = json_value(j, key);
        if (!it) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text("type", m.type) || !text("id", m.id) || !text("error", m.error)) return std::nullopt;
    if (auto it = j.find("payload"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        m.payload = std::move(*it);
    }
    return m;
}

Client::Client(std::string pfad, Callback aufMeldung) : pfad_(std::move(pfad)), AufMeldung(std::move(aufMeldung)) {}

Client::~Client() {
    (void)Schliesse();
    if (reader_.joinable()) reader_.join();
}

Status Client::Verbinde(const Context& ctx) {
    auto fehler = [&](Error e) {
        return fail(Error::wrap(fmt::format("Agent-Socket {} nicht erreichbar", pfad_), e));
    };
    if (ctx.done()) return fehler(ctx.err());
    // The socket's folder is writable from inside the container, which could
    // plant a link there (to the engine's socket, say). Neither the folder
    // nor the socket is followed as a link: the socket inode is opened as
    // such and connected through its descriptor's /proc entry.
    const auto cut = pfad_.rfind('/');
    const std::string ordner = cut == std::string::npos ? "." : (cut == 0 ? "/" : pfad_.substr(0, cut));
    const std::string name = cut == std::string::npos ? pfad_ : pfad_.substr(cut + 1);
    // The host out of descriptors is worth a retry, like a socket not yet listening.
    auto art = [](int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ? Errc::busy : Errc::io; };
    UniqueFd dirfd(::open(ordner.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirfd) return fehler(Error(fmt::format("open {}: {}", ordner, std::strerror(errno)), art(errno)));
    UniqueFd sockfd(::openat(dirfd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!sockfd) return fehler(Error(fmt::format("open: {}", std::strerror(errno)), art(errno)));
    struct stat st{};
    if (::fstat(sockfd.get(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return fehler(Error("kein Socket (Link oder andere Datei)", Errc::invalid));
    const std::string durch = fmt::format("/proc/self/fd/{}", sockfd.get());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, durch.data(), durch.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fehler(Error(fmt::format("socket: {}", std::strerror(errno)), art(errno)));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Refused: the socket is there but nobody listens on it yet (its
        // init has bound it and not yet called listen) — worth a retry.
        const int e = errno;
        return fehler(Error(fmt::format("connect: {}", std::strerror(e)), e == ECONNREFUSED ? Errc::busy : Errc::io));
    }

    auto conn = std::make_shared<Verbindung>();
    conn->fd = std::move(fd);
    {
        std::lock_guard lock(mu);
        this->conn = conn;
    }
    {
        std::lock_guard lock(endeMu);
        beendet = false;
    }
    auto reader = startThread("agent reader", [this, conn] { lies(conn); });
    if (reader) {
        reader_ = std::move(*reader);
    } else {
        // No thread to read it (the host's limit): refused like a socket that
        // does not answer, so that the caller tries again later.
        {
            std::lock_guard lock(mu);
            this->conn.reset();
        }
        (void)conn->schliesse();
        {
            std::lock_guard lock(endeMu);
            beendet = true;
        }
        return fehler(Error(fmt::format("reader: {}", reader.error().text()), Errc::busy));
    }
    return ok();
}

void Client::lies(std::shared_ptr<Verbindung> c) {
    std::string puffer;
    puffer.reserve(kStartPuffer);
    std::string stueck(kStartPuffer, '\0');

    auto zeile = [&](std::string_view z) {
        if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
        if (z.empty()) return;
        auto m = ParseMessage(z);
        if (!m) return;  // malformed lines are skipped silently
        if (!m->id.empty()) {
            Antwort slot;
            {
                std::lock_guard lock(mu);
                if (auto it = offen.find(m->id); it != offen.end()) {
                    slot = std::move(it->second);
                    offen.erase(it);
                }
            }
            if (slot) {
                slot->set_value(std::move(*m));
                return;
            }
        }
        if (AufMeldung) AufMeldung(*m);
    };

    for (;;) {
        ssize_t n = ::recv(c->fd.get(), stueck.data(), stueck.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of stream: a last line without a line feed still counts.
            if (n == 0 && !puffer.empty() && puffer.size() <= kMaxZeile) zeile(puffer);
            break;
        }
        puffer.append(stueck.data(), static_cast<std::size_t>(n));
        std::size_t anfang = 0;
        for (;;) {
            std::size_t lf = puffer.find('\n', anfang);
            if (lf == std::string::npos) break;
            if (lf - anfang <= kMaxZeile) zeile(std::string_view(puffer).substr(anfang, lf - anfang));
            else break;
            anfang = lf + 1;
        }
        puffer.erase(0, anfang);
        // A line longer than the limit ends the reading.
        if (puffer.size() > kMaxZeile) break;
    }
    schliesseAlle();
}

void Client::schliesseAlle() {
    std::map<std::string, Antwort> waiting;
    std::shared_ptr<Verbindung> c;
    {
        std::lock_guard lock(mu);
        waiting.swap(offen);
        c = std::move(conn);
    }
    for (auto& [id, slot] : waiting) slot->set_value(std::nullopt);
    if (c) (void)c->schliesse();
    {
        std::lock_guard lock(endeMu);
        beendet = true;
    }
    endeCv.notify_all();
}

Status Client::Schliesse() {
    std::shared_ptr<Verbindung> c;
    {
        std::lock_guard lock(mu);
        c = std::move(conn);
    }
    if (!c) return ok();
    return c->schliesse();
}

bool Client::WarteAufEnde(const Context& ctx) {
    std::unique_lock lock(endeMu);
    return endeCv.wait(lock, ctx.token(), [this] { return beendet; });
}

bool Client::Beendet() const {
    std::lock_guard lock(endeMu);
    return beendet;
}

}  // namespace korvane::gameserver::agent
