/*
 * Writes a configuration into a temporary directory, runs the server binary there as a child
 * process, watches it through its port and output files, and ends it over HTTP. The constructor
 * settles the port and the configuration; launch() builds the environment and starts the child,
 * and start() adds the wait for the port. The directory is the shared state: output and trace are
 * read afresh from its files on every query. stop() and waitExit() need an earlier start. The
 * destructor ends a server still running, then searches its standard error for sanitizer reports.
 */
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

using namespace std::chrono_literals;

// stdoutText() and stderrText() repeat these names as literals. Changing only one side would make
// those readers return empty text.
const char* const kStdout = "stdout.txt";
const char* const kStderr = "stderr.txt";

// An idle kept-alive connection delays the end of a stopped server by up to
// 5 s; past this the server counts as hung.
constexpr auto kStopDeadline = 10s;

// Sanitizer options are separated by colons and a later duplicate wins, so ours go last. With
// "detect_leaks=0" inherited, the result is "detect_leaks=0:halt_on_error=1:..."; an unset or
// empty variable gives ours alone, without a leading colon.
std::string withOptions(const char* variable, const std::string& ours) {
    const char* theirs = std::getenv(variable);
    return theirs != nullptr && *theirs != '\0' ? std::string(theirs) + ":" + ours : ours;
}

// The first search covers names such as AddressSanitizer and ThreadSanitizer by their common
// ending; the second covers the undefined-behaviour diagnostics, whose own line reads "runtime
// error:".
bool holdsSanitizerReport(const std::string& text) {
    return text.find("Sanitizer") != std::string::npos ||
           text.find("runtime error:") != std::string::npos;
}

}  // namespace

std::string serverBinary() {
    return TAVRIX_SERVER_BINARY;
}
std::string standInEngineConfig() {
    return STANDIN_ENGINE_CONFIG;
}
std::string engineDoubleLibraryDir() {
    return ENGINE_DOUBLE_LIB_DIR;
}

std::vector<std::pair<std::string, std::string>> sanitizerEnvironment() {
    // abort_on_error=0 matters for the exit status: an abort would end the child by a signal, and
    // status 66 would not be seen.
    return {
        {"ASAN_OPTIONS",
         withOptions("ASAN_OPTIONS", "halt_on_error=1:abort_on_error=0:exitcode=66")},
        {"UBSAN_OPTIONS",
         withOptions("UBSAN_OPTIONS",
                     "halt_on_error=1:abort_on_error=0:exitcode=66:print_stacktrace=1")},
        {"TSAN_OPTIONS",
         withOptions("TSAN_OPTIONS", "halt_on_error=1:abort_on_error=0:exitcode=66:suppressions=" +
                                         std::string(TSAN_SUPPRESSIONS))},
    };
}

// Prepares the files only; no process runs until launch() or start().
ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
    if (options_.port) {
        port_ = *options_.port;
    } else {
        // Held as a member, so the port stays bound for the whole life of this object, also while
        // the server is using it.
        reservation_ = std::make_unique<PortReservation>();
        port_ = reservation_->port();
    }

    nlohmann::json config = {
        {"versionTXS", 1},
        {"maxImagesInQueue", 100},
        {"plateTemplates", nlohmann::json::array()},
        {"port", port_},
        {"mode", 0},
    };
    if (options_.engine == Engine::engineDouble) {
        nlohmann::json script = options_.script;
        // trace() reads only trace.jsonl in this directory, so calls recorded in a file that the
        // script names elsewhere do not show up there.
        if (!script.contains("traceFile")) {
            script["traceFile"] = dir_.file("trace.jsonl");
        }
        config["pathToConfigForLibrary"] = dir_.write("engine-double.json", script.dump());
    } else {
        config["pathToConfigForLibrary"] = standInEngineConfig();
    }
    // Removal comes before the overrides, so a key given in both omit and config ends up in the
    // file. Overriding "port" changes the file alone: port_, which start() and stop() connect to,
    // keeps its value.
    for (const std::string& key : options_.omit) {
        config.erase(key);
    }
    for (const auto& [key, value] : options_.config.items()) {
        config[key] = value;
    }
    dir_.write("server.json", config.dump(4));
}

// The failure is added in the body, before the member dir_ is destroyed. TempDir then sees a
// failed test and keeps the captured output.
ServerProcess::~ServerProcess() {
    if (child_ && child_->running()) {
        try {
            // The short time-out limits each wait on an unresponsive server, and the catch keeps
            // exceptions from leaving the destructor. Even when the request fails, the child still
            // gets the full kStopDeadline to exit.
            HttpConnection connection(port_, 1s);
            connection.send(HttpRequest{"POST", "/StopServer"});
            connection.readResponse();
        } catch (const std::exception&) {
            // Killed below.
        }
        if (!child_->wait(kStopDeadline)) {
            child_->kill();
        }
    }
    // The child is released before its standard error is read, so that a report printed while it
    // exits is included.
    child_.reset();
    const std::string err = stderrText();
    if (holdsSanitizerReport(err)) {
        ADD_FAILURE() << "sanitizer report from the server:\n" << err;
    }
}

// One object runs one server: child_ stays set after the process has ended, so a second call
// throws even then.
void ServerProcess::launch(const std::vector<std::string>& args) {
    if (child_) {
        throw std::logic_error("the server was started already");
    }
    ChildSpec spec;
    spec.program = serverBinary();
    spec.args = args;
    spec.env = sanitizerEnvironment();
    if (options_.engine == Engine::engineDouble) {
        // The loader searches the directories in order, so the double's comes first and hides a
        // library of the same name further on. With "/opt/lib" inherited, the result is the
        // double's directory followed by ":/opt/lib".
        const char* inherited = std::getenv("LD_LIBRARY_PATH");
        std::string path = engineDoubleLibraryDir();
        if (inherited != nullptr && *inherited != '\0') {
            path += std::string(":") + inherited;
        }
        spec.env.emplace_back("LD_LIBRARY_PATH", path);
    }
    spec.env.insert(spec.env.end(), options_.env.begin(), options_.env.end());
    spec.stdoutPath = dir_.file(kStdout);
    spec.stderrPath = dir_.file(kStderr);
    spec.workDir = dir_.path();
    child_ = std::make_unique<ChildProcess>(spec);
}

// After a time-out the child is left running, so its output can still be examined; the destructor
// ends it.
bool ServerProcess::start(std::chrono::milliseconds timeout) {
    launch({configPath()});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (acceptsConnections(port_)) {
            return true;
        }
        // An early exit, for instance after a rejected configuration, ends the wait at once
        // instead of using up the time-out.
        if (!child_->running()) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A time-out is not reported as such: the text so far is returned, possibly shorter than `size`,
// and the caller has to check it.
std::string ServerProcess::waitForStdout(std::size_t size,
                                         std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text = stdoutText();
    while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        text = stdoutText();
    }
    return text;
}

// The whole file is parsed again on each call. A missing file reads as empty and gives no calls.
std::vector<nlohmann::json> ServerProcess::trace() const {
    std::vector<nlohmann::json> calls;
    std::istringstream lines(readFile(dir_.file("trace.jsonl")));
    for (std::string line; std::getline(lines, line);) {
        // A line still being written is left for the next read.
        nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        if (!call.is_discarded()) {
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

std::vector<nlohmann::json> ServerProcess::trace(const std::string& function) const {
    std::vector<nlohmann::json> calls;
    // The temporary vector lives until the loop ends, so its elements can be moved out. An entry
    // without a "function" key counts as having an empty name.
    for (nlohmann::json& call : trace()) {
        if (call.value("function", "") == function) {
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

// The trace is checked before the clock, so a call already recorded is found even with a time-out
// of zero.
bool ServerProcess::waitForCall(const std::string& function,
                                std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (trace(function).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string ServerProcess::describe() const {
    std::ostringstream text;
    text << "server on port " << port_ << " in " << dir_.path() << "\n--- stdout ---\n"
         << stdoutText() << "\n--- stderr ---\n"
         << stderrText();
    return text.str();
}

bool ServerProcess::running() {
    return child_ && child_->running();
}

// An empty result means that the process was still running when the time-out passed; a server
// never launched is a caller's error and throws.
std::optional<ExitStatus> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    if (!child_) {
        throw std::logic_error("the server was not started");
    }
    return child_->wait(timeout);
}

// `timeout` covers only the wait for the exit; the request runs under the connection's own
// time-out. Any status but 200 throws before that wait, so tests expecting another answer send the
// request themselves and call waitExit().
std::optional<ExitStatus> ServerProcess::stop(std::chrono::milliseconds timeout) {
    const HttpResponse answer = exchange(port_, HttpRequest{"POST", "/StopServer"});
    if (answer.status != 200) {
        throw std::runtime_error("/StopServer answered " + std::to_string(answer.status));
    }
    return waitExit(timeout);
}

}  // namespace e2e
