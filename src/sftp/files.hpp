#pragma once
// The SFTP file service of one session: every path is taken below the
// session's root folder through descriptors, and a request is served only
// when the session's rights allow it.
#include "sftp/session.hpp"

struct sftp_session_struct;

namespace korvane::sftp {

class FileHandler {
public:
    // Answers the requests of an initialised SFTP session until the client
    // ends it or the channel closes, with the rights the session carries.
    // At most max_handles files and folders are open at once; one more is
    // refused with "too many open handles" until one is closed.
    void Serve(sftp_session_struct* sftp, const SessionInfo& session, int max_handles) const;
};

// The part of a client path below the session root: "/" and the current
// folder are the root, ".." never climbs above it. "." for the root itself.
std::string below_root(const std::string& client_path);

}  // namespace korvane::sftp
