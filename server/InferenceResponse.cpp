#include "server/InferenceResponse.h"

std::string inferenceResponse(std::int32_t status, const std::string& result,
                              std::uint64_t timePeriod) {
    std::string text = "{\"status\":" + std::to_string(status);
    if (!result.empty()) {
        // The engine's text is already JSON: it goes in unquoted and unescaped.
        text += ",\"result\":";
        text += result;
    }
    if (timePeriod != 0) {
        text += ",\"timePeriod\":" + std::to_string(timePeriod);
    }
    text += "}";
    return text;
}
