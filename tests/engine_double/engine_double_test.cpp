/*
 * Drives the scriptable engine double through its C entry points and compares return codes, buffer
 * contents, recorded calls and trace lines with what the script asked for. The double's state
 * outlives a test, so the fixture resets it on both sides of each one. Tests that use the init()
 * helper call setScript() first, because its empty path is accepted only after that. Several tests
 * are tables whose rows each set up a case and check its outcome, and two tests run a second
 * thread to check that state can be read or replaced while calls are in progress.
 */
#include "EngineDouble.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace enginedouble {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

class EngineDoubleTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    // The reset comes first, so no script that names a trace file is still in force when the files
    // are deleted. The result of remove is ignored because a registered path may never have been
    // created.
    void TearDown() override {
        reset();
        for (const auto& f : files_) {
            std::remove(f.c_str());
        }
    }

    // Returns a path named after the running test, deletes any leftover there and registers it for
    // TearDown. It does not create the file, so InitOutcomes can use the path as a missing one.
    std::string tempPath(const std::string& name) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string path = ::testing::TempDir() + "engine_double_" + info->name() + "_" + name;
        // Only the part after the temporary directory is rewritten: a slash in a test or file name
        // would otherwise point into a directory that may not exist.
        std::replace(path.begin() + ::testing::TempDir().size(), path.end(), '/', '_');
        // Trace lines are appended, so a file left by an earlier run would put extra lines in
        // front of the expected ones.
        std::remove(path.c_str());
        files_.push_back(path);
        return path;
    }

    std::string writeFile(const std::string& name, const std::string& content) {
        std::string path = tempPath(name);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the engine is given its path.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Needs a setScript() since the last reset(); without one the empty path gives a null handle
    // and code 5. The error starts at 0 because the double leaves it alone when the scripted code
    // is 0.
    Tavrix2Object init() {
        std::int32_t error = 0;
        Tavrix2Object handle = Tavrix2Init("", &error);
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(error, 0);
        return handle;
    }

  private:
    std::vector<std::string> files_;
};

// The length travels separately from the pointer, so bytes after an embedded NUL reach the engine
// too.
std::int32_t add(Tavrix2Object handle, const std::string& bytes) {
    return lumo2AddImage(handle, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size());
}

struct Outcome {
    std::int32_t add, inference, fetch;
    std::string text;  // the buffer up to its NUL; "untouched" when not written
};

// Makes all three calls whatever the earlier ones return, so a row can script a failing add and
// still check inference and fetch.
Outcome runImage(Tavrix2Object handle, const std::string& bytes) {
    Outcome o{};
    o.add = add(handle, bytes);
    o.inference = lumo2inference(handle);
    // The buffer is 100 bytes but the engine is told 99, so the last NUL stays in place and the
    // text can be read as a C string even if the engine writes no terminator.
    std::vector<char> buffer(100, '\x01');
    buffer.back() = '\0';
    o.fetch = lumo2GetResultJSON(handle, buffer.data(), 99);
    // Even an empty result would put a NUL in the first byte, so a first byte still holding the
    // filler means that nothing was written.
    o.text = buffer[0] == '\x01' ? "untouched" : std::string(buffer.data());
    return o;
}

// The cast drops fractions, so 79.9 ms counts as 79 and a call that returns early cannot pass as
// an 80 ms one.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(EngineDoubleTest, CallsReturnTheirScriptedCodesAfterTheirDelays) {
    struct Row {
        CallScript add, inference, fetch;
    };
    // Each pair is code, then delay. In the second row add sleeps 80 ms and returns 0 while
    // inference returns 3 at once; the last row puts a delay and a negative code on the same call.
    const Row rows[] = {
        {{11, 0}, {0, 0}, {0, 0}},
        {{0, 80}, {3, 0}, {0, 0}},
        {{0, 0}, {0, 80}, {14, 0}},
        {{0, 0}, {22, 0}, {-1, 80}},
    };
    for (const auto& row : rows) {
        Script s;
        s.add = row.add;
        s.inference = row.inference;
        s.fetch = row.fetch;
        setScript(s);
        Tavrix2Object h = init();
        char buffer[16];

        auto t = Clock::now();
        EXPECT_EQ(add(h, "img"), row.add.code);
        EXPECT_GE(msSince(t), row.add.delayMs);
        t = Clock::now();
        EXPECT_EQ(lumo2inference(h), row.inference.code);
        EXPECT_GE(msSince(t), row.inference.delayMs);
        t = Clock::now();
        EXPECT_EQ(lumo2GetResultJSON(h, buffer, sizeof buffer), row.fetch.code);
        EXPECT_GE(msSince(t), row.fetch.delayMs);
    }
}

TEST_F(EngineDoubleTest, SlowCallIsVisibleWhileItSleeps) {
    constexpr int kDelayMs = 1000;
    Script s;
    s.add.delayMs = kDelayMs;
    setScript(s);
    Tavrix2Object h = init();
    const auto calledAt = Clock::now();
    // Atomic because the worker writes it while this thread reads it.
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        add(h, "slow");
        returned = true;
    });
    bool seen = false;
    // The 5000 ms limit ends the loop if the call is never recorded, so the test fails instead of
    // hanging.
    while (!seen && msSince(calledAt) < 5000) {
        auto c = calls();
        // The init call is already in the list, so a non-empty list is not enough: the newest
        // entry has to be the add.
        seen = !c.empty() && c.back().function == "lumo2AddImage";
        if (!seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const long long seenAfterMs = msSince(calledAt);
    // Read before the join, since afterwards the flag would be true in every case.
    const bool returnedWhenSeen = returned;
    worker.join();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(returnedWhenSeen);
    // The add must show up within 500 ms of a 1000 ms sleep, which a double that recorded calls on
    // return could not manage.
    EXPECT_LT(seenAfterMs, kDelayMs / 2);
}

TEST_F(EngineDoubleTest, ImageHeadOverridesItsOwnCallsOnly) {
    struct Row {
        std::string image;
        Outcome expected;
    };
    // What an image gives when its head is not accepted: the script's own codes and text.
    const Outcome ordinary{0, 0, 0, "script"};
    // The first five heads are accepted, the others must be treated as plain bytes. A head is
    // taken whole or not at all: the one naming traceFile also holds a valid add code of 1, yet
    // add must return 0. The first row needs the s suffix, or its text would end at the embedded
    // NUL.
    const Row rows[] = {
        {"#double {\"inference\":{\"code\":7},\"resultText\":\"own\"}\0tail"s, {0, 7, 0, "own"}},
        {"#double {\"add\":{\"code\":12}}garbage", {12, 0, 0, "script"}},
        {"#double {\"fetch\":{\"code\":4}}", {0, 0, 4, "untouched"}},
        {"#double {\"fetch\":{\"code\":4},\"writeOnError\":true}", {0, 0, 4, "script"}},
        {"#double {\"echoImage\":true}", {0, 0, 0, "#double {\"echoImage\":true}"}},
        {"#double {\"inference\":{\"code\":7}", ordinary},
        {"#double {\"traceFile\":\"x\",\"add\":{\"code\":1}}", ordinary},
        {"#double {\"add\":{\"code\":\"1\"}}", ordinary},
        {"#double [1]", ordinary},
        {"#double{\"add\":{\"code\":1}}", ordinary},
        {"\x89PNG", ordinary},
    };
    Script s;
    s.resultText = "script";
    setScript(s);
    Tavrix2Object h = init();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.image);
        Outcome got = runImage(h, row.image);
        EXPECT_EQ(got.add, row.expected.add);
        EXPECT_EQ(got.inference, row.expected.inference);
        EXPECT_EQ(got.fetch, row.expected.fetch);
        EXPECT_EQ(got.text, row.expected.text);
        // A second image on the same handle shows that the overrides ended with the previous
        // fetch, including when that fetch returned an error.
        Outcome next = runImage(h, "plain");
        EXPECT_EQ(next.inference, 0);
        EXPECT_EQ(next.fetch, 0);
        EXPECT_EQ(next.text, "script");
    }
}

TEST_F(EngineDoubleTest, ResultBufferHoldsWhatTheScriptAsks) {
    struct Row {
        std::string text;
        std::int32_t capacity;
        bool fillNoNul;
        std::int32_t code;
        bool writeOnError;
        std::string expected;  // the first `capacity` bytes; '#' = untouched
    };
    // 5000 pairs make 10000 characters, exactly the capacity of the row that uses this text.
    std::string ab5000;
    for (int i = 0; i < 5000; ++i) {
        ab5000 += "ab";
    }
    // For example, "abcdefg" in 5 bytes becomes "abcd" and a NUL, while "ab" with fillNoNul
    // becomes "ababa". The 9999-character text and its NUL fill 10000 bytes exactly, the longest
    // that is not cut.
    const Row rows[] = {
        {"{}", 5, false, 0, false, "{}\0##"s},
        {"abcd", 5, false, 0, false, "abcd\0"s},
        {"abcdefg", 5, false, 0, false, "abcd\0"s},
        {"", 3, false, 0, false, "\0##"s},
        {std::string(9999, 'a'), 10000, false, 0, false, std::string(9999, 'a') + '\0'},
        {"ab", 5, true, 0, false, "ababa"},
        {"ab", 10000, true, 0, false, ab5000},
        {"", 3, true, 0, false, "   "},
        {"{}", 5, false, 14, false, "#####"},
        {"{}", 5, false, 14, true, "{}\0##"s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 10) + " / " + std::to_string(row.capacity));
        Script s;
        s.resultText = row.text;
        s.fillNoNul = row.fillNoNul;
        s.fetch.code = row.code;
        s.writeOnError = row.writeOnError;
        setScript(s);
        Tavrix2Object h = init();
        ASSERT_EQ(add(h, "img"), 0);
        ASSERT_EQ(lumo2inference(h), 0);
        // One byte more than the engine is told about; the comparison expects it to be '#' still,
        // so a write past the capacity fails the row.
        std::string buffer(row.capacity + 1, '#');
        EXPECT_EQ(lumo2GetResultJSON(h, buffer.data(), row.capacity), row.code);
        EXPECT_EQ(buffer, row.expected + '#');
    }
}

TEST_F(EngineDoubleTest, RecordsImageBytesWholeAndEchoesEachHandlesImage) {
    Script s;
    s.echoImage = true;
    setScript(s);
    Tavrix2Object h1 = init();
    Tavrix2Object h2 = init();
    ASSERT_NE(h1, h2);
    const std::string first = "first\0hidden"s;
    ASSERT_EQ(add(h1, first), 0);
    ASSERT_EQ(add(h2, "second"), 0);
    char b1[32], b2[32];
    // Fetched in the opposite order to the adds, so one last image shared by both handles would
    // give h1 the text "second".
    EXPECT_EQ(lumo2GetResultJSON(h2, b2, sizeof b2), 0);
    EXPECT_EQ(lumo2GetResultJSON(h1, b1, sizeof b1), 0);
    EXPECT_STREQ(b1, "first");
    EXPECT_STREQ(b2, "second");

    auto c = calls();
    // Two inits, two adds and two fetches, so index 2 is the add on h1 and index 4 the fetch on
    // h2.
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[2].function, "lumo2AddImage");
    EXPECT_EQ(c[2].handle, h1);
    EXPECT_EQ(c[2].bytes, first);
    EXPECT_EQ(c[4].function, "lumo2GetResultJSON");
    EXPECT_EQ(c[4].handle, h2);
    EXPECT_EQ(c[4].capacity, 32);
}

TEST_F(EngineDoubleTest, InitOutcomes) {
    enum Source { kMissing, kFile, kEmptyPath };
    struct Row {
        const char* name;
        Source source;
        std::string content;  // kFile
        bool setInProcess;
        std::int32_t inProcessCode;
        bool expectHandle;
        std::int32_t expectError;
    };
    // The handle and the code are scripted independently: a handle can come with code 5, and a
    // null handle can come with code 0.
    const Row rows[] = {
        {"missing", kMissing, "", false, 0, false, 5},
        {"damaged", kFile, "{\"initCode\":", false, 0, false, 5},
        {"not_object", kFile, "[1]", false, 0, false, 5},
        {"unknown_member", kFile, "{\"initcode\":1}", false, 0, false, 5},
        {"wrong_type", kFile, "{\"add\":{\"code\":\"1\"}}", false, 0, false, 5},
        {"negative_delay", kFile, "{\"add\":{\"delayMs\":-1}}", false, 0, false, 5},
        {"empty_path_unset", kEmptyPath, "", false, 0, false, 5},
        {"empty_path_set", kEmptyPath, "", true, 0, true, 0},
        {"empty_path_code", kEmptyPath, "", true, 7, true, 7},
        {"handle_and_code", kFile, "{\"initCode\":5}", false, 0, true, 5},
        {"null_code_0", kFile, "{\"initNull\":true}", false, 0, false, 0},
        {"null_code_5", kFile, "{\"initNull\":true,\"initCode\":5}", true, 0, false, 5},
        {"plain_file", kFile, "{}", false, 0, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, a script set by one row would make the empty path acceptable in the next,
        // and the call count below would grow.
        reset();
        if (row.setInProcess) {
            Script s;
            s.initCode = row.inProcessCode;
            setScript(s);
        }
        std::string path = row.source == kMissing ? tempPath(row.name)
                           : row.source == kFile  ? writeFile(row.name, row.content)
                                                  : "";
        std::int32_t error = 0;
        Tavrix2Object h = Tavrix2Init(path.c_str(), &error);
        EXPECT_EQ(h != nullptr, row.expectHandle);
        EXPECT_EQ(error, row.expectError);
        auto c = calls();
        // A failed init is recorded as well, with its null handle.
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].function, "Tavrix2Init");
        EXPECT_EQ(c[0].path, path);
        EXPECT_EQ(c[0].handle, h);
    }
}

TEST_F(EngineDoubleTest, FileScriptMergesOverTheInProcessScript) {
    Script s;
    s.add.delayMs = 1;
    s.resultText = "in-process";
    setScript(s);
    std::int32_t error = 0;
    // The temporary path string lives until the end of the full statement, so its c_str() stays
    // valid during the call.
    Tavrix2Object h = Tavrix2Init(
        writeFile("script", "{\"add\":{\"code\":12},\"fillNoNul\":true}").c_str(), &error);
    ASSERT_NE(h, nullptr);
    Script now = script();
    EXPECT_EQ(now.add.code, 12);
    // The file's add object has only a code, so the delay of 1 has to survive from the in-process
    // script.
    EXPECT_EQ(now.add.delayMs, 1);
    EXPECT_EQ(now.resultText, "in-process");
    EXPECT_TRUE(now.fillNoNul);
    EXPECT_EQ(add(h, "img"), 12);
}

TEST_F(EngineDoubleTest, TraceFileHasOneLinePerCall) {
    std::string trace = tempPath("trace");
    // The trace path is pasted into the JSON unescaped, so it must contain no quote or backslash.
    std::string scriptFile = writeFile("script", "{\"traceFile\":\"" + trace + "\"}");
    std::int32_t error = 0;
    Tavrix2Object h = Tavrix2Init(scriptFile.c_str(), &error);
    ASSERT_NE(h, nullptr);
    Tavrix2Setting settings;
    // 0.5 has an exact binary form, so it appears in the trace as 0.5 without float noise.
    settings.detectConfThresh = 0.5f;
    settings.minPlateWidth = 60;
    settings.templateCountries = {"RU", "KZ"};
    settings.expandedResult = true;
    EXPECT_EQ(Tavrix2Settings(h, settings), 0);
    EXPECT_EQ(add(h, "ab\0cd"s), 0);
    EXPECT_EQ(lumo2inference(h), 0);
    std::vector<char> buffer(10000);
    EXPECT_EQ(lumo2GetResultJSON(h, buffer.data(), 10000), 0);

    // Read while the process is still running, which works only because each line is flushed as
    // its call enters.
    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const std::vector<std::string> expected = {
        "{\"function\":\"Tavrix2Init\",\"path\":\"" + scriptFile + "\"}",
        "{\"function\":\"Tavrix2Settings\",\"detectConfThresh\":0.5,\"minPlateHeight\":12,"
        "\"minPlateWidth\":60,\"templateCountries\":[\"RU\",\"KZ\"],\"turnNumber\":true,"
        "\"memoryNumberFrames\":4,\"memoryNumberRepeat\":2,\"minSymbolsPlate\":6,"
        "\"maxSymbolsPlate\":15,\"mem\":false,\"expandedResult\":true,"
        "\"typeResultNumberStr\":3,\"bigSymbols\":false,\"detectConfPerson\":0.25,"
        "\"detectConfVehicle\":0.25}",
        "{\"function\":\"lumo2AddImage\",\"size\":5}",
        "{\"function\":\"lumo2inference\"}",
        "{\"function\":\"lumo2GetResultJSON\",\"capacity\":10000}",
    };
    EXPECT_EQ(lines, expected);

    auto c = calls();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[1].settings.templateCountries, settings.templateCountries);
    EXPECT_EQ(c[1].settings.minPlateWidth, 60);
    EXPECT_TRUE(c[1].settings.expandedResult);
}

TEST_F(EngineDoubleTest, ScriptCanChangeWhileAnotherThreadCalls) {
    setScript(Script{});
    Tavrix2Object h = init();
    std::thread worker([h] {
        for (int i = 0; i < 200; ++i) {
            runImage(h, "#double {\"resultText\":\"x\"}");
        }
    });
    for (int i = 0; i < 200; ++i) {
        Script s;
        s.resultText = std::to_string(i);
        setScript(s);
        // The worker's image overrides must not show up in the script in force.
        EXPECT_EQ(script().resultText, std::to_string(i));
        calls();
    }
    worker.join();
    // One init and three calls for each of 200 images make 601 records; replacing the script must
    // not drop any of them.
    EXPECT_EQ(calls().size(), 1u + 3 * 200);
}

}  // namespace
}  // namespace enginedouble
