// Two times the service's image figures are judged against, measured here
// without the service: the stand-in engine's own time per image (add, infer,
// fetch the result, as the worker calls them) and what a 1 ms sleep really
// lasts (the request thread's poll interval).
//
//   engine_time <engine config> <image file> <images>
// prints "engine_ms_per_image=<mean> sleep_1ms_ms=<mean>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "Tavrix2.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <engine config> <image file> <images>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int images = std::atoi(argv[3]);
    if (image.empty() || images <= 0) {
        std::fprintf(stderr, "no image or no count\n");
        return 2;
    }

    std::int32_t error = 0;
    Tavrix2Object engine = Tavrix2Init(argv[1], &error);
    if (engine == nullptr || error != 0) {
        std::fprintf(stderr, "engine init failed: %d\n", error);
        return 1;
    }
    static char result[10000];
    const auto data = reinterpret_cast<const unsigned char*>(image.data());
    const auto engineStart = Clock::now();
    for (int i = 0; i < images; ++i) {
        if (lumo2AddImage(engine, data, image.size()) != 0 || lumo2inference(engine) != 0 ||
            lumo2GetResultJSON(engine, result, sizeof(result)) != 0) {
            std::fprintf(stderr, "engine refused the image\n");
            return 1;
        }
    }
    const double engineMs = msSince(engineStart) / images;

    const int sleeps = 200;
    const auto sleepStart = Clock::now();
    for (int i = 0; i < sleeps; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double sleepMs = msSince(sleepStart) / sleeps;

    std::printf("engine_ms_per_image=%.4f sleep_1ms_ms=%.4f\n", engineMs, sleepMs);
    return 0;
}
