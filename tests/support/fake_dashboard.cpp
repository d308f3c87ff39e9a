#include "support/fake_dashboard.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ktest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wsb = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

struct Pem {
    std::string ca_cert;
    std::string cert;
    std::string key;
};

std::string bio_text(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fake dashboard: ") + what);
}

void add_ext(X509* x, X509V3_CTX* v3, int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
    check(e != nullptr, "extension");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, bool ca, long serial, const char* cn) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    if (ca) {
        add_ext(x, &v3, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(x, &v3, NID_subject_key_identifier, "hash");
    } else {
        add_ext(x, &v3, NID_basic_constraints, "CA:FALSE");
        add_ext(x, &v3, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(x, &v3, NID_ext_key_usage, "serverAuth");
        add_ext(x, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        add_ext(x, &v3, NID_authority_key_identifier, "keyid");
    }
    check(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
    return x;
}

Pem make_pem() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(ca_key && key, "key");
    X509* ca = make_cert(ca_key, ca_key, nullptr, true, 1, "korvane fake dashboard CA");
    X509* leaf = make_cert(key, ca_key, ca, false, 2, "localhost");
    Pem p;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, ca);
    p.ca_cert = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, leaf);
    p.cert = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    p.key = bio_text(b);
    BIO_free(b);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return p;
}

}  // namespace

struct FakeDashboard::Impl {
    struct Session;

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::string host;
    int port = 0;
    fs::path dir;
    bool own_dir = false;
    fs::path ca;

    mutable std::mutex mu;  // guards everything below
    mutable std::condition_variable cv;
    std::vector<Frame> frames;
    std::vector<Close> closes;
    int sessions = 0;
    std::shared_ptr<Session> newest;
    std::vector<std::shared_ptr<Session>> all;
    std::vector<std::shared_ptr<Session>> held;  // HTTP sessions kept open by HttpReply::hold
    RegisterFn on_register;
    FrameFn on_frame;
    HttpFn on_http;
    HttpAsyncFn on_http_async;
    std::vector<HttpRequest> http_requests;
    bool auto_ack = true;
    bool reading = true;
    bool accepting = true;  // WebSocket upgrades

    std::thread thread;

    struct Session : std::enable_shared_from_this<Session> {
        Impl* fake;
        int n = 0;
        wsb::stream<beast::ssl_stream<beast::tcp_stream>> ws;
        beast::flat_buffer buf;
        beast::http::request_parser<beast::http::string_body> req;
        struct Out {
            std::string text;
            bool close = false;
            wsb::close_reason reason;
        };
        std::deque<Out> out;
        bool writing = false;
        bool open = false;
        bool parked = false;  // io thread: no read pending while reading is off
        std::atomic<std::size_t> unsent{0};
        std::atomic<std::size_t> written{0};

        Session(Impl* f, tcp::socket s) : fake(f), ws(std::move(s), f->ssl) {}

        void start() {
            auto self = shared_from_this();
            ws.next_layer().async_handshake(asio::ssl::stream_base::server, [self](boost::system::error_code ec) {
                if (ec) return;
                self->ws.read_message_max(256u * 1024 * 1024);
                self->req.body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none misbehaves in 1.74
                beast::http::async_read(self->ws.next_layer(), self->buf, self->req,
                                        [self](boost::system::error_code ec, std::size_t) {
                                            if (ec) return;
                                            if (wsb::is_upgrade(self->req.get())) self->accept_ws();
                                            else self->serve_http();
                                        });
            });
        }
        void serve_http() {
            auto& r = req.get();
            HttpRequest hr;
            hr.method = std::string(r.method_string());
            hr.target = std::string(r.target());
            for (auto& f : r) {
                std::string name(f.name_string());
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                hr.headers[name] = std::string(f.value());
            }
            hr.body = r.body();
            HttpFn fn;
            HttpAsyncFn later;
            {
                std::lock_guard lk(fake->mu);
                fake->http_requests.push_back(hr);
                fn = fake->on_http;
                later = fake->on_http_async;
            }
            fake->cv.notify_all();
            if (later) {
                auto self = shared_from_this();
                later(hr, [self](HttpReply rep) {
                    asio::post(self->fake->io, [self, rep = std::move(rep)]() mutable { self->respond(std::move(rep)); });
                });
                return;
            }
            respond(fn ? fn(hr) : HttpReply{404, "not found", {}, std::nullopt});
        }
        void respond(HttpReply rep) {
            std::string length = rep.chunked ? "Transfer-Encoding: chunked"
                                             : "Content-Length: " + std::to_string(rep.content_length.value_or(rep.body.size()));
            auto text = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(rep.status) + " X\r\n" + length +
                                                      "\r\nConnection: close\r\n");
            for (auto& [k, v] : rep.headers) *text += k + ": " + v + "\r\n";
            *text += "\r\n";
            std::string body = rep.cut_after ? rep.body.substr(0, *rep.cut_after) : rep.body;
            if (rep.chunked) {
                for (std::size_t at = 0; at < body.size(); at += 65536) {
                    auto piece = body.substr(at, 65536);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    *text += size + piece + "\r\n";
                }
                if (!rep.cut_after) *text += "0\r\n\r\n";
            } else {
                *text += body;
            }
            bool cut = rep.cut_after.has_value() || rep.content_length.has_value();
            auto self = shared_from_this();
            asio::async_write(ws.next_layer(), asio::buffer(*text), [self, text, cut, hold = rep.hold](boost::system::error_code, std::size_t) {
                if (hold) {
                    std::lock_guard lk(self->fake->mu);
                    self->fake->held.push_back(self);
                    return;
                }
                if (cut) {
                    self->drop();
                    return;
                }
                self->ws.next_layer().async_shutdown([self](boost::system::error_code) { self->drop(); });
            });
        }
        void accept_ws() {
            auto self = shared_from_this();
            bool accepting;
            {
                std::lock_guard lk(fake->mu);
                accepting = fake->accepting;
            }
            if (!accepting) {
                respond(HttpReply{503, "dashboard down", {}, std::nullopt});
                return;
            }
            {
                self->ws.async_accept(req.get(), [self](boost::system::error_code ec) {
                    if (ec) return;
                    {
                        std::lock_guard lk(self->fake->mu);
                        self->n = ++self->fake->sessions;
                        self->open = true;
                        self->fake->newest = self;
                        self->fake->all.push_back(self);
                    }
                    self->fake->cv.notify_all();
                    self->read();
                });
            }
        }
        void read() {
            auto self = shared_from_this();
            ws.async_read(buf, [self](boost::system::error_code ec, std::size_t) {
                if (ec) {
                    Close c{self->n, 0, {}};
                    if (ec == wsb::error::closed) {
                        c.code = static_cast<int>(self->ws.reason().code);
                        c.reason = std::string(self->ws.reason().reason);
                    }
                    {
                        std::lock_guard lk(self->fake->mu);
                        self->open = false;
                        self->fake->closes.push_back(c);
                    }
                    self->fake->cv.notify_all();
                    return;
                }
                std::string text = beast::buffers_to_string(self->buf.data());
                self->buf.consume(self->buf.size());
                self->handle(std::move(text));
                bool on;
                {
                    std::lock_guard lk(self->fake->mu);
                    on = self->fake->reading;
                }
                if (on) self->read();
                else self->parked = true;
            });
        }
        void handle(std::string text) {
            json j = json::parse(text, nullptr, false);
            RegisterFn reg;
            FrameFn other;
            bool ack;
            {
                std::lock_guard lk(fake->mu);
                fake->frames.push_back(Frame{n, j, text});
                reg = fake->on_register;
                other = fake->on_frame;
                ack = fake->auto_ack;
            }
            fake->cv.notify_all();
            std::string type = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
            if (type == "register") {
                std::optional<json> answer = reg ? reg(j, n) : std::optional<json>(json{{"type", "registered"}});
                if (answer) send(answer->dump());
                return;
            }
            if (type == "heartbeat" && ack) send(json{{"type", "heartbeat_ack"}}.dump());
            if (other) other(j, n);
        }
        void send(std::string text) {
            out.push_back(Out{std::move(text)});
            unsent = out.size();
            if (!writing) write();
        }
        void close(int code, std::string reason) {
            out.push_back(Out{{}, true, wsb::close_reason(static_cast<wsb::close_code>(code), reason)});
            if (!writing) write();
        }
        void write() {
            if (out.empty()) {
                writing = false;
                return;
            }
            writing = true;
            auto self = shared_from_this();
            if (out.front().close) {
                ws.async_close(out.front().reason, [self](boost::system::error_code) {
                    self->out.clear();
                    self->unsent = 0;
                    self->writing = false;
                });
                return;
            }
            ws.text(true);
            ws.async_write(asio::buffer(out.front().text), [self](boost::system::error_code ec, std::size_t) {
                self->out.pop_front();
                self->unsent = self->out.size();
                if (!ec) ++self->written;
                if (ec) {
                    self->out.clear();
                    self->unsent = 0;
                    self->writing = false;
                    return;
                }
                self->write();
            });
        }
        void end_sending() {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_send, ec);
        }
        void drop() {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(ws).socket().close(ec);
        }
    };

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            boost::system::error_code ignored;
            s.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(this, std::move(s))->start();
            accept();
        });
    }

    template <class F>
    bool with_newest(F f) {
        std::shared_ptr<Session> s;
        {
            std::lock_guard lk(mu);
            s = newest;
            if (!s || !s->open) return false;
        }
        asio::post(io, [s, f = std::move(f)]() mutable { f(*s); });
        return true;
    }
};

FakeDashboard::FakeDashboard(int port, std::string host, fs::path dir) : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    im.host = host;
    if (dir.empty()) {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = (fs::path(t && *t ? t : "/tmp") / "korvane-fake-XXXXXX").string();
        check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
        im.dir = tmpl;
        im.own_dir = true;
    } else {
        im.dir = dir;
        fs::create_directories(dir);
    }
    Pem pem = make_pem();
    im.ca = im.dir / "fake-dashboard-ca.pem";
    std::ofstream(im.ca) << pem.ca_cert;
    im.ssl.use_certificate_chain(asio::buffer(pem.cert));
    im.ssl.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);

    tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
    im.acceptor.open(ep.protocol());
    im.acceptor.set_option(asio::socket_base::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
    im.port = im.acceptor.local_endpoint().port();
    im.accept();
    im.thread = std::thread([&im] { im.io.run(); });
}

FakeDashboard::~FakeDashboard() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    {
        std::lock_guard lk(impl_->mu);
        impl_->newest.reset();
        impl_->all.clear();
        impl_->held.clear();
    }
    if (impl_->own_dir) {
        std::error_code ec;
        fs::remove_all(impl_->dir, ec);
    }
}

int FakeDashboard::port() const { return impl_->port; }

std::string FakeDashboard::url() const {
    std::string h = impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
    return "wss://" + h + ":" + std::to_string(impl_->port) + "/ws";
}

fs::path FakeDashboard::ca_file() const { return impl_->ca; }

void FakeDashboard::on_register(RegisterFn fn) {
    std::lock_guard lk(impl_->mu);
    impl_->on_register = std::move(fn);
}

void FakeDashboard::on_frame(FrameFn fn) {
    std::lock_guard lk(impl_->mu);
    impl_->on_frame = std::move(fn);
}

void FakeDashboard::on_http(HttpFn fn) {
    std::lock_guard lk(impl_->mu);
    impl_->on_http = std::move(fn);
}

void FakeDashboard::on_http_async(HttpAsyncFn fn) {
    std::lock_guard lk(impl_->mu);
    impl_->on_http_async = std::move(fn);
}

std::vector<FakeDashboard::HttpRequest> FakeDashboard::http_requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->http_requests;
}

void FakeDashboard::set_accepting(bool on) {
    std::lock_guard lk(impl_->mu);
    impl_->accepting = on;
}

void FakeDashboard::set_auto_ack(bool on) {
    std::lock_guard lk(impl_->mu);
    impl_->auto_ack = on;
}

std::vector<FakeDashboard::Frame> FakeDashboard::frames() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames;
}

std::vector<json> FakeDashboard::frames_of_type(const std::string& type) const {
    std::vector<json> out;
    std::lock_guard lk(impl_->mu);
    for (const auto& f : impl_->frames)
        if (f.json.is_object() && f.json.value("type", "") == type) out.push_back(f.json);
    return out;
}

bool FakeDashboard::wait_for(const std::function<bool(const std::vector<Frame>&)>& pred,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->frames); });
}

std::optional<json> FakeDashboard::wait_frame(const std::function<bool(const json&)>& pred,
                                              std::chrono::milliseconds timeout, std::size_t from) const {
    std::optional<json> found;
    wait_for(
        [&](const std::vector<Frame>& fs) {
            for (std::size_t i = from; i < fs.size(); ++i)
                if (pred(fs[i].json)) {
                    found = fs[i].json;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::optional<json> FakeDashboard::wait_response(const std::string& id, std::chrono::milliseconds timeout) const {
    return wait_frame(
        [&](const json& j) {
            return j.is_object() && j.value("type", "") == "command_response" && j.value("id", "") == id;
        },
        timeout);
}

void FakeDashboard::clear_frames() {
    std::lock_guard lk(impl_->mu);
    impl_->frames.clear();
}

bool FakeDashboard::send(const json& frame) { return send_text(frame.dump()); }

bool FakeDashboard::send_text(std::string text) {
    return impl_->with_newest([t = std::move(text)](Impl::Session& s) mutable { s.send(std::move(t)); });
}

bool FakeDashboard::send_command(const std::string& id, const std::string& name, const json& payload) {
    return send(json{{"type", "command"}, {"id", id}, {"command", name}, {"payload", payload}});
}

void FakeDashboard::drop() {
    impl_->with_newest([](Impl::Session& s) { s.drop(); });
}

void FakeDashboard::end_sending() {
    impl_->with_newest([](Impl::Session& s) { s.end_sending(); });
}

void FakeDashboard::set_reading(bool on) {
    std::vector<std::shared_ptr<Impl::Session>> all;
    {
        std::lock_guard lk(impl_->mu);
        impl_->reading = on;
        all = impl_->all;
    }
    if (!on) return;
    for (auto& s : all)
        asio::post(impl_->io, [s] {
            if (!s->parked) return;
            s->parked = false;
            s->read();
        });
}

std::size_t FakeDashboard::unsent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->newest ? impl_->newest->unsent.load() : 0;
}

std::size_t FakeDashboard::written(int conn) const {
    std::lock_guard lk(impl_->mu);
    for (const auto& s : impl_->all)
        if (s->n == conn) return s->written.load();
    return 0;
}

void FakeDashboard::close(int code, const std::string& reason) {
    impl_->with_newest([code, reason](Impl::Session& s) { s.close(code, reason); });
}

int FakeDashboard::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->sessions;
}

bool FakeDashboard::connected() const {
    std::lock_guard lk(impl_->mu);
    return impl_->newest && impl_->newest->open;
}

bool FakeDashboard::wait_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->sessions >= n; });
}

std::vector<FakeDashboard::Close> FakeDashboard::closes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->closes;
}

}  // namespace ktest
