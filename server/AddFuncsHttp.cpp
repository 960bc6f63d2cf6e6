/*
 * Turns one HTTP exchange into plain text: short pieces are formatted into a fixed stack buffer
 * and appended to a growing string, and the same header dump serves the request half and the
 * response half.
 */
#include "server/AddFuncsHttp.h"

#include <cstdio>

std::string dump_headers(const httplib::Headers& headers) {
    std::string text;
    char buf[formatBufferSize];
    for (const auto& header : headers) {
        std::snprintf(buf, sizeof(buf), "%s: %s\n", header.first.c_str(), header.second.c_str());
        text += buf;
    }
    return text;
}

std::string log(const httplib::Request& req, const httplib::Response& res) {
    std::string text;
    char buf[formatBufferSize];

    text += "================================\n";
    std::snprintf(buf, sizeof(buf), "%s %s %s", req.method.c_str(), req.version.c_str(),
                  req.path.c_str());
    text += buf;

    std::string query;
    for (auto it = req.params.begin(); it != req.params.end(); ++it) {
        std::snprintf(buf, sizeof(buf), "%c%s=%s", it == req.params.begin() ? '?' : '&',
                      it->first.c_str(), it->second.c_str());
        query += buf;
    }
    // The joined query passes through the buffer a second time, so parameters that fitted one by
    // one can still be cut here, together with the closing newline.
    std::snprintf(buf, sizeof(buf), "%s\n", query.c_str());
    text += buf;

    text += dump_headers(req.headers);
    text += "--------------------------------\n";

    std::snprintf(buf, sizeof(buf), "%d %s\n", res.status, res.version.c_str());
    text += buf;
    text += dump_headers(res.headers);
    text += "\n";
    if (!res.body.empty()) {
        // Appended directly, so the body is not limited by the buffer size.
        text += res.body;
    }
    text += "\n";
    return text;
}
