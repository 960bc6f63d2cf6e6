// POST /StopServer: its answer, what it waits for, and stops that meet.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "InferenceAnswer.h"
#include "RawHttp.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using e2e::HttpRequest;

// A kept-alive connection is served on after a stop only once its request
// thread has gone back to waiting for the next request; a thread still
// finishing its previous answer sees the stop and closes the connection.
// Give the threads time to get there.
void letKeptConnectionsIdle() {
    std::this_thread::sleep_for(100ms);
}

void expectStopAnswer(const e2e::HttpResponse& answer) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headersWithout({"Keep-Alive", "Connection"}),
              (e2e::Headers{{"Content-Length", "0"}}));
    EXPECT_EQ(answer.body, "");
}

TEST(Stop, IdleServerAnswersAndExits) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    e2e::HttpConnection connection(server.port(), 3s);
    connection.send(HttpRequest{"POST", "/StopServer"});
    expectStopAnswer(connection.readResponse());
    EXPECT_TRUE(connection.closedByPeer()) << "the stop's connection is closed after its answer";

    const auto status = server.waitExit(3s);
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(0)) << *status;
    EXPECT_FALSE(e2e::acceptsConnections(server.port()));
    EXPECT_EQ(server.stdoutText(), "");
    EXPECT_EQ(server.stderrText(), "");
}

TEST(Stop, WaitsForAnImageBeingRecognised) {
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    options.script = {{"inference", {{"delayMs", 300}}}};
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();

    e2e::HttpConnection image(server.port());
    image.send(e2e::multipartRequest("/ImageInference", {{"image", "abc"}}));
    ASSERT_TRUE(server.waitForCall("lumo2inference")) << server.describe();
    expectStopAnswer(e2e::exchange(server.port(), HttpRequest{"POST", "/StopServer"}));
    EXPECT_TRUE(server.running()) << "the image is still being recognised";

    const e2e::HttpResponse answer = image.readResponse();
    EXPECT_EQ(answer.status, 200);
    const e2e::InferenceAnswer body = e2e::splitTimePeriod(answer.body);
    EXPECT_EQ(body.rest, R"({"status":0,"result":{}})");
    ASSERT_TRUE(body.timePeriod) << answer.body;
    EXPECT_GE(*body.timePeriod, 300u);

    const auto status = server.waitExit(7s);
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(0)) << *status;
}

// Both connections are taken up by request threads first: a connection the
// server has not accepted yet when the stop comes is closed unanswered.
TEST(Stop, TwoAtOnceBothAnswered) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    e2e::HttpConnection first(server.port());
    e2e::HttpConnection second(server.port());
    for (e2e::HttpConnection* connection : {&first, &second}) {
        connection->send(HttpRequest{"POST", "/CheckRun"});
        ASSERT_EQ(connection->readResponse().body, "OK");
    }
    letKeptConnectionsIdle();
    const std::string stop = HttpRequest{"POST", "/StopServer"}.bytes(server.port());
    first.send(stop);
    second.send(stop);
    expectStopAnswer(first.readResponse());
    expectStopAnswer(second.readResponse());

    const auto status = server.waitExit(7s);
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(0)) << *status;
    EXPECT_EQ(server.stderrText(), "");
}

// A kept-alive connection is still served while the server stops; a second
// stop on it only gets its answer.
TEST(Stop, SecondStopOnKeptAliveConnection) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    e2e::HttpConnection kept(server.port());
    kept.send(HttpRequest{"POST", "/CheckRun"});
    ASSERT_EQ(kept.readResponse().body, "OK");
    letKeptConnectionsIdle();

    expectStopAnswer(e2e::exchange(server.port(), HttpRequest{"POST", "/StopServer"}));
    EXPECT_FALSE(server.waitExit(300ms)) << "the idle kept-alive connection holds the end";
    kept.send(HttpRequest{"POST", "/StopServer"});
    expectStopAnswer(kept.readResponse());

    const auto status = server.waitExit(7s);
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(0)) << *status;
    EXPECT_EQ(server.stderrText(), "");
}

}  // namespace
