/*
 * Fills a pixel buffer with a computed pattern and has stb_image_write encode it as a PNG in
 * memory, with a callback collecting the encoded bytes in a string.
 */
#include "TestImages.h"

#include <stdexcept>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace e2e {

namespace {

// `context` is the string whose address makePng() hands to the encoder.
void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<std::size_t>(size));
}

}  // namespace

std::string makePng(int width, int height, int channels) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * channels));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The cast keeps the low eight bits, so values wrap: byte 36 is 252 and byte 37 is 259 -
        // 256 = 3.
        pixels[i] = static_cast<unsigned char>(i * 7);
    }
    std::string file;
    if (stbi_write_png_to_func(appendBytes, &file, width, height, channels, pixels.data(),
                               width * channels) == 0) {
        throw std::runtime_error("PNG encoding failed");
    }
    return file;
}

}  // namespace e2e
