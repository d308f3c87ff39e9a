/*
 * Runs the Python probe script as a child process, with the login and the mode as arguments, and
 * parses what it prints as JSON.
 */
#include "support/sftp_probe.hpp"

#include <gtest/gtest.h>

#include "common/context.hpp"
#include "common/process.hpp"

namespace ktest {

nlohmann::json sftp_probe(int port, const std::string& user, const std::string& password, const std::string& mode,
                          const std::string& source, std::chrono::seconds timeout) {
    korvane::ProcessOptions po;
    po.timeout = timeout;
    // Error output stays out of r->output, which is parsed as JSON below; a warning mixed into it
    // would break the parse.
    po.merge_stderr = false;
    if (!source.empty()) po.env_extra = {"SFTP_PROBE_SOURCE=" + source};
    auto r = korvane::run_process(korvane::Context::background(),
                                  {kPython, std::string(KORVANE_TESTS_SOURCE_DIR) + "/sftp/sftp_probe.py", "127.0.0.1",
                                   std::to_string(port), user, password, mode},
                                  po);
    if (!r || !r->success()) {
        ADD_FAILURE() << "probe failed: " << (r ? r->output + r->error_output : r.error().text());
        return nlohmann::json();
    }
    return nlohmann::json::parse(r->output);
}

}  // namespace ktest
