#include "ImageDecoding.h"

#include <climits>
#include <memory>

#include <stb_image.h>

namespace standin {

std::optional<ImageInfo> decodeImage(const unsigned char* data, std::uint64_t size) {
    // stb takes an int length.
    if (data == nullptr || size == 0 || size > static_cast<std::uint64_t>(INT_MAX)) {
        return std::nullopt;
    }
    ImageInfo info;
    // The failure reason stb keeps is left alone: it is state outside the handle.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(data, static_cast<int>(size), &info.width, &info.height,
                              &info.channels, 0),
        &stbi_image_free);
    if (!pixels) {
        return std::nullopt;
    }
    return info;
}

}  // namespace standin
