// The body of an /ImageInference answer, with its optional timing member
// taken apart from the rest so the rest can be compared byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace e2e {

struct InferenceAnswer {
    std::string rest;  // the body without ,"timePeriod":N
    std::optional<std::uint64_t> timePeriod;
};

// A body ending in ,"timePeriod":N} with N a decimal without leading zeros
// loses that member; any other body is returned whole, without a time.
InferenceAnswer splitTimePeriod(const std::string& body);

}  // namespace e2e
