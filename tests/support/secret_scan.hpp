#pragma once
// Looks for marked secrets where other programs of the host could read them:
// the command lines and environments of every process, and the raw bytes of
// files.
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ktest {

// The whole content of a file as bytes; empty when it cannot be read.
inline std::string rawBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// "<where>: <secret>" for each secret found in bytes.
inline void findSecrets(const std::string& bytes, const std::string& where, const std::vector<std::string>& secrets,
                        std::vector<std::string>& found) {
    for (const auto& s : secrets)
        if (!s.empty() && bytes.find(s) != std::string::npos) found.push_back(where + ": " + s);
}

// Every secret in the command line or environment of a process of the host
// (container processes are host processes), except this test's own.
inline std::vector<std::string> secretsInProcesses(const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        for (const char* file : {"cmdline", "environ"})
            findSecrets(rawBytes(e.path() / file), "/proc/" + pid + "/" + file, secrets, found);
    }
    return found;
}

// Every secret in the raw bytes of the files, each named as given.
inline std::vector<std::string> secretsInFiles(const std::vector<std::filesystem::path>& files,
                                               const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& f : files) findSecrets(rawBytes(f), f.string(), secrets, found);
    return found;
}

}  // namespace ktest
