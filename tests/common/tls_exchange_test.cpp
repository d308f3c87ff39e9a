// A step of a TLS exchange that fails after its context has ended reports the
// cancel, whatever the closed socket made the operation fail with; the
// deadline's failure and the failures of a live context keep their codes.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "common/context.hpp"
#include "common/tls_exchange.hpp"

namespace {

namespace net = boost::asio;
using korvane::Context;
using korvane::TlsExchange;

TEST(TlsExchange, AFailureAfterTheContextEndedIsTheCancel) {
    struct Case {
        const char* what;
        bool cancel;
        boost::beast::error_code ec;
        boost::beast::error_code want;
    } cases[] = {
        {"bad descriptor after the cancel", true, net::error::bad_descriptor, net::error::operation_aborted},
        {"reset after the cancel", true, net::error::connection_reset, net::error::operation_aborted},
        {"the deadline after the cancel", true, boost::beast::error::timeout, boost::beast::error::timeout},
        {"success after the cancel", true, {}, {}},
        {"bad descriptor of a live context", false, net::error::bad_descriptor, net::error::bad_descriptor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx = Context::background().with_cancel();
        TlsExchange ex({.deadline = TlsExchange::Clock::now() + std::chrono::minutes(1), .ctx = &ctx});
        auto got = ex.run([&](auto h) {
            // The context ends while the operation is in flight; the close it
            // brings runs first, then the operation completes.
            if (c.cancel) ctx.cancel();
            net::post(ex.ioc(), [h = std::move(h), ec = c.ec]() mutable { h(ec); });
        });
        EXPECT_EQ(got, c.want) << got.message();
    }
}

}  // namespace
