#include "config/ConfigServer.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>

namespace {

const std::int32_t versionConfig = 1;

using json = nlohmann::json;

// Absent keys read as null, so that a missing required key fails its
// conversion the same way a null value does.
const json& memberOrNull(const json& object, const char* key) {
    static const json null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// Integer keys accept numbers and booleans. Integers keep their low 32 bits;
// other numbers are cut toward zero, saturating at the 32-bit range so a huge
// value cannot wrap into a small or negative one.
bool toInt32(const json& value, std::int32_t& out) {
    switch (value.type()) {
        case json::value_t::number_integer:
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
            return true;
        case json::value_t::number_unsigned:
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
            return true;
        case json::value_t::number_float: {
            const double truncated = std::trunc(value.get<double>());
            if (truncated >= 2147483647.0) {
                out = std::numeric_limits<std::int32_t>::max();
            } else if (truncated <= -2147483648.0) {
                out = std::numeric_limits<std::int32_t>::min();
            } else {
                out = static_cast<std::int32_t>(truncated);
            }
            return true;
        }
        case json::value_t::boolean:
            out = value.get<bool>() ? 1 : 0;
            return true;
        default:
            return false;
    }
}

bool toFloat(const json& value, float& out) {
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1.0f : 0.0f;
        return true;
    }
    // Integers convert in one rounding: through a double first, a value
    // above 2^53 could be rounded twice and land on the wrong float.
    if (value.is_number_integer()) {
        out = value.is_number_unsigned() ? static_cast<float>(value.get<std::uint64_t>())
                                         : static_cast<float>(value.get<std::int64_t>());
        return true;
    }
    if (!value.is_number()) {
        return false;
    }
    const double d = value.get<double>();
    // Round to nearest: from half a step above the largest float on, the
    // nearest float is infinity; below that it is the largest float. The
    // cast alone is undefined outside the float range.
    const double largest = std::numeric_limits<float>::max();
    const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    const double magnitude = std::fabs(d);
    float rounded;
    if (magnitude >= overflow) {
        rounded = std::numeric_limits<float>::infinity();
    } else if (magnitude > largest) {
        rounded = std::numeric_limits<float>::max();
    } else {
        rounded = static_cast<float>(magnitude);
    }
    out = std::signbit(d) ? -rounded : rounded;
    return true;
}

// `value(key, default)`: the default applies only to an absent key; a present
// key that does not convert is an error.
bool readInt(const json& object, const char* key, std::int32_t fallback, std::int32_t& out) {
    auto it = object.find(key);
    if (it == object.end()) {
        out = fallback;
        return true;
    }
    return toInt32(*it, out);
}

bool readIntInPlace(const json& object, const char* key, std::int32_t& field) {
    return readInt(object, key, field, field);
}

bool readFloatInPlace(const json& object, const char* key, float& field) {
    auto it = object.find(key);
    return it == object.end() || toFloat(*it, field);
}

bool readString(const json& object, const char* key, std::string& field) {
    auto it = object.find(key);
    if (it == object.end()) {
        field.clear();
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    field = it->get<std::string>();
    return true;
}

// The whole list is built before it replaces the field, so a bad element
// leaves the field as it was.
bool readStringList(const json& value, std::vector<std::string>& field) {
    if (!value.is_array()) {
        return false;
    }
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_string()) {
            return false;
        }
        list.push_back(element.get<std::string>());
    }
    field = std::move(list);
    return true;
}

// Fills `res` key by key in the file's reading order; every field is stored
// as soon as it is read, so a failure leaves the earlier ones written.
bool fillSettings(const json& doc, ConfigSetting& res) {
    if (!toInt32(memberOrNull(doc, "versionTXS"), res.versionTXS)) {
        return false;
    }
    if (res.versionTXS != versionConfig) {
        std::cerr << "[loadConfig] Wrong version config JSON " << std::endl;
        return false;
    }

    if (!readInt(doc, "maxImagesInQueue", 1, res.maxImagesInQueue)) {
        return false;
    }
    if (res.maxImagesInQueue > maxImages) {
        res.maxImagesInQueue = maxImages;
    }

    std::int32_t gpuObjects = 0;
    if (!readInt(doc, "gpuObjects", 1, gpuObjects)) {
        return false;
    }
    res.gpuObjects = static_cast<std::uint32_t>(gpuObjects);
    if (res.gpuObjects == 0) {
        res.gpuObjects = 1;
    }
    if (res.gpuObjects > static_cast<std::uint32_t>(maxGPUObjects)) {
        res.gpuObjects = maxGPUObjects;
    }

    if (!readString(doc, "pathToConfigForLibrary", res.pathToConfigForLibrary) ||
        !readFloatInPlace(doc, "detectConfThresh", res.detectConfThresh) ||
        !readIntInPlace(doc, "minPlateHeight", res.minPlateHeight) ||
        !readIntInPlace(doc, "minPlateWidth", res.minPlateWidth) ||
        !readIntInPlace(doc, "minSymbolsPlate", res.minSymbolsPlate) ||
        !readIntInPlace(doc, "maxSymbolsPlate", res.maxSymbolsPlate) ||
        !readIntInPlace(doc, "expandedResult", res.expandedResult) ||
        !readStringList(memberOrNull(doc, "plateTemplates"), res.plateTemplates) ||
        !readIntInPlace(doc, "port", res.port) || !readIntInPlace(doc, "mode", res.mode)) {
        return false;
    }
    return true;
}

}  // namespace

bool loadConfig(std::string path, ConfigSetting& res) {
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open()) {
            return false;
        }
        json doc;
        try {
            doc = json::parse(file, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
        } catch (const json::parse_error& e) {
            std::cerr << "[loadConfig] parse error at byte " << e.byte << std::endl;
            return false;
        }
        if (!doc.is_object()) {
            return false;
        }
        return fillSettings(doc, res);
    } catch (...) {
        // Range errors (a number too large for a double) and memory
        // exhaustion end the load like any other refusal.
        return false;
    }
}
