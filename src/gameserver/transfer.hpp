#pragma once
// Migration archives streamed between this host and the dashboard over
// HTTPS: a PUT of a local archive and a GET into a local file, each with
// the transfer's bearer token. The address is always the dashboard's own
// host and port; TLS is verified and no redirect is followed.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver {

class Manager;

// The largest archive a download takes: a larger announced length is refused
// before anything is written, and a body that passes it is cut off there
// (its temporary file removed), so a careless dashboard cannot fill the disk.
inline constexpr std::uint64_t kMaxHTTPDownloadBytes = 128ull << 30;  // 128 GiB

struct TransferOptions {
    std::chrono::milliseconds timeout = std::chrono::hours(2);  // the whole exchange
    std::string ca_file;  // an extra trust anchor besides the system's store
    std::uint64_t max_download_bytes = kMaxHTTPDownloadBytes;
};

// "wss://host[:port][/path]" → "https://host[:port][/path]" without a final "/ws".
std::string dashboardHTTPBase(const std::string& dashboardURL);

// The number of bytes sent / written. Every error's text is the reply's text.
// The end of ctx (or its deadline, when before the time-out) cuts the
// connection at once; a download's partial file is removed.
Result<std::int64_t> UploadMigrationHTTP(const Manager& m, const Context& ctx, const std::string& dashboardURL,
                                         const std::string& backupPath, const std::string& uploadPath,
                                         const std::string& token, const TransferOptions& opts = {});
Result<std::int64_t> DownloadMigrationHTTP(const Manager& m, const Context& ctx, const std::string& dashboardURL,
                                           const std::string& downloadPath, const std::string& targetPath,
                                           const std::string& token, const TransferOptions& opts = {});

}  // namespace korvane::gameserver
