#include "gameserver/oneshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"

namespace korvane::gameserver {

std::pair<std::size_t, std::optional<std::string_view>> TrenneZeilen(std::string_view data, bool atEOF) {
    auto i = data.find_first_of("\r\n");
    if (i == std::string_view::npos) {
        if (atEOF && !data.empty()) return {data.size(), data};
        return {0, std::nullopt};
    }
    if (data[i] == '\n') return {i + 1, data.substr(0, i)};
    if (i + 1 < data.size()) {
        if (data[i + 1] == '\n') return {i + 2, data.substr(0, i)};
        return {i + 1, data.substr(0, i)};
    }
    if (!atEOF) return {0, std::nullopt};  // "\r" last: a "\n" may follow in the next read
    return {i + 1, data.substr(0, i)};
}

void LineSplitter::Feed(std::string_view data, const LineCallback& emit) {
    buf_.append(data);
    drain(false, emit);
}

void LineSplitter::Finish(const LineCallback& emit) { drain(true, emit); }

void LineSplitter::drain(bool atEOF, const LineCallback& emit) {
    std::size_t pos = 0;
    for (;;) {
        std::string_view rest(buf_.data() + pos, buf_.size() - pos);
        if (rest.empty()) break;
        auto [n, line] = TrenneZeilen(rest, atEOF);
        if (!line) {
            // No line end yet: cut an over-long line and skip its rest.
            if (rest.size() > max_) {
                if (!skipping_ && emit) emit(rest.substr(0, max_));
                skipping_ = true;
                pos = buf_.size();
                // A trailing "\r" may still pair with a "\n"; keep nothing, the
                // lone "\n" then ends the skipped line as an empty one.
            }
            break;
        }
        pos += n;
        if (skipping_) {
            skipping_ = false;
            continue;
        }
        std::string_view l = *line;
        if (l.size() > max_) l = l.substr(0, max_);
        if (!l.empty() && emit) emit(l);
    }
    buf_.erase(0, pos);
}

namespace {
std::mutex staging_mu;
std::string staging_root;  // guarded by staging_mu; empty until set or made
}  // namespace

std::string tempRoot() {
    const char* t = std::getenv("TMPDIR");
    if (t == nullptr || *t == '\0') return "/tmp";
    return t;
}

Status PrepareStaging(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (dir.empty()) {
        std::lock_guard l(staging_mu);
        staging_root.clear();
        return ok();
    }
    // Older versions staged at fixed names: a Steam login may still lie there.
    for (const char* area : {"korvane-steamlogin", "korvane-install", "korvane-schritt"}) {
        const std::string old = tempRoot() + "/" + area;
        struct stat st{};
        if (::lstat(old.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            fs::remove_all(old, ec);
    }
    // What a killed run left (remove_all takes links, never what they point to).
    fs::remove_all(dir, ec);
    if (ec) return fail(fmt::format("{}: {}", dir, ec.message()));
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(fmt::format("{}: {}", dir, std::strerror(errno)));
    std::lock_guard l(staging_mu);
    staging_root = dir;
    return ok();
}

namespace {

// The root staged files go below: the daemon's, else TMPDIR.
std::string stagingRoot() {
    std::lock_guard l(staging_mu);
    return staging_root.empty() ? tempRoot() : staging_root;
}

// <root>/<area>: made 0700 when missing; refused when it is a link, no
// folder, or belongs to someone else; a wider mode of our own folder is narrowed.
Status privateArea(const std::string& root, std::string_view area) {
    std::string dir = root + "/" + std::string(area);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("{}: {}", dir, std::strerror(errno)));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", dir, std::strerror(errno)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("{}: {}", dir, std::strerror(errno)));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("{}: gehört nicht diesem Prozess", dir));
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return fail(fmt::format("{}: {}", dir, std::strerror(errno)));
    return ok();
}

}  // namespace

StagedScript::StagedScript(StagedScript&& o) noexcept : dir_(std::move(o.dir_)), file_(std::move(o.file_)) {
    o.dir_.clear();
    o.file_.clear();
}

StagedScript::~StagedScript() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::expected<StagedScript, StagedScript::Failure> StagedScript::Stage(std::string_view area,
                                                                      const std::string& serverID,
                                                                      std::string_view content,
                                                                      const char* fileName, unsigned mode) {
    if (!is_plain_name(serverID))
        return std::unexpected(Failure{Error("ungültige Server-ID " + serverID, Errc::invalid), false});
    const std::string root = stagingRoot();
    if (auto st = privateArea(root, area); !st) return std::unexpected(Failure{st.error(), false});
    std::string tmpl = root + "/" + std::string(area) + "/" + serverID + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        return std::unexpected(Failure{Error(fmt::format("{}: {}", tmpl, std::strerror(errno))), false});
    StagedScript s;
    s.dir_ = buf.data();
    UniqueFd dfd(::open(s.dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) return std::unexpected(Failure{Error(fmt::format("{}: {}", s.dir_, std::strerror(errno))), true});
    UniqueFd f(::openat(dfd.get(), fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return std::unexpected(Failure{Error(fmt::format("{}: {}", fileName, std::strerror(errno))), true});
    s.file_ = s.dir_ + "/" + fileName;
    (void)::fchmod(f.get(), static_cast<mode_t>(mode));  // the umask must not narrow it
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(f.get(), content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Failure{Error(fmt::format("{}: {}", fileName, std::strerror(errno))), true});
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(f.release()) != 0)
        return std::unexpected(Failure{Error(fmt::format("{}: {}", fileName, std::strerror(errno))), true});
    return s;
}

namespace {

// A one-shot container runs the tenant's files as root (an installer
// script, a planted steamcmd.sh, a recipe step): what the game containers
// drop, except what the recipes' change of owner needs (chown, dac_override,
// fowner; setuid/setgid stay for a step that switches user). Without mknod
// no device node can be made in serverfiles for host-root code to find.
const char* const kOneShotCapDrop[] = {"setpcap", "mknod",     "audit_write", "net_raw",  "fsetid",
                                       "net_bind_service", "sys_chroot", "setfcap", "sys_ptrace"};

}  // namespace

nlohmann::json oneShotBody(const std::string& serverID, const std::string& guildID, nlohmann::json mounts,
                           const std::string& network, const std::optional<nlohmann::json>& logConfig) {
    nlohmann::json body{
        {"Labels",
         {{docker::kLabelManaged, "true"},
          {docker::kLabelType, "install"},
          {docker::kLabelServerID, serverID},
          {docker::kLabelGuildID, guildID}}},
        {"Tty", false},
        {"OpenStdin", false},
        {"AttachStdin", false},
        {"AttachStdout", true},
        {"AttachStderr", true},
        {"HostConfig",
         {{"Mounts", std::move(mounts)},
          {"NetworkMode", network},
          {"AutoRemove", false},
          {"SecurityOpt", {"no-new-privileges"}},
          {"CapDrop", kOneShotCapDrop}}},
        {"NetworkingConfig", nlohmann::json::object()},
    };
    if (logConfig) body["HostConfig"]["LogConfig"] = *logConfig;
    return body;
}

void removeContainerQuietly(docker::Engine& engine, const std::string& nameOrID) {
    (void)engine.ContainerRemove(Context::background().with_timeout(std::chrono::seconds(30)), nameOrID, true);
}

Result<std::shared_ptr<docker::Stream>> attachOutput(const Context& ctx, docker::Engine& engine,
                                                     const std::string& containerID) {
    docker::AttachOptions o;
    o.stream = true;
    o.stdin_ = false;
    o.stdout_ = true;
    o.stderr_ = true;
    o.logs = false;
    auto s = engine.ContainerAttach(ctx, containerID, o);
    if (!s) {
        // Without its output nobody learns what it did: end it now.
        removeContainerQuietly(engine, containerID);
        return std::unexpected(s.error());
    }
    return std::shared_ptr<docker::Stream>(std::move(*s));
}

FollowResult followAndWait(const Context& ctx, docker::Engine& engine, const std::string& containerID,
                           std::shared_ptr<docker::Stream> stream, const LineCallback& onLine,
                           std::size_t maxLine) {
    FollowResult res;
    std::promise<void> done;
    auto finished = done.get_future();
    LineSplitter split(maxLine);
    auto readAll = [stream, &onLine, &split] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto n = stream->Read(buf);
            if (!n || *n == 0) break;
            split.Feed(std::string_view(buf.data(), *n), onLine);
        }
    };
    auto reader = startThread("container output", [&readAll, p = std::move(done)]() mutable {
        readAll();
        p.set_value();
    });
    if (!reader) {
        // No thread for the reader (the host's limit): the output is read
        // here to its end, which is the container's; an ended ctx closes it.
        log::linef("⚠️  Container {}: {} – Ausgabe wird ohne eigenen Task gelesen", short_id(containerID),
                   reader.error());
        {
            auto closeOnEnd = ctx.on_done([stream] { stream->Close(); });
            readAll();
        }
    }

    auto w = docker::WaitForExit(ctx, engine, containerID);
    if (w.error) {
        res.failed = FollowResult::Fail::wait;
        res.error = w.error;
        stream->Close();
    } else {
        res.exitCode = w.code;
        // The engine ends the attached streams once the container's output is
        // drained; one that stays open after that is closed rather than
        // waited on for ever.
        if (reader && finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) stream->Close();
    }
    if (reader) reader->join();
    stream->Close();
    split.Finish(onLine);
    removeContainerQuietly(engine, containerID);
    return res;
}

}  // namespace korvane::gameserver
