// Where the packaged HTTP library (cpp-httplib 0.11.4) would treat clients
// differently from what the service promises them, and the mend for each.
//
// The mends ride on three hooks that the library calls on the pool thread
// serving an exchange: before routing (once the head is read, before any byte
// of the body), in the error page, and once the answer is final but before it
// is written and logged. The request reaches them as const; the library's
// object underneath is not.
#pragma once

#include <httplib.h>

// Turns Nagle's algorithm off and installs the hooks before and after routing.
void installLibraryWorkarounds(httplib::Server& svr);

// Called by the error page handler: the page goes out whole and uncompressed,
// whatever the request's Range and Accept-Encoding say.
void keepErrorPageWhole(const httplib::Request& req);

// listen() takes an int and keeps its low 16 bits, so 70000 would listen on
// 4464; only 0 to 65535 name a port.
bool isPortNumber(int port);
