// What each request gets from a running service: status, headers and body,
// byte for byte, for the four routes and for requests no route serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "RawHttp.h"
#include "ServerProcess.h"
#include "TestImages.h"

namespace {

using e2e::Headers;
using e2e::HttpRequest;

struct RouteCase {
    std::string name;
    HttpRequest request;
    // A row with raw bytes still fills in `request`, since the test takes from its method whether
    // the exchange is a HEAD.
    std::string raw;  // sent instead of `request` when not empty
    int status;
    // The order of the entries is free because the test sorts both sides, but an extra, missing or
    // repeated header still fails the row.
    Headers headers;  // every header but Keep-Alive and Connection
    std::string body;
};

// GoogleTest finds this overload through the parameter's namespace and prints the short name;
// without it a failure would dump the bytes of the whole struct.
void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.name;
}

HttpRequest call(const std::string& method, const std::string& target) {
    return HttpRequest{method, target};
}

HttpRequest post(const std::string& target) {
    return call("POST", target);
}

// Sets the header list to Content-Type alone, so a row that needs further headers must add them
// after this call.
HttpRequest withBody(const std::string& target, const std::string& type, const std::string& body) {
    HttpRequest request = post(target);
    request.headers = {{"Content-Type", type}};
    request.body = body;
    return request;
}

// Orders headers by lower-cased name so that two lists compare whatever order they were sent in.
// The sort is stable, so repeated names keep their relative order. Only the ordering ignores case:
// "content-length" lands in the same place as "Content-Length", yet the comparison that follows
// still tells them apart.
Headers sortedByName(Headers headers) {
    auto lower = [](std::string text) {
        // The inner lambda takes unsigned char because std::tolower is undefined for negative
        // values, which a plain char above 127 can be.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    std::stable_sort(headers.begin(), headers.end(),
                     [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
    return headers;
}

const Headers kRedirect = {{"Content-Length", "0"}, {"Location", "/CheckRun"}};
const Headers kOk = {{"Content-Length", "2"}, {"Content-Type", "text/plain"}};
// The 15 is the length of {"status":1000}, the body of the rows that use this list; change one and
// the other must follow.
const Headers kNoPart = {{"Content-Length", "15"}, {"Content-Type", "application/json"}};
// "Error 404" has 9 characters, and so has the page for every other three-digit status, which is
// why the error rows can share one list.
const Headers kErrorPage = {{"Content-Length", "9"}, {"Content-Type", "text/html"}};

std::vector<RouteCase> routeCases() {
    HttpRequest longHeader = post("/CheckRun");
    // The value alone is 8200 characters long. An overlong header line is expected to give 400,
    // whereas the overlong request line below gives 414 and the overlong form 413.
    longHeader.headers = {{"X-Long", std::string(8200, 'h')}};
    // The HEAD row expects Content-Length 9 together with an empty body: the length describes the
    // error page, but no byte of it may follow.
    HttpRequest head = call("HEAD", "/CheckRun");
    return {
        {"Root", post("/"), "", 302, kRedirect, ""},
        {"RootIgnoresBodyAndQuery", withBody("/?a=1", "application/x-www-form-urlencoded", "b=2"),
         "", 302, kRedirect, ""},
        {"CheckRun", post("/CheckRun"), "", 200, kOk, "OK"},
        {"CheckRunWithQuery", post("/CheckRun?probe=1"), "", 200, kOk, "OK"},
        {"CheckRunIgnoresBody", withBody("/CheckRun", "application/octet-stream", "xyz"), "", 200,
         kOk, "OK"},
        {"CheckRunPercentEncoded", post("/Check%52un"), "", 200, kOk, "OK"},
        {"ImageInferenceEmptyBody", post("/ImageInference"), "", 200, kNoPart,
         R"({"status":1000})"},
        {"ImageInferenceRawImageBody",
         withBody("/ImageInference", "image/png", e2e::makePng(4, 4, 3)), "", 200, kNoPart,
         R"({"status":1000})"},
        {"ImageInferenceUrlEncodedField",
         withBody("/ImageInference", "application/x-www-form-urlencoded", "image=abc"), "", 200,
         kNoPart, R"({"status":1000})"},
        // The library refuses a form with no part at all.
        {"ImageInferenceFormWithoutParts", e2e::multipartRequest("/ImageInference", {}), "", 400,
         kErrorPage, "Error 400"},
        {"GetCheckRun", call("GET", "/CheckRun"), "", 404, kErrorPage, "Error 404"},
        {"GetStopServer", call("GET", "/StopServer"), "", 404, kErrorPage, "Error 404"},
        {"PutCheckRun", call("PUT", "/CheckRun"), "", 404, kErrorPage, "Error 404"},
        {"DeleteCheckRun", call("DELETE", "/CheckRun"), "", 404, kErrorPage, "Error 404"},
        {"OptionsCheckRun", call("OPTIONS", "/CheckRun"), "", 404, kErrorPage, "Error 404"},
        {"PatchCheckRun", call("PATCH", "/CheckRun"), "", 404, kErrorPage, "Error 404"},
        {"LowerCasePath", post("/checkrun"), "", 404, kErrorPage, "Error 404"},
        {"TrailingSlash", post("/CheckRun/"), "", 404, kErrorPage, "Error 404"},
        {"LowerCaseStopServer", post("/stopserver"), "", 404, kErrorPage, "Error 404"},
        {"UnknownPath", post("/Nothing"), "", 404, kErrorPage, "Error 404"},
        {"HeadCheckRun",
         head,
         "",
         404,
         {{"Accept-Ranges", "bytes"}, {"Content-Length", "9"}, {"Content-Type", "text/html"}},
         ""},
        {"Trace", call("TRACE", "/CheckRun"), "", 400, kErrorPage, "Error 400"},
        {"Connect", call("CONNECT", "/CheckRun"), "", 400, kErrorPage, "Error 400"},
        {"Pri", call("PRI", "/CheckRun"), "", 400, kErrorPage, "Error 400"},
        {"UnknownVersion", post("/CheckRun"),
         "POST /CheckRun HTTP/1.2\r\nContent-Length: 0\r\n\r\n", 400, kErrorPage, "Error 400"},
        {"GarbageRequestLine", post("/"), "HELLO\r\n\r\n", 400, kErrorPage, "Error 400"},
        {"LongRequestLine", post("/CheckRun?q=" + std::string(9000, 'a')), "", 414, kErrorPage,
         "Error 414"},
        {"LongHeaderLine", longHeader, "", 400, kErrorPage, "Error 400"},
        {"LongUrlEncodedForm",
         withBody("/CheckRun", "application/x-www-form-urlencoded", "a=" + std::string(9000, 'b')),
         "", 413, kErrorPage, "Error 413"},
    };
}

class Route : public ::testing::TestWithParam<RouteCase> {};

// Each row gets a process of its own, so no row can depend on what an earlier request left behind.
TEST_P(Route, AnswersExactly) {
    const RouteCase& c = GetParam();
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();

    // Raw bytes carry no method the helper is told of separately, so the HEAD flag goes along with
    // them; a structured request brings its own method.
    const e2e::HttpResponse answer =
        c.raw.empty() ? e2e::exchange(server.port(), c.request)
                      : e2e::exchange(server.port(), c.raw, c.request.method == "HEAD");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(sortedByName(answer.headersWithout({"Keep-Alive", "Connection"})),
              sortedByName(c.headers));
    EXPECT_EQ(answer.body, c.body);

    // No request but a stop may end the service.
    const e2e::HttpResponse probe = e2e::exchange(server.port(), post("/CheckRun"));
    // The probe follows the row's request, so a request that was answered correctly but brought
    // the service down is caught here.
    EXPECT_EQ(probe.body, "OK");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stdoutText(), "");
    EXPECT_EQ(server.stderrText(), "");
}

// The row name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Requests, Route, ::testing::ValuesIn(routeCases()),
                         [](const auto& info) { return info.param.name; });

// A client that follows the redirect with GET is refused; repeating the POST
// reaches the probe.
TEST(Redirect, LeadsToThePostOnlyProbe) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    const e2e::HttpResponse redirect = e2e::exchange(server.port(), post("/"));
    // This has to be an ASSERT: the lines below dereference the header's value, which they may do
    // only when it is present.
    ASSERT_EQ(redirect.header("Location"), "/CheckRun");
    EXPECT_EQ(e2e::exchange(server.port(), call("GET", *redirect.header("Location"))).status, 404);
    EXPECT_EQ(e2e::exchange(server.port(), post(*redirect.header("Location"))).body, "OK");
}

}  // namespace
