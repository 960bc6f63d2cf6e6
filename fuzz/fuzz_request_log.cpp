// Builds one request and one answer from the input, formats their log block
// and checks its frame and the length limit of every formatted piece.
#include "server/AddFuncsHttp.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Longest piece the formatter may emit: its buffer less the terminating NUL.
const std::size_t maxPiece = 8191;
const std::string openLine(32, '=');
const std::string splitLine(32, '-');

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_request_log: %s\n", what);
    std::abort();
}

void require(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What "%s" prints of a string.
std::string asC(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

// A piece as the formatter must emit it: the whole text, or its first
// maxPiece characters.
std::string cut(const std::string& full) {
    return full.substr(0, maxPiece);
}

// Reaching the cut with raw bytes would need inputs of 8 KiB and more; a
// short field can instead ask to be repeated up to a given length.
std::string field(FuzzedDataProvider& in) {
    std::string s = in.ConsumeRandomLengthString(256);
    if ((in.ConsumeIntegral<std::uint8_t>() & 0xF0) == 0xF0) {
        const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 20000);
        if (s.empty()) {
            s = "x";
        }
        std::string stretched;
        while (stretched.size() < length) {
            stretched += s;
        }
        s = stretched.substr(0, length);
    }
    return s;
}

template <typename Map>
void fill(FuzzedDataProvider& in, Map& map, int most) {
    for (int n = in.ConsumeIntegralInRange(0, most); n > 0; --n) {
        std::string key = field(in);
        map.emplace(std::move(key), field(in));
    }
}

// One line per header, each cut on its own, in the map's order.
std::string checkHeaders(const httplib::Headers& headers) {
    const std::string all = dump_headers(headers);
    std::string lines;
    for (const auto& header : headers) {
        const std::string line = dump_headers(httplib::Headers{header});
        require(line.size() <= maxPiece, "header line longer than the limit");
        require(line == cut(asC(header.first) + ": " + asC(header.second) + "\n"),
                "header line is not its name and value, cut at the limit");
        lines += line;
    }
    require(all == lines, "headers dump is not its lines in order");
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    httplib::Request req;
    httplib::Response res;
    req.method = field(in);
    req.version = field(in);
    req.path = field(in);
    fill(in, req.params, 3);
    fill(in, req.headers, 4);
    res.status = in.ConsumeIntegral<int>();
    res.version = field(in);
    fill(in, res.headers, 4);
    res.body = in.ConsumeRemainingBytesAsString();

    const std::string reqHeaders = checkHeaders(req.headers);
    const std::string resHeaders = checkHeaders(res.headers);
    const std::string block = log(req, res);

    // Frame: opening line ... request headers, dividing line, status piece,
    // answer headers, an empty line, the body as it is, a closing newline.
    const std::string open = openLine + "\n";
    require(startsWith(block, open), "block does not open with the '=' line");
    require(endsWith(block, "\n"), "block does not end with a newline");
    const std::string tail = resHeaders + "\n" + res.body + "\n";
    require(endsWith(block, tail), "block does not end with the answer headers and body");
    require(block.size() >= open.size() + tail.size(), "block shorter than its frame");
    std::string rest = block.substr(open.size(), block.size() - open.size() - tail.size());

    const std::string status = cut(std::to_string(res.status) + " " + asC(res.version) + "\n");
    require(endsWith(rest, status), "status piece missing or not cut at the limit");
    rest.resize(rest.size() - status.size());

    const std::string middle = reqHeaders + splitLine + "\n";
    require(endsWith(rest, middle), "request headers and '-' line missing");
    rest.resize(rest.size() - middle.size());

    // What is left is the request line piece, then the parameters piece.
    const std::string line = cut(asC(req.method) + " " + asC(req.version) + " " + asC(req.path));
    require(startsWith(rest, line), "request line piece missing or not cut at the limit");
    const std::string query = rest.substr(line.size());
    require(query.size() <= maxPiece, "parameters piece longer than the limit");
    if (req.params.empty()) {
        require(query == "\n", "parameters piece without parameters");
    } else {
        require(startsWith(query, "?"), "parameters piece does not start with '?'");
    }
    return 0;
}
