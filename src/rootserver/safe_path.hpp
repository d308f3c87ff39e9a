#pragma once
// Allowed roots and forbidden path prefixes for file access of the SFTP
// service. Nothing checks a path against it yet; the start-up hands one to
// the DirectoryManager.
#include <string>
#include <vector>

namespace korvane::rootserver {

struct SafePathValidator {
    std::vector<std::string> AllowedRoots;
    std::vector<std::string> ForbiddenPrefixes;
};

// No allowed roots and the fourteen system prefixes, in this order.
inline SafePathValidator DefaultSafePathValidator() {
    return SafePathValidator{
        {},
        {"/etc", "/root", "/var", "/usr", "/bin", "/sbin", "/boot", "/sys", "/proc", "/dev", "/tmp", "/run", "/lib",
         "/lib64"}};
}

}  // namespace korvane::rootserver
