/*
 * Shared end-of-test checks against a running server process, plus small timing helpers. The two
 * server checks catch exceptions and turn them into test failures that carry the server's
 * description, so a broken connection fails the test without unwinding through it.
 */
#include "FaultChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "RawHttp.h"

namespace faults {

unsigned poolThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    // The count may be unknown and reported as 0, and the guard keeps the unsigned subtraction
    // from wrapping. 16 hardware threads give 15, while 4 give the floor of 8.
    return std::max(8u, hardware > 0 ? hardware - 1 : 0u);
}

void expectAlive(e2e::ServerProcess& server, std::chrono::milliseconds timeout) {
    try {
        e2e::HttpConnection connection(server.port(), timeout);
        connection.send(e2e::HttpRequest{"POST", "/CheckRun"});
        const e2e::HttpResponse answer = connection.readResponse();
        EXPECT_EQ(answer.status, 200) << server.describe();
        EXPECT_EQ(answer.body, "OK") << server.describe();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "/CheckRun: " << e.what() << "\n" << server.describe();
    }
}

void expectCleanStop(e2e::ServerProcess& server, std::chrono::milliseconds timeout) {
    try {
        const auto status = server.stop(timeout);
        // A failed assertion returns from the whole function, so an empty status is never
        // dereferenced and the standard error check is skipped.
        ASSERT_TRUE(status) << "still running " << timeout.count() << " ms after the stop\n"
                            << server.describe();
        EXPECT_TRUE(status->exitedWith(0)) << *status << "\n" << server.describe();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "/StopServer: " << e.what() << "\n" << server.describe();
    }
    // Also reached after a caught exception.
    EXPECT_EQ(server.stderrText(), "");
}

void reportFigure(const std::string& name, double milliseconds) {
    ::testing::Test::RecordProperty(name, std::to_string(static_cast<long>(milliseconds)));
    std::printf("[ figure   ] %s: %.0f ms\n", name.c_str(), milliseconds);
    std::fflush(stdout);
}

double millisecondsBetween(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace faults
