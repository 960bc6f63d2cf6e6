// Uploads whose clients go away halfway through the body: the library drops
// them before routing, so nothing of them may reach the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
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

constexpr std::size_t kBodySize = 1 << 20;
constexpr int kClients = 50;

// A whole upload whose Content-Length is exactly kBodySize.
std::string mebibyteUpload(int port) {
    const auto withImage = [](std::size_t size) {
        return e2e::multipartRequest("/ImageInference",
                                     {{"image", std::string(size, 'x'), "car.png", "image/png"}});
    };
    const std::size_t framing = withImage(0).body.size();
    const e2e::HttpRequest request = withImage(kBodySize - framing);
    return request.bytes(port);
}

// Sends the head and half the body, then vanishes: an orderly close or a reset.
std::string vanish(faults::RawClient& client, const std::string& halfUpload, bool withReset) {
    try {
        if (!client.sendAll(halfUpload, Clock::now() + 20s)) {
            return "half the upload could not be sent within 20 s";
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    if (withReset) {
        client.reset();
    } else {
        client.close();
    }
    return "";
}

TEST(VanishingUploads, FiftyClientsGoneHalfwayThroughAMebibyte) {
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();

    const std::string upload = mebibyteUpload(server.port());
    ASSERT_NE(upload.find("\r\nContent-Length: 1048576\r\n"), std::string::npos);
    const std::string half = upload.substr(0, upload.size() - kBodySize / 2);

    std::vector<std::unique_ptr<faults::RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(faults::connectTakenIn(server.port()));
    }
    std::vector<std::future<std::string>> uploads;
    for (int i = 0; i < kClients; ++i) {
        uploads.push_back(std::async(std::launch::async, vanish, std::ref(*clients[i]),
                                     std::cref(half), i % 2 == 1));
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(uploads[i].get(), "") << "client " << i;
    }
    EXPECT_TRUE(server.running()) << server.describe();
    faults::expectAlive(server);

    const e2e::HttpResponse answer = e2e::exchange(
        server.port(), e2e::multipartRequest("/ImageInference", {{"image", "after the faults"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(e2e::splitTimePeriod(answer.body).rest, R"({"status":0,"result":{}})");

    // Once the process has ended every connection has been dealt with, so the
    // trace is complete.
    faults::expectCleanStop(server);
    std::vector<std::size_t> added;
    for (const nlohmann::json& call : server.trace()) {
        if (call.at("function") == "lumo2AddImage") {
            added.push_back(call.at("size").get<std::size_t>());
        }
    }
    EXPECT_EQ(added, std::vector<std::size_t>{std::string("after the faults").size()});
}

}  // namespace
