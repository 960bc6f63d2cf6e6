// How request bodies are framed and read: a compressed body is refused before
// it is read, never inflated; a request with neither a length nor chunks has
// an empty body and is handled at once; chunked and identity bodies are read
// as they are.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Compression.h"
#include "Curl.h"
#include "RawHttp.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using e2e::HttpRequest;

// The engine double answers with the image bytes it was given.
e2e::ServerOptions echoingEngine() {
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    options.script = {{"echoImage", true}};
    return options;
}

// Peak resident memory in KiB, from /proc.
long peakResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

double millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

const std::string kImage = R"("plate")";

HttpRequest encoded(HttpRequest request, const std::string& coding,
                    std::string (*encode)(const std::string&)) {
    request.body = encode(request.body);
    request.headers.emplace_back("Content-Encoding", coding);
    return request;
}

HttpRequest upload() {
    return e2e::multipartRequest("/ImageInference", {{"image", kImage}});
}

struct EncodedCase {
    std::string name;
    HttpRequest request;
};

void PrintTo(const EncodedCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EncodedCase> inflatedByTheLibrary() {
    HttpRequest probe{"POST", "/CheckRun"};
    probe.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    probe.body = "a=1";
    HttpRequest stop{"POST", "/StopServer"};
    stop.body = "x";
    HttpRequest put = upload();
    put.method = "PUT";
    put.target = "/nothing";
    HttpRequest pri = upload();
    pri.method = "PRI";
    return {
        {"GzipUpload", encoded(upload(), "gzip", e2e::gzipped)},
        {"DeflateUpload", encoded(upload(), "deflate", e2e::deflated)},
        {"BrotliUpload", encoded(upload(), "br", e2e::brotliCompressed)},
        {"BrotliLast", encoded(upload(), "identity, br", e2e::brotliCompressed)},
        {"GzipProbe", encoded(probe, "gzip", e2e::gzipped)},
        {"GzipStopDoesNotStop", encoded(stop, "gzip", e2e::gzipped)},
        {"GzipPutWithoutRoute", encoded(put, "gzip", e2e::gzipped)},
        {"GzipPri", encoded(pri, "gzip", e2e::gzipped)},
    };
}

class CompressedBody : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(CompressedBody, RefusedUnreadAndNothingQueued) {
    e2e::ServerProcess server(echoingEngine());
    ASSERT_TRUE(server.start()) << server.describe();
    {
        e2e::HttpConnection connection(server.port());
        connection.send(GetParam().request);
        const e2e::HttpResponse answer = connection.readResponse();
        EXPECT_EQ(answer.status, 415);
        EXPECT_EQ(answer.body, "Error 415");
        EXPECT_EQ(answer.header("Content-Type"), "text/html");
        EXPECT_EQ(answer.header("Content-Length"), "9");
        // The body is still in the connection: it cannot carry another request.
        EXPECT_EQ(answer.header("Connection"), "close");
    }
    EXPECT_EQ(e2e::exchange(server.port(), HttpRequest{"POST", "/CheckRun"}).body, "OK");
    ASSERT_TRUE(server.stop()->exitedWith(0)) << server.describe();
    EXPECT_EQ(server.trace("lumo2AddImage").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ContentEncoding, CompressedBody,
                         ::testing::ValuesIn(inflatedByTheLibrary()),
                         [](const auto& info) { return info.param.name; });

// Codings the library does not inflate reach the engine byte for byte.
TEST(ContentEncoding, IdentityUploadIsRecognised) {
    e2e::ServerProcess server(echoingEngine());
    ASSERT_TRUE(server.start()) << server.describe();
    HttpRequest request = upload();
    request.headers.emplace_back("Content-Encoding", "identity");
    const e2e::HttpResponse answer = e2e::exchange(server.port(), request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.rfind(R"({"status":0,"result":)" + kImage, 0), 0u) << answer.body;
}

// Half a megabyte that would inflate to 512 MiB: refused at once, and the
// service's peak memory does not follow what the body would become.
TEST(ContentEncoding, SmallBodyThatWouldInflateHugelyIsRefusedAtOnce) {
    e2e::ServerProcess server(echoingEngine());
    ASSERT_TRUE(server.start()) << server.describe();
    HttpRequest request{"POST", "/ImageInference"};
    request.headers = {{"Content-Type", "multipart/form-data; boundary=x"},
                       {"Content-Encoding", "gzip"}};
    request.body = e2e::gzippedZeros(512u << 20);
    const long before = peakResidentKib(server.pid());
    ASSERT_GT(before, 0);

    e2e::HttpConnection connection(server.port());
    // The service answers before the body; the body is sent beside the
    // reading, and its end may meet a closed connection.
    const auto sent = std::chrono::steady_clock::now();
    std::thread sender([&connection, bytes = request.bytes(server.port())] {
        try {
            connection.send(bytes);
        } catch (const std::runtime_error&) {
        }
    });
    // Ends the sending however the reading ends.
    struct StopSending {
        e2e::HttpConnection& connection;
        std::thread& sender;
        ~StopSending() {
            connection.shutdownBoth();
            sender.join();
        }
    };
    double waited = 0;
    e2e::HttpResponse answer;
    {
        StopSending stopSending{connection, sender};
        answer = connection.readResponse();
        waited = millisSince(sent);
    }

    EXPECT_EQ(answer.status, 415);
    EXPECT_LT(waited, 1000.0);
    const long grown = peakResidentKib(server.pid()) - before;
    EXPECT_LT(grown, 32 * 1024) << "peak memory grew by " << grown << " KiB";
    EXPECT_EQ(e2e::exchange(server.port(), HttpRequest{"POST", "/CheckRun"}).body, "OK");
}

struct NoLengthCase {
    std::string name;
    HttpRequest request;
    int status;
    std::string body;
    bool stops;
};

void PrintTo(const NoLengthCase& c, std::ostream* out) {
    *out << c.name;
}

HttpRequest withoutLength(const std::string& method, const std::string& target,
                          const std::string& version = "HTTP/1.1") {
    HttpRequest request{method, target, version};
    request.contentLength = false;
    return request;
}

std::vector<NoLengthCase> noLengthCases() {
    return {
        {"Probe", withoutLength("POST", "/CheckRun"), 200, "OK", false},
        {"Inference", withoutLength("POST", "/ImageInference"), 200, R"({"status":1000})", false},
        {"Redirect", withoutLength("POST", "/"), 302, "", false},
        {"Stop", withoutLength("POST", "/StopServer"), 200, "", true},
        {"PutWithoutRoute", withoutLength("PUT", "/nothing"), 404, "Error 404", false},
        {"Http10Probe", withoutLength("POST", "/CheckRun", "HTTP/1.0"), 200, "OK", false},
    };
}

class BodyWithoutLength : public ::testing::TestWithParam<NoLengthCase> {};

// Neither Content-Length nor Transfer-Encoding: the body is empty, so the
// answer comes without waiting for the client to close or time out.
TEST_P(BodyWithoutLength, HandledAtOnce) {
    const NoLengthCase& c = GetParam();
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    e2e::HttpConnection connection(server.port(), 15s);
    const auto sent = std::chrono::steady_clock::now();
    connection.send(c.request);
    const e2e::HttpResponse answer = connection.readResponse();
    EXPECT_LT(millisSince(sent), 1000.0);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.stops) {
        const auto status = server.waitExit();
        ASSERT_TRUE(status) << "still running\n" << server.describe();
        EXPECT_TRUE(status->exitedWith(0)) << *status;
    } else {
        EXPECT_TRUE(server.running());
    }
}

INSTANTIATE_TEST_SUITE_P(NoLength, BodyWithoutLength, ::testing::ValuesIn(noLengthCases()),
                         [](const auto& info) { return info.param.name; });

// What a user types: curl -X POST sends no length at all.
TEST(BodyWithoutLength, CurlPostWithoutData) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(e2e::curl(server.dir(), {"-X", "POST", base + "/CheckRun"}), "OK");
    EXPECT_EQ(e2e::curl(server.dir(), {"-X", "POST", base + "/StopServer"}), "");
    const auto status = server.waitExit();
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(0)) << *status;
    EXPECT_LT(millisSince(sent), 3000.0);
}

// A chunked body keeps its own framing.
TEST(ChunkedBody, UploadReachesTheEngine) {
    e2e::ServerProcess server(echoingEngine());
    ASSERT_TRUE(server.start()) << server.describe();
    HttpRequest request = upload();
    std::ostringstream chunked;
    chunked << std::hex << request.body.size() << "\r\n" << request.body << "\r\n0\r\n\r\n";
    request.body = chunked.str();
    request.contentLength = false;
    request.headers.emplace_back("Transfer-Encoding", "chunked");
    const e2e::HttpResponse answer = e2e::exchange(server.port(), request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.rfind(R"({"status":0,"result":)" + kImage, 0), 0u) << answer.body;
}

}  // namespace
