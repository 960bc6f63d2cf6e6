// A stop that arrives while images wait for the engine: every image already
// taken in is still recognised and answered, then the process ends cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FaultChecks.h"
#include "InferenceAnswer.h"
#include "RawClient.h"
#include "RawHttp.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using faults::Clock;

constexpr int kImages = 8;
constexpr int kEngineMs = 200;

// The engine echoes each image as its result, so answers cannot be swapped.
std::string imageNumbered(int i) {
    return "{\"n\":" + std::to_string(i) + "}";
}

TEST(StopInFlight, EightImagesAnsweredThenExitZero) {
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    options.script = {{"inference", {{"delayMs", kEngineMs}}}, {"echoImage", true}};
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();

    // With the listen backlog of 5, a burst of connections loses handshakes and
    // their requests arrive up to a second late; so each connection is opened
    // once the server has taken the one before.
    std::vector<std::unique_ptr<e2e::HttpConnection>> images;
    std::vector<int> clientPorts;
    for (int i = 0; i < kImages; ++i) {
        images.push_back(std::make_unique<e2e::HttpConnection>(server.port(), 15s));
        clientPorts.push_back(images.back()->localPort());
        ASSERT_TRUE(faults::serverHasTakenIn(server.port(), {clientPorts.back()}, 5s));
    }
    for (int i = 0; i < kImages; ++i) {
        images[i]->send(e2e::multipartRequest("/ImageInference", {{"image", imageNumbered(i)}}));
    }
    // A request the server has read whole is handled to its end, stop or not.
    ASSERT_TRUE(faults::serverHasTakenIn(server.port(), clientPorts, 5s)) << server.describe();
    ASSERT_TRUE(server.waitForCall("lumo2inference")) << server.describe();

    const auto stopped = Clock::now();
    const e2e::HttpResponse stop =
        e2e::exchange(server.port(), e2e::HttpRequest{"POST", "/StopServer"});
    EXPECT_EQ(stop.status, 200);
    EXPECT_TRUE(server.running()) << "the images are still being recognised";
    // The engine is entered for a result only once an image is recognised.
    for (const nlohmann::json& call : server.trace()) {
        ASSERT_NE(call.at("function"), "lumo2GetResultJSON") << "an image was done before the stop";
    }

    for (int i = 0; i < kImages; ++i) {
        const e2e::HttpResponse answer = images[i]->readResponse();
        EXPECT_EQ(answer.status, 200) << "image " << i;
        const e2e::InferenceAnswer body = e2e::splitTimePeriod(answer.body);
        EXPECT_EQ(body.rest, "{\"status\":0,\"result\":" + imageNumbered(i) + "}");
        ASSERT_TRUE(body.timePeriod) << answer.body;
        EXPECT_GE(*body.timePeriod, static_cast<unsigned>(kEngineMs));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(stopped + 6s - Clock::now());
    const auto status = server.waitExit(left);
    ASSERT_TRUE(status) << "still running 6 s after the stop\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(0)) << *status;
    faults::reportFigure("exitAfterStop", faults::millisecondsBetween(stopped, Clock::now()));
    EXPECT_EQ(server.stderrText(), "");

    std::size_t recognised = 0;
    for (const nlohmann::json& call : server.trace()) {
        recognised += call.at("function") == "lumo2inference" ? 1 : 0;
    }
    EXPECT_EQ(recognised, static_cast<std::size_t>(kImages));
}

}  // namespace
