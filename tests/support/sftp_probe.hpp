#pragma once
// The paramiko client of the SFTP tests (tests/sftp/sftp_probe.py), run
// against a service on 127.0.0.1.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace ktest {

inline const char* const kPython = "/usr/bin/python3";

// Runs one probe mode ("files", "hold:3", "logins:60", ...) as user/password;
// its connections come from `source` when one is given. Returns the probe's
// report; a probe that fails or times out is a test failure and gives null.
nlohmann::json sftp_probe(int port, const std::string& user, const std::string& password, const std::string& mode,
                          const std::string& source = "",
                          std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace ktest
