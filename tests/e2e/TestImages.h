// Encoded images made on the fly, so no binary files live in the tree.
#pragma once

#include <string>

namespace e2e {

// A PNG file of width x height pixels with `channels` 8-bit channels (1 to 4)
// and a gradient content.
std::string makePng(int width, int height, int channels);

}  // namespace e2e
