#pragma once
// Set-up of a TLS client: every TLS connection the daemon opens verifies the
// peer's certificate chain and the name (or address) it was dialled by.
#include <string>

#include "common/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace korvane {

// Peer verification against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), plus caFile when it is not empty.
Status tls_client_context(SSL_CTX* ctx, const std::string& caFile = "");

// For one connection: SNI for a host name, and the host name (no partial
// wildcards) or IP address the peer's certificate must carry.
Status tls_client_peer(SSL* ssl, const std::string& host);

}  // namespace korvane
