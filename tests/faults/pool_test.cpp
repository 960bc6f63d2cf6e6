// Clients that hold the library's fixed request pool: connections that never
// send, and clients that send a request head slowly and then fall silent. The
// pool is not ours to size, so the liveness probe's delay is measured and
// reported; what is asserted is that it is answered and the service survives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FaultChecks.h"
#include "RawClient.h"
#include "RawHttp.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using faults::Clock;
using faults::RawClient;

// Far beyond what the pool's time-outs explain, short of the test's limit.
constexpr auto kProbeTimeout = 30s;

struct ProbeAnswer {
    e2e::HttpResponse response;
    Clock::time_point at;
};

// POST /CheckRun, sent now and read on another thread.
class Probe {
  public:
    explicit Probe(int port) : connection_(port, kProbeTimeout) {
        connection_.send(e2e::HttpRequest{"POST", "/CheckRun"});
        sent_ = Clock::now();
        answer_ = std::async(std::launch::async, [this] {
            e2e::HttpResponse response = connection_.readResponse();
            return ProbeAnswer{std::move(response), Clock::now()};
        });
    }
    bool answered() const { return answer_.wait_for(0s) == std::future_status::ready; }
    ProbeAnswer get() { return answer_.get(); }
    Clock::time_point sent() const { return sent_; }

  private:
    e2e::HttpConnection connection_;
    Clock::time_point sent_;
    std::future<ProbeAnswer> answer_;
};

TEST(PoolHeld, TwoHundredIdleConnectionsForSixSeconds) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    {
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < 200; ++i) {
            idle.push_back(faults::connectTakenIn(server.port()));
        }
        const auto opened = Clock::now();
        Probe probe(server.port());

        std::this_thread::sleep_until(opened + 6s);
        const bool answeredWhileHeld = probe.answered();
        std::size_t droppedByServer = 0;
        for (const auto& client : idle) {
            client->poll();
            droppedByServer += client->closedByPeer() ? 1 : 0;
        }
        const auto released = Clock::now();
        idle.clear();

        const ProbeAnswer answer = probe.get();
        EXPECT_EQ(answer.response.status, 200);
        EXPECT_EQ(answer.response.body, "OK");
        faults::reportFigure("idleCheckRunDelay",
                             faults::millisecondsBetween(probe.sent(), answer.at));
        faults::reportFigure("idleCheckRunAfterRelease",
                             faults::millisecondsBetween(released, answer.at));
        ::testing::Test::RecordProperty("answeredWhileHeld", answeredWhileHeld ? "yes" : "no");
        ::testing::Test::RecordProperty("idleDroppedByServerIn6s",
                                        static_cast<int>(droppedByServer));
        std::printf(
            "[ figure   ] answered while held: %s; idle connections the server "
            "dropped within 6 s: %zu of 200 (pool %u)\n",
            answeredWhileHeld ? "yes" : "no", droppedByServer, faults::poolThreads());
        EXPECT_TRUE(server.running()) << server.describe();
    }
    faults::expectAlive(server);
    faults::expectCleanStop(server);
}

TEST(PoolHeld, SlowHeaderClientsAsManyAsThePoolHasThreads) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();

    const std::vector<std::string> pieces = {"POST /CheckRun HTTP/1.1\r\n", "Host: 127.0.0.1\r\n",
                                             "User-Agent: slow\r\n", "X-Slow: a", "bc"};
    std::vector<std::unique_ptr<RawClient>> slow;
    for (unsigned i = 0; i < faults::poolThreads(); ++i) {
        slow.push_back(faults::connectTakenIn(server.port()));
    }
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (p > 0) {
            std::this_thread::sleep_for(250ms);
        }
        for (const auto& client : slow) {
            ASSERT_TRUE(client->sendAll(pieces[p], Clock::now() + 2s));
        }
    }
    const auto lastByte = Clock::now();
    {
        Probe probe(server.port());

        // The slow clients never close: they are watched until the server does.
        // Each is refused once a read has waited 5 s, and its connection then
        // waits 5 s more for a next request, holding its thread all along.
        const auto deadline = lastByte + kProbeTimeout;
        while (Clock::now() < deadline && std::any_of(slow.begin(), slow.end(), [](const auto& c) {
                   return !c->closedByPeer();
               })) {
            for (const auto& client : slow) {
                client->poll();
            }
            std::this_thread::sleep_for(5ms);
        }
        const ProbeAnswer answer = probe.get();
        EXPECT_EQ(answer.response.status, 200);
        EXPECT_EQ(answer.response.body, "OK");

        Clock::time_point firstRefusal = Clock::time_point::max();
        Clock::time_point lastClose = lastByte;
        for (const auto& client : slow) {
            const auto refusal = faults::parseResponse(client->received());
            ASSERT_TRUE(refusal) << "no whole answer; got: " << client->received();
            EXPECT_EQ(refusal->status, 400);
            EXPECT_EQ(refusal->header("Content-Type"), "text/html");
            EXPECT_EQ(refusal->body, "Error 400");
            ASSERT_TRUE(client->closedByPeer())
                << "still open after " << kProbeTimeout.count() << " s";
            firstRefusal = std::min(firstRefusal, *client->firstByteAt());
            lastClose = std::max(lastClose, *client->closedAt());
        }
        // Otherwise the probe found a free thread and the pool was never full.
        EXPECT_GE(answer.at, firstRefusal)
            << "the probe was answered before any slow client timed out";

        faults::reportFigure("slowHeaderRefusedAfterLastByte",
                             faults::millisecondsBetween(lastByte, firstRefusal));
        faults::reportFigure("slowHeaderClosedAfterLastByte",
                             faults::millisecondsBetween(lastByte, lastClose));
        faults::reportFigure("slowHeaderCheckRunDelay",
                             faults::millisecondsBetween(probe.sent(), answer.at));
    }
    faults::expectAlive(server);
    faults::expectCleanStop(server);
}

}  // namespace
