// One recognition job and, once the worker has run it, its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct ELEM {
    std::string image;     // encoded image file; emptied before the result is published
    std::size_t ID = 0;    // ticket; the result slot is ID % maxImages
    std::int32_t res = 0;  // engine code, 0 for success
    std::string json;      // engine result text; empty unless every engine call succeeded
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> t1;  // queued
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> t2;  // finished
};
