// What every fault case checks once the fault is over, and how it reports the
// figures it measures.
#pragma once

#include <chrono>
#include <string>

#include "ServerProcess.h"

namespace faults {

// The HTTP library's request pool: one thread per connection for the
// connection's whole life.
unsigned poolThreads();

// POST /CheckRun on a new connection is answered 200 "OK" within `timeout`.
void expectAlive(e2e::ServerProcess& server,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// POST /StopServer is answered and the process exits with status 0 within
// `timeout`, with nothing on standard error.
void expectCleanStop(e2e::ServerProcess& server,
                     std::chrono::milliseconds timeout = std::chrono::seconds(7));

// Recorded as a test property (in the XML report) and printed.
void reportFigure(const std::string& name, double milliseconds);

double millisecondsBetween(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to);

}  // namespace faults
