#pragma once
// Content made in pieces, for archives too large to hold twice: Base64
// encoded and decoded piece by piece, and a file replaced atomically whose
// content is written as it is made.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace korvane {

// Appends the Base64 form of in to out. Pieces whose sizes are multiples of
// three append to the Base64 form of their concatenation.
void base64_append(std::string& out, std::string_view in);

// base64_decode fed in pieces cut anywhere: feed appends the bytes of every
// quantum it completes; finish reports a quantum left open. Error positions
// count from the start of the whole input.
class Base64Decoder {
public:
    explicit Base64Decoder(bool skip_line_breaks = false) : skip_(skip_line_breaks) {}
    Status feed(std::string_view in, std::string& out);
    Status finish() const;

private:
    bool skip_;
    unsigned quad_[4] = {};
    int n_ = 0, pad_ = 0;
    bool done_ = false;  // a padded quantum ended the data
    std::size_t pos_ = 0;
};

// write_file_atomic_at for content made in pieces: fill writes it to the
// temporary file's descriptor (tmp: its name, for messages); its error (the
// temporary file removed) is the result.
Status fill_file_atomic_at(int dirfd, const std::string& name,
                           const std::function<Status(int fd, const std::string& tmp)>& fill,
                           const AtomicWriteOptions& opts, std::string_view path);

}  // namespace korvane
