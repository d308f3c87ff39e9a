#pragma once
// One install, update, restore or tree removal per server at a time, no
// start, stop or config apply under a removal, and no backup or migration
// archive under any of them (nor one of them under a backup): the guards
// hold the server's mark (or count its work) for as long as they live and
// clear it on every way out.
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"

namespace korvane::gameserver {

class InstallGuard {
public:
    // Marks the server for kind, or gives the kind that holds it already.
    static std::expected<InstallGuard, MarkKind> Take(const Manager& m, const std::string& serverID,
                                                      MarkKind kind = MarkKind::install) {
        auto marks = m.services().installs;
        if (auto held = marks->Begin(serverID, kind)) return std::unexpected(*held);
        return InstallGuard(std::move(marks), serverID);
    }
    InstallGuard(InstallGuard&& o) noexcept : marks_(std::move(o.marks_)), id_(std::move(o.id_)) {}
    InstallGuard& operator=(InstallGuard&&) = delete;
    ~InstallGuard() {
        if (marks_) marks_->End(id_);
    }

private:
    InstallGuard(std::shared_ptr<InstallMarks> marks, std::string id) : marks_(std::move(marks)), id_(std::move(id)) {}
    std::shared_ptr<InstallMarks> marks_;
    std::string id_;
};

// Why work of kind `wanted` may not begin while `held` holds the server's
// mark. An install behind an install keeps the caller's own text.
inline Error markRefusal(const std::string& id, MarkKind wanted, MarkKind held) {
    if (held == MarkKind::removal)
        return Error(fmt::format("auf Server {} läuft bereits eine Löschung — später erneut versuchen", id),
                     Errc::busy);
    if (held == MarkKind::restore)
        return Error(fmt::format("server {} wird gerade wiederhergestellt: erst abwarten", id), Errc::exists);
    if (held == MarkKind::read) {
        const char* then = wanted == MarkKind::removal   ? " — Löschung später erneut versuchen"
                           : wanted == MarkKind::restore ? ": erst abwarten, dann wiederherstellen"
                                                         : ": erst abwarten, dann installieren oder aktualisieren";
        return Error(fmt::format("auf Server {} läuft gerade ein Backup oder eine Migrationssicherung{}", id, then),
                     Errc::busy);
    }
    if (wanted == MarkKind::read)
        return Error(fmt::format("server {} wird gerade installiert oder aktualisiert: erst abwarten, dann sichern", id),
                     Errc::busy);
    if (wanted == MarkKind::removal) {
        const char* what = held == MarkKind::work ? "ein Start, ein Stopp, eine Migration oder eine Config-Anwendung"
                                                  : "eine Installation oder ein Update";
        return Error(fmt::format("auf Server {} läuft gerade {} — Löschung später erneut versuchen", id, what),
                     Errc::busy);
    }
    if (wanted == MarkKind::restore)
        return Error(fmt::format("server {} wird gerade installiert oder aktualisiert: erst abwarten, dann "
                                 "wiederherstellen",
                                 id),
                     Errc::exists);
    return Error(fmt::format("installation für server {} läuft bereits", id), Errc::exists);
}

// One start, stop or config apply of a server (work), or one backup or
// migration archive of its files (read), counted while it lives.
class WorkGuard {
public:
    // Refused while a tree removal of the server runs; a read also while an
    // install, update or restore of it runs.
    static std::expected<WorkGuard, Error> Take(std::shared_ptr<InstallMarks> marks, const std::string& id,
                                                MarkKind kind = MarkKind::work) {
        if (auto held = marks->BeginWork(id, kind)) return std::unexpected(markRefusal(id, kind, *held));
        return WorkGuard(std::move(marks), id, kind);
    }
    WorkGuard(WorkGuard&& o) noexcept : marks_(std::move(o.marks_)), id_(std::move(o.id_)), kind_(o.kind_) {}
    WorkGuard& operator=(WorkGuard&&) = delete;
    ~WorkGuard() {
        if (marks_) marks_->EndWork(id_, kind_);
    }

private:
    WorkGuard(std::shared_ptr<InstallMarks> marks, std::string id, MarkKind kind)
        : marks_(std::move(marks)), id_(std::move(id)), kind_(kind) {}
    std::shared_ptr<InstallMarks> marks_;
    std::string id_;
    MarkKind kind_;
};

// The removal mark of a server, held by a task that may be handed around;
// the server is free again when the last copy goes.
using RemovalHold = std::shared_ptr<const void>;

// Refused while another mark or work of the server is under way.
inline std::expected<RemovalHold, Error> claimRemoval(std::shared_ptr<InstallMarks> marks, const std::string& id) {
    if (auto held = marks->Begin(id, MarkKind::removal))
        return std::unexpected(markRefusal(id, MarkKind::removal, *held));
    const void* tag = marks.get();
    return RemovalHold(tag, [marks = std::move(marks), id](const void*) { marks->End(id); });
}

}  // namespace korvane::gameserver
