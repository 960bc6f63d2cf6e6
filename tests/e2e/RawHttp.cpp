/*
 * A small HTTP client over loopback TCP sockets that gives control over the exact bytes sent.
 * HttpRequest renders itself to text, HttpConnection sends it, and readResponse parses the answer
 * out of buffer_, which receiveMore fills from the socket. Bytes beyond one response stay in
 * buffer_ for the next readResponse on that connection. The exchange functions wrap this in a
 * connection of their own for a single request. Socket failures and missed deadlines are mostly
 * thrown as std::runtime_error, while PortReservation holds a free port by staying bound to it.
 */
#include "RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace e2e {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // std::tolower needs a value in the range of unsigned char, hence the casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads errno, so it has to be called before another call can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Returns -1 when the connection is not made, leaving errno to the caller; failure to create a
// socket throws.
int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    const sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // close may overwrite errno, which the caller still needs for its message.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int localPortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("getsockname");
    }
    return ntohs(address.sin_port);
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The comparison ignores case, and the first match wins when a name is repeated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t HttpResponse::headerCount(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(),
                         [&](const auto& entry) { return sameName(entry.first, name); });
}

// The kept headers retain their order and duplicates, so two results can be compared directly.
Headers HttpResponse::headersWithout(const std::vector<std::string>& names) const {
    Headers kept;
    for (const auto& entry : headers) {
        const bool drop = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return sameName(n, entry.first);
        });
        if (!drop) {
            kept.push_back(entry);
        }
    }
    return kept;
}

// Headers are written as given, without checks. With contentLength set, a body of "abc" adds
// "Content-Length: 3"; with it off, the caller can supply a different framing in `headers`.
std::string HttpRequest::bytes(int port) const {
    std::string text = method + " " + target + " " + version + "\r\n";
    if (host) {
        text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    if (contentLength) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

HttpRequest multipartRequest(const std::string& target, const std::vector<FormPart>& parts) {
    // The boundary is fixed, so no part's content may contain it as a delimiter line.
    const std::string boundary = "e2e-boundary-7MA4YWxkTrZu0gW";
    HttpRequest request;
    request.target = target;
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    for (const FormPart& part : parts) {
        request.body +=
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (!part.filename.empty()) {
            request.body += "; filename=\"" + part.filename + "\"";
        }
        request.body += "\r\n";
        if (!part.contentType.empty()) {
            request.body += "Content-Type: " + part.contentType + "\r\n";
        }
        // The blank line ends the part's headers. The line break after the content belongs to the
        // next delimiter, not to the content.
        request.body += "\r\n" + part.content + "\r\n";
    }
    request.body += "--" + boundary + "--\r\n";
    return request;
}

HttpConnection::HttpConnection(int port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {
    fd_ = connectTo(port);
    if (fd_ < 0) {
        fail("connect to 127.0.0.1:" + std::to_string(port));
    }
    // Timings measured on this connection are the server's alone.
    const int on = 1;
    // Turns off Nagle's algorithm, which can hold back a small segment until earlier data is
    // acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

HttpConnection::~HttpConnection() {
    close(fd_);
}

void HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE
        // would end the whole process by default. A call may take just part of the bytes, so the
        // loop continues with the rest.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The peer sees the end of the input, while its answer can still be read here.
void HttpConnection::shutdownWrite() {
    shutdown(fd_, SHUT_WR);
}

void HttpConnection::shutdownBoth() {
    shutdown(fd_, SHUT_RDWR);
}

int HttpConnection::localPort() const {
    return localPortOf(fd_);
}

// Appends one chunk to buffer_ and returns true, or returns false when the peer has closed or
// reset the connection. Passing the deadline throws, with the bytes received so far in the
// message.
bool HttpConnection::receiveMore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("no answer within " + std::to_string(timeout_.count()) +
                                     " ms; received so far: " + buffer_);
        }
        pollfd entry{fd_, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        // A poll that timed out or was interrupted goes round again, and the check at the top
        // decides whether time is up.
        if (ready <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ECONNRESET) {
                return false;
            }
            fail("recv");
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return got > 0;
    }
}

// One deadline covers head and body together. `bodyless` is for answers such as those to HEAD,
// which may announce a Content-Length without sending a body.
HttpResponse HttpConnection::readResponse(bool bodyless) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!receiveMore(deadline)) {
            throw std::runtime_error("connection closed before a whole response head; got: " +
                                     buffer_);
        }
    }
    const std::string head = buffer_.substr(0, headEnd);
    // The 4 is the length of the blank-line separator; what remains in buffer_ is the start of the
    // body.
    buffer_.erase(0, headEnd + 4);

    HttpResponse response;
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const auto firstBlank = statusLine.find(' ');
    const auto secondBlank = statusLine.find(' ', firstBlank + 1);
    if (firstBlank == std::string::npos) {
        throw std::runtime_error("bad status line: " + statusLine);
    }
    response.version = statusLine.substr(0, firstBlank);
    // For "HTTP/1.1 200 OK" the blanks are at 8 and 12, so 3 characters from position 9 are taken.
    // Without a second blank the count is very large and substr stops at the end of the line.
    response.status = std::stoi(statusLine.substr(firstBlank + 1, secondBlank - firstBlank - 1));
    response.reason = secondBlank == std::string::npos ? "" : statusLine.substr(secondBlank + 1);
    // The head was cut before its final line break, so the last header line finds no "\r\n". Its
    // substr then runs to the end of the head and the loop stops.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("bad header line: " + line);
        }
        response.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }

    if (bodyless) {
        return response;
    }
    if (const auto length = response.header("Content-Length")) {
        const std::size_t size = std::stoul(*length);
        while (buffer_.size() < size) {
            if (!receiveMore(deadline)) {
                throw std::runtime_error("connection closed inside a body; got: " + buffer_);
            }
        }
        response.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
    } else {
        // Without a Content-Length the body ends when the connection does. A peer that keeps it
        // open runs into the deadline, which throws.
        while (receiveMore(deadline)) {
        }
        response.body = std::move(buffer_);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        buffer_.clear();
    }
    return response;
}

// Waits up to timeout_ for the connection to end. New bytes, a timeout or a socket error give
// false; bytes already in buffer_ do not matter, and newly arrived ones are kept there.
bool HttpConnection::closedByPeer() {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    try {
        const std::size_t before = buffer_.size();
        return !receiveMore(deadline) && buffer_.size() == before;
    } catch (const std::runtime_error&) {
        return false;
    }
}

HttpResponse exchange(int port, std::string_view bytes, bool bodyless) {
    HttpConnection connection(port);
    connection.send(bytes);
    return connection.readResponse(bodyless);
}

HttpResponse exchange(int port, const HttpRequest& request) {
    // An answer to HEAD must be read without a body, or readResponse would wait for bytes that
    // never come.
    return exchange(port, request.bytes(port), request.method == "HEAD");
}

// Makes a real connection and closes it at once, so a listening server sees a client that sends
// nothing.
bool acceptsConnections(int port) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

PortReservation::PortReservation(bool shareable) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fail("socket");
    }
    const int on = 1;
    // The option has to be set before bind, and another socket can share the port only if it sets
    // the option too.
    if (shareable && setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        fail("SO_REUSEPORT");
    }
    // Port 0 lets the kernel pick a free port, which is read back after bind. The socket never
    // listens, so holding the port accepts no connections.
    const sockaddr_in address = loopback(0);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fail("bind 127.0.0.1:0");
    }
    port_ = localPortOf(fd_);
}

PortReservation::~PortReservation() {
    close(fd_);
}

}  // namespace e2e
