// Interface of the recognition engine library libtavrix2.7.so as the service
// uses it: the object handle, the settings record and the five calls.
//
// The settings record crosses the library boundary by value and holds a
// std::vector<std::string>, so the library and its callers must be built
// against the same standard-library layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Tavrix2Errors.h"

// Forms of the plate-number text in the engine's result (typeResultNumberStr).
#define Tavrix2_RESULT_NUMBER_FULL 0
#define Tavrix2_RESULT_NUMBER_UTF8 1
#define Tavrix2_RESULT_NUMBER_1251 2
#define Tavrix2_RESULT_NUMBER_LATIN 3

// One engine object; only the library knows what it points to.
typedef void* Tavrix2Object;

struct Tavrix2Setting {
    float detectConfThresh = 0.25f;
    std::int32_t minPlateHeight = 12;
    std::int32_t minPlateWidth = 50;
    std::vector<std::string> templateCountries;
    bool turnNumber = true;
    std::int32_t memoryNumberFrames = 4;
    std::int32_t memoryNumberRepeat = 2;
    std::int32_t minSymbolsPlate = 6;
    std::int32_t maxSymbolsPlate = 15;
    bool mem = false;
    bool expandedResult = false;
    std::int32_t typeResultNumberStr = Tavrix2_RESULT_NUMBER_LATIN;
    bool bigSymbols = false;
    float detectConfPerson = 0.25f;
    float detectConfVehicle = 0.25f;
};

#if defined(__x86_64__)
// The record's layout is part of the library's binary interface.
static_assert(offsetof(Tavrix2Setting, detectConfThresh) == 0, "layout");
static_assert(offsetof(Tavrix2Setting, minPlateHeight) == 4, "layout");
static_assert(offsetof(Tavrix2Setting, minPlateWidth) == 8, "layout");
static_assert(offsetof(Tavrix2Setting, templateCountries) == 16, "layout");
static_assert(sizeof(std::vector<std::string>) == 24, "layout");
static_assert(offsetof(Tavrix2Setting, turnNumber) == 40, "layout");
static_assert(offsetof(Tavrix2Setting, memoryNumberFrames) == 44, "layout");
static_assert(offsetof(Tavrix2Setting, memoryNumberRepeat) == 48, "layout");
static_assert(offsetof(Tavrix2Setting, minSymbolsPlate) == 52, "layout");
static_assert(offsetof(Tavrix2Setting, maxSymbolsPlate) == 56, "layout");
static_assert(offsetof(Tavrix2Setting, mem) == 60, "layout");
static_assert(offsetof(Tavrix2Setting, expandedResult) == 61, "layout");
static_assert(offsetof(Tavrix2Setting, typeResultNumberStr) == 64, "layout");
static_assert(offsetof(Tavrix2Setting, bigSymbols) == 68, "layout");
static_assert(offsetof(Tavrix2Setting, detectConfPerson) == 72, "layout");
static_assert(offsetof(Tavrix2Setting, detectConfVehicle) == 76, "layout");
static_assert(sizeof(Tavrix2Setting) == 80, "layout");
#endif

extern "C" {

// Creates one engine object from the library's own configuration file.
// Success is a non-null handle with *error left at 0 (callers preset it).
Tavrix2Object Tavrix2Init(const char* pathConfig, std::int32_t* error);

// Applies recognition settings; the library keeps its own copy.
std::int32_t Tavrix2Settings(Tavrix2Object object, Tavrix2Setting settings);

// Hands over one encoded image file; the bytes must stay valid until the
// result has been fetched.
std::int32_t lumo2AddImage(Tavrix2Object object, const unsigned char* data, std::uint64_t size);

// Runs recognition on the images added since the last inference.
std::int32_t lumo2inference(Tavrix2Object object);

// Writes the result as a NUL-terminated JSON text of at most `capacity`
// bytes, the NUL included.
std::int32_t lumo2GetResultJSON(Tavrix2Object object, char* buffer, std::int32_t capacity);
}
