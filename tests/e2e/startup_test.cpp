// The process from the outside: command line, start-up messages and exit
// statuses, the settings that reach the engine, and a port it cannot use.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RawHttp.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Compared byte for byte with the output, so the leading space of the two command lines and the
// final line break count.
const std::string kUsage =
    "Tavrix2Server - Tavrix2 Inference Server\n"
    "Run:\n"
    " Tavrix2Server.exe -s <port> <config json path>\n"
    " Tavrix2Server.exe -sl <port> <config json path>\n";
const std::string kConfigError = "[Tavrix2Server] config error ...\n";

struct CommandLineCase {
    std::string name;
    std::vector<std::string> args;  // "{config}" stands for a valid configuration
    int status;
    std::string out;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) {
    *out << c.name;
}

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Runs the program with the row's arguments and expects it to end by itself, with the given status
// and output and with nothing left listening.
TEST_P(CommandLine, StatusAndOutput) {
    const CommandLineCase& c = GetParam();
    e2e::ServerProcess server;
    std::vector<std::string> args = c.args;
    // The placeholder is replaced in a copy, because the path is known only once the ServerProcess
    // exists and the row itself is const.
    for (std::string& arg : args) {
        if (arg == "{config}") {
            arg = server.configPath();
        }
    }
    server.launch(args);
    const auto status = server.waitExit();
    // Stops the test when the process has not ended, since the next line dereferences the status.
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(c.status)) << *status;
    EXPECT_EQ(server.stdoutText(), c.out);
    EXPECT_EQ(server.stderrText(), "");
    // Checked for the rows with status 0 as well: leaving with success must not mean that a
    // service was started.
    EXPECT_FALSE(e2e::acceptsConnections(server.port()));
}

// A single argument is taken as the configuration path, so "-s" alone and an empty string are
// configuration errors with status 1. No argument ends silently with status 0, and two or three
// arguments print the usage, also with status 0, even where they match the form the usage
// describes.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(CommandLineCase{"NoArgument", {}, 0, ""},
                      CommandLineCase{"ConfigAndMore", {"{config}", "extra"}, 0, kUsage},
                      CommandLineCase{"ThreeArguments", {"-s", "8080", "{config}"}, 0, kUsage},
                      CommandLineCase{"MissingFile", {"missing.json"}, 1, kConfigError},
                      CommandLineCase{"EmptyArgument", {""}, 1, kConfigError},
                      CommandLineCase{"DashArgument", {"-s"}, 1, kConfigError}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigError, RefusedFileExitsWithStatus1) {
    e2e::ServerOptions options;
    // The file exists but lacks this one key; the outcome must be the same message and status as
    // for a file that is missing.
    options.omit = {"plateTemplates"};
    e2e::ServerProcess server(options);
    server.launch({server.configPath()});
    const auto status = server.waitExit();
    ASSERT_TRUE(status) << server.describe();
    EXPECT_TRUE(status->exitedWith(1)) << *status;
    EXPECT_EQ(server.stdoutText(), kConfigError);
    EXPECT_EQ(server.stderrText(), "");
}

// One way for the creation of the engine to fail, with the exact text the program must print for
// it.
struct InitCase {
    std::string name;
    e2e::Engine engine;
    json script;  // the double's, or the stand-in's configuration path
    std::string out;
    bool traced;  // the script's trace file is in force
};

void PrintTo(const InitCase& c, std::ostream* out) {
    *out << c.name;
}

// Keeps the space between the code and the line break: initError("5") ends in "Error = 5 \n", and
// the comparison with the output is exact.
std::string initError(const std::string& code) {
    return "[Tavrix2Server]Cann't init Tavrix2Object! Error = " + code + " \n";
}

class EngineInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(EngineInit, FailureStopsStartUp) {
    const InitCase& c = GetParam();
    e2e::ServerOptions options;
    options.engine = c.engine;
    if (c.engine == e2e::Engine::engineDouble) {
        options.script = c.script;
    } else {
        options.config["pathToConfigForLibrary"] = c.script;
    }
    e2e::ServerProcess server(options);
    server.launch({server.configPath()});
    const auto status = server.waitExit();
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(1)) << *status;
    EXPECT_EQ(server.stdoutText(), c.out);
    EXPECT_EQ(server.stderrText(), "");
    // A refused or absent script brings no trace file into force, so there is a trace to look at
    // only in the rows that say so.
    if (c.traced) {
        const std::vector<json> trace = server.trace();
        // One line in total shows that the settings call was not made after the failed creation.
        // It is an ASSERT because the next line reads the first element.
        ASSERT_EQ(trace.size(), 1u) << "only the creation reaches the engine";
        EXPECT_EQ(trace[0]["function"], "Tavrix2Init");
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, EngineInit,
                         ::testing::Values(InitCase{"Code5",
                                                    e2e::Engine::engineDouble,
                                                    {{"initCode", 5}, {"initNull", true}},
                                                    initError("5"),
                                                    true},
                                           InitCase{"NullHandleCode0",
                                                    e2e::Engine::engineDouble,
                                                    {{"initNull", true}},
                                                    initError("0"),
                                                    true},
                                           InitCase{"NegativeCode",
                                                    e2e::Engine::engineDouble,
                                                    {{"initCode", -1}, {"initNull", true}},
                                                    initError("-1"),
                                                    true},
                                           InitCase{"HandleWithCode",
                                                    e2e::Engine::engineDouble,
                                                    {{"initCode", 3}},
                                                    initError("3"),
                                                    true},
                                           InitCase{"DamagedEngineConfig",
                                                    e2e::Engine::engineDouble,
                                                    {{"bogus", 1}},
                                                    initError("5"),
                                                    false},
                                           InitCase{"StandInMissingConfig", e2e::Engine::standIn,
                                                    "/nonexistent/engine.json", initError("5"),
                                                    false}),
                         [](const auto& info) { return info.param.name; });

struct SettingsCase {
    std::string name;
    json config;    // keys over the defaults
    json settings;  // fields of the record the engine receives, over its defaults
};

void PrintTo(const SettingsCase& c, std::ostream* out) {
    *out << c.name;
}

// What reaches the engine from a file that sets none of the recognition keys.
json defaultSettings() {
    // The keys are the field names of the engine's record, not those of the configuration file:
    // plateTemplates there arrives here as templateCountries.
    return {{"detectConfThresh", 0.25}, {"minPlateHeight", 12},
            {"minPlateWidth", 60},      {"templateCountries", json::array()},
            {"turnNumber", true},       {"memoryNumberFrames", 4},
            {"memoryNumberRepeat", 2},  {"minSymbolsPlate", 6},
            {"maxSymbolsPlate", 15},    {"mem", false},
            {"expandedResult", false},  {"typeResultNumberStr", 3},
            {"bigSymbols", false},      {"detectConfPerson", 0.25},
            {"detectConfVehicle", 0.25}};
}

class Settings : public ::testing::TestWithParam<SettingsCase> {};

// Starts and stops the service without sending an image, then compares the recorded settings call
// field by field with the defaults overlaid by the row.
TEST_P(Settings, ReachTheEngineOnce) {
    const SettingsCase& c = GetParam();
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    options.config = c.config;
    e2e::ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.describe();
    // A successful start-up is silent.
    EXPECT_EQ(server.stdoutText(), "");
    EXPECT_EQ(server.stderrText(), "");
    // The trace is read only after the process has ended, so a call made during shutdown would
    // show up in it too.
    ASSERT_TRUE(server.stop()->exitedWith(0)) << server.describe();
    EXPECT_EQ(server.stdoutText(), "");
    EXPECT_EQ(server.stderrText(), "");

    const std::vector<json> trace = server.trace();
    const std::vector<json> inits = server.trace("Tavrix2Init");
    const std::vector<json> settings = server.trace("Tavrix2Settings");
    ASSERT_EQ(inits.size(), 1u);
    // The path the engine is given must be the one of the double's script file, handed on
    // unchanged.
    EXPECT_EQ(inits[0]["path"], server.dir().file("engine-double.json"));
    ASSERT_EQ(settings.size(), 1u);
    // One creation, one settings call and two lines in total leave no room for a third call of
    // another kind.
    ASSERT_EQ(trace.size(), 2u);

    json expected = defaultSettings();
    // Replaces only the fields the row names; the others keep their defaults and are checked as
    // well. ExpandedResult0, for example, still demands a minPlateHeight of 12.
    expected.update(c.settings);
    for (const auto& [field, value] : expected.items()) {
        SCOPED_TRACE(field);
        // Looking up an absent key in a const json object is undefined, so its presence is
        // asserted before the value is read.
        ASSERT_TRUE(settings[0].contains(field));
        // A number that went through a float comes back as 0.6000000238 rather than 0.6. Narrowing
        // both sides to float makes them equal again, where comparing them as doubles would fail.
        if (value.is_number_float()) {
            EXPECT_EQ(settings[0][field].get<float>(), value.get<float>());
        } else {
            EXPECT_EQ(settings[0][field], value);
        }
    }
}

// Only the value 1 switches expandedResult on; 0, 2 and -1 all arrive as false. The gpuObjects
// rows change no field, and the test's counts also require that 4 or 16 still lead to a single
// creation and a single settings call.
INSTANTIATE_TEST_SUITE_P(
    Config, Settings,
    ::testing::Values(
        SettingsCase{"Defaults", json::object(), json::object()},
        SettingsCase{"AllSet",
                     {{"detectConfThresh", 0.6},
                      {"minPlateHeight", 20},
                      {"minPlateWidth", 80},
                      {"minSymbolsPlate", 4},
                      {"maxSymbolsPlate", 9},
                      {"plateTemplates", {"ru", "kz"}},
                      {"expandedResult", 1}},
                     {{"detectConfThresh", 0.6},
                      {"minPlateHeight", 20},
                      {"minPlateWidth", 80},
                      {"minSymbolsPlate", 4},
                      {"maxSymbolsPlate", 9},
                      {"templateCountries", {"ru", "kz"}},
                      {"expandedResult", true}}},
        SettingsCase{"ExpandedResult0", {{"expandedResult", 0}}, {{"expandedResult", false}}},
        SettingsCase{"ExpandedResult2", {{"expandedResult", 2}}, {{"expandedResult", false}}},
        SettingsCase{"ExpandedResultMinus1", {{"expandedResult", -1}}, {{"expandedResult", false}}},
        SettingsCase{"GpuObjects4", {{"gpuObjects", 4}}, json::object()},
        SettingsCase{"GpuObjects16", {{"gpuObjects", 16}}, json::object()}),
    [](const auto& info) { return info.param.name; });

// A port that cannot be listened on ends the start-up once the engine is set
// up: a port held by a socket without port reuse, or a number that names no
// port, refused before any socket is opened (listen() would keep its low 16
// bits: 70000 is 4464, 65536 a free port the system picks).
class Unlistenable : public ::testing::TestWithParam<std::optional<int>> {};  // none: held

TEST_P(Unlistenable, EndsStartUpWithStatus1) {
    // Declared outside the branch so that the reservation lives until the test ends; if it were
    // released earlier, the server could take the port and start.
    std::optional<e2e::PortReservation> held;
    if (!GetParam()) {
        // The argument asks for a socket without port reuse. With reuse the server could share the
        // port, as the last test of this file shows, and would not fail.
        held.emplace(false);
    }
    const int port = held ? held->port() : *GetParam();
    e2e::ServerOptions options;
    options.engine = e2e::Engine::engineDouble;
    options.port = port;
    e2e::ServerProcess server(options);
    server.launch({server.configPath()});
    const auto status = server.waitExit();
    ASSERT_TRUE(status) << "still running\n" << server.describe();
    EXPECT_TRUE(status->exitedWith(1)) << *status;
    // The message carries the number as configured, so 70000 must appear as 70000 and not as the
    // 4464 its low 16 bits make.
    EXPECT_EQ(server.stdoutText(),
              "[Tavrix2Server] cannot listen on localhost:" + std::to_string(port) + "\n");
    EXPECT_EQ(server.stderrText(), "");
    // The recorded settings call shows that the engine was fully set up before the port was
    // refused.
    EXPECT_EQ(server.trace("Tavrix2Settings").size(), 1u);
}

// Test names allow no minus sign, so -1 becomes "Minus1" and 70000 becomes "Port70000"; the empty
// optional is the held port.
INSTANTIATE_TEST_SUITE_P(Listen, Unlistenable, ::testing::Values(std::nullopt, 70000, 65536, -1),
                         [](const auto& info) -> std::string {
                             if (!info.param) {
                                 return "HeldPort";
                             }
                             return *info.param < 0 ? "Minus" + std::to_string(-*info.param)
                                                    : "Port" + std::to_string(*info.param);
                         });

// Port reuse lets a second instance of the same user bind the port; the
// kernel then shares new connections between the two.
TEST(Listen, SecondInstanceSharesThePort) {
    e2e::ServerOptions options;
    // With this mode the service prints the requests it serves, which is how the test tells the
    // two instances apart; by default the output stays empty.
    options.config["mode"] = 1;
    e2e::ServerProcess first(options);
    ASSERT_TRUE(first.start()) << first.describe();
    // The first instance has its port by now, and the same options with that number filled in make
    // the second one ask for it too.
    options.port = first.port();
    e2e::ServerProcess second(options);
    // Nothing here waits for the second instance to listen; the loop below goes on until it has
    // served a request.
    second.launch({second.configPath()});

    // Counts the served probes in an instance's output. The line break in the search text keeps a
    // longer path that merely begins with /CheckRun from counting.
    auto served = [](const e2e::ServerProcess& server) {
        const std::string out = server.stdoutText();
        std::size_t blocks = 0;
        for (auto at = out.find("/CheckRun\n"); at != std::string::npos;
             at = out.find("/CheckRun\n", at + 1)) {
            ++blocks;
        }
        return blocks;
    };
    // The kernel picks the instance for each connection, so no fixed number of requests is sure to
    // reach both; a time limit bounds the loop instead.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((served(first) == 0 || served(second) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(e2e::exchange(first.port(), e2e::HttpRequest{"POST", "/CheckRun"}).body, "OK");
    }
    EXPECT_GT(served(first), 0u);
    EXPECT_GT(served(second), 0u) << second.describe();

    // Each stop reaches one of them; the other keeps listening.
    for (int i = 0; i < 20 && (first.running() || second.running()); ++i) {
        // Which instance a stop reaches is not known beforehand, so stops are sent until both have
        // ended, at most 20 times. The exception is expected when the last one ends just before
        // the connect.
        try {
            e2e::exchange(first.port(), e2e::HttpRequest{"POST", "/StopServer"});
        } catch (const std::runtime_error&) {
            // Both gone between the check and the connect.
        }
        // The short waits give the instance that was stopped time to end before the next round
        // looks at it; their results are left to the checks after the loop.
        first.waitExit(100ms);
        second.waitExit(100ms);
    }
    ASSERT_TRUE(first.waitExit(1s)) << first.describe();
    ASSERT_TRUE(second.waitExit(1s)) << second.describe();
    // Asks again for the status of a process already known to have ended, so no waiting time is
    // needed.
    EXPECT_TRUE(first.waitExit(0ms)->exitedWith(0));
    EXPECT_TRUE(second.waitExit(0ms)->exitedWith(0));
}

}  // namespace
