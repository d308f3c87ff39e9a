/*
 * Builds a start job for a game server from a package and the server's own values, then writes it
 * into the server's run folder. Baue fills the job and delegates the query and remote-control
 * sections to baueQuery and baueRcon; the three append to one shared list of notes, so a gap in
 * the package does not stop the build. Lege takes the finished job, validates and encodes it, and
 * replaces job.json through a temporary file and a rename, working through the descriptor of the
 * run folder. EntferneAltenSocket is independent of both and clears a leftover socket from that
 * folder.
 */
#include "gameserver/auftrag/auftrag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace korvane::gameserver::auftrag {

namespace {

// Reads errno at the moment of the call, so it has to follow the failed system call directly,
// before anything else can overwrite the value.
Error sysFehler(std::string_view was) {
    return Error(fmt::format("{}: {}", was, std::strerror(errno)), Errc::io);
}


// Opens (creating when missing) the run folder below the run root. The folder
// must be a real directory: a link in its place is refused.
Result<UniqueFd> oeffneLaufOrdner(const std::filesystem::path& runRoot, const std::string& id) {
    // The id becomes a single path component below, so it is checked before anything is created on
    // disk.
    if (!is_plain_name(id)) return fail(Error(fmt::format("server id {} is not a plain name", quote(id)), Errc::invalid));
    if (auto s = make_dirs(runRoot, 0770); !s) return fail(s.error());
    UniqueFd root(::open(runRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail(sysFehler(fmt::format("open {}", runRoot.string())));
    // An existing entry is accepted here whatever its type; the openat below decides whether it
    // really is a directory.
    if (::mkdirat(root.get(), id.c_str(), 0770) != 0 && errno != EEXIST)
        return fail(sysFehler(fmt::format("mkdir {}", (runRoot / id).string())));
    UniqueFd dir(::openat(root.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(sysFehler(fmt::format("open {}", (runRoot / id).string())));
    return dir;
}

// write may take fewer bytes than offered, so the loop goes on with the rest: if 4096 of 10000
// bytes are taken, the next round offers 5904. Empty data succeeds without a single write.
Status schreibeAlles(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // Interrupted by a signal before any byte was written, so the same bytes are offered
            // again.
            if (errno == EINTR) continue;
            return fail(sysFehler("write"));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Writes the new job under its temporary name inside the run folder; it is
// removed again on every failure. Whatever lies under that name (a stale
// file, or a link planted from inside the container) is removed first, and
// the new file is created exclusively without following links.
Result<TempFile> schreibeNeu(int dirfd, std::string_view data) {
    const std::string neu(kJobNeu);
    // unlinkat removes the name itself, so a link goes and its target stays. Without flags it
    // fails on a directory, which ends the run here. ENOENT is the normal case.
    if (::unlinkat(dirfd, neu.c_str(), 0) != 0 && errno != ENOENT) return fail(sysFehler("unlink " + neu));
    auto tmp = TempFile::create(dirfd, std::string(kJobDatei), {.mode = 0640, .temp_name = neu});
    if (!tmp) return fail(Error(fmt::format("create {}: {}", neu, tmp.error().text()), Errc::io));
    // Sets the exact bits on the open file, since the umask can trim a mode given at creation.
    if (::fchmod(tmp->fd(), 0640) != 0) return fail(sysFehler("chmod " + neu));
    if (auto s = schreibeAlles(tmp->fd(), data); !s) return fail(s.error());
    // Synced here so that a failure still reads as one of the write.
    if (::fsync(tmp->fd()) != 0) return fail(sysFehler("fsync " + neu));
    return tmp;
}

void hinweis(std::vector<std::string>& h, std::string text) { h.push_back(std::move(text)); }

}  // namespace

protocol::QuerySpec baueQuery(const pkgspec::Paket& paket, const pkgspec::PortTabelle& ports,
                              std::vector<std::string>& hinweise) {
    protocol::QuerySpec q;
    const auto& ref = paket.management.query;
    if (!ref) {
        hinweis(hinweise,
                "ready_when.query ist gesetzt, aber management.query fehlt — ohne Protokoll und Port wird die Abfrage "
                "nicht geraten.");
        return q;
    }
    q.protocol = ref->protocol;
    // The package names a port by its purpose and the table holds the number for this server.
    // Without an entry the protocol stays set and the port keeps its default.
    if (auto it = ports.find(ref->port); it != ports.end()) {
        q.port = it->second;
    } else {
        hinweis(hinweise, fmt::format("management.query.port: Das Paket fragt den Port {} ab, für diesen Server ist "
                                      "aber keiner belegt.",
                                      quote(ref->port)));
    }
    return q;
}

protocol::RconSpec baueRcon(const pkgspec::Paket& paket, const pkgspec::PortTabelle& ports,
                            const pkgspec::Tabelle& env, std::vector<std::string>& hinweise) {
    protocol::RconSpec r;
    // Dereferenced without a check, so the caller must make sure that rcon is present, as Baue
    // does. baueQuery, in contrast, handles a missing section itself.
    const pkgspec::RconRef& ref = *paket.management.rcon;
    // Translates the package's protocol names into those of the job: "rest" becomes
    // "palworld_rest", "source" becomes "srcds", and any other name passes through unchanged.
    if (ref.protocol == "rest") {
        r.protocol = "palworld_rest";
    } else if (ref.protocol == "source") {
        r.protocol = "srcds";
    } else {
        r.protocol = ref.protocol;
    }
    r.password_env = ref.password_variable;
    if (auto it = ports.find(ref.port); it != ports.end()) {
        r.port = it->second;
    } else {
        hinweis(hinweise, fmt::format("management.rcon.port: Die Fernsteuerung soll auf {} laufen, für diesen Server "
                                      "ist aber kein solcher Port belegt.",
                                      quote(ref.port)));
    }
    // Checked independently of the port, so one call can add two notes. Only the variable's name
    // goes into this section, and it stays there even when env lacks the variable.
    if (ref.password_variable.empty()) {
        hinweis(hinweise,
                "management.rcon.password_variable fehlt — ohne sie weiß kx-rcon nicht, aus welcher "
                "Umgebungsvariablen es das Passwort lesen soll. Die Fernsteuerung bleibt unbenutzbar; welche "
                "Einstellung gemeint ist, wird nicht geraten.");
    } else if (!env.contains(ref.password_variable)) {
        hinweis(hinweise, fmt::format("management.rcon.password_variable nennt {}, aber diese Variable steht nicht in "
                                      "der Umgebung des Servers. Eine Einstellung muss sie dorthin schreiben (apply "
                                      "mit target env).",
                                      quote(ref.password_variable)));
    }
    return r;
}

Result<Gebaut> Baue(const pkgspec::Paket* paket, std::string_view serverId, const pkgspec::PortTabelle& ports,
                    const pkgspec::Tabelle& settings, const pkgspec::Tabelle& env,
                    const pkgspec::Tabelle& content) {
    if (!paket) return fail("kein Paket übergeben", Errc::invalid);
    // An id of nothing but whitespace counts as empty. The trimmed form serves only this test; the
    // job keeps the id as it was passed.
    if (trim(serverId).empty()) return fail("ohne server_id lässt sich keine Meldung zuordnen", Errc::invalid);

    Gebaut g;
    protocol::Job& job = g.job;
    job.format = std::string(protocol::kJobFormat);
    job.server_id = std::string(serverId);
    job.package.slug = paket->identity.slug;
    job.package.version = paket->identity.version;
    job.program = paket->start.program;
    job.workdir = paket->start.workdir;
    job.env = env;

    // No caller supplies free values.
    auto argv = pkgspec::BaueArgv(paket->start.args, settings, ports, content, pkgspec::Tabelle{});
    job.args = std::move(argv.args);
    for (const auto& f : argv.fehlend) hinweis(g.hinweise, "start.args: " + f.Text());

    const pkgspec::ReadyWhen& rw = paket->start.ready_when;
    job.ready.log_line = rw.log_line;
    job.ready.timeout_sec = rw.timeout_sec;
    if (!rw.port.empty()) {
        if (auto it = ports.find(rw.port); it != ports.end()) {
            job.ready.port = it->second;
            // UDP unless the package says otherwise. The first port whose purpose matches decides
            // and ends the search: with "game" mapped to 27015 and declared as "tcp", the job
            // waits for 27015 over TCP.
            job.ready.protocol = "udp";
            for (const pkgspec::Port& p : paket->ports) {
                if (p.purpose != rw.port) continue;
                if (p.protocol == "tcp") job.ready.protocol = "tcp";
                break;
            }
        } else {
            hinweis(g.hinweise, fmt::format("ready_when.port: Das Paket wartet auf den Port {}, für diesen Server ist "
                                            "aber keiner belegt. Die Bereitschaft fällt auf den Prozess zurück.",
                                            quote(rw.port)));
        }
    }
    // An unset query flag counts as false, so no query section is built and no note about one
    // appears.
    if (rw.query.value_or(false)) job.ready.query = baueQuery(*paket, ports, g.hinweise);
    if (paket->management.rcon) job.rcon = baueRcon(*paket, ports, env, g.hinweise);

    // Counts for the note only; each step is copied in package order either way. One such step
    // among three reads "Bei 1 von 3 Schritten".
    int offen = 0;
    for (const pkgspec::StopStep& s : paket->start.stop.sequence) {
        job.stop.sequence.push_back(protocol::StopStep{s.step, s.timeout_sec, s.terminates});
        if (!s.terminates) ++offen;
    }
    if (offen > 0)
        hinweis(g.hinweise, fmt::format("start.stop: Bei {} von {} Schritten sagt das Paket nicht, ob sie den Server "
                                        "beenden sollen (terminates). kx-init wartet dort vorsichtshalber die volle "
                                        "Frist ab.",
                                        offen, job.stop.sequence.size()));
    job.output.noise = paket->console.noise;
    return g;
}

Result<std::filesystem::path> Lege(const std::filesystem::path& runRoot, const protocol::Job* job,
                                   std::int64_t uid, std::int64_t gid) {
    if (!job) return fail("kein Auftrag übergeben", Errc::invalid);
    // Notes from Baue do not block a job, but findings here do, before any folder is created.
    if (auto befunde = job->Validate(); !befunde.empty())
        return fail(Error("der Auftrag ist unvollständig und wurde nicht abgelegt:\n  " + join_text(befunde, "\n  "),
                          Errc::invalid));

    // This path serves messages and the return value; the file work below goes through the
    // descriptor.
    const std::filesystem::path ordner = runRoot / job->server_id;
    auto dir = oeffneLaufOrdner(runRoot, job->server_id);
    if (!dir) return fail(Error::wrap(fmt::format("Laufzeitordner {}", ordner.string()), dir.error()));

    // Encoded before the temporary file exists, so a failure here leaves an earlier job.json
    // untouched.
    auto daten = protocol::EncodeJob(*job);
    if (!daten) return fail(Error::wrap("Auftrag nicht schreibbar", daten.error()));

    auto neu = schreibeNeu(dir->get(), *daten);
    if (!neu) return fail(Error::wrap("Auftrag nicht schreibbar", neu.error()));
    // The rename swaps the complete file in at once, so a reader sees either the old job or the
    // new one. Errors after this point are returned with the new job already in place.
    if (auto c = neu->commit(); !c)
        return fail(Error::wrap("Auftrag nicht ablegbar",
                                Error(fmt::format("rename {}: {}", kJobNeu, c.error().text()), Errc::io)));
    ::fsync(dir->get());
    const std::string fertig(kJobDatei);

    // Both ids must be positive: 1000:0 leaves folder and file with their current owner.
    const bool eigentum = uid > 0 && gid > 0;
    // Applied on every run, because mkdirat's mode is subject to the umask and has no effect on a
    // folder that already existed.
    if (::fchmod(dir->get(), 0770) != 0)
        return fail(Error::wrap("Rechte am Laufzeitordner", sysFehler("chmod " + ordner.string())));
    if (eigentum && ::fchown(dir->get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        return fail(Error::wrap("Rechte am Laufzeitordner", sysFehler("chown " + ordner.string())));
    // Still the descriptor of the file that was just renamed into place.
    if (eigentum && ::fchown(neu->fd(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        return fail(Error::wrap(fmt::format("Eigentum am Auftrag ({}:{})", uid, gid), sysFehler("chown " + fertig)));
    return ordner;
}

Status EntferneAltenSocket(const std::filesystem::path& laufOrdner) {
    UniqueFd dir(::open(laufOrdner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        // No run folder means there is no socket to remove, so this counts as success.
        if (errno == ENOENT) return ok();
        return fail(sysFehler("open " + laufOrdner.string()));
    }
    const std::string name(kAgentSocket);
    // Works relative to the opened folder and removes just the name, without connecting to the
    // socket or checking what kind of file it is.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(sysFehler("unlink " + (laufOrdner / name).string()));
    return ok();
}

}  // namespace korvane::gameserver::auftrag
