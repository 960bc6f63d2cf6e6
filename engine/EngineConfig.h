// The stand-in engine's own configuration file, given to Tavrix2Init.
#pragma once

#include <optional>
#include <string>

namespace standin {

struct EngineConfig {
    // Processing time slept per image in lumo2inference, for benchmarks.
    double simulatedMsPerImage = 0;
};

// Longest simulated time per image that a configuration may ask for; keeps
// the sleep far from any duration overflow.
inline constexpr double kMaxSimulatedMsPerImage = 3600.0 * 1000.0;

// Reads the JSON object at `path`. Empty when the file cannot be read, is not
// JSON, is not an object, or holds a known member of the wrong type or out of
// range. Unknown members are ignored.
std::optional<EngineConfig> readEngineConfig(const std::string& path);

}  // namespace standin
