// The real Tavrix2Server binary, run on a port of its own with a
// configuration written for it, its output captured in its own directory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "RawHttp.h"
#include "TempDir.h"

namespace e2e {

enum class Engine {
    standIn,       // the stand-in libtavrix2.7.so the binary links
    engineDouble,  // the scriptable test engine, put first on LD_LIBRARY_PATH
};

struct ServerOptions {
    Engine engine = Engine::standIn;
    // Keys written over the defaults (versionTXS 1, maxImagesInQueue 100,
    // an empty plateTemplates, the engine's configuration path, the reserved
    // port, mode 0).
    nlohmann::json config = nlohmann::json::object();
    // Default keys left out of the file.
    std::vector<std::string> omit;
    // The engine double's script (its Tavrix2Init file); a trace file in the
    // server's directory is added unless the script names one.
    nlohmann::json script = nlohmann::json::object();
    // A port held elsewhere; by default a shareable reservation is made.
    std::optional<int> port;
    std::vector<std::pair<std::string, std::string>> env;
};

class ServerProcess {
  public:
    explicit ServerProcess(ServerOptions options = {});
    // Stops a server still running (POST /StopServer, then SIGKILL after a
    // deadline) and fails the test when the server's standard error holds a
    // sanitizer report.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the binary with the configuration file as its one argument and
    // waits until the port accepts connections. False when the process ended
    // or the port stayed closed until the time-out.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Starts the binary with other arguments and does not wait for the port.
    void launch(const std::vector<std::string>& args);

    int port() const { return port_; }
    // The process id while it runs; -1 before it was started.
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const TempDir& dir() const { return dir_; }
    std::string configPath() const { return dir_.file("server.json"); }
    std::string stdoutText() const { return readFile(dir_.file("stdout.txt")); }
    std::string stderrText() const { return readFile(dir_.file("stderr.txt")); }
    // Waits until standard output holds at least `size` bytes.
    std::string waitForStdout(std::size_t size,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The engine double's trace: one object per engine call, in call order.
    std::vector<nlohmann::json> trace() const;
    // The calls of one function.
    std::vector<nlohmann::json> trace(const std::string& function) const;
    // Waits until the trace holds a call of that function.
    bool waitForCall(const std::string& function,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Output and status for assertion messages.
    std::string describe() const;

    bool running();
    std::optional<ExitStatus> waitExit(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // POST /StopServer on a new connection, then waits for the exit.
    std::optional<ExitStatus> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    ServerOptions options_;
    TempDir dir_;
    std::unique_ptr<PortReservation> reservation_;
    int port_;
    std::unique_ptr<ChildProcess> child_;
};

// Sanitizer settings for a child, appended to those the caller already has:
// a report ends the child with status 66.
std::vector<std::pair<std::string, std::string>> sanitizerEnvironment();

// Paths handed in by the build.
std::string serverBinary();
std::string standInEngineConfig();
std::string engineDoubleLibraryDir();

}  // namespace e2e
