/*
 * Deletes a system account together with its home directory on a JSON request and reports the
 * outcome as a response struct. HandleDeleteUser decodes the text, checks the name and UID, looks
 * the account up, checks where its home lies and only then calls userdel; the first failure ends
 * the request with an error code. Lookup and deletion go through the callbacks in UserDatabase, so
 * both can be replaced. The deletion cannot be undone, so every check has to stay ahead of it.
 */
#include "rootserver/delete_user.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/process.hpp"
#include "common/fs.hpp"

namespace korvane::rootserver {
namespace {

// "gs_guild_42" leaves "42" after the 9 characters of its prefix. Allowing digits alone after a
// fixed prefix also means that the name cannot hold a slash or a blank, or begin with a dash that
// userdel would take for an option.
bool valid_format(const std::string& name) {
    std::string_view rest;
    if (name.rfind("gs_guild_", 0) == 0) rest = std::string_view(name).substr(9);
    else if (name.rfind("gs_server_", 0) == 0) rest = std::string_view(name).substr(10);
    else return false;
    if (rest.empty()) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<DeleteUserRequest> decode(std::string_view text) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("ungültiges JSON");
    if (!j.is_object()) return failf("{} statt Objekt", j.type_name());
    DeleteUserRequest req;
    // A missing key and an explicit null are treated alike and leave the field at its default.
    if (auto it = j.find("rootserver_id"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer()) return failf("rootserver_id: {} ist keine ganze Zahl", it->dump());
        // The library holds non-negative numbers as unsigned, so 9223372036854775808 counts as an
        // integer but would turn negative in the signed field.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return failf("rootserver_id: {} ist zu groß", it->dump());
        req.RootserverID = it->get<std::int64_t>();
    }
    if (auto it = j.find("username"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return failf("username: {} ist kein Text", it->type_name());
        req.Username = it->get<std::string>();
    }
    return req;
}

}  // namespace

nlohmann::json DeleteUserResponse::to_json() const {
    // "success" is present in each reply; the other keys appear only when they carry something, so
    // "deleted_files" is never sent as false.
    nlohmann::json j{{"success", Success}};
    if (!Message.empty()) j["message"] = Message;
    if (!Error.empty()) j["error"] = Error;
    if (!ErrorCode.empty()) j["error_code"] = ErrorCode;
    if (DeletedFiles) j["deleted_files"] = true;
    if (!HomeDirRemoved.empty()) j["home_dir_removed"] = HomeDirRemoved;
    return j;
}

UserDatabase UserDatabase::system() {
    UserDatabase db;
    db.lookup = [](const std::string& name) -> std::optional<Entry> {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it knows no limit. The size is only a first guess, as the loop
        // below doubles the buffer for as long as the entry does not fit.
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd pw{};
        passwd* found = nullptr;
        while (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
        if (!found) return std::nullopt;
        // pw_dir points into buf, which is gone after the return, so the path is copied into the
        // Entry.
        return Entry{static_cast<std::int64_t>(found->pw_uid), found->pw_dir ? found->pw_dir : ""};
    };
    db.userdel = [](const std::string& name) -> Status {
        // The -r flag removes the home directory too, which is why HandleDeleteUser checks its
        // path beforehand.
        auto r = run_process(Context::background(), {"userdel", "-r", "-f", name});
        if (!r) return fail(r.error().text());
        if (!r->success()) return fail(r->output);
        return ok();
    };
    return db;
}

Status validateUsername(const std::string& name, const UserDatabase& users) {
    if (!valid_format(name))
        return failf("ungültiges Username-Format: '{}' (erwartet: gs_guild_* oder gs_server_*)", name);
    // An unknown user passes this check, so that HandleDeleteUser can answer with USER_NOT_FOUND
    // instead of INVALID_USERNAME.
    if (auto e = users.lookup(name); e && e->uid < 1000)
        return failf("user '{}' hat UID {} (< 1000) - System-User dürfen nicht gelöscht werden", name, e->uid);
    return ok();
}

namespace {

bool home_below(const std::string& home, const std::string& root) {
    const std::string r = clean_path(root), h = clean_path(home);
    // This compares the paths as text. A home equal to the root is refused because removing it
    // would take all other homes with it.
    if (home.empty() || h == r || !path_within(r, h)) return false;
    char real_root[PATH_MAX], real_home[PATH_MAX];
    if (!::realpath(r.c_str(), real_root)) return false;
    if (!::realpath(h.c_str(), real_home)) return errno == ENOENT;  // a missing home removes nothing
    // Compares again with symbolic links resolved: under the root "/home", a home "/home/x" that
    // links to "/etc" passes the text comparison and is refused here.
    return std::string(real_home) != real_root && path_within(real_root, real_home);
}

}  // namespace

DeleteUserResponse HandleDeleteUser(std::string_view request_json, const UserDatabase& users,
                                    const std::string& home_root) {
    DeleteUserResponse r;
    auto req = decode(request_json);
    if (!req) {
        r.ErrorCode = "INVALID_JSON";
        r.Error = "Ungültige Request-Daten: " + req.error().text();
        return r;
    }
    if (auto st = validateUsername(req->Username, users); !st) {
        r.ErrorCode = "INVALID_USERNAME";
        r.Error = st.error().text();
        return r;
    }
    // The home path is needed for the next check and for the reply, and it must be read now
    // because the entry is gone after userdel.
    auto entry = users.lookup(req->Username);
    if (!entry) {
        r.ErrorCode = "USER_NOT_FOUND";
        r.Error = fmt::format("User '{}' existiert nicht", req->Username);
        return r;
    }
    // An empty home_root switches the location check off.
    if (!home_root.empty() && !home_below(entry->home, home_root)) {
        r.ErrorCode = "INVALID_USERNAME";
        r.Error = fmt::format("user '{}' hat sein Home-Verzeichnis {} außerhalb von {} - wird nicht gelöscht",
                              req->Username, entry->home, home_root);
        return r;
    }
    if (auto st = users.userdel(req->Username); !st) {
        r.ErrorCode = "USERDEL_FAILED";
        r.Error = fmt::format("Fehler beim Löschen: {}", st.error().text());
        return r;
    }
    r.Success = true;
    r.Message = fmt::format("User '{}' wurde erfolgreich gelöscht", req->Username);
    r.DeletedFiles = true;
    r.HomeDirRemoved = entry->home;
    return r;
}

}  // namespace korvane::rootserver
