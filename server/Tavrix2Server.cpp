#include "server/Tavrix2Server.h"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>

#include "pipeline/PushQueue.h"
#include "pipeline/RunQueue.h"
#include "pipeline/SharedState.h"
#include "server/AddFuncsHttp.h"
#include "server/HttpLibraryWorkarounds.h"
#include "server/InferenceResponse.h"

// The shared state, built in this order before main() and destroyed in the
// reverse order after it.
const std::string nameServer = "[Tavrix2Server]";
Tavrix2Object tvx2[maxGPUObjects];
ConfigSetting config;
TSQueue<ELEM> queueElems;
std::atomic<std::uint64_t> counter{0};
std::atomic<std::uint8_t> mapImages[maxImages];
ELEM resultsElem[maxImages];

namespace {

// Statuses of the image route beyond the engine's own codes.
const std::int32_t statusNoImagePart = 1000;
const std::int32_t statusQueueFull = 1001;
const std::int32_t statusSlotBusy = 1002;

// The first part named "image", as Request::get_file_value finds it, or null.
// Handlers receive the request as const, but the library's object is not.
httplib::MultipartFormData* imagePart(const httplib::Request& req) {
    auto& files = const_cast<httplib::Request&>(req).files;
    auto it = files.lower_bound("image");
    return it != files.end() && it->first == "image" ? &it->second : nullptr;
}

void handleImageInference(const httplib::Request& req, httplib::Response& res) {
    httplib::MultipartFormData* image = imagePart(req);
    std::string resStr;
    std::int32_t status = statusNoImagePart;
    std::uint64_t timePeriod = 0;
    if (image != nullptr) {
        // Moved, not copied: nothing reads the parts after the handler, and an
        // image can be tens of megabytes.
        switch (pushQueue(std::move(image->content), resStr, status, timePeriod)) {
            case 1:
                status = statusQueueFull;
                break;
            case 2:
                status = statusSlotBusy;
                break;
            default:
                break;
        }
    }
    res.set_content(inferenceResponse(status, resStr, timePeriod), "application/json");
}

void setErrorPage(const httplib::Request& req, httplib::Response& res) {
    keepErrorPageWhole(req);
    char buf[formatBufferSize];
    std::snprintf(buf, sizeof(buf), "Error %d", res.status);
    res.set_content(buf, "text/html");
}

void logExchange(const httplib::Request& req, const httplib::Response& res) {
    std::printf("%s", log(req, res).c_str());
    // A log read from a pipe or a file shows each exchange as it happens.
    std::fflush(stdout);
}

void applySettings(Tavrix2Object object) {
    Tavrix2Setting settings;
    settings.detectConfThresh = config.detectConfThresh;
    settings.maxSymbolsPlate = config.maxSymbolsPlate;
    settings.minSymbolsPlate = config.minSymbolsPlate;
    settings.minPlateWidth = config.minPlateWidth;
    settings.minPlateHeight = config.minPlateHeight;
    settings.templateCountries = config.plateTemplates;
    settings.expandedResult = config.expandedResult == 1;
    Tavrix2Settings(object, settings);
}

}  // namespace

void printHelp() {
    std::printf("Tavrix2Server - Tavrix2 Inference Server\nRun:\n");
    std::printf(" Tavrix2Server.exe -s <port> <config json path>\n");
    std::printf(" Tavrix2Server.exe -sl <port> <config json path>\n");
}

bool runHttpServer(int port, int mode) {
    if (!isPortNumber(port)) {
        return false;
    }
    httplib::Server svr;
    std::atomic<bool> stopRequested{false};

    installLibraryWorkarounds(svr);

    svr.Post("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/CheckRun", 302);
    });
    svr.Post("/CheckRun", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("OK", "text/plain");
    });
    svr.Post("/ImageInference", handleImageInference);
    svr.Post("/StopServer", [&svr, &stopRequested](const httplib::Request&, httplib::Response&) {
        if (!stopRequested.exchange(true)) {
            svr.stop();
        }
    });

    svr.set_error_handler(setErrorPage);
    if (mode == 1) {
        svr.set_logger(logExchange);
    }
    return svr.listen("localhost", port, 0);
}

int runServer(std::string configPath) {
    if (!loadConfig(configPath, config)) {
        std::printf("%s config error ...\n", nameServer.c_str());
        return 1;
    }
    for (ELEM& slot : resultsElem) {
        slot.ID = 0;
        slot.res = 0;
    }

    // gpuObjects is read and clamped but one engine object serves all.
    const int allThreads = 1;
    std::thread thr[maxGPUObjects];
    for (int i = 0; i < allThreads; ++i) {
        std::int32_t error = 0;
        tvx2[i] = Tavrix2Init(config.pathToConfigForLibrary.c_str(), &error);
        if (tvx2[i] == nullptr || error != 0) {
            std::printf("%sCann't init Tavrix2Object! Error = %d \n", nameServer.c_str(), error);
            return 1;
        }
        applySettings(tvx2[i]);
        try {
            thr[i] = std::thread(runQueue, i);
        } catch (const std::system_error&) {
            std::printf("%s cannot start the worker thread\n", nameServer.c_str());
            return 1;
        }
    }

    const bool listened = runHttpServer(config.port, config.mode);
    if (!listened) {
        std::printf("%s cannot listen on localhost:%d\n", nameServer.c_str(), config.port);
    }

    // Every request has been answered, so the queue is empty and the worker
    // waits in pop(); release it and join it so that no running thread
    // outlives its thread object or the queue it waits on.
    releaseWorkers(allThreads);
    for (std::thread& worker : thr) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    return listened ? 0 : 1;
}
