/*
 * Starts a program with fork and execve and collects its exit status with waitpid. The constructor
 * builds the argument and environment arrays before the fork, so the child has nothing left to
 * allocate. After that, running, wait, kill and the destructor all go through reap, which stores
 * the status in status_ the first time waitpid delivers it. A stored status ends all further use
 * of the process id.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

// Inherited entries with an overridden name are left out before the overrides are appended. With
// PATH=/bin inherited and PATH overridden to /x, the result holds just PATH=/x.
std::vector<std::string> mergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : overrides) {
            replaced = replaced || key == name;
        }
        if (!replaced) {
            env.push_back(text);
        }
    }
    for (const auto& [key, value] : overrides) {
        env.push_back(key + "=" + value);
    }
    return env;
}

// The result points into the strings of `texts`, which must stay alive and unchanged until execve.
// The closing null marks the end of the array for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void becomeChild(pid_t parent, const char* program, char** argv, char** envp,
                              const char* out, const char* err, const char* workDir) {
    // The death signal covers a parent that ends after prctl; the getppid comparison catches one
    // that ended before it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int outFd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || outFd < 0 || errFd < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 ||
        dup2(errFd, 2) < 0) {
        _exit(127);
    }
    // Changing directory after opening the output files lets their relative paths start from the
    // caller's directory, while a relative program path starts from workDir.
    if (workDir[0] != '\0' && chdir(workDir) != 0) {
        _exit(127);
    }
    execve(program, argv, envp);
    // Reached when execve fails. _exit skips the exit handlers and stream buffers copied from the
    // parent.
    _exit(127);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    if (status.signaled) {
        return out << "killed by signal " << status.code;
    }
    return out << "exit status " << status.code;
}

ChildProcess::ChildProcess(const ChildSpec& spec) {
    std::vector<std::string> argvTexts{spec.program};
    argvTexts.insert(argvTexts.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> envTexts = mergedEnvironment(spec.env);
    std::vector<char*> argv = pointers(argvTexts);
    std::vector<char*> envp = pointers(envTexts);
    const std::string out = spec.stdoutPath.empty() ? "/dev/null" : spec.stdoutPath;
    const std::string err = spec.stderrPath.empty() ? "/dev/null" : spec.stderrPath;

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0) {
        becomeChild(parent, spec.program.c_str(), argv.data(), envp.data(), out.c_str(),
                    err.c_str(), spec.workDir.c_str());
    }
}

ChildProcess::~ChildProcess() {
    kill();
}

bool ChildProcess::reap(bool block) {
    // A reaped id may be given to another process, so it must not be waited for or signalled
    // again.
    if (status_) {
        return true;
    }
    int raw = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (got != pid_) {
        return false;
    }
    ExitStatus status;
    status.signaled = WIFSIGNALED(raw);
    status.code = status.signaled ? WTERMSIG(raw) : WEXITSTATUS(raw);
    status_ = status;
    return true;
}

bool ChildProcess::running() {
    return !reap(false);
}

// Polls every 2 ms. The status is checked before the deadline, so a zero timeout still notices a
// child that has ended.
std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

ExitStatus ChildProcess::kill() {
    if (!reap(false)) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    return *status_;
}

std::optional<ExitStatus> runToEnd(const ChildSpec& spec, std::chrono::milliseconds timeout) {
    ChildProcess child(spec);
    // When the wait times out, the destructor of `child` kills and reaps the process on return.
    return child.wait(timeout);
}

}  // namespace e2e
