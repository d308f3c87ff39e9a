/*
 * Sets up the client side of a TLS connection in two stages. A context is first given its trust
 * anchors and told to demand a verified peer, then a single connection is told which name or
 * address the certificate must carry. Failures come back as a Status with OpenSSL's own reason
 * where there is one.
 */
#include "common/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvane {

namespace {
std::string ssl_error_text() {
    // Takes the oldest entry of this thread's error queue and drops the rest, so that leftovers
    // are not reported with a later failure.
    unsigned long e = ERR_get_error();
    if (e == 0) return "unbekannter Fehler";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

bool is_ip_literal(const std::string& host) {
    // 16 bytes hold an IPv6 address, the larger of the two forms. A bracketed "[::1]" does not
    // parse here and would count as a name.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}
}  // namespace

Status tls_client_context(SSL_CTX* ctx, const std::string& caFile) {
    if (!ctx) return fail("tls: kein Kontext");
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        return failf("tls: vertrauensspeicher nicht lesbar: {}", ssl_error_text());
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
        return failf("tls: {}: {}", caFile, ssl_error_text());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ok();
}

Status tls_client_peer(SSL* ssl, const std::string& host) {
    if (!ssl) return fail("tls: keine Verbindung");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SNI carries host names and no addresses, so a literal returns before it is set.
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return failf("tls: Host {} nicht prüfbar", host);
        return ok();
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return failf("tls: SNI für {} nicht setzbar", host);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
        return failf("tls: Host {} nicht prüfbar", host);
    return ok();
}

}  // namespace korvane
