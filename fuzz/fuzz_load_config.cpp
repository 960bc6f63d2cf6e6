// Feeds arbitrary bytes to loadConfig as a configuration file and checks what
// an accepted file must always leave in the record.
#include "config/ConfigServer.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

std::string tempPath;

void removeTempFile() {
    std::remove(tempPath.c_str());
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_load_config: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    tempPath = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_load_config." +
               std::to_string(getpid()) + ".json";
    std::atexit(removeTempFile);
    // The loader's one-line complaints would cost more than the parse; the
    // fuzzer's own reports do not go through std::cerr.
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(tempPath.c_str(), "wb");
    if (!file) {
        fail("cannot write the temporary file");
    }
    if (size && std::fwrite(data, 1, size, file) != size) {
        fail("short write to the temporary file");
    }
    if (std::fclose(file) != 0) {
        fail("cannot close the temporary file");
    }

    ConfigSetting res{};
    bool ok = false;
    try {
        ok = loadConfig(tempPath, res);
    } catch (...) {
        fail("loadConfig threw");
    }
    if (!ok) {
        return 0;
    }
    if (res.versionTXS != 1) {
        fail("accepted with versionTXS other than 1");
    }
    if (res.maxImagesInQueue > maxImages) {
        fail("accepted with maxImagesInQueue above its bound");
    }
    if (res.gpuObjects < 1 || res.gpuObjects > static_cast<std::uint32_t>(maxGPUObjects)) {
        fail("accepted with gpuObjects outside 1..16");
    }
    return 0;
}
