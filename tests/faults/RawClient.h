// Loopback clients that misbehave on purpose: they send part of a request,
// fall silent, vanish with a reset, or are watched many at a time. Every wait
// is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RawHttp.h"

namespace faults {

using Clock = std::chrono::steady_clock;

class RawClient {
  public:
    // Connects to 127.0.0.1:port; throws std::runtime_error when that fails or
    // takes longer than `timeout`.
    explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False when the bytes could not all be handed to the kernel by
    // `deadline`; throws std::runtime_error when the connection fails.
    bool sendAll(std::string_view bytes, Clock::time_point deadline);
    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void reset();
    void close();

    // Reads what has arrived, waiting at most `wait` for the first byte.
    // Returns false once the peer has ended the connection (end of stream or
    // reset); the first such sighting is remembered.
    bool poll(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    bool closedByPeer() const { return closedAt_.has_value(); }

    const std::string& received() const { return received_; }
    std::optional<Clock::time_point> firstByteAt() const { return firstByteAt_; }
    std::optional<Clock::time_point> closedAt() const { return closedAt_; }
    int localPort() const;

  private:
    int fd_ = -1;
    std::string received_;
    std::optional<Clock::time_point> firstByteAt_;
    std::optional<Clock::time_point> closedAt_;
};

// One whole response at the start of `bytes` (its body by Content-Length), or
// nothing while it is incomplete.
std::optional<e2e::HttpResponse> parseResponse(const std::string& bytes);

// True once the server side of every connection from `clientPorts` to
// `serverPort` on 127.0.0.1 exists (its handshake is complete) and holds no
// unread bytes, within `timeout`. On loopback a send is delivered at once, so
// what was sent before the call has then been read by the server process.
// Read from the kernel's table of IPv4 connections.
bool serverHasTakenIn(int serverPort, const std::vector<int>& clientPorts,
                      std::chrono::milliseconds timeout);

// A new client once the server has completed its handshake. The library's
// listen backlog of 5 loses handshakes when many clients connect at once, and
// the kernel then resets some of them: a test that needs every connection to
// reach the server opens them one after the other this way.
std::unique_ptr<RawClient> connectTakenIn(
    int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace faults
