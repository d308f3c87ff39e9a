#include "gameserver/docker/console.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/docker/runtime.hpp"

namespace korvane::gameserver::docker {

using json = nlohmann::json;

ConsoleStream::ConsoleStream(std::shared_ptr<Stream> reader, std::shared_ptr<Stream> writer,
                             std::function<void()> close)
    : Reader(std::move(reader)), Writer(std::move(writer)), close_(std::move(close)) {}

Status ConsoleStream::SendCommand(std::string_view line) const {
    if (!Writer) return fail("console stream nicht verbunden");
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line);
    data += '\n';
    return Writer->Write(data);
}

void ConsoleStream::Close() const {
    if (close_) close_();
}

Result<ConsoleStream> AttachConsole(const Context& ctx, Engine& engine, const std::string& container_id) {
    AttachOptions o;
    o.stream = o.stdin_ = o.stdout_ = o.stderr_ = true;
    o.logs = false;
    auto s = engine.ContainerAttach(ctx, container_id, o);
    if (!s) return fail(Error::wrap(fmt::format("console attach fehlgeschlagen ({})", short_id(container_id)), s.error()));
    std::shared_ptr<Stream> conn(std::move(*s));
    log::linef("[Docker/Console] Attached zu Container: {}", short_id(container_id));
    return ConsoleStream(conn, conn, [conn] { conn->Close(); });
}

namespace {
LogsOptions logsOptions(int tail, bool follow) {
    LogsOptions o;
    o.follow = follow;
    o.stdout_ = o.stderr_ = true;
    o.timestamps = false;
    o.tail = tail > 0 ? std::to_string(tail) : "all";
    return o;
}
}  // namespace

Result<std::unique_ptr<Stream>> StreamLogs(const Context& ctx, Engine& engine, const std::string& container_id,
                                           int tail) {
    auto s = engine.ContainerLogs(ctx, container_id, logsOptions(tail, true));
    if (!s) return fail(Error::wrap(fmt::format("container logs fehlgeschlagen ({})", short_id(container_id)), s.error()));
    return s;
}

std::vector<std::string> splitLogLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

Result<std::vector<std::string>> GetLogs(const Context& ctx, Engine& engine, const std::string& container_id,
                                         int tail) {
    auto s = engine.ContainerLogs(ctx, container_id, logsOptions(tail, false));
    if (!s) return fail(Error::wrap(fmt::format("container logs fehlgeschlagen ({})", short_id(container_id)), s.error()));
    std::string all;
    char buf[32768];
    for (;;) {
        auto n = (*s)->Read(buf);
        if (!n) {
            (*s)->Close();
            return fail(Error::wrap("logs lesen fehlgeschlagen", n.error()));
        }
        if (*n == 0) break;
        all.append(buf, *n);
    }
    (*s)->Close();
    return splitLogLines(all);
}

ExitResult WaitForExit(const Context& ctx, Engine& engine, const std::string& container_id) {
    auto r = engine.ContainerWait(ctx, container_id, "not-running");
    if (ctx.done()) return ExitResult{-1, ctx.err()};
    if (!r) return ExitResult{-1, Error::wrap("container wait fehlgeschlagen", r.error())};
    return ExitResult{*r, std::nullopt};
}

Result<std::optional<json>> JsonDocReader::Next() {
    for (;;) {
        // One document per line; blank lines are skipped.
        auto nl = buf_.find('\n');
        while (nl != std::string::npos) {
            std::string_view line(buf_.data(), nl);
            bool blank = trim(line).empty();
            if (!blank) {
                try {
                    json j = json::parse(line);
                    buf_.erase(0, nl + 1);
                    return std::optional<json>(std::move(j));
                } catch (const std::exception& e) {
                    return fail(std::string("json: ") + e.what());
                }
            }
            buf_.erase(0, nl + 1);
            nl = buf_.find('\n');
        }
        if (eof_) {
            if (trim(buf_).empty()) return std::optional<json>();
            try {
                json j = json::parse(buf_);
                buf_.clear();
                return std::optional<json>(std::move(j));
            } catch (const std::exception& e) {
                return fail(std::string("json: ") + e.what());
            }
        }
        if (buf_.size() > max_) return fail("json: Dokument zu groß");
        char tmp[16384];
        auto n = s_.Read(tmp);
        if (!n) return std::unexpected(n.error());
        if (*n == 0)
            eof_ = true;
        else
            buf_.append(tmp, *n);
    }
}

StatsSample StatsCalculator::Next(const json& doc) {
    StatsSample s;
    s.ServerID = server_id_;
    auto num = [](const json& j, std::initializer_list<const char*> path) -> const json* {
        const json* cur = &j;
        for (auto* k : path) {
            if (!cur->is_object()) return nullptr;
            auto it = cur->find(k);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        }
        return cur;
    };
    auto asDouble = [](const json* v) { return v && v->is_number() ? v->get<double>() : 0.0; };
    auto asU64 = [](const json* v) -> std::uint64_t {
        if (!v || !v->is_number()) return 0;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        if (v->is_number_integer()) return v->get<std::int64_t>() < 0 ? 0 : std::uint64_t(v->get<std::int64_t>());
        double d = v->get<double>();
        return d <= 0 ? 0 : d >= 1.8e19 ? UINT64_MAX : std::uint64_t(d);
    };

    double total = asDouble(num(doc, {"cpu_stats", "cpu_usage", "total_usage"}));
    double system = asDouble(num(doc, {"cpu_stats", "system_cpu_usage"}));
    if (have_prev_) {
        double cpu_delta = total - prev_total_;
        double sys_delta = system - prev_system_;
        if (cpu_delta > 0 && sys_delta > 0) {
            const json* per = num(doc, {"cpu_stats", "cpu_usage", "percpu_usage"});
            double n = per && per->is_array() && !per->empty() ? double(per->size()) : 1.0;
            s.CPUPercent = n * (cpu_delta / sys_delta) * 100.0;
        }
    }
    prev_total_ = total;
    prev_system_ = system;
    have_prev_ = true;

    s.MemUsage = asU64(num(doc, {"memory_stats", "usage"}));
    s.MemLimit = asU64(num(doc, {"memory_stats", "limit"}));
    if (const json* nets = num(doc, {"networks"}); nets && nets->is_object()) {
        for (auto& n : *nets) {
            s.NetRx += asU64(num(n, {"rx_bytes"}));
            s.NetTx += asU64(num(n, {"tx_bytes"}));
        }
    }
    if (const json* io = num(doc, {"blkio_stats", "io_service_bytes_recursive"}); io && io->is_array()) {
        for (auto& e : *io) {
            if (!e.is_object()) continue;
            auto op = e.find("op");
            if (op == e.end() || !op->is_string()) continue;
            if (*op == "Read") s.BlockRead += asU64(num(e, {"value"}));
            if (*op == "Write") s.BlockWrite += asU64(num(e, {"value"}));
        }
    }
    s.Timestamp = std::chrono::system_clock::now();
    return s;
}

Status StreamStats(const Context& ctx, Engine& engine, const std::string& container_id, const std::string& server_id,
                   const StatsCallback& cb) {
    if (container_id.empty()) return failf("containerID ist leer für Server {}", server_id);
    log::linef("[Docker/Stats] Starte Stats-Stream: Server={} Container={}", server_id, short_id(container_id));
    auto s = engine.ContainerStats(ctx, container_id, true);
    if (!s) return fail(Error::wrap(fmt::format("stats stream starten fehlgeschlagen ({})", short_id(container_id)), s.error()));
    JsonDocReader reader(**s);
    StatsCalculator calc(server_id);
    Status result = ok();
    for (;;) {
        if (ctx.done()) break;
        auto doc = reader.Next();
        if (!doc) {
            if (!ctx.done()) result = fail(Error::wrap("stats decode fehlgeschlagen", doc.error()));
            break;
        }
        if (!*doc) break;
        auto sample = calc.Next(**doc);
        if (cb) cb(sample);
    }
    (*s)->Close();
    return result;
}

namespace {

// Reads a pull's progress messages; the first with an error ends it.
Status readPull(Stream& s, const PullCallback* cb) {
    JsonDocReader reader(s);
    for (;;) {
        auto doc = reader.Next();
        if (!doc) return fail(Error::wrap("pull stream lesen fehlgeschlagen", doc.error()));
        if (!*doc) return ok();
        const json& j = **doc;
        auto text = [&](const char* k) { return json_text(j, k); };
        PullProgressEvent ev{text("status"), text("progress"), text("id"), text("error")};
        if (cb && *cb) (*cb)(ev.Status, ev.Progress, ev.ID, ev.Error);
        if (!ev.Error.empty()) return failf("pull fehlgeschlagen: {}", ev.Error);
    }
}

}  // namespace

Status EnsureImage(const Context& ctx, Engine& engine, const std::string& ref) {
    if (auto st = validateImageRef(ref); !st) return st;
    if (auto j = engine.ImageInspect(ctx, ref); j) {
        log::linef("[Docker] Image bereits lokal vorhanden: {}", ref);
        return ok();
    }
    if (ctx.done()) return fail(Error::wrap(fmt::format("image pull fehlgeschlagen ({})", ref), ctx.err()));
    log::linef("[Docker] Image nicht lokal vorhanden, starte Pull: {}", ref);
    auto s = engine.ImagePull(ctx, ref, authFuer(ref));
    if (!s) return fail(Error::wrap(fmt::format("image pull fehlgeschlagen ({})", ref), s.error()));
    auto st = readPull(**s, nullptr);
    (*s)->Close();
    if (!st) return st;
    if (ctx.done()) return fail(Error::wrap("pull stream lesen fehlgeschlagen", ctx.err()));
    log::linef("[Docker] Image erfolgreich gepullt: {}", ref);
    return ok();
}

Result<bool> imageExists(const Context& ctx, Engine& engine, const std::string& ref) {
    auto j = engine.ImageInspect(ctx, ref);
    if (j) return true;
    if (j.error().is(Errc::not_found)) return false;
    return std::unexpected(j.error());
}

Status PullImage(const Context& ctx, Engine& engine, const std::string& ref, bool force, const PullCallback& cb) {
    if (auto st = validateImageRef(ref); !st) return st;
    if (!force) {
        auto e = imageExists(ctx, engine, ref);
        if (e && *e) {
            log::linef("[Docker/Pull] Image bereits vorhanden: {}", ref);
            return ok();
        }
    }
    log::linef("[Docker/Pull] Lade Image: {}", ref);
    auto s = engine.ImagePull(ctx, ref, authFuer(ref));
    if (!s) return fail(Error::wrap(fmt::format("image pull fehlgeschlagen ({})", ref), s.error()));
    auto st = readPull(**s, &cb);
    (*s)->Close();
    if (!st) return st;
    if (ctx.done()) return fail(Error::wrap("pull stream lesen fehlgeschlagen", ctx.err()));
    log::linef("[Docker/Pull] Image erfolgreich geladen: {}", ref);
    return ok();
}

namespace {
// Written once at start-up before any pull; read without contention after.
std::mutex zugang_mu;  // guards zugang
std::optional<Zugang> zugang;

std::string base64url(std::string_view in) {
    std::string out;
    out.resize(4 * ((in.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    for (auto& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}
}  // namespace

void SetzeRegistryZugang(std::optional<Zugang> z) {
    std::lock_guard lk(zugang_mu);
    if (z && !z->Host.empty() && !z->Benutzer.empty()) {
        log::linef("[Docker/Registry] Zugang für {} hinterlegt (Benutzer {})", z->Host, z->Benutzer);
        zugang = std::move(z);
    } else {
        zugang.reset();
        log::line("[Docker/Registry] Kein Registry-Zugang hinterlegt — nur öffentliche Images");
    }
}

bool gehoertZu(const std::string& ref, const std::string& host) {
    auto slash = ref.find('/');
    if (slash == std::string::npos) return false;
    std::string first = ref.substr(0, slash);
    bool registry = first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost";
    if (!registry) return false;
    std::string lf = to_lower(first), lh = to_lower(host);
    if (lf == lh) return true;
    auto colon = lf.find(':');
    return colon != std::string::npos && lf.substr(0, colon) == lh;
}

std::string authFuer(const std::string& ref) {
    std::optional<Zugang> z;
    {
        std::lock_guard lk(zugang_mu);
        z = zugang;
    }
    if (!z || !gehoertZu(ref, z->Host)) return {};
    try {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        if (!z->Benutzer.empty()) j["username"] = z->Benutzer;
        if (!z->Passwort.empty()) j["password"] = z->Passwort;
        if (!z->Host.empty()) j["serveraddress"] = z->Host;
        return base64url(j.dump());
    } catch (const std::exception&) {
        // The library's text would quote bytes of the secret; say only what failed.
        log::line("[Docker/Registry] Zugangsdaten nicht kodierbar: ungültiges UTF-8");
        return {};
    }
}

}  // namespace korvane::gameserver::docker
