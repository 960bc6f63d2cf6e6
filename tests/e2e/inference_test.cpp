// The answers of /ImageInference: which part reaches the engine, how the
// engine's code and text come back, the processing time and the queue limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Curl.h"
#include "InferenceAnswer.h"
#include "RawHttp.h"
#include "ServerProcess.h"
#include "TestImages.h"

namespace {

using namespace std::chrono_literals;
using e2e::FormPart;
using nlohmann::json;

// Only the engine and its script are set here. Tests that need a service setting add it to the
// returned options before they build the server, because the options are passed in at
// construction.
e2e::ServerOptions withDouble(json script) {
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    options.script = std::move(script);
    return options;
}

// One upload with what must be seen on both sides of the service: the body the client gets back
// and the calls that the engine records.
struct PartCase {
    // Becomes part of the test's name, so it must be unique in the suite and made of letters,
    // digits and underscores.
    std::string name;
    json script;  // the engine double's behaviour
    std::vector<FormPart> parts;
    std::string expected;  // the body, without "timePeriod"
    // How many of the engine's three per-image calls (add, inference, fetch)
    // the job reaches: it stops at the first that fails.
    std::size_t engineCalls;
    // Compared only when engineCalls is above 0; the zero in rows that never reach the engine is
    // not read.
    std::size_t imageSize;  // as the engine receives it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PartCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const PartCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<PartCase> partCases() {
    // Longer than the 10000-byte result buffer. TextCutToBuffer expects the first 9999 characters,
    // one less than the capacity, while TextWithoutNul expects all 10000.
    const std::string longText(12000, 'x');
    // The whole 10000-byte buffer, with no NUL.
    std::string filled;
    // Two bytes a round reach 10000 exactly after 5000 rounds. A pattern whose length does not
    // divide 10000 would overshoot the buffer size.
    while (filled.size() < 10000) {
        filled += "ab";
    }
    // Only a part named exactly "image" counts, case included; otherwise the answer is status 1000
    // and no job runs. An empty image part is still a job: the engine gets 0 bytes and its
    // scripted code 11 comes back. In PartContentReachesEngine the content is 6 bytes with its
    // quotes and backslash, and the engine echoes it as the result. Result text is placed in the
    // body as it is, even when that makes invalid JSON, so the expected bodies are compared as
    // strings.
    return {
        {"OtherName", json::object(), {{"file", "abc"}}, R"({"status":1000})", 0, 0},
        {"CapitalName", json::object(), {{"Image", "abc"}}, R"({"status":1000})", 0, 0},
        {"NameWithSuffix", json::object(), {{"images", "abc"}}, R"({"status":1000})", 0, 0},
        {"EmptyPart", {{"add", {{"code", 11}}}}, {{"image", ""}}, R"({"status":11})", 1, 0},
        {"Success",
         {{"resultText", R"({"plates":["A123BC"]})"}},
         {{"image", "abc"}},
         R"({"status":0,"result":{"plates":["A123BC"]}})",
         3,
         3},
        {"FilenameAndTypeIgnored",
         {{"resultText", "[1]"}},
         {{"image", "abcd", "car.png", "image/png"}},
         R"({"status":0,"result":[1]})",
         3,
         4},
        {"PartContentReachesEngine",
         {{"echoImage", true}},
         {{"image", R"("a\"b")", "x.bin"}},
         R"({"status":0,"result":"a\"b"})",
         3,
         6},
        {"EmptyResultText", {{"resultText", ""}}, {{"image", "abc"}}, R"({"status":0})", 3, 3},
        {"AddCode14", {{"add", {{"code", 14}}}}, {{"image", "abc"}}, R"({"status":14})", 1, 3},
        {"InferenceCodeMinus1",
         {{"inference", {{"code", -1}}}},
         {{"image", "abc"}},
         R"({"status":-1})",
         2,
         3},
        {"FetchErrorDropsText",
         {{"fetch", {{"code", 14}}}, {"writeOnError", true}, {"resultText", R"({"part":1})"}},
         {{"image", "abc"}},
         R"({"status":14})",
         3,
         3},
        {"RawNonJsonText",
         {{"resultText", "not json {\n\"line\": 2"}},
         {{"image", "abc"}},
         "{\"status\":0,\"result\":not json {\n\"line\": 2}",
         3,
         3},
        {"TextCutToBuffer",
         {{"resultText", longText}},
         {{"image", "abc"}},
         R"({"status":0,"result":)" + longText.substr(0, 9999) + "}",
         3,
         3},
        {"TextWithoutNul",
         {{"resultText", "ab"}, {"fillNoNul", true}},
         {{"image", "abc"}},
         R"({"status":0,"result":)" + filled + "}",
         3,
         3},
    };
}

class Parts : public ::testing::TestWithParam<PartCase> {};

// Checks the answer first, then stops the server and compares the engine's trace with the number
// of calls that the case allows.
TEST_P(Parts, AnswerAndEngineInput) {
    const PartCase& c = GetParam();
    // Each case needs a server of its own, since the script is fixed at construction and the trace
    // must hold this one job only.
    e2e::ServerProcess server(withDouble(c.script));
    ASSERT_TRUE(server.start()) << server.describe();

    const e2e::HttpResponse answer =
        e2e::exchange(server.port(), e2e::multipartRequest("/ImageInference", c.parts));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    // The time varies from run to run, so it is split off before the rest is compared with a fixed
    // string.
    const e2e::InferenceAnswer body = e2e::splitTimePeriod(answer.body);
    EXPECT_EQ(body.rest, c.expected);
    // Without a job there is no time to report. When a job did run, the time may be present or
    // absent, so nothing is demanded here.
    if (c.engineCalls == 0) {
        EXPECT_FALSE(body.timePeriod) << answer.body;
    }

    // Stopping first means that the trace is complete when it is read.
    ASSERT_TRUE(server.stop()->exitedWith(0)) << server.describe();
    // In the order a job makes the calls. engineCalls is the length of the expected prefix, so it
    // must not exceed 3: a value of 2 expects the add and the inference but no fetch.
    const std::vector<std::string> steps = {"lumo2AddImage", "lumo2inference",
                                            "lumo2GetResultJSON"};
    std::vector<std::string> expectedCalls(steps.begin(), steps.begin() + c.engineCalls);
    std::vector<std::string> calls;
    // Start-up calls do not belong to an image and are skipped. Every other name is kept, so an
    // unexpected or repeated call makes the comparison fail.
    for (const json& call : server.trace()) {
        const std::string function = call["function"];
        if (function != "Tavrix2Init" && function != "Tavrix2Settings") {
            calls.push_back(function);
        }
    }
    EXPECT_EQ(calls, expectedCalls);
    // The guard matters because at(0) throws when the engine recorded no such call.
    if (c.engineCalls > 0) {
        EXPECT_EQ(server.trace("lumo2AddImage").at(0)["size"], c.imageSize);
    }
    // Ties the buffer size that the service passes to the engine to the 10000 on which the two
    // long-text cases are built.
    if (c.engineCalls == 3) {
        EXPECT_EQ(server.trace("lumo2GetResultJSON").at(0)["capacity"], 10000);
    }
}

INSTANTIATE_TEST_SUITE_P(Multipart, Parts, ::testing::ValuesIn(partCases()),
                         [](const auto& info) { return info.param.name; });

// A real client's upload of real images, decoded by the stand-in engine.
TEST(StandInEngine, RecognisesUploadedPngs) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    struct Shape {
        int width, height, channels;
    };
    // The shapes differ in all three numbers, so mixed-up width, height or channels would show,
    // and 1x1x1 is the smallest image possible.
    for (const Shape& shape : {Shape{7, 5, 3}, Shape{1, 1, 1}, Shape{16, 9, 4}}) {
        // All shapes share one test, so a failure message needs the shape, such as "7x5x3", to
        // tell which round failed.
        SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) + "x" +
                     std::to_string(shape.channels));
        const std::string file =
            server.dir().write("car.png", e2e::makePng(shape.width, shape.height, shape.channels));
        const e2e::InferenceAnswer body = e2e::splitTimePeriod(
            e2e::curl(server.dir(),
                      {"-F", "image=@" + file,
                       "http://127.0.0.1:" + std::to_string(server.port()) + "/ImageInference"}));

        // Fatal on mismatch, because the cut below relies on the prefix being there.
        const std::string prefix = R"({"status":0,"result":)";
        ASSERT_EQ(body.rest.compare(0, prefix.size(), prefix), 0) << body.rest;
        // Cuts out the result between the prefix and the closing brace, which is the last 1
        // subtracted. With {"status":0,"result":{}} that is 24 - 21 - 1 = 2 characters, the inner
        // {}.
        const json result =
            json::parse(body.rest.substr(prefix.size(), body.rest.size() - prefix.size() - 1));
        EXPECT_EQ(result["engine"], "stand-in");
        // Fatal unless there is exactly one image, since the checks below index element 0.
        ASSERT_EQ(result["images"].size(), 1u);
        EXPECT_EQ(result["images"][0]["width"], shape.width);
        EXPECT_EQ(result["images"][0]["height"], shape.height);
        EXPECT_EQ(result["images"][0]["channels"], shape.channels);
    }
}

// Here the code comes from real decoding and not from a script, and the answer carries the status
// alone, with no "result".
TEST(StandInEngine, RefusesBytesThatAreNoImage) {
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.describe();
    const e2e::HttpResponse answer = e2e::exchange(
        server.port(), e2e::multipartRequest("/ImageInference", {{"image", "no image here"}}));
    EXPECT_EQ(e2e::splitTimePeriod(answer.body).rest, R"({"status":11})");
}

// The engine echoes the bytes it got, so the result itself tells which of the two equally named
// parts was used. The file contents are quoted JSON strings and come back unchanged.
TEST(TwoImageParts, FirstOneIsRecognised) {
    e2e::ServerProcess server(withDouble({{"echoImage", true}}));
    ASSERT_TRUE(server.start()) << server.describe();
    const std::string first = server.dir().write("first.json", R"("first")");
    const std::string second = server.dir().write("second.json", R"("second")");
    const std::string body = e2e::curl(
        server.dir(), {"-F", "image=@" + first, "-F", "image=@" + second,
                       "http://127.0.0.1:" + std::to_string(server.port()) + "/ImageInference"});
    EXPECT_EQ(e2e::splitTimePeriod(body).rest, R"({"status":0,"result":"first"})");
}

// Whether the time appears depends on the clock; a fast engine must give
// at least one answer without it, a slow one never.
TEST(TimePeriod, AbsentForJobsUnderOneMillisecond) {
    e2e::ServerProcess server(withDouble({{"traceFile", ""}}));
    ASSERT_TRUE(server.start()) << server.describe();
    int withoutTime = 0;
    // One job may take a millisecond or more on a loaded machine, so up to 20 are tried and the
    // loop ends at the first answer without a time.
    for (int i = 0; i < 20 && withoutTime == 0; ++i) {
        const e2e::HttpResponse answer = e2e::exchange(
            server.port(), e2e::multipartRequest("/ImageInference", {{"image", "abc"}}));
        const e2e::InferenceAnswer body = e2e::splitTimePeriod(answer.body);
        ASSERT_EQ(body.rest, R"({"status":0,"result":{}})") << answer.body;
        withoutTime += body.timePeriod ? 0 : 1;
    }
    EXPECT_GT(withoutTime, 0);
}

TEST(TimePeriod, PresentForASlowEngine) {
    // The delay sits inside the inference call, so the reported time cannot be less than 40.
    e2e::ServerProcess server(withDouble({{"inference", {{"delayMs", 40}}}}));
    ASSERT_TRUE(server.start()) << server.describe();
    const e2e::HttpResponse answer =
        e2e::exchange(server.port(), e2e::multipartRequest("/ImageInference", {{"image", "abc"}}));
    const e2e::InferenceAnswer body = e2e::splitTimePeriod(answer.body);
    EXPECT_EQ(body.rest, R"({"status":0,"result":{}})");
    ASSERT_TRUE(body.timePeriod) << answer.body;
    EXPECT_GE(*body.timePeriod, 40u);
    // The upper bound also catches a wrong unit: 40 ms given in microseconds would be 40000.
    EXPECT_LT(*body.timePeriod, 10000u);
}

// With a limit of 0 an image is refused even while the worker is idle.
TEST(QueueLimit, ZeroRefusesEveryImage) {
    e2e::ServerOptions options = withDouble(json::object());
    options.config["maxImagesInQueue"] = 0;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();
    // The second round shows that a refused image leaves nothing behind that changes the next
    // answer.
    for (int i = 0; i < 2; ++i) {
        const e2e::HttpResponse answer = e2e::exchange(
            server.port(), e2e::multipartRequest("/ImageInference", {{"image", "abc"}}));
        // The whole body is compared, unsplit, so a refusal must not carry a time either.
        EXPECT_EQ(answer.body, R"({"status":1001})");
    }
    ASSERT_TRUE(server.stop()->exitedWith(0)) << server.describe();
    EXPECT_TRUE(server.trace("lumo2AddImage").empty());
}

struct LimitCase {
    // A negative value is expected to accept the third image, as if there were no limit.
    int limit;
    std::string third;  // the answer to the third image, without "timePeriod"
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << "limit " << c.limit;
}

class BusyQueue : public ::testing::TestWithParam<LimitCase> {};

// The first image keeps the worker busy, the second waits in the queue, the
// third meets the limit: the job being run does not count.
TEST_P(BusyQueue, ThirdImageMeetsTheLimit) {
    const LimitCase& c = GetParam();
    e2e::ServerOptions options = withDouble(json::object());
    options.config["maxImagesInQueue"] = c.limit;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();
    auto upload = [&](const std::string& content) {
        return e2e::multipartRequest("/ImageInference", {{"image", content}});
    };

    // Separate connections let the test send without reading, so that three requests are open at
    // the same time.
    e2e::HttpConnection slow(server.port());
    // The delay travels in the image content and not in the server's script, which is empty, so it
    // is asked for by this upload alone.
    slow.send(upload(R"(#double {"inference":{"delayMs":800}})"));
    // Once the engine has the first image, that job has left the queue. If the second were sent
    // earlier, it could itself meet a limit of 1.
    ASSERT_TRUE(server.waitForCall("lumo2AddImage")) << server.describe();
    e2e::HttpConnection queued(server.port());
    queued.send(upload("second"));
    // No engine call marks the moment when the second image is queued, so the test gives it time.
    // The pause must stay well below 800 ms, or the first job would be over before the third
    // arrives.
    std::this_thread::sleep_for(150ms);

    const auto sent = std::chrono::steady_clock::now();
    e2e::HttpConnection third(server.port());
    third.send(upload("third"));
    // An accepted third image is answered only after the jobs ahead of it, so the timeout has to
    // outlast the slow one.
    third.setTimeout(5s);
    const e2e::HttpResponse thirdAnswer = third.readResponse();
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(e2e::splitTimePeriod(thirdAnswer.body).rest, c.third);
    if (c.third == R"({"status":1001})") {
        EXPECT_EQ(thirdAnswer.body, c.third);
        // After the 150 ms pause about 650 ms of the slow job remain, so an answer held back by
        // the worker would exceed 400 ms.
        EXPECT_LT(waited, 400ms) << "a refusal must not wait for the worker";
    }

    const e2e::InferenceAnswer first = e2e::splitTimePeriod(slow.readResponse().body);
    EXPECT_EQ(first.rest, R"({"status":0,"result":{}})");
    ASSERT_TRUE(first.timePeriod);
    EXPECT_GE(*first.timePeriod, 800u);
    const e2e::InferenceAnswer second = e2e::splitTimePeriod(queued.readResponse().body);
    EXPECT_EQ(second.rest, R"({"status":0,"result":{}})");
    // The second job has no delay of its own, so a time in its answer shows that waiting in the
    // queue is counted.
    ASSERT_TRUE(second.timePeriod) << "it waited behind the slow job";
}

// With limit 1 the second image fills the queue and the third is refused; limit 2 leaves room for
// it.
INSTANTIATE_TEST_SUITE_P(Limits, BusyQueue,
                         ::testing::Values(LimitCase{1, R"({"status":1001})"},
                                           LimitCase{2, R"({"status":0,"result":{}})"},
                                           LimitCase{-1, R"({"status":0,"result":{}})"}),
                         [](const auto& info) {
                             // A minus sign is not allowed in a test name, so -1 becomes
                             // "Negative" and 2 becomes "Of2".
                             return info.param.limit < 0 ? "Negative"
                                                         : "Of" + std::to_string(info.param.limit);
                         });

}  // namespace
