/*
 * Loads the simulated delay from a JSON file, testing readability, syntax, shape and range in
 * turn, so a value is stored only after passing them all.
 */
#include "EngineConfig.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace standin {

std::optional<EngineConfig> readEngineConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const nlohmann::json root = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) {
        return std::nullopt;
    }

    EngineConfig config;
    if (const auto it = root.find("simulatedMsPerImage"); it != root.end()) {
        if (!it->is_number()) {
            return std::nullopt;
        }
        const double ms = it->get<double>();
        // Negated so that NaN, which fails both comparisons, would be refused as well.
        if (!(ms >= 0 && ms <= kMaxSimulatedMsPerImage)) {
            return std::nullopt;
        }
        config.simulatedMsPerImage = ms;
    }
    return config;
}

}  // namespace standin
