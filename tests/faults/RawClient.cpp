/*
 * Drives non-blocking loopback TCP sockets by hand, parses the answers they collect and watches
 * the kernel's connection table. Sending and reading both try the socket until it would block, and
 * sending then polls for room up to a deadline. Received bytes pile up in one buffer, whose text
 * the parser can be given again after each read until a whole response is there. The table lookup
 * tells from outside the server whether it has read what clients sent.
 */
#include "RawClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace faults {

namespace {

// Reads errno, so call it before anything else can change that value, or restore the value first.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Returns a positive number when ready, 0 on time-out and a negative one on error. The time left
// is worked out anew after each signal, so interruptions don't lengthen the wait, and a deadline
// already past still gets one immediate check.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready;
    }
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// The destructor does not run when a constructor throws, so each failure path after the socket
// exists closes it first.
RawClient::RawClient(int port, std::chrono::milliseconds timeout) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS) {
            // Closing may overwrite errno, which the message still needs.
            const int saved = errno;
            ::close(fd_);
            errno = saved;
            fail("connect to 127.0.0.1:" + std::to_string(port));
        }
        // A pending connect makes the socket writable whether it succeeded or failed, and SO_ERROR
        // tells which.
        int error = 0;
        socklen_t length = sizeof(error);
        if (waitFor(fd_, POLLOUT, Clock::now() + timeout) <= 0 ||
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd_);
            errno = error;
            fail("connect to 127.0.0.1:" + std::to_string(port) + " within " +
                 std::to_string(timeout.count()) + " ms");
        }
    }
    const int on = 1;
    // Small fragments leave at once instead of being held back to be merged with later ones.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

RawClient::~RawClient() {
    close();
}

bool RawClient::sendAll(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has dropped would raise SIGPIPE
        // and by default end the test process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            // The kernel may take only part: if it accepts 300 of 1000 bytes, the next round
            // offers the remaining 700.
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fail("send (" + std::to_string(bytes.size()) + " bytes left)");
        }
        // The deadline matters only here, when the send buffer is full; bytes the kernel accepts
        // straight away go out even after it.
        if (waitFor(fd_, POLLOUT, deadline) <= 0) {
            return false;
        }
    }
    return true;
}

void RawClient::shutdownWrite() {
    shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
    if (fd_ < 0) {
        return;
    }
    // Lingering switched on with zero seconds makes the close drop unsent data and send a reset.
    const linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    close();
}

void RawClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the descriptor as gone, so a repeated close or the destructor cannot close a
        // number that has since been reused.
        fd_ = -1;
    }
}

bool RawClient::poll(std::chrono::milliseconds wait) {
    // Tested before the descriptor, so a client that saw the peer's end may still be polled after
    // its own close.
    if (closedAt_) {
        return false;
    }
    if (fd_ < 0) {
        throw std::logic_error("poll on a closed client");
    }
    if (waitFor(fd_, POLLIN, Clock::now() + wait) <= 0) {
        return true;
    }
    // Drains the socket until it would block, so one call can gather many chunks although it waits
    // only once.
    for (;;) {
        char chunk[65536];
        const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
        if (got > 0) {
            if (!firstByteAt_) {
                firstByteAt_ = Clock::now();
            }
            received_.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // A reset counts as the peer's end, just like a read of zero bytes; other errors throw.
        if (got < 0 && errno != ECONNRESET) {
            fail("recv");
        }
        closedAt_ = Clock::now();
        return false;
    }
}

int RawClient::localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("getsockname");
    }
    return ntohs(address.sin_port);
}

std::optional<e2e::HttpResponse> parseResponse(const std::string& bytes) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream head(bytes.substr(0, headEnd));
    e2e::HttpResponse response;
    std::string line;
    std::getline(head, line);
    std::istringstream status(line);
    status >> response.version >> response.status;
    std::getline(status, response.reason);
    response.reason = trim(response.reason.substr(0, response.reason.find('\r')));
    while (std::getline(head, line)) {
        line = line.substr(0, line.find('\r'));
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("bad header line: " + line);
        }
        response.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // Without the header the length is 0, and the response is complete as soon as its head is.
    const std::size_t length = std::stoul(response.header("Content-Length").value_or("0"));
    // The 4 covers the blank-line separator: with the head ending at 40 and a length of 2, at
    // least 46 bytes are needed. Bytes beyond that are ignored.
    if (bytes.size() < headEnd + 4 + length) {
        return std::nullopt;
    }
    response.body = bytes.substr(headEnd + 4, length);
    return response;
}

namespace {

// Unread bytes of each IPv4 connection, keyed by (local port, remote port).
std::map<std::pair<int, int>, long> receiveQueues() {
    std::map<std::pair<int, int>, long> table;
    std::ifstream file("/proc/net/tcp");
    std::string line;
    std::getline(file, line);  // column titles
    // Takes the hexadecimal port after the colon: "0100007F:1F90" gives 8080.
    const auto portOf = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;  // queues: "tx:rx" in hex
        fields >> slot >> local >> remote >> state >> queues;
        // The receive queue follows the colon, so "00000000:0000000A" is stored as 10 unread
        // bytes.
        table[{portOf(local), portOf(remote)}] =
            std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return table;
}

}  // namespace

bool serverHasTakenIn(int serverPort, const std::vector<int>& clientPorts,
                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The table is read at least once, even with a zero timeout. An empty port list succeeds at
    // once.
    do {
        const auto table = receiveQueues();
        const auto takenIn = [&](int clientPort) {
            // Putting the server's port first selects its end of the connection, not the client's.
            // A missing row means not yet, so the loop tries again.
            const auto server = table.find({serverPort, clientPort});
            return server != table.end() && server->second == 0;
        };
        if (std::all_of(clientPorts.begin(), clientPorts.end(), takenIn)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() < deadline);
    return false;
}

std::unique_ptr<RawClient> connectTakenIn(int port, std::chrono::milliseconds timeout) {
    auto client = std::make_unique<RawClient>(port, timeout);
    // Connecting and being taken in each get the full timeout, so the call can last about twice as
    // long. On failure the exception destroys the client, which closes its socket.
    if (!serverHasTakenIn(port, {client->localPort()}, timeout)) {
        throw std::runtime_error("the server did not take in a connection within " +
                                 std::to_string(timeout.count()) + " ms");
    }
    return client;
}

}  // namespace faults
