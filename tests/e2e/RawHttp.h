// HTTP over a plain loopback socket, for exact control of the bytes sent and
// an exact view of the bytes received.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    Headers headers;  // in the order received
    std::string body;

    // The first header of that name (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
    // The headers without those named (letter case ignored).
    Headers headersWithout(const std::vector<std::string>& names) const;
};

struct HttpRequest {
    HttpRequest() = default;
    HttpRequest(std::string method, std::string target, std::string version = "HTTP/1.1")
        : method(std::move(method)), target(std::move(target)), version(std::move(version)) {}

    std::string method = "POST";
    std::string target = "/";
    std::string version = "HTTP/1.1";
    Headers headers;  // sent in this order, after Host
    std::string body;
    bool host = true;           // send "Host: 127.0.0.1:<port>" first
    bool contentLength = true;  // send "Content-Length" last, for the body's size

    std::string bytes(int port) const;
};

// One part of a multipart/form-data body.
struct FormPart {
    FormPart(std::string name, std::string content, std::string filename = "",
             std::string contentType = "")
        : name(std::move(name)),
          content(std::move(content)),
          filename(std::move(filename)),
          contentType(std::move(contentType)) {}

    std::string name;
    std::string content;
    std::string filename;  // empty: no filename attribute
    std::string contentType;
};
// A POST of `parts` as multipart/form-data.
HttpRequest multipartRequest(const std::string& target, const std::vector<FormPart>& parts);

// One client connection to 127.0.0.1:port. Every wait is bounded by the
// connection's time-out; failures throw std::runtime_error.
class HttpConnection {
  public:
    explicit HttpConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void send(std::string_view bytes);
    void send(const HttpRequest& request) { send(request.bytes(port_)); }
    void shutdownWrite();
    // Ends both directions; a send blocked in another thread returns.
    void shutdownBoth();
    // Reads one response. `bodyless` for an answer to HEAD. A body without a
    // Content-Length runs to the end of the connection.
    HttpResponse readResponse(bool bodyless = false);
    // True when the server closes the connection, with no further bytes,
    // within the time-out.
    bool closedByPeer();
    int localPort() const;
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  private:
    // Appends what arrives to buffer_; false at the end of the stream.
    bool receiveMore(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    int port_;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
};

// Opens a connection, sends the bytes and reads one response.
HttpResponse exchange(int port, std::string_view bytes, bool bodyless = false);
HttpResponse exchange(int port, const HttpRequest& request);

// True when a connection to 127.0.0.1:port is accepted right now.
bool acceptsConnections(int port);

// A TCP port on 127.0.0.1 kept bound (not listening) for the object's life,
// so that no other test picks it. With `shareable` the socket allows port
// reuse and a server of the same user can bind the port beside it; without,
// the port is held against every other bind.
class PortReservation {
  public:
    explicit PortReservation(bool shareable = true);
    ~PortReservation();
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;

    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace e2e
