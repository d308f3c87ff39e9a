// The reply writer: every reply frame of every command is built and written
// here, from the reply value its handler returned.
#include "common/log.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "websocket/client_impl.hpp"
#include "websocket/reply.hpp"

namespace korvane::websocket {

using nlohmann::json;
using nlohmann::ordered_json;

// The time is not filled in here: stamp_ only asks frame() to add "timestamp" at writing, and
// frame() leaves a key of that name alone, so data given to Response can bring its own.
Reply Reply::Base(Kind kind, std::string action, std::string serverID, bool success, std::string error) {
    Reply r(kind, Layout::payload);
    r.body_ = json{{"action", std::move(action)},
                   {"server_id", std::move(serverID)},
                   {"success", success},
                   {"error", std::move(error)}};
    r.stamp_ = true;
    return r;
}

Reply Reply::Response(std::string action, std::string serverID, bool success, std::string error, json data) {
    Reply r = Base(Kind::response, std::move(action), std::move(serverID), success, std::move(error));
    // Anything but an object, such as the default null, adds nothing. Since the merge comes after
    // Base, data with "success": false turns a reply built with success true into one that
    // failed() and outcome() report as failed.
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it) r.body_[it.key()] = std::move(it.value());  // data keys win
    return r;
}

Reply Reply::Gameserver(std::string action, std::string serverID, bool success, std::string error) {
    return Base(Kind::gameserver, std::move(action), std::move(serverID), success, std::move(error));
}

Reply Reply::Virtual(std::string action, std::string serverID, bool success, std::string error,
                     std::string serverPath) {
    Reply r = Base(Kind::virtualServer, std::move(action), std::move(serverID), success, std::move(error));
    r.body_["server_path"] = std::move(serverPath);
    return r;
}

Reply Reply::Task(std::string action, std::string serverID, std::string taskID, std::string taskStatus,
                  std::string message) {
    Reply r(Kind::task, Layout::payload);
    r.body_ = json{{"action", std::move(action)},
                   {"server_id", std::move(serverID)},
                   {"success", true},
                   {"task_id", std::move(taskID)},
                   {"task_status", std::move(taskStatus)},
                   {"message", std::move(message)}};
    r.stamp_ = true;
    return r;
}

// Kind::handler makes sentLine and failedLine fall through to the texts in log, as the fixed lines
// belong to the four plain kinds.
Reply Reply::Shaped(Layout layout, Stamp stamp, Log log, json body) {
    Reply r(Kind::handler, layout);
    r.stamp_ = stamp == Stamp::now;
    r.log_ = std::move(log);
    r.body_ = std::move(body);
    return r;
}

Reply Reply::Payload(json payload, Stamp stamp, Log log) {
    return Shaped(Layout::payload, stamp, std::move(log), std::move(payload));
}

Reply Reply::Flat(std::string type, json keys, Stamp stamp, Log log) {
    Reply r = Shaped(Layout::flat, stamp, std::move(log), std::move(keys));
    r.type_ = std::move(type);
    return r;
}

Reply Reply::Ordered(ordered_json payload, Stamp stamp, Log log) {
    Reply r = Shaped(Layout::ordered, stamp, std::move(log));
    r.ordered_ = std::move(payload);
    return r;
}

Reply Reply::Text(std::string frame, Log log) {
    Reply r = Shaped(Layout::text, Stamp::none, std::move(log));
    r.text_ = std::move(frame);
    return r;
}

// Skips Shaped to get Kind::response, so the general log lines apply and no Log is needed.
Reply Reply::ResponseText(std::string frame) {
    Reply r(Kind::response, Layout::text);
    r.text_ = std::move(frame);
    return r;
}

Reply Reply::Later() { return Reply(Kind::handler, Layout::later); }

Reply Reply::about(std::string action, std::string serverID) && {
    aboutAction_ = std::move(action);
    aboutServer_ = std::move(serverID);
    return std::move(*this);
}

namespace {

template <class J>
std::string textKey(const J& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

}  // namespace

// Has to run before the rvalue frame(), which moves the body out and with it the action and server
// read here. A text reply has no keys to read, so it answers with what about() stored, or with
// empty strings if about() was not called.
Reply Reply::standIn(std::string why) const {
    switch (layout_) {
    case Layout::payload:
    case Layout::flat:
        return Response(textKey(body_, "action"), textKey(body_, "server_id"), false, std::move(why));
    case Layout::ordered:
        return Response(textKey(ordered_, "action"), textKey(ordered_, "server_id"), false, std::move(why));
    case Layout::text:
    case Layout::later:
        break;
    }
    return Response(aboutAction_, aboutServer_, false, std::move(why));
}

Reply Reply::then(std::function<void(const Status& written)> next) && {
    next_ = std::move(next);
    return std::move(*this);
}

// The id goes through dump() to be quoted and escaped, and the replace handler swaps invalid UTF-8
// for a replacement character instead of throwing. An id of ab gives
// {"type":"command_response","id":"ab","payload": and the caller adds the payload and then
// kOrderedTail, which closes the object.
std::string Reply::OrderedHead(const std::string& id) {
    return "{\"type\":\"command_response\",\"id\":" + json(id).dump(-1, ' ', false, json::error_handler_t::replace) +
           ",\"payload\":";
}

// Works on a copy, so the reply stays whole and can be framed again; Answer relies on this for its
// short form, which it may need twice.
std::string Reply::frame(const std::string& id, std::int64_t now) const& { return Reply(*this).frame(id, now); }

// Uses the reply up: body, ordered payload or text are moved out, so whatever else is wanted from
// the reply must be read first.
std::string Reply::frame(const std::string& id, std::int64_t now) && {
    switch (layout_) {
    case Layout::payload:
        // With a stamp wanted, the body must be an object or null: indexing by key turns null into
        // an object but throws on an array or a plain value.
        if (stamp_ && !body_.contains("timestamp")) body_["timestamp"] = now;
        return protocol::EncodeFrame(json{{"id", id}, {"payload", std::move(body_)}, {"type", "command_response"}});
    case Layout::flat:
        if (stamp_ && !body_.contains("timestamp")) body_["timestamp"] = now;
        // Set after the handler's keys, so an "id" or "type" among those is overwritten and the
        // frame carries the command's own id.
        body_["id"] = id;
        body_["type"] = type_;
        return protocol::EncodeFrame(body_);
    case Layout::ordered:
        if (stamp_ && !ordered_.contains("timestamp")) ordered_["timestamp"] = now;
        return protocol::EncodeFrame(
            ordered_json{{"type", "command_response"}, {"id", id}, {"payload", std::move(ordered_)}});
    case Layout::text:
        // The id and the time are ignored here; the text must already contain both where they are
        // wanted, and its line feed too.
        return std::move(text_);
    case Layout::later:
        break;
    }
    return {};
}

std::string Reply::sentLine(const std::string& fullID) const {
    const std::string id = cut_text(fullID);  // a refused over-long id is answered whole, not logged whole
    switch (kind_) {
    case Kind::response:
        return fmt::format("✅ Command Response gesendet (ID: {})", id);
    case Kind::gameserver:
        return fmt::format("✅ Gameserver Response gesendet (ID: {})", id);
    case Kind::virtualServer:
        return fmt::format("✅ Virtual Server Response gesendet (ID: {})", id);
    case Kind::task:
        return fmt::format("✅ Gameserver Task Response gesendet (ID: {}, Task: {})", id,
                           body_.value("task_id", std::string()));
    case Kind::handler:
        break;
    }
    return log_.sent;
}

std::string Reply::failedLine() const {
    switch (kind_) {
    case Kind::response:
        return "❌ Fehler beim Senden der Response";
    case Kind::gameserver:
        return "❌ Fehler beim Senden der Gameserver Response";
    case Kind::virtualServer:
        return "❌ Fehler beim Senden der Virtual Server Response";
    case Kind::task:
        return "❌ Fehler beim Senden der Gameserver Task Response";
    case Kind::handler:
        break;
    }
    return log_.failed;
}

namespace {

// Empty means that the body states no boolean "success"; outcome() puts its neutral wording in
// that place.
template <class J>
std::string successText(const J& body) {
    auto s = body.find("success");
    if (s == body.end() || !s->is_boolean()) return {};
    if (s->template get<bool>()) return "erfolgreich";
    auto e = body.find("error");
    return fmt::format("fehlgeschlagen: {}", e != body.end() && e->is_string() ? e->template get<std::string>() : "");
}

}  // namespace

// Only an explicit boolean false counts. A missing "success", one of another type, or a text or
// later reply yields false here, which means "does not say so" rather than "succeeded".
bool Reply::failed() const {
    auto says = [](const auto& body) {
        if (!body.is_object()) return false;
        auto s = body.find("success");
        return s != body.end() && s->is_boolean() && !s->template get<bool>();
    };
    switch (layout_) {
    case Layout::payload:
    case Layout::flat:
        return says(body_);
    case Layout::ordered:
        return says(ordered_);
    case Layout::text:
    case Layout::later:
        break;
    }
    return false;
}

std::string Reply::outcome() const {
    std::string said;
    switch (layout_) {
    case Layout::payload:
    case Layout::flat:
        said = successText(body_);
        break;
    case Layout::ordered:
        said = successText(ordered_);
        break;
    case Layout::text:
        return fmt::format("Antwort von {} Bytes", text_.size());
    case Layout::later:
        break;
    }
    return said.empty() ? "Antwort ohne Erfolgsangabe" : said;
}

namespace {

// A kept reply at most this large is copied for its write, so that a write
// that breaks keeps it whole; a larger one keeps its short form then.
constexpr std::size_t kCopiedForWrite = 1u << 20;
// The error of the short form of a reply too large to keep.
constexpr const char* kTooLargeToKeep =
    "Antwort zu groß zum Aufbewahren, während keine Verbindung zum Dashboard bestand – bitte erneut anfordern";

}  // namespace

std::string Client::Impl::keptWhere() const {
    // Handed over, the kept replies go to the store (table kept_replies) and
    // the next process sends them; before, they wait in memory for this
    // process's next session.
    return keptHandedOver ? "im Store (kept_replies) für den nächsten Start des Daemons"
                          : "im Speicher für die nächste Verbindung";
}

bool Client::Impl::keepLocked(KeptReply r) {
    bool whole = true;
    if (keptBytes + r.frame.size() > keptLimit && r.standIn.size() < r.frame.size()) {
        r.frame = std::move(r.standIn);
        whole = false;
    }
    // Only a frame too large to copy for its write needs its short form later.
    if (r.frame.size() <= kCopiedForWrite) r.standIn.clear();
    // Counts the frame as it is stored, after a possible swap for the short form. Whoever takes
    // entries out of kept subtracts the same size or resets the sum, so keptBytes stays in step
    // with the queue.
    keptBytes += r.frame.size();
    kept.push_back(std::move(r));
    return whole;
}

// Compares the live connection with the one whose write failed. Both the comparison and the
// queueing happen under connMu, the lock under which flushKept finds the queue empty and sets
// live; so the reply either is queued in time for that session or sees it as live.
void Client::Impl::keepAfterFailure(const Context& ctx, KeptReply r, const std::shared_ptr<Connection>& failed) {
    std::shared_ptr<Connection> now;
    {
        std::lock_guard lk(connMu);
        now = live;
        // A session registered since has written what was kept before it:
        // this reply goes on it directly.
        if (!now || now == failed) {
            const std::string id = r.id;
            const bool whole = keepLocked(std::move(r));
            log::linef("📥 Antwort aufbewahrt (ID: {}) {}{}", cut_text(id), keptWhere(), whole ? "" : " (Kurzform)");
            now.reset();
        }
    }
    // A null pointer now means that the reply was queued. storeKept locks connMu itself, so it is
    // called after the block above has released it.
    if (!now) {
        storeKept();
        return;
    }
    std::string sent = std::move(r.sent);
    if (auto st = now->Write(ctx, std::move(r.frame)); st && !sent.empty()) log::line(sent);
}

// Does nothing until the replies are handed over, or without a database; they then stay in memory.
// The queue is swapped out under the lock and saved without it, so other replies do not wait for
// the database.
void Client::Impl::storeKept() {
    std::deque<KeptReply> out;
    {
        std::lock_guard lk(connMu);
        if (!keptHandedOver || !self.deps_.db) return;
        out.swap(kept);
        keptBytes = 0;
    }
    if (out.empty()) return;
    std::vector<database::KeptReply> rows;
    rows.reserve(out.size());
    // One read from the store is still there: it is not written again.
    for (const auto& r : out)
        if (r.row == 0) rows.push_back({r.id, r.frame, r.sent});
    // Here the replies taken out all have a row already, so dropping them from memory loses none.
    if (rows.empty()) return;
    if (auto st = self.deps_.db->KeepReplies(rows); !st) {
        // Back in front: a session of this process may still take them.
        log::linef("❌ {} aufbewahrte Antworten nicht für den neuen Daemon gespeichert: {}", out.size(), st.error());
        std::lock_guard lk(connMu);
        // Walking backwards while pushing to the front restores the order: with a, b taken out and
        // c queued meanwhile, b goes in first and then a, giving a, b, c.
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
            keptBytes += it->frame.size();
            kept.push_front(std::move(*it));
        }
        return;
    }
    log::linef("📥 {} aufbewahrte Antworten für den neuen Daemon gespeichert (Store: kept_replies)", rows.size());
}

// Brings in what an earlier process stored. After the hand-over it must do nothing, because this
// process is then the one that fills the store and would take its own replies back.
void Client::Impl::takeStoredKept() {
    {
        std::lock_guard lk(connMu);
        if (keptHandedOver || !self.deps_.db) return;
    }
    std::int64_t after;
    {
        std::lock_guard lk(connMu);
        // The highest row id taken so far, passed as the lower mark so that a later session of
        // this process does not queue the same rows twice. It is raised from the last row read,
        // which relies on the rows coming in ascending order.
        after = storedSeen;
    }
    auto rows = self.deps_.db->GetKeptReplies(after);
    if (!rows) {
        log::linef("⚠️  Aufbewahrte Antworten des vorigen Daemons nicht gelesen: {}", rows.error());
        return;
    }
    if (rows->empty()) return;
    std::lock_guard lk(connMu);
    // Due before any kept here; over the bound, they are kept all the same.
    storedSeen = std::max(storedSeen, rows->back().RowID);
    // Backwards again, to keep the order: rows 4 and 5 before a queued x end up as 4, 5, x.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        keptBytes += it->Frame.size();
        kept.push_front(
            KeptReply{std::move(it->CommandID), std::move(it->Frame), "", std::move(it->SentLine), it->RowID});
    }
    log::linef("📥 {} aufbewahrte Antworten des vorigen Daemons übernommen", rows->size());
}

// The flag goes first, as storeKept returns at once without it. Replies kept from then on reach
// the store too, since Answer and keepAfterFailure call storeKept after queueing.
void Client::HandRepliesOver() {
    {
        std::lock_guard lk(impl_->connMu);
        impl_->keptHandedOver = true;
    }
    impl_->storeKept();
}

// Sends the queue oldest first over c and makes c the live connection only when nothing is left.
// Until then Answer finds no live connection, if none was set before, and queues behind the older
// replies instead of overtaking them. connMu is free during each write, so the queue may grow
// meanwhile; the loop picks up the additions.
Status Client::Impl::flushKept(const Context& ctx, const std::shared_ptr<Connection>& c) {
    takeStoredKept();
    std::size_t n = 0;
    while (true) {
        KeptReply r;
        {
            std::lock_guard lk(connMu);
            if (kept.empty()) {
                // Under the same lock as the empty check. Were the two apart, a reply could be
                // queued in between and lie there until another session.
                live = c;
                break;
            }
            r = std::move(kept.front());
            kept.pop_front();
            keptBytes -= r.frame.size();
        }
        // The write takes the frame's text with it, so what goes back after a failure is set aside
        // first: for a frame of up to 1048576 bytes, a full copy.
        std::string again = r.frame.size() <= kCopiedForWrite ? r.frame : std::move(r.standIn);
        std::string frame = std::move(r.frame);
        if (auto st = c->Write(ctx, std::move(frame)); !st) {
            // Back to the front, for the session after this one.
            {
                std::lock_guard lk(connMu);
                r.frame = std::move(again);
                r.standIn.clear();
                keptBytes += r.frame.size();
                kept.push_front(std::move(r));
            }
            // After a hand-over the next process is to send the rest, so the queue moves on to the
            // store at once. A reply that has a row keeps it there, as the row is deleted only
            // after a good write.
            storeKept();
            return fail_wrap("aufbewahrte antwort nicht gesendet", st.error());
        }
        if (!r.sent.empty()) log::line(r.sent);
        // Written: its row goes (until then a successor would send it).
        if (r.row != 0)
            if (auto st = self.deps_.db->DeleteKeptReply(r.row); !st)
                log::linef("⚠️  Gesendete aufbewahrte Antwort (ID: {}) nicht aus dem Store gelöscht: {}", cut_text(r.id),
                           st.error());
        ++n;
    }
    if (n > 0) log::linef("📤 {} aufbewahrte Antworten gesendet", n);
    return ok();
}

Status Client::Answer(const Context& ctx, const std::string& id, Reply reply) {
    // The handler's own task answers such a command, so nothing is logged here and a step set with
    // then() is not run.
    if (reply.later()) return ok();
    // The log lines and the short form first: the frame's text takes the
    // reply's values with it.
    const std::string failed = reply.failedLine();
    const std::string sent = reply.sentLine(id);
    const std::string outcome = reply.outcome();
    const auto next = reply.next();
    const Reply shortForm = reply.standIn(kTooLargeToKeep);
    const std::int64_t now = unix_seconds();
    std::string text = std::move(reply).frame(id, now);
    // Built only when needed, but with the same time as the full frame, so both forms carry one
    // stamp.
    auto shortText = [&] { return shortForm.frame(id, now); };

    std::shared_ptr<Connection> c;
    bool whole = true;
    std::string where;
    {
        // Looking for a connection and queueing the reply form one step under connMu; otherwise
        // flushKept could find the queue empty and go live between the two, leaving this reply
        // behind.
        std::lock_guard lk(impl_->connMu);
        c = impl_->live;
        if (!c) {
            Impl::KeptReply r{id, std::move(text), shortText(), sent};
            whole = impl_->keepLocked(std::move(r));
            where = impl_->keptWhere();
        }
    }
    if (!c) {
        log::linef("📥 Antwort aufbewahrt (ID: {}), keine Verbindung zum Dashboard: {}{} – {}", cut_text(id), outcome,
                   whole ? "" : " (zu groß, als Kurzform)", where);
        impl_->storeKept();
        Status st = fail("websocket: keine verbindung (antwort aufbewahrt)");
        // The step after the reply is told of a failure although the reply is queued and may still
        // go out in a later session.
        if (next) next(st);
        return st;
    }
    // A step after the reply acts on its failure itself; only a reply
    // without one is kept when its write breaks.
    const bool keepable = !next;
    std::string again;
    // Chosen before the write, which takes text with it. Above 1 MiB the short form is set aside,
    // so a large frame is not held twice.
    if (keepable) again = text.size() <= kCopiedForWrite ? text : shortText();
    Status st = c->Write(ctx, std::move(text));
    if (!st)
        log::linef("{}: {}", failed, st.error());
    else if (!sent.empty())
        log::line(sent);
    // A cancelled context ends the matter without keeping the reply. The connection c is passed
    // along so that keepAfterFailure can tell the broken session from a newer one.
    if (!st && keepable && !ctx.done())
        impl_->keepAfterFailure(ctx, Impl::KeptReply{id, std::move(again), shortText(), sent}, c);
    if (next) next(st);
    return st;
}

}  // namespace korvane::websocket
