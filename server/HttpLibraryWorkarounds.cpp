#include "server/HttpLibraryWorkarounds.h"

#include <string>

namespace {

using httplib::Request;
using httplib::Response;

Request& writable(const Request& req) {
    return const_cast<Request&>(req);
}

// What the hooks changed in the request's headers, undone before the request
// log reads them, so that it shows the headers as the client sent them. It is
// per pool thread: the hooks of one exchange all run on the thread serving
// it, and the hook after routing runs for every exchange, so nothing is left
// here for the next one.
struct HeaderChanges {
    httplib::Headers setAside;    // moved out, not copied; in arrival order
    const char* added = nullptr;  // put in, in place of any set aside
};
thread_local HeaderChanges changes;

void setAside(httplib::Headers& headers, const char* name) {
    auto range = headers.equal_range(name);
    for (auto it = range.first; it != range.second;) {
        changes.setAside.insert(headers.extract(it++));
    }
}

void replaceHeader(const Request& req, const char* name, const char* value) {
    httplib::Headers& headers = writable(req).headers;
    setAside(headers, name);
    headers.emplace(name, value);
    changes.added = name;
}

void restoreHeadersAsSent(const Request& req, Response&) {
    httplib::Headers& headers = writable(req).headers;
    if (changes.added != nullptr) {
        headers.erase(changes.added);
        changes.added = nullptr;
    }
    while (!changes.setAside.empty()) {
        headers.insert(changes.setAside.extract(changes.setAside.begin()));
    }
}

// The library compresses JSON and text answers for any client that offers
// gzip or br, and has no setting to stop it; the service answers plainly.
void dropAcceptEncoding(const Request& req) {
    setAside(writable(req).headers, "Accept-Encoding");
}

// The library reads a body for these methods, and inflates one in these
// encodings with no bound on the inflated size, before any handler could
// look at it: a few hundred kilobytes can become gigabytes.
bool libraryWouldInflateBody(const Request& req) {
    const std::string& method = req.method;
    if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE" &&
        method != "PRI") {
        return false;
    }
    const std::string encoding = req.get_header_value("Content-Encoding");
    return encoding == "gzip" || encoding == "deflate" || encoding.find("br") != std::string::npos;
}

// A request with neither header has no body, but the library waits for the
// read time-out on it and then refuses it with 400.
void giveEmptyBodyALength(const Request& req) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        replaceHeader(req, "Content-Length", "0");
    }
}

httplib::Server::HandlerResponse beforeRouting(const Request& req, Response& res) {
    dropAcceptEncoding(req);
    if (libraryWouldInflateBody(req)) {
        // Unsupported Media Type. The body is left unread, so the connection
        // cannot carry another request; the library would still offer to
        // keep it open, so the answer asks the client to close it.
        res.status = 415;
        replaceHeader(req, "Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    }
    giveEmptyBodyALength(req);
    return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

void installLibraryWorkarounds(httplib::Server& svr) {
    // Without it every answer after the first on a kept-alive connection
    // waits for the client's delayed acknowledgement.
    svr.set_tcp_nodelay(true);
    svr.set_pre_routing_handler(beforeRouting);
    svr.set_post_routing_handler(restoreHeadersAsSent);
}

void keepErrorPageWhole(const Request& req) {
    // Some refusals (an unparsable Range) are answered before routing.
    dropAcceptEncoding(req);
    // The library cuts error pages to the requested range, or empties them.
    writable(req).ranges.clear();
}

bool isPortNumber(int port) {
    return port >= 0 && port <= 65535;
}
