#pragma once
// Who holds the SFTP server's connection slots, and who gives way when every
// slot is taken.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/error.hpp"

namespace korvane::sftp {

// The connections being served, one slot each: a connection counts for its
// source address until it logs in, then for its account.
//
// Before login a source holds at most per_source slots. When every slot is
// taken, a connection from a source that holds less than its share (the slots
// divided among the sources with connections before login, the newcomer's
// own included) takes the slot of the oldest connection before login of the
// source holding most, which is cut; a source at or above its share is
// refused. So sources that hold every slot between them for the login grace
// time, again and again, never lock a newcomer out.
//
// Connections are numbered in the order they came: a lower number is older.
// A cut connection gives its slot back at once; release() is still called
// when its task ends.
class ConnectionSlots {
public:
    ConnectionSlots(int slots, int per_source, int per_account);

    struct Verdict {
        bool admitted = false;
        std::optional<uint64_t> replaced;  // the connection to cut: the newcomer took its slot
    };
    Verdict admit(uint64_t id, const std::string& source);

    // A good password of the connection: the login counts for the account.
    // Errors "zu viele Verbindungen fuer dieses Konto" (code busy: the account holds
    // per_account logins) and "Anmeldezeit abgelaufen" (the connection was
    // cut first).
    Status login(uint64_t id, const std::string& account);

    // The login grace time has passed: true when the connection had not
    // logged in, which cuts it.
    bool expire(uint64_t id);

    // The connection has ended.
    void release(uint64_t id);

    int taken() const;

private:
    enum class State { login, session, cut };
    struct Entry {
        std::string source, account;
        State state = State::login;
    };
    void cut(uint64_t id, Entry& e);

    const int slots_, per_source_, per_account_;
    mutable std::mutex slots_mu_;  // guards everything below
    int taken_ = 0;
    std::map<uint64_t, Entry> conns_;
    std::map<std::string, std::set<uint64_t>> logins_;  // by source, before login
    std::map<std::string, int> accounts_;               // logins by account
};

}  // namespace korvane::sftp
