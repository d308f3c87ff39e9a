/*
 * Builds certificates in memory and plays scripted answers over real TLS, so clients can be tested
 * without outside hosts. Pki turns OpenSSL objects into PEM text, which TlsServer loads into its
 * TLS context. Calling http() or ws() stores the answers and starts the thread; each accepted
 * connection then runs through serve() and leaves a Seen record. That record is stored when the
 * connection ends, so tests call stop() before they read seen(). trust() has to run before a
 * client loads OpenSSL's default verify paths, because it sets the environment variables they
 * depend on.
 */
#pragma once
// Loopback TLS peers for the probes: a throw-away CA with server certificates,
// and one server that answers either HTTP (the registry) or WebSocket (the
// dashboard's trial registration).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace kfake {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// The caller owns the key and releases it with EVP_PKEY_free.
inline EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    check(k, "EVP_EC_gen");
    return k;
}

inline std::string pem_cert(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The memory BIO owns these bytes and does not terminate them, so they are copied by length
    // before BIO_free.
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline std::string pem_key(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no password: the key is written unencrypted, so the server can load it without
    // a password callback.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// X509_add_ext stores a copy, which is why the extension is freed here. An unusable value string
// makes the conversion return null and throws.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the certificate signs itself, which is how the CA is made; otherwise the
// issuer's name and key are used. san is read just for server certificates and must be set there.
// The caller owns the result.
inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san,
                       bool ca, long serial) {
    X509* c = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that permits
    // extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // name points into c itself, so the CN must already be added: a self-signed certificate copies
    // it as its issuer here.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c;
    if (ca) {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c, iss, NID_ext_key_usage, "serverAuth");
        add_ext(c, iss, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all the fields set above; the call returns
    // the signature length, or 0 on failure.
    check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return c;
}

// A CA and a server certificate for the given names, all in PEM.
struct Pki {
    std::string ca_pem, cert_pem, key_pem;

    explicit Pki(const char* san = "DNS:localhost,IP:127.0.0.1") {
        // Shared by all instances, so serials and CA names differ within the process: the first
        // Pki gets "Test CA 1" with serial 1 and a server certificate with serial 2, the next CA
        // is "Test CA 3". Distinct names keep the CAs apart when they lie in one trust file.
        static std::atomic<long> serial{1};
        EVP_PKEY* ca_key = new_key();
        std::string ca_name = "Test CA " + std::to_string(serial.load());
        X509* ca = make_cert(ca_key, ca_name.c_str(), nullptr, nullptr, nullptr, true, serial++);
        EVP_PKEY* key = new_key();
        X509* cert = make_cert(key, "localhost", ca, ca_key, san, false, serial++);
        ca_pem = pem_cert(ca);
        cert_pem = pem_cert(cert);
        key_pem = pem_key(key);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(ca_key);
    }
};

// What the server saw on one connection.
struct Seen {
    std::string target;                 // HTTP request target
    std::vector<std::string> messages;  // WebSocket text messages
    // Stays -1 when no close frame from the client was read.
    int close_code = -1;                // close code the client sent
};

// One TLS server on 127.0.0.1, port chosen by the system, handling one
// connection at a time on its own thread.
class TlsServer {
public:
    // HTTP: answers each request with the next status (the last one repeats),
    // and a Location header when set.
    struct HttpAnswer {
        unsigned status = 200;
        std::string location;
    };
    // WebSocket: the text to send after the first message (empty: send nothing, close).
    using WsAnswer = std::string;

    // Binds and listens but starts no thread, so the port is known at once and early connections
    // wait in the backlog.
    explicit TlsServer(const Pki& pki) : tls_(ssl::context::tls_server), acceptor_(ioc_) {
        tls_.use_certificate_chain(net::buffer(pki.cert_pem));
        tls_.use_private_key(net::buffer(pki.key_pem), ssl::context::pem);
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }
    ~TlsServer() { stop(); }

    void http(std::vector<HttpAnswer> answers) {
        std::lock_guard l(m_);
        http_ = std::move(answers);
        start();
    }
    // websocket_ is set before the thread starts, which makes the plain bool visible to it; the
    // kind of server has to be chosen before the first connection.
    void ws(std::deque<WsAnswer> answers) {
        std::lock_guard l(m_);
        ws_ = std::move(answers);
        websocket_ = true;
        start();
    }

    unsigned short port() const { return port_; }
    std::vector<Seen> seen() const {
        std::lock_guard l(m_);
        return seen_;
    }

    void stop() {
        if (!thread_.joinable()) return;
        // The flag must be set before the wake-up connection; otherwise the loop could serve that
        // connection and block in accept again.
        stopping_ = true;
        // Wake the blocking accept.
        try {
            net::io_context io;
            tcp::socket s(io);
            s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
        } catch (...) {
        }
        thread_.join();
    }

private:
    void start() {
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }

    void loop() {
        while (!stopping_) {
            tcp::socket sock(ioc_);
            beast::error_code ec;
            acceptor_.accept(sock, ec);
            // Testing the flag again after accept drops the wake-up connection, so it leaves no
            // Seen record.
            if (ec || stopping_) break;
            timeval tv{5, 0};
            setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            Seen seen;
            try {
                serve(std::move(sock), seen);
            } catch (const std::exception&) {
                // a client that gave up or refused the certificate
            }
            // Reached after a failed handshake too, so a client that refused the certificate
            // leaves a record with an empty target.
            std::lock_guard l(m_);
            seen_.push_back(seen);
        }
    }

    void serve(tcp::socket sock, Seen& seen) {
        beast::ssl_stream<tcp::socket> stream(std::move(sock), tls_);
        stream.handshake(ssl::stream_base::server);
        if (!websocket_) {
            beast::flat_buffer buf;
            http::request<http::string_body> req;
            http::read(stream, buf, req);
            seen.target = std::string(req.target());
            HttpAnswer a;
            {
                std::lock_guard l(m_);
                // With answers {307, 401} the requests get 307, 401, 401 and so on, as the index
                // stops at the last entry. One request is served per connection, so a followed
                // redirect arrives on a new one.
                a = http_.at(std::min(next_http_, http_.size() - 1));
                ++next_http_;
            }
            http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
            if (!a.location.empty()) res.set(http::field::location, a.location);
            res.body() = "{}";
            res.prepare_payload();
            http::write(stream, res);
            beast::error_code ec;
            stream.shutdown(ec);
            return;
        }
        websocket::stream<beast::ssl_stream<tcp::socket>&> ws(stream);
        ws.accept();
        beast::flat_buffer buf;
        ws.read(buf);
        seen.messages.push_back(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
        std::string answer;
        {
            std::lock_guard l(m_);
            if (!ws_.empty()) {
                answer = ws_.front();
                // The last answer stays in the queue and serves all later connections.
                if (ws_.size() > 1) ws_.pop_front();
            }
        }
        if (!answer.empty()) {
            ws.text(true);
            ws.write(net::buffer(answer));
        } else {
            ws.close(websocket::close_code::going_away);
        }
        beast::error_code ec;
        ws.read(buf, ec);  // the client's close frame
        if (ec == websocket::error::closed) seen.close_code = ws.reason().code;
    }

    net::io_context ioc_;
    ssl::context tls_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Guards the answers, the answer index and the records; mutable so that the const seen() can
    // lock it.
    mutable std::mutex m_;
    bool websocket_ = false;
    std::vector<HttpAnswer> http_;
    std::size_t next_http_ = 0;
    std::deque<WsAnswer> ws_;
    std::vector<Seen> seen_;
};

// Certificates the probes trust (through SSL_CERT_FILE, which OpenSSL's
// default verify paths read) and one they do not. Made once per test process.
struct Trust {
    Pki good;
    Pki wrong_name{"DNS:other.example"};
    Pki untrusted;
    ktest::TempDir dir;
};

inline Trust& trust() {
    static Trust* t = [] {
        auto* t = new Trust;
        // Both CAs go into the trust file, so wrong_name can fail on its host name alone, while
        // the CA of untrusted is left out. The object is never deleted, so its directory lasts for
        // the whole process.
        t->dir.write("ca.pem", t->good.ca_pem + t->wrong_name.ca_pem);
        ::setenv("SSL_CERT_FILE", (t->dir / "ca.pem").c_str(), 1);
        ::setenv("SSL_CERT_DIR", (t->dir / "none").c_str(), 1);
        return t;
    }();
    return *t;
}

}  // namespace kfake
