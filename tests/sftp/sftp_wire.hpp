#pragma once
// SFTP packets as the tests and benchmarks of the SFTP service write and
// read them: big-endian fields, strings with their length first.
#include <cstdint>
#include <string>
#include <string_view>

namespace ktest::sftp_wire {

inline void u32(std::string& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<char>(v >> s));
}
inline void u64(std::string& o, uint64_t v) {
    u32(o, static_cast<uint32_t>(v >> 32));
    u32(o, static_cast<uint32_t>(v));
}
inline void str(std::string& o, std::string_view s) {
    u32(o, static_cast<uint32_t>(s.size()));
    o.append(s);
}
// One packet: its length, type, then the body (the id included where the
// type has one).
inline std::string packet(uint8_t type, const std::string& body) {
    std::string p;
    u32(p, static_cast<uint32_t>(1 + body.size()));
    p.push_back(static_cast<char>(type));
    return p + body;
}
inline uint32_t get32(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

}  // namespace ktest::sftp_wire
