// Requests the HTTP library refuses before any route runs: each gets the
// library's status with the error page, nothing reaches the engine, and the
// service goes on. A few rows just inside a limit show where the limit lies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "FaultChecks.h"
#include "InferenceAnswer.h"
#include "RawHttp.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string kBoundary = "fault-boundary-Zq81";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

enum class Ending {
    keepOpen,   // the client waits for the answer with its sending side open
    halfClose,  // the client shuts its sending side after the bytes
};

struct MalformedCase {
    std::string name;
    std::string bytes;
    Ending ending;
    int status;  // 0: the connection is closed without an answer
    std::string contentType;
    std::string body;  // without its timing member
    std::size_t imagesQueued;
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
    *out << c.name;
}

std::string requestBytes(const std::string& method, const std::string& target,
                         const std::string& version, e2e::Headers headers,
                         const std::string& body) {
    e2e::HttpRequest request{method, target, version};
    request.host = false;
    request.headers = {{"Host", "127.0.0.1"}};
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    request.body = body;
    return request.bytes(0);
}

std::string part(const std::string& name, const std::string& content) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           content + "\r\n";
}
const std::string kImagePart = part("image", "abc");
const std::string kClosing = "--" + kBoundary + "--\r\n";

std::string upload(const std::string& contentType, const std::string& body) {
    return requestBytes("POST", "/ImageInference", "HTTP/1.1", {{"Content-Type", contentType}},
                        body);
}

// The whole head and half the body its Content-Length announces.
std::string cutShort(const std::string& body) {
    const std::string whole = upload(kMultipart, body);
    return whole.substr(0, whole.size() - body.size() / 2);
}

std::string parts(int count) {
    std::string body = kImagePart;
    for (int i = 1; i < count; ++i) {
        body += part("p" + std::to_string(i), "x");
    }
    return body + kClosing;
}

// A request line of exactly `size` bytes, its CRLF included.
std::string requestLineOf(std::size_t size) {
    const std::string frame = "POST /CheckRun?q= HTTP/1.1\r\n";
    return requestBytes("POST", "/CheckRun?q=" + std::string(size - frame.size(), 'a'), "HTTP/1.1",
                        {}, "");
}

// A header line of exactly `size` bytes, its CRLF included.
std::string headerLineOf(std::size_t size) {
    const std::string frame = "X-Big: \r\n";
    return requestBytes("POST", "/CheckRun", "HTTP/1.1",
                        {{"X-Big", std::string(size - frame.size(), 'b')}}, "");
}

// Bytes that are no request line at all, without a line end.
std::string binaryGarbage() {
    std::string bytes;
    for (int i = 0; i < 600; ++i) {
        const char byte = static_cast<char>((i * 37 + 11) % 256);
        bytes += byte == '\n' ? '\x01' : byte;
    }
    return bytes;
}

const std::string kHtml = "text/html";

std::vector<MalformedCase> malformedCases() {
    const std::string cut = kImagePart + kClosing;
    return {
        {"MultipartWithoutClosingBoundary", upload(kMultipart, kImagePart), Ending::keepOpen, 400,
         kHtml, "Error 400", 0},
        {"ClosingBoundaryWithoutLineEnd", upload(kMultipart, kImagePart + "--" + kBoundary + "--"),
         Ending::keepOpen, 400, kHtml, "Error 400", 0},
        // Refused once the 5 s read time-out has passed.
        {"BodyCutShortSenderWaits", cutShort(cut), Ending::keepOpen, 400, kHtml, "Error 400", 0},
        {"BodyCutShortSenderHalfCloses", cutShort(cut), Ending::halfClose, 0, "", "", 0},
        {"BoundaryParameterMissing", upload("multipart/form-data", cut), Ending::keepOpen, 400,
         kHtml, "Error 400", 0},
        {"BoundaryEmpty", upload("multipart/form-data; boundary=", cut), Ending::keepOpen, 400,
         kHtml, "Error 400", 0},
        {"BodyUsesAnotherBoundary", upload("multipart/form-data; boundary=other", cut),
         Ending::keepOpen, 400, kHtml, "Error 400", 0},
        {"BoundaryFollowedByCharset", upload(kMultipart + "; charset=UTF-8", cut), Ending::keepOpen,
         400, kHtml, "Error 400", 0},
        {"Parts1024", upload(kMultipart, parts(1024)), Ending::keepOpen, 200, "application/json",
         R"({"status":0,"result":{}})", 1},
        {"Parts1025", upload(kMultipart, parts(1025)), Ending::keepOpen, 400, kHtml, "Error 400",
         0},
        {"RequestLine8192", requestLineOf(8192), Ending::keepOpen, 200, "text/plain", "OK", 0},
        {"RequestLine8193", requestLineOf(8193), Ending::keepOpen, 414, kHtml, "Error 414", 0},
        {"RequestLine9000", requestLineOf(9000), Ending::keepOpen, 414, kHtml, "Error 414", 0},
        {"HeaderLine8192", headerLineOf(8192), Ending::keepOpen, 200, "text/plain", "OK", 0},
        {"HeaderLine9000", headerLineOf(9000), Ending::keepOpen, 400, kHtml, "Error 400", 0},
        // A line end lets the library judge the line; without one it waits
        // for more until the 5 s read time-out and then hangs up.
        {"BinaryGarbage", binaryGarbage() + "\r\n\r\n", Ending::keepOpen, 400, kHtml, "Error 400",
         0},
        {"BinaryGarbageWithoutLineEnd", binaryGarbage(), Ending::keepOpen, 0, "", "", 0},
        {"MethodTrace", requestBytes("TRACE", "/CheckRun", "HTTP/1.1", {}, ""), Ending::keepOpen,
         400, kHtml, "Error 400", 0},
        {"VersionHttp20", requestBytes("POST", "/CheckRun", "HTTP/2.0", {}, ""), Ending::keepOpen,
         400, kHtml, "Error 400", 0},
    };
}

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, LibraryAnswersAndServiceGoesOn) {
    const MalformedCase& c = GetParam();
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();
    {
        e2e::HttpConnection connection(server.port(), 10s);
        connection.send(c.bytes);
        if (c.ending == Ending::halfClose) {
            connection.shutdownWrite();
        }
        if (c.status == 0) {
            EXPECT_TRUE(connection.closedByPeer());
        } else {
            const e2e::HttpResponse answer = connection.readResponse();
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.header("Content-Type"), c.contentType);
            EXPECT_EQ(e2e::splitTimePeriod(answer.body).rest, c.body);
        }
    }
    faults::expectAlive(server);
    faults::expectCleanStop(server);

    std::size_t added = 0;
    for (const nlohmann::json& call : server.trace()) {
        added += call.at("function") == "lumo2AddImage" ? 1 : 0;
    }
    EXPECT_EQ(added, c.imagesQueued);
}

INSTANTIATE_TEST_SUITE_P(Requests, Malformed, ::testing::ValuesIn(malformedCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
