// The request log on standard output: one block per exchange, byte for
// byte, written as each exchange ends, and only in mode 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "RawHttp.h"
#include "ServerProcess.h"

namespace {

using e2e::Headers;
using e2e::HttpRequest;

// Opens every block. The concurrency test also splits the output at this line.
const std::string kStart = "================================\n";
const std::string kMiddle = "--------------------------------\n";

// The response half of a block, from what the client received.
std::string responseHalf(const e2e::HttpResponse& answer) {
    // The status comes before the version, and the version is HTTP/1.1 even when the request was
    // HTTP/1.0.
    std::string text = kMiddle + std::to_string(answer.status) + " HTTP/1.1\n";
    // Header order is kept as received, so the log must list the headers in the order they were
    // sent.
    for (const auto& [name, value] : answer.headers) {
        text += name + ": " + value + "\n";
    }
    // An empty line ends the headers. The last newline is there for an empty body too, so a block
    // without a body ends in two empty lines.
    return text + "\n" + answer.body + "\n";
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since an empty string is found at every position
// and the loop would not end.
std::string substitute(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The request half; "{port}" and "{remote}" stand for the server's port and
// the client's.
std::string requestHalf(const std::string& requestLine, const Headers& headers, int port,
                        int remote) {
    // No newline is added after the request line: it brings its own, or has none when the log cut
    // it, and then the first header follows on the same line.
    std::string text = kStart + requestLine;
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\n";
    }
    text = substitute(text, "{port}", std::to_string(port));
    return substitute(text, "{remote}", std::to_string(remote));
}

// A request's own headers as logged, in name order with the address entries.
Headers logged(Headers before, Headers after = {}) {
    // Nothing is sorted here. The caller must pass in `before` the names that sort ahead of
    // LOCAL_ADDR and in `after` those behind REMOTE_PORT, each already in order, ignoring case.
    before.insert(before.end(), {{"LOCAL_ADDR", "127.0.0.1"},
                                 {"LOCAL_PORT", "{port}"},
                                 {"REMOTE_ADDR", "127.0.0.1"},
                                 {"REMOTE_PORT", "{remote}"}});
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

// The port is known only once a server runs, so the cases hold a placeholder that requestHalf
// fills in.
const std::pair<std::string, std::string> kHost{"Host", "127.0.0.1:{port}"};
// Expected for requests without a body, unless contentLength was switched off.
const std::pair<std::string, std::string> kNoLength{"Content-Length", "0"};

// A request and the request half of its log block. The response half is not stored, because the
// test builds it from the answer it receives.
struct LogCase {
    std::string name;
    HttpRequest request;
    std::string raw;          // sent instead of `request` when not empty
    std::string requestLine;  // as logged, with its newline
    Headers headers;          // as logged
};

void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.name;
}

// Content-Length and Host are not part of the given headers; they are added when the request is
// turned into bytes, which is why the expected lists name them separately.
HttpRequest withHeaders(const std::string& method, const std::string& target, Headers headers,
                        const std::string& body = "") {
    HttpRequest request{method, target};
    request.headers = std::move(headers);
    request.body = body;
    return request;
}

std::vector<LogCase> logCases() {
    // Kept in a variable because the expected block needs its body size and its own first header.
    const HttpRequest upload =
        e2e::multipartRequest("/ImageInference", {{"image", "not an image"}});
    // 2 + 8190 = 8192 characters. The log is expected to keep the first 8190, "a=" and 8188 times
    // b, without a newline, while the logged Content-Length still says 8192.
    const std::string form = "a=" + std::string(8190, 'b');
    HttpRequest http10{"POST", "/CheckRun", "HTTP/1.0"};
    // Leaves the Host header out, so this case expects no kHost entry.
    http10.host = false;
    HttpRequest noLength{"POST", "/CheckRun"};
    noLength.contentLength = false;
    // QueryAndForm shows both parameter sources merged and sorted by name: b=2&a=1 and c=3&a=0
    // give a=1&a=0&b=2&c=3, with the query's a ahead of the form's. Header names sort without
    // regard to case, so "accept" precedes "Content-Length". For the overlong request line method,
    // version and path are all logged empty, which leaves two spaces and a newline, and not even
    // the address entries appear.
    return {
        {"Probe", HttpRequest{"POST", "/CheckRun"}, "", "POST HTTP/1.1 /CheckRun\n",
         logged({kNoLength, kHost})},
        {"NotFound", HttpRequest{"GET", "/nothing"}, "", "GET HTTP/1.1 /nothing\n",
         logged({kNoLength, kHost})},
        {"Redirect", HttpRequest{"POST", "/"}, "", "POST HTTP/1.1 /\n", logged({kNoLength, kHost})},
        {"Stop", HttpRequest{"POST", "/StopServer"}, "", "POST HTTP/1.1 /StopServer\n",
         logged({kNoLength, kHost})},
        {"UploadWithoutParts", upload, "", "POST HTTP/1.1 /ImageInference\n",
         logged({{"Content-Length", std::to_string(upload.body.size())},
                 upload.headers.at(0),
                 kHost})},
        {"QueryAndForm",
         withHeaders("POST", "/CheckRun?b=2&a=1",
                     {{"Content-Type", "application/x-www-form-urlencoded"}}, "c=3&a=0"),
         "", "POST HTTP/1.1 /CheckRun?a=1&a=0&b=2&c=3\n",
         logged({{"Content-Length", "7"},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 kHost})},
        {"ClientHeadersSorted",
         withHeaders("POST", "/CheckRun", {{"Zeta", "z"}, {"accept", "*/*"}, {"X-Custom", "v"}}),
         "", "POST HTTP/1.1 /CheckRun\n",
         logged({{"accept", "*/*"}, kNoLength, kHost}, {{"X-Custom", "v"}, {"Zeta", "z"}})},
        // The headers as the client sent them, though the service answers
        // plainly and reads no body where none was framed.
        {"AcceptEncodingAsSent",
         withHeaders("POST", "/CheckRun",
                     {{"Accept-Encoding", "gzip, deflate"}, {"accept-encoding", "br"}}),
         "", "POST HTTP/1.1 /CheckRun\n",
         logged(
             {{"Accept-Encoding", "gzip, deflate"}, {"accept-encoding", "br"}, kNoLength, kHost})},
        {"NoLengthAsSent", noLength, "", "POST HTTP/1.1 /CheckRun\n", logged({kHost})},
        {"RefusedEncodingAsSent",
         withHeaders("POST", "/ImageInference",
                     {{"Connection", "keep-alive"}, {"Content-Encoding", "gzip"}}),
         "", "POST HTTP/1.1 /ImageInference\n",
         logged({{"Connection", "keep-alive"}, {"Content-Encoding", "gzip"}, kNoLength, kHost})},
        {"Http10", http10, "", "POST HTTP/1.0 /CheckRun\n", logged({kNoLength})},
        {"LongParametersCut",
         withHeaders("POST", "/CheckRun", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     form),
         "", "POST HTTP/1.1 /CheckRun?" + form.substr(0, 8190),
         logged({{"Content-Length", std::to_string(form.size())},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 kHost})},
        {"LongRequestLine",
         HttpRequest{},
         "POST /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
         "  \n",
         {}},
    };
}

class RequestLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(RequestLog, OneBlockPerExchange) {
    const LogCase& c = GetParam();
    e2e::ServerOptions options;
    // Mode 1 switches the log on; QuietMode below covers other values.
    options.config["mode"] = 1;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();

    // The connection is held by the test because its local port is needed for the REMOTE_PORT
    // entry.
    e2e::HttpConnection connection(server.port());
    connection.send(c.raw.empty() ? c.request.bytes(server.port()) : c.raw);
    const e2e::HttpResponse answer = connection.readResponse();
    // Answers stay uncompressed even for the case that offers gzip, so the body received is also
    // the body logged.
    EXPECT_EQ(answer.headerCount("Content-Encoding"), 0u);
    // Taking the response half from the received answer compares the log with what really went
    // over the wire, including headers whose values the test cannot know beforehand.
    const std::string expected =
        requestHalf(c.requestLine, c.headers, server.port(), connection.localPort()) +
        responseHalf(answer);
    // Each block is flushed as its exchange ends, while the server runs on.
    EXPECT_EQ(server.waitForStdout(expected.size()), expected);
    EXPECT_EQ(server.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Mode1, RequestLog, ::testing::ValuesIn(logCases()),
                         [](const auto& info) { return info.param.name; });

// Eight exchanges overlap, and each block must still come out in one piece.
TEST(RequestLogConcurrency, BlocksDoNotInterleave) {
    e2e::ServerOptions options;
    options.config["mode"] = 1;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();

    std::vector<std::unique_ptr<e2e::HttpConnection>> connections;
    for (int i = 0; i < 8; ++i) {
        connections.push_back(std::make_unique<e2e::HttpConnection>(server.port()));
    }
    // All requests go out before any answer is read, so that the server can work on them at the
    // same time.
    for (auto& connection : connections) {
        connection->send(HttpRequest{"POST", "/CheckRun"});
    }
    std::vector<std::string> expected;
    std::size_t size = 0;
    for (auto& connection : connections) {
        const e2e::HttpResponse answer = connection->readResponse();
        // The client port differs for each connection, which makes every expected block unique.
        expected.push_back(requestHalf("POST HTTP/1.1 /CheckRun\n", logged({kNoLength, kHost}),
                                       server.port(), connection->localPort()) +
                           responseHalf(answer));
        size += expected.back().size();
    }

    // The order of the blocks is open but their total length is not, so the sum of the sizes tells
    // when the output is complete.
    const std::string out = server.waitForStdout(size);
    std::vector<std::string> blocks;
    for (std::size_t at = 0; at < out.size();) {
        // Searching from at + 1 skips the start line of the current block. For the last block the
        // result is npos, and substr then takes everything up to the end.
        const std::size_t next = out.find(kStart, at + 1);
        blocks.push_back(out.substr(at, next - at));
        at = next == std::string::npos ? out.size() : next;
    }
    // Blocks appear in the order the exchanges end, which may differ from run to run. Sorting both
    // lists removes that order, while a torn block would still match nothing.
    std::sort(blocks.begin(), blocks.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(blocks, expected);
}

// One connection is served by one pool thread: what the service takes out of
// or puts into one request's headers never shows in the next one's block, be
// it refused before routing or not.
TEST(RequestLogHeaders, EachBlockShowsItsOwnRequest) {
    e2e::ServerOptions options;
    options.config["mode"] = 1;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();

    HttpRequest offersGzip = withHeaders("POST", "/CheckRun", {{"Accept-Encoding", "gzip"}});
    // This first request has no Content-Length and the next one has, so a value carried over
    // between them would show in the log.
    offersGzip.contentLength = false;
    const HttpRequest badRange =
        withHeaders("POST", "/CheckRun", {{"Accept-Encoding", "br"}, {"Range", "xyz"}});
    const HttpRequest plain{"POST", "/CheckRun"};
    const HttpRequest refusedBeforeRouting = withHeaders("POST", "/CheckRun", {{"Range", "xyz"}});
    // "Range" sorts between the local and the remote address entries.
    auto withRange = [](Headers before) {
        Headers headers = logged(std::move(before));
        // logged() ends with the four address entries when no `after` is given, so end() - 2 is
        // REMOTE_ADDR and "Range" lands right behind LOCAL_PORT.
        headers.insert(headers.end() - 2, {"Range", "xyz"});
        return headers;
    };
    // The order matters: neighbours differ in their headers, and the plain request comes right
    // after one with Accept-Encoding and Range, so anything left over would appear in its block.
    const std::vector<std::pair<HttpRequest, Headers>> exchanges = {
        {offersGzip, logged({{"Accept-Encoding", "gzip"}, kHost})},
        {badRange, withRange({{"Accept-Encoding", "br"}, kNoLength, kHost})},
        {plain, logged({kNoLength, kHost})},
        {refusedBeforeRouting, withRange({kNoLength, kHost})},
    };

    // All four requests share this connection, so their blocks show the same REMOTE_PORT.
    e2e::HttpConnection connection(server.port());
    std::string expected;
    for (const auto& [request, headers] : exchanges) {
        connection.send(request);
        const e2e::HttpResponse answer = connection.readResponse();
        EXPECT_EQ(answer.headerCount("Content-Encoding"), 0u);
        expected += requestHalf("POST HTTP/1.1 /CheckRun\n", headers, server.port(),
                                connection.localPort()) +
                    responseHalf(answer);
    }
    // One comparison of the whole output also checks that the blocks come in the order of the
    // requests.
    EXPECT_EQ(server.waitForStdout(expected.size()), expected);
}

class QuietMode : public ::testing::TestWithParam<int> {};

TEST_P(QuietMode, LogsNothing) {
    e2e::ServerOptions options;
    options.config["mode"] = GetParam();
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();

    // Three kinds of exchange, a plain answer, an unknown route and an upload, so that none of
    // them has a log path of its own.
    EXPECT_EQ(e2e::exchange(server.port(), HttpRequest{"POST", "/CheckRun"}).body, "OK");
    EXPECT_EQ(e2e::exchange(server.port(), HttpRequest{"GET", "/CheckRun"}).status, 404);
    EXPECT_EQ(
        e2e::exchange(server.port(), e2e::multipartRequest("/ImageInference", {{"image", "abc"}}))
            .status,
        200);
    // The output is read after the exit, so text that was still buffered while the server ran
    // would be seen as well.
    ASSERT_TRUE(server.stop()->exitedWith(0)) << server.describe();
    EXPECT_EQ(server.stdoutText(), "");
    EXPECT_EQ(server.stderrText(), "");
}

// The values around 1 show that the mode is not a simple on/off flag or a minimum level. Names
// cannot hold a minus sign, so -1 becomes "Minus1".
INSTANTIATE_TEST_SUITE_P(Modes, QuietMode, ::testing::Values(0, 2, -1), [](const auto& info) {
    return info.param < 0 ? "Minus" + std::to_string(-info.param)
                          : "Mode" + std::to_string(info.param);
});

}  // namespace
