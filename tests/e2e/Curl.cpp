/*
 * Runs the curl program as a child process inside the given directory, with its output captured in
 * files there that are read back afterwards.
 */
#include "Curl.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "ChildProcess.h"

namespace e2e {

std::string curl(const TempDir& dir, const std::vector<std::string>& args) {
    ChildSpec spec;
    spec.program = "/usr/bin/curl";
    // Curl's own limit of 20 s is shorter than the 30 s below, so a slow transfer normally ends
    // with curl's error message instead of a kill.
    spec.args = {"-sS", "--max-time", "20"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.stdoutPath = dir.file("curl-stdout.txt");
    spec.stderrPath = dir.file("curl-stderr.txt");
    spec.workDir = dir.path();
    const auto status = runToEnd(spec, std::chrono::seconds(30));
    if (!status || !status->exitedWith(0)) {
        std::ostringstream what;
        what << "curl failed";
        if (status) {
            what << " with " << *status;
        }
        what << ": " << readFile(spec.stderrPath);
        throw std::runtime_error(what.str());
    }
    return readFile(spec.stdoutPath);
}

}  // namespace e2e
