/*
 * Carries console input, log text, exit codes, resource figures and image pulls between the caller
 * and a container engine. A console's command line goes from ConsoleStream to a shared input
 * object, which writes it directly or leaves it to a background thread; one mutex orders both
 * paths. Statistics and pull progress share one line-based JSON reader, whose documents become
 * samples or progress callbacks on the calling thread. Failures come back as results with the
 * failed step wrapped around the cause. The registry credential is process-wide state and must be
 * set before a pull that needs it.
 */
#include "gameserver/docker/console.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "gameserver/docker/runtime.hpp"

namespace korvane::gameserver::docker {

using json = nlohmann::json;

// The queue of one console's input and its writer. A line goes out at once
// when nothing waits and the connection takes it without waiting; otherwise
// the writer thread, started with the first line that has to wait, writes the
// queue in order, each line within the deadline.
class ConsoleInput {
public:
    ConsoleInput(std::shared_ptr<Stream> out, ConsoleInputLimits limits, std::string name)
        : out_(std::move(out)), limits_(limits), name_(std::move(name)) {}
    ~ConsoleInput() {
        // Clears the queue and requests the stop, so the join that follows has at most the write
        // already in progress to wait for.
        end(Error("Console wurde geschlossen"));
        // writer_ is the last member: it stops and is joined before the rest goes.
    }
    // The writer thread captures this, so the object must stay at one address for as long as the
    // thread runs.
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    Status Send(std::string_view line) {
        // The line feed counts as well: with the default 65536 bytes, the longest accepted line
        // has 65535. This check also guarantees that the remainder of a partly written line fits
        // an empty queue, which is why the branch below needs no limit check of its own.
        if (line.size() + 1 > limits_.maxBytes)
            return failf("Console-Zeile zu lang ({} Bytes, höchstens {})", line.size(), limits_.maxBytes - 1);
        std::string data;
        data.reserve(line.size() + 1);
        data.append(line);
        data += '\n';
        std::lock_guard lk(mu_);
        if (ended_) return fail(*ended_);
        // An empty queue alone is not enough: run takes a line out before writing it, so without
        // writing_ a direct write could land in the middle of that line.
        if (queue_.empty() && !writing_) {
            // Cannot wait: the connection takes only what fits now.
            auto n = out_->TryWrite(data);
            // A failed direct write is reported to this caller only. It does not set ended_, so
            // the next line is tried again.
            if (!n) return std::unexpected(n.error());
            if (*n >= data.size()) return ok();
            data.erase(0, *n);  // the rest of this line goes first
        } else if (queue_.size() + (writing_ ? 1 : 0) >= limits_.maxLines ||
                   queuedBytes_ + writingBytes_ + data.size() > limits_.maxBytes) {
            // Counts the line in progress too: with maxLines at 64, one being written and 63
            // queued refuse the next. Adding 1023 rounds the size up, so 1 waiting byte shows as 1
            // KiB and 1025 as 2.
            return failf("Console-Puffer voll ({} Zeilen / {} KiB warten) – der Server liest seine Console nicht",
                         queue_.size() + (writing_ ? 1 : 0), (queuedBytes_ + writingBytes_ + 1023) / 1024);
        }
        // Once started, writer_ stays joinable even after run has returned. That is harmless here
        // because run returns only when ended_ is set, and Send has then already refused the line
        // above.
        if (!writer_.joinable()) {
            // No thread for the writer (the host's limit): this line is refused, the next one tries again.
            auto made = startThread("console input", [this](std::stop_token st) { run(st); });
            if (!made) return failf("Console-Eingabe nicht gestartet: {}", made.error().text());
            writer_ = std::move(*made);
        }
        // The new thread's first step is to take mu_, which is held here until the line is queued,
        // so it cannot see the counter and the queue out of step.
        queuedBytes_ += data.size();
        queue_.push_back(std::move(data));
        cv_.notify_one();
        return ok();
    }

    // Later lines are refused with why; the waiting ones are dropped.
    void end(Error why) {
        {
            std::lock_guard lk(mu_);
            // The first reason wins: closing a console whose input had already stalled keeps the
            // stall as the answer to later lines.
            if (!ended_) ended_ = std::move(why);
            queue_.clear();
            queuedBytes_ = 0;
            writer_.request_stop();  // under mu_: Send may be starting it
        }
        cv_.notify_all();
    }

private:
    // Body of the writer thread. It holds mu_ except during the write itself, and leaves either on
    // a stop with nothing queued or after a failed write, which ends the input for good.
    void run(std::stop_token st) {
        std::unique_lock lk(mu_);
        for (;;) {
            // The wait gives false only when a stop was requested and the queue is empty. As end
            // clears the queue and requests the stop under one lock, no dropped line is picked up
            // afterwards.
            if (!cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
            std::string data = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= data.size();
            // Set before the lock is released, so that Send queues behind this line and still
            // counts its bytes, although it has left the queue.
            writing_ = true;
            writingBytes_ = data.size();
            // The write may take the whole timeout. Holding mu_ during it would make Send and end
            // wait for the game.
            lk.unlock();
            auto w = out_->WriteWithin(data, limits_.writeTimeout);
            lk.lock();
            writing_ = false;
            writingBytes_ = 0;
            // If end ran during the write, its reason stands and a write error caused by the
            // closing is not logged. The next wait then returns at once, since the stop is
            // requested and the queue is empty.
            if (w || ended_) continue;
            Error why = w.error().is(Errc::timeout)
                            ? Error(fmt::format("Console-Eingabe blockiert: der Server liest seine Console nicht "
                                                "(Zeile nicht binnen {} geschrieben)",
                                                format_duration(limits_.writeTimeout)),
                                    Errc::timeout)
                            : Error::wrap("Console-Eingabe beendet", w.error());
            // Must come before the clear, because the queue's size is the number of dropped lines
            // reported. The line whose write failed is not in that number.
            log::linef("⚠️  [Docker/Console] {} ({}): {} wartende Zeilen verworfen", why, name_, queue_.size());
            ended_ = why;
            queue_.clear();
            queuedBytes_ = 0;
            return;  // nothing is written after an ended input
        }
    }

    const std::shared_ptr<Stream> out_;
    const ConsoleInputLimits limits_;
    const std::string name_;  // for log lines
    std::mutex mu_;           // guards everything below
    std::condition_variable_any cv_;
    std::deque<std::string> queue_;
    // Sum of the sizes in queue_, so every push, pop and clear has to adjust it under the same
    // lock. The line being written is counted in writingBytes_ instead.
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    std::size_t writingBytes_ = 0;
    // Empty while input is accepted. Once set it is never reset, so an ended input cannot be
    // revived; a new ConsoleStream is needed.
    std::optional<Error> ended_;
    std::jthread writer_;  // started with the first waiting line; joined first on destruction
};

ConsoleStream::ConsoleStream(std::shared_ptr<Stream> reader, std::shared_ptr<Stream> writer,
                             std::function<void()> close, ConsoleInputLimits limits, std::string name)
    : Reader(std::move(reader)), Writer(std::move(writer)), close_(std::move(close)) {
    // Tests the member, as the parameter of nearly the same name has been moved from by now.
    // Copies of this stream share the one input object and so keep a single order of lines.
    // Without a writer there is none, and SendCommand fails.
    if (Writer) input_ = std::make_shared<ConsoleInput>(Writer, limits, std::move(name));
}

Status ConsoleStream::SendCommand(std::string_view line) const {
    if (!input_) return fail("console stream nicht verbunden");
    return input_->Send(line);
}

void ConsoleStream::Close() const {
    // The input first: a write cut short by the close is no stall.
    if (input_) input_->end(Error("Console wurde geschlossen"));
    if (close_) close_();
}

Result<ConsoleStream> AttachConsole(const Context& ctx, Engine& engine, const std::string& container_id) {
    AttachOptions o;
    o.stream = o.stdin_ = o.stdout_ = o.stderr_ = true;
    // Only output from the attach onwards is wanted; earlier output is fetched through the log
    // functions.
    o.logs = false;
    auto s = engine.ContainerAttach(ctx, container_id, o);
    if (!s) return fail(Error::wrap(fmt::format("console attach fehlgeschlagen ({})", short_id(container_id)), s.error()));
    // Shared ownership lets Reader, Writer, the input's queue and the close function all hold the
    // one connection, which is freed when the last of them goes.
    std::shared_ptr<Stream> conn(std::move(*s));
    log::linef("[Docker/Console] Attached zu Container: {}", short_id(container_id));
    return ConsoleStream(conn, conn, [conn] { conn->Close(); }, ConsoleInputLimits{}, short_id(container_id));
}

namespace {
// Opens a stream that lives with ctx, whose request must be answered within
// limit: the stream's own context is ended when the answer is late. Late
// gives Errc::timeout; a stream that came back just then is dropped.
template <class T, class Open>
Result<T> answeredWithin(const Context& ctx, std::chrono::nanoseconds limit, Open&& open) {
    // Two contexts are needed because the stream keeps using the one it was opened with. A timeout
    // put directly on life would also cut off a stream that had been answered in time.
    const Context life = ctx.with_cancel();
    const Context answer = ctx.with_timeout(limit);
    struct Gate {
        std::mutex mu;  // guards answered and late
        bool answered = false;
        bool late = false;
    };
    // Held by shared_ptr so that the callback has its own hold on the gate and does not depend on
    // this stack frame.
    auto gate = std::make_shared<Gate>();
    auto watch = answer.on_done([gate, life] {
        std::lock_guard lk(gate->mu);
        // Whoever takes the mutex first decides: an answer noted before the deadline fires keeps
        // life running, otherwise the stream is marked late and cancelled. Both cannot happen.
        if (gate->answered) return;
        gate->late = true;
        life.cancel();
    });
    Result<T> r = open(life);
    bool late = false;
    {
        std::lock_guard lk(gate->mu);
        gate->answered = true;
        late = gate->late;
    }
    // Unregister before cancelling answer, since the cancel would otherwise trigger the callback.
    // The cancel then ends the timer early.
    watch.reset();
    answer.cancel();
    // The end of ctx also ends answer and can set late. In that case r is returned as it is, so a
    // cancelled caller is not told of a timeout.
    if (late && !ctx.done())
        return fail(fmt::format("keine Antwort binnen {}", format_duration(limit)), Errc::timeout);
    return r;
}

LogsOptions logsOptions(int tail, bool follow) {
    LogsOptions o;
    o.follow = follow;
    o.stdout_ = o.stderr_ = true;
    o.timestamps = false;
    // A tail of 50 becomes "50"; zero and negative values ask for the whole log.
    o.tail = tail > 0 ? std::to_string(tail) : "all";
    return o;
}
}  // namespace

Result<ConsoleStream> AttachConsoleWithin(const Context& ctx, Engine& engine, const std::string& container_id,
                                          std::chrono::nanoseconds limit) {
    auto r = answeredWithin<ConsoleStream>(ctx, limit,
                                           [&](const Context& life) { return AttachConsole(life, engine, container_id); });
    // The timeout text made by answeredWithin names no container, so the prefix is added here.
    // Other failures of AttachConsole already carry it.
    if (!r && r.error().is(Errc::timeout) && !ctx.done())
        return fail(Error::wrap(fmt::format("console attach fehlgeschlagen ({})", short_id(container_id)), r.error()));
    return r;
}

Result<std::unique_ptr<Stream>> StreamLogs(const Context& ctx, Engine& engine, const std::string& container_id,
                                           int tail) {
    auto s = engine.ContainerLogs(ctx, container_id, logsOptions(tail, true));
    if (!s) return fail(Error::wrap(fmt::format("container logs fehlgeschlagen ({})", short_id(container_id)), s.error()));
    return s;
}

// Empty lines in the middle are kept: "a\n\nb\n\n" is cut into a, empty, b, empty, empty, and the
// last two are removed, leaving three entries. Empty text gives an empty list.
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
    // Collects the whole reply before splitting, so a line that spans two reads stays in one
    // piece. Memory use grows with the log, which tail is there to limit.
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
    // Checked before the result, so an ended context gives its own error even if the wait returned
    // something. Callers can thus tell their own cancellation from an engine failure.
    if (ctx.done()) return ExitResult{-1, ctx.err()};
    if (!r) return ExitResult{-1, Error::wrap("container wait fehlgeschlagen", r.error())};
    return ExitResult{*r, std::nullopt};
}

// Serves complete lines from buf_ first and reads more only when no line feed is left in it. One
// read may bring several documents; the others stay buffered for later calls.
Result<std::optional<json>> JsonDocReader::Next() {
    for (;;) {
        // One document per line; blank lines are skipped.
        auto nl = buf_.find('\n');
        while (nl != std::string::npos) {
            // This view points into buf_, so the erase must wait until parsing is done.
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
            // The last document may lack its line feed. Once it is taken, buf_ is empty and eof_
            // stays set, so further calls report the end without reading.
            if (trim(buf_).empty()) return std::optional<json>();
            try {
                json j = json::parse(buf_);
                buf_.clear();
                return std::optional<json>(std::move(j));
            } catch (const std::exception& e) {
                return fail(std::string("json: ") + e.what());
            }
        }
        // Reached only when buf_ holds no line feed, so its whole content is one unfinished
        // document. The buffer can exceed max_ by at most one read of 16384 bytes.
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
    // Follows the keys down nested objects and gives null as soon as one is missing or a level is
    // not an object. The converters below turn null into 0, so an incomplete document still yields
    // a sample.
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
        // Converting a double outside the target's range is undefined behaviour, hence the clamp
        // at both ends. The bound 1.8e19 lies just below the largest 64-bit value, about 1.845e19.
        return d <= 0 ? 0 : d >= 1.8e19 ? UINT64_MAX : std::uint64_t(d);
    };

    double total = asDouble(num(doc, {"cpu_stats", "cpu_usage", "total_usage"}));
    double system = asDouble(num(doc, {"cpu_stats", "system_cpu_usage"}));
    // The counters only grow, so a load needs two documents and the first sample reports 0.
    // Example: total goes from 1000 to 1500, system from 10000 to 12000, with four entries in
    // percpu_usage: 4 * (500 / 2000) * 100 = 100 percent, one full core.
    if (have_prev_) {
        double cpu_delta = total - prev_total_;
        double sys_delta = system - prev_system_;
        // A counter that fell or stood still leaves the percentage at 0. The check also keeps the
        // division away from zero.
        if (cpu_delta > 0 && sys_delta > 0) {
            const json* per = num(doc, {"cpu_stats", "cpu_usage", "percpu_usage"});
            double n = per && per->is_array() && !per->empty() ? double(per->size()) : 1.0;
            s.CPUPercent = n * (cpu_delta / sys_delta) * 100.0;
        }
    }
    // Stored even when no percentage came out, so after counters restart from a low value the next
    // document is compared with the new ones.
    prev_total_ = total;
    prev_system_ = system;
    have_prev_ = true;

    s.MemUsage = asU64(num(doc, {"memory_stats", "usage"}));
    s.MemLimit = asU64(num(doc, {"memory_stats", "limit"}));
    if (const json* nets = num(doc, {"networks"}); nets && nets->is_object()) {
        // Adds up all networks of the container; an entry without a counter adds 0.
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
                   const StatsCallback& cb, std::chrono::nanoseconds openLimit) {
    if (container_id.empty()) return failf("containerID ist leer für Server {}", server_id);
    log::linef("[Docker/Stats] Starte Stats-Stream: Server={} Container={}", server_id, short_id(container_id));
    auto openStats = [&](const Context& c) { return engine.ContainerStats(c, container_id, true); };
    // With a limit, the stream runs on a context derived from ctx, so ending ctx still stops it.
    // With zero or less, opening may take as long as ctx lasts.
    auto s = openLimit > std::chrono::nanoseconds::zero()
                 ? answeredWithin<std::unique_ptr<Stream>>(ctx, openLimit, openStats)
                 : openStats(ctx);
    if (!s) return fail(Error::wrap(fmt::format("stats stream starten fehlgeschlagen ({})", short_id(container_id)), s.error()));
    JsonDocReader reader(**s);
    StatsCalculator calc(server_id);
    Status result = ok();
    for (;;) {
        if (ctx.done()) break;
        auto doc = reader.Next();
        if (!doc) {
            // Ending ctx usually breaks the read. That is the normal way to stop, so it leaves the
            // result ok; only an error under a live context is reported.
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
        // The callback runs before the error check, so the caller also sees the message that ends
        // the pull. Both a null pointer and an empty function mean no progress reports.
        if (cb && *cb) (*cb)(ev.Status, ev.Progress, ev.ID, ev.Error);
        if (!ev.Error.empty()) return failf("pull fehlgeschlagen: {}", ev.Error);
    }
}

}  // namespace

Status EnsureImage(const Context& ctx, Engine& engine, const std::string& ref) {
    if (auto st = validateImageRef(ref); !st) return st;
    // Any failed inspect leads to a pull, not just a missing image; if the engine itself is in
    // trouble, the pull reports it.
    if (auto j = engine.ImageInspect(ctx, ref); j) {
        log::linef("[Docker] Image bereits lokal vorhanden: {}", ref);
        return ok();
    }
    // A cancelled inspect fails too and would otherwise look like a missing image.
    if (ctx.done()) return fail(Error::wrap(fmt::format("image pull fehlgeschlagen ({})", ref), ctx.err()));
    log::linef("[Docker] Image nicht lokal vorhanden, starte Pull: {}", ref);
    auto s = engine.ImagePull(ctx, ref, authFuer(ref));
    if (!s) return fail(Error::wrap(fmt::format("image pull fehlgeschlagen ({})", ref), s.error()));
    auto st = readPull(**s, nullptr);
    (*s)->Close();
    if (!st) return st;
    // A stream cut off by the end of ctx may look like a normal end, so success is reported only
    // while ctx is still live.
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
        // An error from the check is not returned; the pull is tried anyway, as with force.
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
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra byte. For 5 bytes that is 4 * 2 + 1 = 9; the returned
    // length is 8 and cuts the NUL off.
    out.resize(4 * ((in.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    // Swaps the two characters that differ in the URL-safe alphabet. The padding stays.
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
        // Logged before the move, which empties z. Keep the password out of this line.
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
    // The first part counts as a registry only with a dot, a colon or the name localhost. In
    // "team/app" it is just a path on the default registry, and the credential is not used.
    bool registry = first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost";
    if (!registry) return false;
    std::string lf = to_lower(first), lh = to_lower(host);
    if (lf == lh) return true;
    // A host stored without a port matches every port: "localhost:5000/app" belongs to
    // "localhost". A host stored with a port must match in full.
    auto colon = lf.find(':');
    return colon != std::string::npos && lf.substr(0, colon) == lh;
}

std::string authFuer(const std::string& ref) {
    std::optional<Zugang> z;
    {
        std::lock_guard lk(zugang_mu);
        // Copied so that the lock is not held while matching and encoding.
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
