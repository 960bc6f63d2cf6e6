/*
 * Runs the service when given exactly one argument, the configuration path; no argument exits
 * silently with 0, several print the usage.
 */
#include <string>
#include <vector>

#include "server/Tavrix2Server.h"

int main(int argc, char* argv[]) {
    if (argc == 1) {
        return 0;
    }
    std::vector<std::string> arg;
    for (int i = 0; i < argc - 1; ++i) {
        arg.emplace_back(argv[i + 1]);
    }
    if (arg.size() == 1) {
        return runServer(arg[0]);
    }
    printHelp();
    return 0;
}
