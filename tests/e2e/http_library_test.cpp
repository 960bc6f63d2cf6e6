// Behaviour at the edges that the packaged HTTP library decides and the
// service depends on: compression, answer timing on kept-alive connections
// and byte ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "RawHttp.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using e2e::HttpRequest;

// Sets the header list to this one entry; callers that need more append to the returned request.
HttpRequest withHeader(const std::string& method, const std::string& target,
                       const std::string& name, const std::string& value) {
    HttpRequest request{method, target};
    request.headers = {{name, value}};
    return request;
}

// A request with the exact answer expected. The size of `body` also gives the expected
// Content-Length, so a compressed body would show up there too.
struct PlainCase {
    std::string name;
    HttpRequest request;
    int status;
    std::string contentType;
    std::string body;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in its messages
// instead of the object's raw bytes.
void PrintTo(const PlainCase& c, std::ostream* out) {
    *out << c.name;
}

class Uncompressed : public ::testing::TestWithParam<PlainCase> {};

TEST_P(Uncompressed, WhateverTheClientAccepts) {
    const PlainCase& c = GetParam();
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    // header() returns an optional, so the comparisons below also fail when the header is missing
    // altogether.
    const e2e::HttpResponse answer = e2e::exchange(server.port(), c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headerCount("Content-Encoding"), 0u);
    EXPECT_EQ(answer.header("Content-Type"), c.contentType);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(answer.body, c.body);
}

std::vector<PlainCase> plainCases() {
    // This request combines a range that cannot be parsed with accepted encodings, to check that
    // the resulting 416 page is not compressed either.
    HttpRequest rangeAndEncoding = withHeader("POST", "/CheckRun", "Range", "xyz");
    rangeAndEncoding.headers.emplace_back("Accept-Encoding", "gzip, br");
    return {
        {"ProbeGzipBr", withHeader("POST", "/CheckRun", "Accept-Encoding", "gzip, br"), 200,
         "text/plain", "OK"},
        {"ProbeGzip", withHeader("POST", "/CheckRun", "Accept-Encoding", "gzip"), 200, "text/plain",
         "OK"},
        {"ProbeBr", withHeader("POST", "/CheckRun", "Accept-Encoding", "br;q=1.0"), 200,
         "text/plain", "OK"},
        {"InferenceGzipBr", withHeader("POST", "/ImageInference", "Accept-Encoding", "gzip, br"),
         200, "application/json", R"({"status":1000})"},
        {"ErrorPageGzipBr", withHeader("GET", "/CheckRun", "Accept-Encoding", "gzip, br"), 404,
         "text/html", "Error 404"},
        {"RefusalBeforeRouting", rangeAndEncoding, 416, "text/html", "Error 416"},
    };
}

// The names become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Compression, Uncompressed, ::testing::ValuesIn(plainCases()),
                         [](const auto& info) { return info.param.name; });

// Nagle's algorithm against the client's delayed acknowledgement would hold
// every answer after the first for about 40 ms.
TEST(KeepAlive, AnswersArriveWithoutDelay) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    e2e::HttpConnection connection(server.port());
    std::vector<double> millis;
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        // The clock starts before the send and stops once the whole answer has been read, so a
        // body held back after its headers counts as delay too.
        const auto sent = std::chrono::steady_clock::now();
        connection.send(HttpRequest{"POST", "/CheckRun"});
        const e2e::HttpResponse answer = connection.readResponse();
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
        ASSERT_EQ(answer.body, "OK");
        // Five requests per connection: the last answer closes it.
        EXPECT_EQ(answer.header("Connection") == "close", i == 5);
    }
    // This also checks that nothing follows the fifth answer, since further bytes would make the
    // result false.
    EXPECT_TRUE(connection.closedByPeer());

    // The first answer is left out because the delay in question affects only later ones. Of the
    // four times left, index 2 is the third smallest, so one slow answer is tolerated but two are
    // not: 1, 1, 2, 40 gives 2 and passes, while 1, 1, 40, 40 gives 40 and fails the limit of 15.
    std::vector<double> later(millis.begin() + 1, millis.end());
    std::sort(later.begin(), later.end());
    EXPECT_LT(later[later.size() / 2], 15.0)
        << "answers 2 to 5 took " << later[0] << " to " << later.back() << " ms";
}

// `contentRange` without a value means that the header must be absent. `body` is the part actually
// sent, and its size is the expected Content-Length.
struct RangeCase {
    std::string name;
    HttpRequest request;
    int status;
    std::string body;
    std::optional<std::string> contentRange;
    std::string contentType;  // empty: none
};

void PrintTo(const RangeCase& c, std::ostream* out) {
    *out << c.name;
}

HttpRequest ranged(const std::string& method, const std::string& target, const std::string& range) {
    return withHeader(method, target, "Range", range);
}

// Ranges on the routes' own answers as the installed library applies them
// (the README says where that differs from a plain reading of the ranges).
std::vector<RangeCase> rangeCases() {
    // "OK" has two bytes, so "bytes=-1" selects the last one and is reported as 1-1/2. The end is
    // not clamped in the header: 0-100 is reported as 0-100/2 although only two bytes follow. A
    // range that parses but starts past the body gives 416 with an empty body and the route's own
    // type, while an unparsable or reversed one gives the HTML error page. {"status":1000} has 15
    // bytes, and 0-9 selects the ten up to and including the colon.
    return {
        {"FirstByte", ranged("POST", "/CheckRun", "bytes=0-0"), 206, "O", "bytes 0-0/2",
         "text/plain"},
        {"LastByte", ranged("POST", "/CheckRun", "bytes=-1"), 206, "K", "bytes 1-1/2",
         "text/plain"},
        {"OpenEnded", ranged("POST", "/CheckRun", "bytes=1-"), 206, "K", "bytes 1-1/2",
         "text/plain"},
        {"PastTheEnd", ranged("POST", "/CheckRun", "bytes=0-100"), 206, "OK", "bytes 0-100/2",
         "text/plain"},
        {"BeyondTheBody", ranged("POST", "/CheckRun", "bytes=5-10"), 416, "", "bytes 5-10/2",
         "text/plain"},
        {"Unparsable", ranged("POST", "/CheckRun", "xyz"), 416, "Error 416", std::nullopt,
         "text/html"},
        {"Reversed", ranged("POST", "/CheckRun", "bytes=1-0"), 416, "Error 416", std::nullopt,
         "text/html"},
        {"InferenceHead", ranged("POST", "/ImageInference", "bytes=0-9"), 206, R"({"status":)",
         "bytes 0-9/15", "application/json"},
        {"SecondByte", ranged("POST", "/CheckRun", "bytes=1-1"), 206, "K", "bytes 1-1/2",
         "text/plain"},
        // Error pages go out whole, whatever the range.
        {"ErrorPageFirstBytes", ranged("GET", "/nothing", "bytes=0-2"), 404, "Error 404",
         std::nullopt, "text/html"},
        {"ErrorPageBeyond", ranged("GET", "/nothing", "bytes=20-30"), 404, "Error 404",
         std::nullopt, "text/html"},
        {"ErrorPageSuffix", ranged("GET", "/nothing", "bytes=-3"), 404, "Error 404", std::nullopt,
         "text/html"},
        {"RefusedUploadFirstBytes",
         [] {
             // The Content-Encoding header brings about the 415. The page "Error 415" is expected
             // whole, although the range asks for three bytes.
             HttpRequest request = ranged("POST", "/ImageInference", "bytes=0-2");
             request.headers.emplace_back("Content-Encoding", "gzip");
             return request;
         }(),
         415, "Error 415", std::nullopt, "text/html"},
        {"RedirectUnranged", ranged("POST", "/", "bytes=0-0"), 302, "", std::nullopt, ""},
    };
}

class Ranges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, AsTheLibraryAnswers) {
    const RangeCase& c = GetParam();
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    // Each case has a server of its own, so no connection or server state carries over from one
    // range to the next.
    const e2e::HttpResponse answer = e2e::exchange(server.port(), c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("Content-Range"), c.contentRange);
    // An absent Content-Type is turned into an empty text, which is how the redirect case states
    // that it expects none.
    EXPECT_EQ(answer.header("Content-Type").value_or(""), c.contentType);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.body.size()));
}

INSTANTIATE_TEST_SUITE_P(Range, Ranges, ::testing::ValuesIn(rangeCases()),
                         [](const auto& info) { return info.param.name; });

// The engine double is used for its trace, which shows whether the upload got as far as the
// engine; the HTTP answer alone could not tell.
TEST(RangeAndImage, UnparsableRangeQueuesNothing) {
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();
    HttpRequest upload = e2e::multipartRequest("/ImageInference", {{"image", "abc"}});
    upload.headers.emplace_back("Range", "xyz");
    const e2e::HttpResponse answer = e2e::exchange(server.port(), upload);
    EXPECT_EQ(answer.status, 416);
    EXPECT_EQ(answer.body, "Error 416");
    // The server is stopped before the trace is read. An image handled late, after the 416 had
    // gone out, would otherwise be missed.
    ASSERT_TRUE(server.stop()->exitedWith(0)) << server.describe();
    for (const auto& call : server.trace()) {
        EXPECT_NE(call["function"], "lumo2AddImage");
    }
}

// A range's name and its header value.
using NamedRange = std::pair<std::string, std::string>;

// The second element of the pair is sent as the Range header; the first only names the test.
class StopWithRange : public ::testing::TestWithParam<NamedRange> {};

// Every parsable range, even one past the empty body, gets 206 and stops.
TEST_P(StopWithRange, AnswersPartialContentAndStops) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    const e2e::HttpResponse answer =
        e2e::exchange(server.port(), ranged("POST", "/StopServer", GetParam().second));
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.body, "");
    // The stop answer has no body, so no Content-Range is expected despite the 206. This differs
    // from the partial answers of routes with a body.
    EXPECT_EQ(answer.header("Content-Range"), std::nullopt);
    // The request above has already asked for the stop, so only the exit is awaited; stop() would
    // send a second request and insist on 200.
    const auto status = server.waitExit();
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(0)) << *status;
}

INSTANTIATE_TEST_SUITE_P(RangeAndStop, StopWithRange,
                         ::testing::Values(NamedRange{"FirstBytes", "bytes=0-1"},
                                           NamedRange{"PastTheBody", "bytes=5-10"},
                                           NamedRange{"LastByte", "bytes=-1"}),
                         [](const auto& info) { return info.param.first; });

// The counterpart of the parsable ranges: the request is refused with 416 and the server has to go
// on serving.
TEST(RangeAndStop, UnparsableRangeDoesNotStop) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    const e2e::HttpResponse answer =
        e2e::exchange(server.port(), ranged("POST", "/StopServer", "xyz"));
    EXPECT_EQ(answer.status, 416);
    EXPECT_EQ(answer.body, "Error 416");
    // No exit status within half a second means that the process is still alive. The request after
    // it shows that the server also still answers, which a process hanging in shutdown might not.
    EXPECT_FALSE(server.waitExit(500ms)) << "the stop handler must not have run";
    EXPECT_EQ(e2e::exchange(server.port(), HttpRequest{"POST", "/CheckRun"}).body, "OK");
}

}  // namespace
