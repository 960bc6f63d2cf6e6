// The JSON text that answers an image request.
#pragma once

#include <cstdint>
#include <string>

// {"status":N} with ,"result":<engine text> inserted raw when the text is not
// empty and ,"timePeriod":<ms> when the time is not 0.
std::string inferenceResponse(std::int32_t status, const std::string& result,
                              std::uint64_t timePeriod);
