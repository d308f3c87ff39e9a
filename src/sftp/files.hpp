#pragma once
// The SFTP file service of one session: every path is taken below the
// session's root folder through descriptors, and a request is served only
// when the session's rights allow it.
//
// It works on the bytes of its channel (SFTP version 3 packets), not on the
// channel itself, so that one thread can own the SSH session and serve all
// of a connection's channels side by side.
#include <sys/statvfs.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "sftp/session.hpp"

namespace korvane::sftp {

// The largest SFTP packet taken or sent (length field excluded), and the
// most one READ answers; a longer read is answered short, as the protocol
// allows. Clients learn both from the "limits@openssh.com" extension.
inline constexpr uint32_t kMaxSftpPacket = 256 * 1024;
inline constexpr uint32_t kMaxSftpRead = kMaxSftpPacket - 1024;

class SftpSession {
public:
    virtual ~SftpSession() = default;

    // Answers the whole packets at the front of `in` (taking them out of it)
    // and appends the replies to `out`. Stops early, leaving packets in
    // `in`, once `out` holds kMaxSftpPacket bytes or more: the caller sends
    // them before it asks again, so a client that does not read its replies
    // holds no more than that here. False for a client that breaks the
    // protocol (no INIT first, a packet over the limit, a request cut
    // short): the channel is to be closed.
    virtual bool Consume(std::string& in, std::string& out) = 0;
};

// Counts the files and folders sessions hold open against descriptors they
// share with other sessions: Take before a handle is given out (its error
// text is the refusal the client is told), Give when it is closed.
class HandleBudget {
public:
    virtual ~HandleBudget() = default;
    virtual Status Take() = 0;
    virtual void Give() = 0;
};

class FileHandler {
public:
    // A session serving session.RootPath with the session's rights. At most
    // max_handles files and folders are open at once; one more is refused
    // with "too many open handles" until one is closed. Fails when the root
    // folder cannot be opened. With a budget, each handle is counted there too.
    Result<std::unique_ptr<SftpSession>> Open(const SessionInfo& session, int max_handles,
                                              std::shared_ptr<HandleBudget> budget = nullptr) const;
};

// A project quota's hard limits and use; a limit of 0 is none.
struct ProjectQuota {
    uint64_t block_limit = 0, used_bytes = 0;  // bytes
    uint64_t inode_limit = 0, used_inodes = 0;
};

// The eleven figures of a statvfs@openssh.com reply (block size, fragment
// size, blocks, free, available, files, free, available, file-system id,
// flags, longest name) for the file system v, bounded by the quota where it
// sets limits: the total is the limit, what is free no more than what the
// limit leaves. read_only sets the read-only flag.
std::array<uint64_t, 11> statvfs_reply(const struct statvfs& v, const std::optional<ProjectQuota>& quota,
                                       bool read_only);

// The part of a client path below the session root by its words alone:
// "/" and the current folder are the root, ".." never climbs above it. "."
// for the root itself. Requests walk their paths through the kernel; this
// names only what that walk cannot reach.
std::string below_root(const std::string& client_path);

}  // namespace korvane::sftp
