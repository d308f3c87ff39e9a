#pragma once
// One install, update or restore per server at a time: holds the server's
// mark for as long as it lives and clears it on every way out.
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
    if (held == MarkKind::restore)
        return Error(fmt::format("server {} wird gerade wiederhergestellt: erst abwarten", id), Errc::exists);
    if (wanted == MarkKind::restore)
        return Error(fmt::format("server {} wird gerade installiert oder aktualisiert: erst abwarten, dann "
                                 "wiederherstellen",
                                 id),
                     Errc::exists);
    return Error(fmt::format("installation für server {} läuft bereits", id), Errc::exists);
}

}  // namespace korvane::gameserver
