/*
 * Carries out the dashboard's file commands: a handler decodes the payload into a FileRequest,
 * lets the gameserver functions do the disk work and turns their result or exception into a Reply.
 * Reads and small changes run inside the handler call, while listings and folder removals are
 * handed to the session, which runs them later, so their closures own copies of what they need.
 * Before a change starts, the session is asked whether a folder removal still holds the server's
 * files. A listing is written as finished JSON text, the other replies are built from values.
 */
#include "websocket/handlers_files.hpp"

#include <cstdint>
#include <exception>
#include <iterator>
#include <string_view>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/files.hpp"
#include "gameserver/manager.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

using json = nlohmann::json;
namespace gs = korvane::gameserver;

namespace {

// A file command's payload: values count only when they are JSON text.
struct FileRequest {
    // Decode fills these by position. All are strings, so a changed order would still compile and
    // put values into the wrong fields.
    std::string ServerID, Path, Content, NewName, SourcePath, DestPath;

    static FileRequest Decode(const json& p) {
        auto text = [&](const char* key) { return json_text(p, key); };
        return FileRequest{text("server_id"), text("path"),        text("content"),
                           text("new_name"),  text("source_path"), text("dest_path")};
    }
};

using ojson = nlohmann::ordered_json;

// Appends JSON text to a string the way the frame encoder writes it
// (compact, UTF-8 as it is, invalid sequences replaced): texts go through
// the library's own serializer, so their escaping is the encoder's.
class JsonText {
public:
    // The serializer's adapter appends to the same string as raw(), so pieces land in call order
    // whichever method writes them. The string must outlive this object.
    explicit JsonText(std::string& out)
        : out_(out), ser_(nlohmann::detail::output_adapter<char>(out), ' ', ojson::error_handler_t::replace) {}
    JsonText& raw(std::string_view s) {
        out_ += s;
        return *this;
    }
    JsonText& text(const std::string& s) {
        // get_ref throws if the value is no string; value_ starts as one and is never given
        // another type.
        value_.get_ref<std::string&>() = s;  // reuses the value's buffer
        // The dump writes the surrounding quotes too: the name a"b comes out as "a\"b". The raw
        // pieces around a text therefore carry no quotes of their own.
        ser_.dump(value_, false, false, 0);
        return *this;
    }
    JsonText& number(std::int64_t v) {
        fmt::format_to(std::back_inserter(out_), "{}", v);
        return *this;
    }
    JsonText& boolean(bool v) { return raw(v ? "true" : "false"); }

private:
    std::string& out_;
    ojson value_ = std::string();
    nlohmann::detail::serializer<ojson> ser_;
};

constexpr const char* kSendFailed = "❌ [Files] Response senden fehlgeschlagen";

// Whether a name reaches the dashboard as it is: one that is no UTF-8 is
// listed with U+FFFD in place of its stray bytes and flagged, since no
// command can name it back.
bool isUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // The second part is the length of the sequence at i, with 0 for a broken one. For "é" the
        // index goes from 0 to 2; an empty name skips the loop and counts as valid.
        auto n = utf8_at(s, i).second;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The keys stay in the order written here. fileListFrame spells out the same envelope by hand, so
// a change to one has to be made in the other.
Reply success(const std::string& action, const std::string& serverID, ojson data) {
    return Reply::Ordered(ojson{{"action", action}, {"server_id", serverID}, {"success", true}, {"data", std::move(data)}},
                          Reply::Stamp::now, {kSendFailed, ""});
}

}  // namespace

Result<std::string> fileListFrame(const gs::Manager& manager, const std::string& id, const std::string& serverID,
                                  const std::string& path) {
    static const std::string action = "gameserver.files.list";
    auto listing = gs::ReadFolder(manager, serverID, path);
    if (!listing) return fail(listing.error());
    std::string out;
    // Room for the usual entry; pages reserved and never written cost no memory.
    out.reserve(256 + id.size() + serverID.size() + path.size() + listing->nameBytes() + listing->size() * 128);
    JsonText j(out);
    j.raw(Reply::OrderedHead(id));
    j.raw("{\"action\":").text(action).raw(",\"server_id\":").text(serverID);
    j.raw(",\"success\":true,\"data\":{\"files\":");
    // Chooses between the opening bracket and a comma. It is still true after the loop only when
    // the folder had no entries.
    bool first = true;
    listing->forEach([&](const gs::FileInfo& f) {
        j.raw(first ? "[{\"name\":" : ",{\"name\":").text(f.Name);
        // The flag appears only on names that are not UTF-8; for the others the key is absent
        // rather than true.
        if (!isUtf8(f.Name)) j.raw(",\"name_utf8\":false");
        first = false;
        j.raw(",\"size\":").number(f.Size).raw(",\"is_dir\":").boolean(f.IsDir);
        j.raw(",\"mode\":").text(f.Mode).raw(",\"mod_time\":").text(f.ModTime).raw("}");
    });
    // With no entries the bracket was never opened, so the value is null and not an empty array.
    j.raw(first ? "null" : "]").raw(",\"path\":").text(path);
    // The first brace closes "data", the second the object opened with "action"; the tail then
    // completes what OrderedHead began.
    j.raw("},\"timestamp\":").number(unix_seconds()).raw("}").raw(Reply::kOrderedTail);
    return out;
}

void FileHandlers::Register(Router& r) {
    r.Add("gameserver.files.list", this, &FileHandlers::list);
    r.Add("gameserver.files.read", this, &FileHandlers::read);
    // These six share one handler, which tells them apart by the last part of the command's name.
    for (const char* action : {"gameserver.files.write", "gameserver.files.delete", "gameserver.files.mkdir",
                               "gameserver.files.rename", "gameserver.files.rmdir", "gameserver.files.mv"})
        r.Add(action, this, &FileHandlers::change);
}

Reply FileHandlers::list(const Context&, const Command& cmd) {
    // Static, so the background closure can use it without a capture after this call has returned.
    static const std::string action = "gameserver.files.list";
    auto req = FileRequest::Decode(cmd.payload);
    // The default is set before the closure copies the path, so the reply also names "/" as its
    // path.
    if (req.Path.empty()) req.Path = "/";
    log::linef("📂 [Files] List: server={}, path={}", req.ServerID, req.Path);
    // The folder's size is the tenant's choice: read, stat and frame it off
    // the message loop, answered when done.
    return session_.RunBackground(
        background::kListings, cmd.id, action, req.ServerID,
        [this, id = cmd.id, server = req.ServerID, path = req.Path](const Context&) {
            // An exception becomes the same kind of failure reply as an error result, so the
            // command is answered either way.
            try {
                auto frame = fileListFrame(manager_, id, server, path);
                if (!frame) {
                    log::linef("❌ [Files] List fehlgeschlagen: {}", frame.error());
                    return Reply::Response(action, server, false, frame.error().text());
                }
                return Reply::Text(std::move(*frame), {kSendFailed, ""}).about(action, server);
            } catch (const std::exception& e) {
                log::linef("❌ [Files] List fehlgeschlagen: {}", e.what());
                return Reply::Response(action, server, false, e.what());
            }
        });
}

Reply FileHandlers::read(const Context&, const Command& cmd) {
    static const std::string action = "gameserver.files.read";
    auto req = FileRequest::Decode(cmd.payload);
    log::linef("📄 [Files] Read: server={}, path={}", req.ServerID, req.Path);
    try {
        auto r = gs::HandleFileRead(manager_, req.ServerID, req.Path);
        if (!r) {
            log::linef("❌ [Files] Read fehlgeschlagen: {}", r.error());
            return Reply::Response(action, req.ServerID, false, r.error().text());
        }
        // The path is echoed as it was sent; unlike in list, an empty one stays empty.
        return success(action, req.ServerID, ojson{{"content", std::move(*r)}, {"path", req.Path}});
    } catch (const std::exception& e) {
        log::linef("❌ [Files] Read fehlgeschlagen: {}", e.what());
        return Reply::Response(action, req.ServerID, false, e.what());
    }
}

Reply FileHandlers::change(const Context&, const Command& cmd) {
    // A reference into the command, good only during this call. The closures that run later
    // capture it by value and so hold their own string.
    const std::string& action = cmd.name;
    auto req = FileRequest::Decode(cmd.payload);
    // "gameserver.files.mv" gives "mv". A name without a dot would be taken whole, as npos + 1
    // wraps to 0.
    const std::string verb = action.substr(action.rfind('.') + 1);
    // A folder's removal runs off the message loop; the server's files take
    // no change until it has ended.
    if (auto busy = session_.TreeRemovalBusy(req.ServerID); !busy.empty()) {
        log::linef("❌ {}: {}", action, busy);
        return Reply::Response(action, req.ServerID, false, busy);
    }
    // Captures copies only, because the removal closure takes it along and calls it after change
    // has returned.
    auto answer = [action, server = req.ServerID](const char* failLine, const Status& st) {
        if (!st) {
            log::linef("❌ [Files] {} fehlgeschlagen: {}", failLine, st.error());
            return Reply::Response(action, server, false, st.error().text());
        }
        return Reply::Response(action, server, true, "");
    };
    // Turns an exception into a failed Status, so that answer is the one place where outcomes
    // become replies.
    auto guarded = [](auto&& op) -> Status {
        try {
            return op();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
    using Removal = Status (*)(const gs::Manager&, const std::string&, const std::string&);
    // Captures by reference and is therefore called only within change; the closures it hands over
    // copy the request. The first does the removal and answers with its outcome, the second makes
    // a failure reply from a reason the session gives.
    auto inBackground = [&](const char* failLine, Removal op) {
        return session_.RunTreeRemoval(
            cmd.id, action, req.ServerID,
            [this, answer, guarded, failLine, op, req](const Context&) {
                return answer(failLine, guarded([&] { return op(manager_, req.ServerID, req.Path); }));
            },
            [action, server = req.ServerID](std::string why) {
                return Reply::Response(action, server, false, std::move(why));
            });
    };
    if (verb == "delete") {
        log::linef("🗑️  [Files] Delete: server={}, path={}", req.ServerID, req.Path);
        // Three outcomes follow: an error is answered as a failure, true means the path is dealt
        // with, false means it is a folder and still there.
        Result<bool> done = false;
        Status st = guarded([&]() -> Status {
            done = gs::DeleteUnlessFolder(manager_, req.ServerID, req.Path);
            if (!done) return fail(done.error());
            return ok();
        });
        // The status is tested first because done may hold an error instead of a value. If the
        // call threw, done is still false, and without that test a failed delete would start a
        // folder removal.
        if (st && !*done) return inBackground("Delete", &gs::HandleFileDelete);
        return answer("Delete", st);
    }
    if (verb == "rmdir") {
        log::linef("🗑️  [Files] Rmdir: server={}, path={}", req.ServerID, req.Path);
        return inBackground("Rmdir", &gs::HandleFileRemoveDir);
    }
    // Each branch sets this before its file operation, so the log line names the right command
    // even when that operation throws.
    const char* failLine = "";
    Status st = guarded([&]() -> Status {
        if (verb == "write") {
            log::linef("✏️  [Files] Write: server={}, path={}", req.ServerID, req.Path);
            failLine = "Write";
            return gs::HandleFileWrite(manager_, req.ServerID, req.Path, req.Content);
        }
        if (verb == "mkdir") {
            log::linef("📁 [Files] Mkdir: server={}, path={}", req.ServerID, req.Path);
            failLine = "Mkdir";
            return gs::HandleFileCreateDir(manager_, req.ServerID, req.Path);
        }
        if (verb == "rename") {
            log::linef("✏️  [Files] Rename: server={}, path={} → {}", req.ServerID, req.Path, req.NewName);
            failLine = "Rename";
            return gs::HandleFileRename(manager_, req.ServerID, req.Path, req.NewName);
        }
        // Whatever matched no branch above is treated as a move. A further verb registered for
        // change needs its own branch before this point.
        log::linef("📦 [Files] Move: server={}, {} → {}", req.ServerID, req.SourcePath, req.DestPath);
        failLine = "Move";
        return gs::HandleFileMove(manager_, req.ServerID, req.SourcePath, req.DestPath);
    });
    return answer(failLine, st);
}

}  // namespace korvane::websocket
