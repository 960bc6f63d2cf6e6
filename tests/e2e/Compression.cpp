/*
 * Compresses whole strings in memory, with zlib for gzip and deflate bodies and with the one-shot
 * brotli encoder. The zlib variants share one loop and differ in the window bits and in how often
 * the input piece is repeated. Library errors are thrown as std::runtime_error.
 */
#include "Compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace e2e {

namespace {

// Feeds `pieces` copies of `piece` through one deflate stream; windowBits 15
// is the zlib format, 16 more selects gzip.
std::string zlibStream(const std::string& piece, std::size_t pieces, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    char buffer[65536];
    int result = Z_OK;
    for (std::size_t left = pieces; result != Z_STREAM_END;) {
        // Each refill points at the same piece again, so repeated input costs no extra memory.
        if (stream.avail_in == 0 && left > 0) {
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            stream.avail_in = static_cast<uInt>(piece.size());
            --left;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        // Z_FINISH is passed once the last piece is consumed, and repeated until the trailer is
        // out. Empty input gets it on the first call and still yields a valid stream.
        result = deflate(&stream, left == 0 && stream.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_ERROR) {
            deflateEnd(&stream);
            throw std::runtime_error("deflate failed");
        }
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string gzipped(const std::string& data) {
    return zlibStream(data, 1, 15 + 16);
}

std::string gzippedZeros(std::size_t size) {
    const std::size_t piece = 1 << 20;
    // The size must divide into whole pieces: 3145728 bytes become 3 passes over one 1 MiB block.
    if (size % piece != 0) {
        throw std::invalid_argument("gzippedZeros takes whole MiB");
    }
    return zlibStream(std::string(piece, '\0'), size / piece, 15 + 16);
}

std::string deflated(const std::string& data) {
    return zlibStream(data, 1, 15);
}

std::string brotliCompressed(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    // Goes in as the capacity of `out` and comes back as the number of bytes written, to which the
    // string is then cut.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("BrotliEncoderCompress failed");
    }
    out.resize(size);
    return out;
}

}  // namespace e2e
