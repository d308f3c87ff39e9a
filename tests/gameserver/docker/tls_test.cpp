// The engine client over TCP with TLS: the peer is verified against the CA of
// DOCKER_CERT_PATH and the host name.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/process.hpp"
#include "gameserver/docker/engine.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs the engine client against a small TLS server on the loopback address and checks that a ping
// gets through with the matching CA and fails with another one. makeCert has the openssl program
// write a self-signed certificate and its key into a folder, and reports false if the program
// cannot be run or fails. TlsEngine presents that certificate for a single connection on a thread
// of its own, so the test starts a new server for each case.
bool makeCert(const std::filesystem::path& dir, const std::string& cn) {
    std::filesystem::create_directories(dir);
    auto r = run_process(Context::background().with_timeout(60s),
                         {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + cn,
                          "-addext", "subjectAltName=DNS:" + cn, "-keyout", (dir / "server-key.pem").string(), "-out",
                          (dir / "ca.pem").string()});
    return r && r->success();
}

// Answers one TLS connection with a ping reply.
class TlsEngine {
public:
    explicit TlsEngine(const std::filesystem::path& dir) : ssl_(asio::ssl::context::tls_server), acc_(ioc_) {
        // The certificate is self-signed, so the same ca.pem serves here as the server's chain and
        // on the client side as the CA.
        ssl_.use_certificate_chain_file((dir / "ca.pem").string());
        ssl_.use_private_key_file((dir / "server-key.pem").string(), asio::ssl::context::pem);
        // Port 0 lets the system pick a free port, which is read back after the bind.
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acc_.open(ep.protocol());
        acc_.bind(ep);
        acc_.listen();
        port_ = acc_.local_endpoint().port();
        // Started only once the socket listens, so a client may connect before the thread reaches
        // accept. The calls take an error code because an exception leaving the thread, for
        // example after a refused handshake, would end the program.
        thr_ = std::jthread([this] {
            boost::system::error_code ec;
            asio::ssl::stream<asio::ip::tcp::socket> s(ioc_, ssl_);
            acc_.accept(s.next_layer(), ec);
            if (ec) return;
            s.handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
            asio::streambuf buf;
            asio::read_until(s, buf, "\r\n\r\n", ec);
            std::string reply = "HTTP/1.1 200 OK\r\nApi-Version: 1.40\r\nContent-Length: 2\r\n\r\nOK";
            asio::write(s, asio::buffer(reply), ec);
            s.shutdown(ec);
        });
    }
    ~TlsEngine() {
        boost::system::error_code ec;
        acc_.close(ec);
    }
    unsigned short port() const { return port_; }

private:
    asio::io_context ioc_;
    asio::ssl::context ssl_;
    asio::ip::tcp::acceptor acc_;
    unsigned short port_ = 0;
    // Declared last, so it is destroyed first: the join happens while the context, the TLS
    // settings and the acceptor that the thread uses still exist.
    std::jthread thr_;
};

TEST(ClientTls, VerifiesThePeer) {
    ktest::TempDir tmp;
    ASSERT_TRUE(makeCert(tmp / "good", "localhost"));
    // Carries the same name as the first certificate but another key, so the host name matches in
    // both cases and only the CA decides.
    ASSERT_TRUE(makeCert(tmp / "other", "localhost"));
    struct Case {
        std::string certs;
        bool ok;
    } cases[] = {{"good", true}, {"other", false}};
    for (auto& c : cases) {
        TlsEngine server(tmp / "good");
        ClientOptions o;
        o.host = fmt::format("tcp://localhost:{}", server.port());
        o.tls = true;
        o.cert_path = (tmp / c.certs).string();
        auto cl = Client::New(o);
        // Creating the client succeeds even with the wrong CA; the refusal comes with the first
        // request.
        ASSERT_TRUE(cl) << cl.error().text();
        auto v = (*cl)->Ping(Context::background().with_timeout(10s));
        EXPECT_EQ(v.has_value(), c.ok) << c.certs << ": " << (v ? *v : v.error().text());
        if (v) {
            // The ping's result is the Api-Version header of the reply, not its body.
            EXPECT_EQ(*v, "1.40");
        }
    }
}

}  // namespace
