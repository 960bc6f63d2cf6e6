// The curl command-line client, for requests whose framing should be a real
// client's (multipart uploads with -F).
#pragma once

#include <string>
#include <vector>

#include "TempDir.h"

namespace e2e {

// Runs curl with `args` (after -sS) and returns what it wrote to standard
// output. Throws std::runtime_error when curl fails or takes over 30 s.
std::string curl(const TempDir& dir, const std::vector<std::string>& args);

}  // namespace e2e
