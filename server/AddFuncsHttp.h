// Text of the request log: one block per HTTP exchange.
#pragma once

#include <cstddef>
#include <string>

#include <httplib.h>

// Every formatted piece of the log and the error page goes through a buffer
// of this size: longer pieces are cut without a mark.
const std::size_t formatBufferSize = 8192;

// One "name: value\n" line per entry, in the multimap's order. A line longer
// than 8191 characters is cut there, its newline included.
std::string dump_headers(const httplib::Headers& headers);

// The log block of one exchange: request line (method, version, path and the
// sorted parameters), request headers, a separator, "status version",
// response headers, an empty line and the response body.
std::string log(const httplib::Request& req, const httplib::Response& res);
