#pragma once
// A plain HTTPS GET with certificate and host-name verification against the
// system's trust store (OpenSSL's default paths; SSL_CERT_FILE and
// SSL_CERT_DIR point elsewhere). Used by the self-update; the dashboard's
// other HTTPS transfers can use it too.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace korvane::updater {

struct HttpsResponse {
    int status = 0;
    std::string body;                  // read only for status 200
    std::optional<Error> body_error;   // the body could not be read whole
};

// GETs url ("https://host[:port]/path"), all of it within timeout. A failure
// before the status line arrives is the error; a status other than 200
// returns without reading the body; a body larger than max_body or cut short
// sets body_error.
Result<HttpsResponse> HttpsGet(const std::string& url, std::chrono::milliseconds timeout,
                               std::size_t max_body = 512u * 1024 * 1024);

}  // namespace korvane::updater
