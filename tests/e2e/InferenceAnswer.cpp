/*
 * Splits the trailing time member off a JSON body by plain text search, so the remaining bytes are
 * untouched.
 */
#include "InferenceAnswer.h"

#include <cctype>

namespace e2e {

InferenceAnswer splitTimePeriod(const std::string& body) {
    static const std::string member = ",\"timePeriod\":";
    const std::size_t at = body.rfind(member);
    if (at == std::string::npos || body.empty() || body.back() != '}') {
        return {body, std::nullopt};
    }
    const std::string digits =
        body.substr(at + member.size(), body.size() - 1 - at - member.size());
    // Nineteen digits stay below 2^64, so std::stoull cannot overflow. A lone 0 is refused as
    // well.
    bool wellFormed = !digits.empty() && digits.size() <= 19 && digits[0] != '0';
    for (char c : digits) {
        wellFormed = wellFormed && std::isdigit(static_cast<unsigned char>(c));
    }
    if (!wellFormed) {
        return {body, std::nullopt};
    }
    return {body.substr(0, at) + "}", std::stoull(digits)};
}

}  // namespace e2e
