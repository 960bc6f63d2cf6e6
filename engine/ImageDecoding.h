// Checks that bytes are a whole, decodable image file.
#pragma once

#include <cstdint>
#include <optional>

namespace standin {

struct ImageInfo {
    int width = 0;
    int height = 0;
    int channels = 0;  // as stored in the file, before any conversion
};

// Decodes all pixels (a header alone proves nothing) and keeps only the size.
// Empty for no bytes, more than INT_MAX bytes, or anything that does not
// decode.
std::optional<ImageInfo> decodeImage(const unsigned char* data, std::uint64_t size);

}  // namespace standin
