// The service's settings record and the loader that fills it from the JSON
// configuration file named on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

const std::int32_t maxImages = 1000;    // upper bound of maxImagesInQueue
const std::int32_t maxGPUObjects = 16;  // upper bound of gpuObjects

struct ConfigSetting {
    // versionTXS, maxImagesInQueue and expandedResult have no construction
    // default: the global instance is zero-filled, so they read 0 there
    // until loadConfig writes them.
    std::int32_t versionTXS;
    std::int32_t maxImagesInQueue;
    std::string pathToConfigForLibrary;
    float detectConfThresh = 0.25f;
    std::int32_t minPlateHeight = 12;
    std::int32_t minPlateWidth = 60;
    std::vector<std::string> plateTemplates;
    std::int32_t minSymbolsPlate = 6;
    std::int32_t maxSymbolsPlate = 15;
    std::uint32_t gpuObjects = 1;  // read and clamped; one engine object is created regardless
    std::int32_t mode = 0;         // 1 turns the request log on
    std::int32_t port = 8080;
    std::int32_t expandedResult;
};

// Reads the file at `path` into `res`. Returns false when the file cannot be
// opened, is not one JSON object, has a version other than 1, lacks
// plateTemplates, or holds a value of the wrong type; fields read before the
// failing key keep their new values. A syntax error and a wrong version each
// print one line on standard error. Never throws.
bool loadConfig(std::string path, ConfigSetting& res);
