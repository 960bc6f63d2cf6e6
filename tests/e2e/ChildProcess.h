// A child process with its standard output and standard error captured to
// files. It cannot outlive its owner: the destructor kills it, and the kernel
// kills it when the thread that started it ends (so start it from the thread
// that owns the object).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct ExitStatus {
    bool signaled = false;  // killed by a signal instead of exiting
    int code = 0;           // the exit code, or the signal number

    bool exitedWith(int expected) const { return !signaled && code == expected; }
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

struct ChildSpec {
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is `program`
    // Set in, or replaced in, the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::string stdoutPath;  // empty: /dev/null
    std::string stderrPath;  // empty: /dev/null
    std::string workDir;     // empty: the caller's
};

class ChildProcess {
  public:
    // Throws std::runtime_error when the process cannot be created; a program
    // that cannot be executed exits with status 127.
    explicit ChildProcess(const ChildSpec& spec);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or nothing when the process is still running after
    // `timeout`.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
    // SIGKILL (when still running) and reap.
    ExitStatus kill();

  private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Runs a program to its end: its exit status, or nothing when it had to be
// killed after `timeout`.
std::optional<ExitStatus> runToEnd(const ChildSpec& spec, std::chrono::milliseconds timeout);

}  // namespace e2e
