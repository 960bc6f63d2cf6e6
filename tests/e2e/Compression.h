// Request bodies in the content codings that clients put on them.
#pragma once

#include <cstddef>
#include <string>

namespace e2e {

// The gzip format (RFC 1952).
std::string gzipped(const std::string& data);
// `size` zero bytes in the gzip format, made without holding them all.
std::string gzippedZeros(std::size_t size);
// The zlib format (RFC 1950), which HTTP calls "deflate".
std::string deflated(const std::string& data);
// Brotli (RFC 7932).
std::string brotliCompressed(const std::string& data);

}  // namespace e2e
