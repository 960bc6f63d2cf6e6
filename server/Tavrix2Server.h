// The service process: start-up, the HTTP front end and tear-down.
#pragma once

#include <string>

// Printed in front of every start-up failure message.
extern const std::string nameServer;

// Writes the usage text to standard output.
void printHelp();

// Loads the configuration, creates the engine object, starts the worker and
// serves HTTP until a client stops the service. Returns the process's exit
// status: 0 after a stop, 1 when the configuration is refused, the engine
// object cannot be created or the port cannot be listened on.
int runServer(std::string configPath);

// Serves the four routes on the loopback host name at `port` until a client
// posts to /StopServer; `mode` 1 logs every exchange on standard output.
// Returns false at once when the server cannot listen.
bool runHttpServer(int port, int mode);
