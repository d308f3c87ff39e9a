#include "daemon/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/jsonlog.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace korvane::daemon {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTimeFormatExample = "2006-01-02T15-04-05.000";

// The rotation time encoded in a copy's name, or nothing when the name is not
// one of our copies: "<stem>-<time><ext>" or the same with ".gz".
struct Backup {
    std::string name;
    std::chrono::system_clock::time_point time;
    bool compressed = false;
};

std::optional<Backup> parse_backup(const std::string& name, const std::string& stem, const std::string& ext) {
    std::string prefix = stem + "-";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string rest = name.substr(prefix.size());
    bool gz = false;
    if (rest.size() > 3 && rest.ends_with(".gz")) {
        gz = true;
        rest.resize(rest.size() - 3);
    }
    if (rest.size() != kTimeFormatExample.size() + ext.size() || !rest.ends_with(ext)) return std::nullopt;
    rest.resize(kTimeFormatExample.size());
    // Every digit where the pattern has a digit, every separator where it has one.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char p = kTimeFormatExample[i];
        bool digit = p >= '0' && p <= '9';
        if (digit ? !(rest[i] >= '0' && rest[i] <= '9') : rest[i] != p) return std::nullopt;
    }
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(rest.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return Backup{name, std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms), gz};
}

// Compresses dir/name into dir/name.gz (through a temporary file) and removes the original.
Status gzip_file(const fs::path& dir, const std::string& name) {
    fs::path src = dir / name;
    fs::path dst = dir / (name + ".gz");
    fs::path tmp = dir / ("." + name + ".gz.tmp");
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return failf("open {}: {}", src.string(), std::strerror(errno));
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return failf("stat {}: {}", src.string(), std::strerror(errno));
    auto out = TempFile::create(AT_FDCWD, dst.string(),
                                {.mode = st.st_mode & 0777, .temp_name = tmp.string(), .existing = TempFile::Existing::remove});
    if (!out) return failf("open {}: {}", tmp.string(), out.error());
    UniqueFd outfd = out->release_fd();  // gzclose closes it
    gzFile gz = ::gzdopen(outfd.get(), "wb");
    if (!gz) return failf("gzdopen {}", tmp.string());
    (void)outfd.release();
    std::vector<char> buf(1 << 16);
    bool good = true;
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { good = false; break; }
        if (n == 0) break;
        if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) { good = false; break; }
    }
    if (::gzclose(gz) != Z_OK) good = false;
    if (!good) return failf("gzip {} fehlgeschlagen", src.string());
    if (auto c = out->commit(); !c) return failf("rename {}: {}", dst.string(), c.error());
    ::unlink(src.c_str());
    return ok();
}

using ojson = nlohmann::ordered_json;

std::string dumped(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Members of the objects and arrays in j, all levels.
std::size_t members(const nlohmann::json& j) {
    std::size_t n = 0;
    if (j.is_structured())
        for (const auto& v : j) n += 1 + members(v);
    return n;
}

// More members and the line is cut to the structured logger's own keys.
constexpr std::size_t kFittedMembers = 1000;

// j with every string longer than keep bytes cut to keep bytes (cut_text).
ojson strings_cut(const ojson& j, std::size_t keep) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        return s.size() > keep ? ojson(cut_text(s, keep)) : j;
    }
    if (!j.is_structured()) return j;
    ojson out = j.is_object() ? ojson::object() : ojson::array();
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (j.is_object()) out[it.key()] = strings_cut(it.value(), keep);
        else out.push_back(strings_cut(it.value(), keep));
    }
    return out;
}

// The line of j with its strings cut as little as lets it fit max bytes with
// its line feed; nothing when even the bare strings' cut markers do not fit.
std::optional<std::string> fitted(const ojson& j, std::size_t max) {
    auto line = [&](std::size_t keep) { return dumped(strings_cut(j, keep)) + '\n'; };
    std::string best = line(0);
    if (best.size() > max) return std::nullopt;
    // The longest keep that fits: escapes and markers make the size only
    // roughly grow with keep, so each step keeps the last line that fitted.
    std::size_t lo = 0, hi = max;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (std::string l = line(mid); l.size() <= max) {
            lo = mid;
            best = std::move(l);
        } else {
            hi = mid;
        }
    }
    return best;
}

}  // namespace

std::string cut_line(std::string_view data, std::size_t max) {
    if (data.size() <= max) return std::string(data);
    std::string_view body = data.ends_with('\n') ? data.substr(0, data.size() - 1) : data;
    // A structured line stays one JSON object that a reader can parse.
    if (body.starts_with('{')) {
        // Read unordered first: keeping the order costs time by the square
        // of the members.
        const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
        if (!j.is_discarded() && j.is_object()) {
            if (members(j) <= kFittedMembers)
                if (auto l = fitted(ojson::parse(body), max)) return *l;
            // Names and other values alone pass the bound: the structured
            // logger's own keys stay, with the size of the whole line.
            ojson kept = ojson::object();
            for (const char* key : {"level", "component", "time", "message"})
                if (auto it = j.find(key); it != j.end() && it->is_string()) kept[key] = *it;
            kept["truncated_bytes"] = data.size();
            if (auto l = fitted(kept, max)) return *l;
        }
    }
    const std::size_t marker = cut_text(data, 0).size();
    if (max <= marker + 1) return std::string(utf8_prefix(body, max > 0 ? max - 1 : 0)) + '\n';
    std::string out(utf8_prefix(body, max - marker - 1));
    out += cut_text(data, 0);
    out += '\n';
    return out;
}

RotatingFileWriter::RotatingFileWriter(fs::path path, RotationLimits limits)
    : path_(std::move(path)), limits_(limits) {
    std::lock_guard lk(work_mu_);
    pending_ = true;  // prune what earlier runs left behind
    startWorkerLocked();
}

void RotatingFileWriter::startWorkerLocked() {
    if (worker_.joinable()) return;
    // Without a thread (the host's limit) the pruning waits for the next
    // rotation to try again; the lines themselves are written all the same.
    auto made = startThread("log housekeeping", [this](std::stop_token st) {
        std::unique_lock lk(work_mu_);
        for (;;) {
            work_cv_.wait(lk, st, [this] { return pending_; });
            if (!pending_) return;  // stop requested, nothing left to do
            pending_ = false;
            busy_ = true;
            lk.unlock();
            housekeeping();
            lk.lock();
            busy_ = false;
            work_cv_.notify_all();
            if (st.stop_requested() && !pending_) return;
        }
    });
    if (made) worker_ = std::move(*made);
}

RotatingFileWriter::~RotatingFileWriter() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::backup_name(const fs::path& file, std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(tp);
    if (secs > tp) secs -= seconds(1);
    auto ms = duration_cast<milliseconds>(tp - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    return fmt::format("{}-{}.{:03d}{}", file.stem().string(), stamp, ms, file.extension().string());
}

void RotatingFileWriter::open_locked() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    size_ = 0;
    if (fd_ < 0) return;
    struct stat st{};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

void RotatingFileWriter::rotate_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fs::path dir = path_.parent_path();
    auto tp = std::chrono::system_clock::now();
    fs::path target;
    // Two rotations within one millisecond must not overwrite each other's copy.
    for (;;) {
        target = dir / backup_name(path_, tp);
        struct stat st{};
        fs::path gz = target;
        gz += ".gz";
        if (::lstat(target.c_str(), &st) != 0 && ::lstat(gz.c_str(), &st) != 0) break;
        tp += std::chrono::milliseconds(1);
    }
    ::rename(path_.c_str(), target.c_str());
    open_locked();
    {
        std::lock_guard lk(work_mu_);
        pending_ = true;
        startWorkerLocked();
    }
    work_cv_.notify_all();
}

void RotatingFileWriter::write(std::string_view data) {
    std::string cut;
    if (data.size() > limits_.max_line_bytes) {
        cut = cut_line(data, limits_.max_line_bytes);
        data = cut;
    }
    std::lock_guard lk(file_mu_);
    if (fd_ < 0) open_locked();
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + data.size() > limits_.max_bytes) {
        rotate_locked();
        if (fd_ < 0) return;
    }
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        size_ += static_cast<std::uint64_t>(n);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void RotatingFileWriter::wait_idle() {
    std::unique_lock lk(work_mu_);
    if (!worker_.joinable()) {
        // No worker: what is due is done here.
        if (!pending_) return;
        pending_ = false;
        lk.unlock();
        housekeeping();
        return;
    }
    work_cv_.wait(lk, [this] { return !pending_ && !busy_; });
}

void RotatingFileWriter::housekeeping() {
    fs::path dir = path_.parent_path();
    if (dir.empty()) dir = ".";
    std::string stem = path_.stem().string();
    std::string ext = path_.extension().string();
    std::vector<Backup> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (auto b = parse_backup(e->d_name, stem, ext)) found.push_back(*b);
        }
        ::closedir(d);
    }
    // A copy whose compression was cut short exists twice; the .gz is the one that counts.
    std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) {
        if (a.time != b.time) return a.time > b.time;
        return a.compressed > b.compressed;
    });
    std::vector<Backup> copies;
    for (auto& b : found) {
        if (!copies.empty() && copies.back().time == b.time) {
            ::unlink((dir / b.name).c_str());  // the half-done plain copy
            continue;
        }
        copies.push_back(b);
    }
    auto cutoff = std::chrono::system_clock::now() - limits_.max_age;
    std::vector<Backup> keep;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        bool too_many = limits_.max_backups > 0 && static_cast<int>(i) >= limits_.max_backups;
        bool too_old = limits_.max_age.count() > 0 && copies[i].time < cutoff;
        if (too_many || too_old)
            ::unlink((dir / copies[i].name).c_str());
        else
            keep.push_back(copies[i]);
    }
    if (!limits_.compress) return;
    for (auto& b : keep) {
        if (b.compressed) continue;
        if (auto st = gzip_file(dir, b.name); !st) log::stderr_sink()->write(fmt::format("log rotation: {}\n", st.error().text()));
    }
}

std::shared_ptr<RotatingFileWriter> setupLogging(const config::Config& cfg, const fs::path& exe_dir,
                                                 RotationLimits limits) {
    fs::path file = cfg.Logging.File;
    if (!cfg.Logging.File.starts_with("/")) file = exe_dir / cfg.Logging.File;
    fs::path dir = file.parent_path();
    if (auto st = make_dirs(dir, 0755); !st) {
        // The warning still goes to the output in use so far, then only stdout remains.
        log::linef("⚠️  Konnte Log-Verzeichnis nicht erstellen ({}): {} — nur stdout", dir.string(), st.error());
        log::set_sinks({log::stdout_sink()});
        return nullptr;
    }
    auto writer = std::make_shared<RotatingFileWriter>(file, limits);
    log::set_sinks({log::stdout_sink(), writer});
    jsonlog::set_threshold(jsonlog::parse_level(cfg.Logging.Level));
    log::linef("📝 Logging: {} (Level: {}, Rotation: 50MB/7 Backups/30 Tage)", file.string(), cfg.Logging.Level);
    return writer;
}

}  // namespace korvane::daemon
