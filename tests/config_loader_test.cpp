// Table of configuration files fed to loadConfig: each case gives the file's
// exact bytes, the result, the exact standard-error text and the record it
// must leave behind.
#include "config/ConfigServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Compared as an exact text, so the blank before the newline counts.
const std::string kVersionLine = "[loadConfig] Wrong version config JSON \n";
// Positions count from 1, and input that ends too early is reported one past its last byte: an
// empty file fails at byte 1, two newlines at byte 3.
std::string ParseErrorAt(int byte) {
    return "[loadConfig] parse error at byte " + std::to_string(byte) + "\n";
}

// Fresh begins with a default record and shows what a load leaves at its defaults; Sentinel begins
// with odd values and shows which fields a load really wrote.
enum class Start { Fresh, Sentinel };

// One row of the table. The test builds the file from `bytes`, loads it over the record chosen by
// `start`, and compares the outcome with `ok`, `err` and a copy of the starting record edited by
// `expect`.
struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nullopt: no file at the path
    Start start;
    bool ok;
    std::string err;
    // Turns the starting record into the expected one; a no-op means untouched.
    std::function<void(ConfigSetting&)> expect;
};

// Only the name, so that test names stay short; the bytes go into the trace.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string Escaped(const std::optional<std::string>& bytes) {
    if (!bytes) {
        return "(no file)";
    }
    std::string s;
    // The bytes are taken as unsigned so that those above 0x7F stay positive: 0xC3 gives the hex
    // indexes 12 and 3 and prints as \xC3. A signed value would index before the digit table.
    for (unsigned char ch : *bytes) {
        if (ch >= 0x20 && ch < 0x7f) {
            s += static_cast<char>(ch);
        } else {
            static const char* hex = "0123456789ABCDEF";
            s += {'\\', 'x', hex[ch >> 4], hex[ch & 15]};
        }
    }
    return s;
}

// Every field differs from its default, so a stray write or a missed one shows.
ConfigSetting SentinelRecord() {
    ConfigSetting r{};
    r.versionTXS = 77;
    r.maxImagesInQueue = 77;
    r.pathToConfigForLibrary = "sentinel/path";
    r.detectConfThresh = 0.75f;
    r.minPlateHeight = 101;
    r.minPlateWidth = 102;
    r.plateTemplates = {"S1", "S2"};
    r.minSymbolsPlate = 103;
    r.maxSymbolsPlate = 104;
    r.gpuObjects = 105;
    r.mode = 106;
    r.port = 107;
    r.expandedResult = 108;
    return r;
}

// The expectation for loads that must fail before the first key is stored.
void Untouched(ConfigSetting&) {}

// What a successful load of {"versionTXS":1,"plateTemplates":[]} writes: the
// keys whose absence means a fixed value rather than "keep the field".
void MinimalWrites(ConfigSetting& r) {
    r.versionTXS = 1;
    r.maxImagesInQueue = 1;
    r.gpuObjects = 1;
    r.pathToConfigForLibrary.clear();
    r.plateTemplates.clear();
}

// Without `extra` the text is 36 bytes long, and the error positions below build on that: a second
// object directly behind it fails at byte 37, and one behind a newline at byte 38.
std::string Minimal(const std::string& extra) {
    std::string s = R"({"versionTXS":1,"plateTemplates":[])";
    if (!extra.empty()) {
        s += "," + extra;
    }
    return s + "}";
}

// A minimal file plus `extra`, loaded into a fresh record.
Case Accepts(std::string name, const std::string& extra, std::function<void(ConfigSetting&)> fn) {
    // The fixed writes come first so that `fn` can override them: for a file with maxImagesInQueue
    // 999, MinimalWrites sets 1 and `fn` then sets 999.
    return {std::move(name), Minimal(extra), Start::Fresh, true, "", [fn](ConfigSetting& r) {
                MinimalWrites(r);
                fn(r);
            }};
}

// Refused while parsing or before anything is stored: the sentinels survive.
Case Refuses(std::string name, std::string bytes, std::string err) {
    return {std::move(name), std::move(bytes), Start::Sentinel, false, std::move(err), Untouched};
}

// Every key, in reading order, with a valid value and what it stores.
struct Key {
    // `write` stores the value after conversion and clamping, not the one in the file: 5000 for
    // maxImagesInQueue stores 1000, and 0 for gpuObjects stores 1. `numeric` decides which wrong
    // types are tried on the key.
    const char* name;
    const char* json;
    std::function<void(ConfigSetting&)> write;
    bool numeric;
};

const std::vector<Key>& Keys() {
    // The order of this list is itself an expectation: WritesBefore takes an index as the point
    // where a load stopped, and FullFile(11, ...) below means port. Inserting or moving an entry
    // shifts those indexes.
    static const std::vector<Key> keys = {
        {"versionTXS", "1", [](ConfigSetting& r) { r.versionTXS = 1; }, true},
        {"maxImagesInQueue", "5000", [](ConfigSetting& r) { r.maxImagesInQueue = 1000; }, true},
        {"gpuObjects", "0", [](ConfigSetting& r) { r.gpuObjects = 1; }, true},
        {"pathToConfigForLibrary", R"("lib/conf.json")",
         [](ConfigSetting& r) { r.pathToConfigForLibrary = "lib/conf.json"; }, false},
        {"detectConfThresh", "0.5", [](ConfigSetting& r) { r.detectConfThresh = 0.5f; }, true},
        {"minPlateHeight", "20", [](ConfigSetting& r) { r.minPlateHeight = 20; }, true},
        {"minPlateWidth", "70", [](ConfigSetting& r) { r.minPlateWidth = 70; }, true},
        {"minSymbolsPlate", "4", [](ConfigSetting& r) { r.minSymbolsPlate = 4; }, true},
        {"maxSymbolsPlate", "9", [](ConfigSetting& r) { r.maxSymbolsPlate = 9; }, true},
        {"expandedResult", "1", [](ConfigSetting& r) { r.expandedResult = 1; }, true},
        {"plateTemplates", R"(["A","B"])",
         [](ConfigSetting& r) {
             r.plateTemplates = {"A", "B"};
         },
         false},
        {"port", "9090", [](ConfigSetting& r) { r.port = 9090; }, true},
        {"mode", "1", [](ConfigSetting& r) { r.mode = 1; }, true},
    };
    return keys;
}

// All keys, written in the reverse of the reading order so that the file's
// order cannot pass for the reading order; key `bad` (if any) gets `value`.
std::string FullFile(std::size_t bad = SIZE_MAX, const std::string& value = "") {
    std::string s = "{";
    const auto& keys = Keys();
    // The unsigned index is tested before it is decremented, so the loop ends after 0 without
    // wrapping. Key 0 is written last and gets no comma. The default `bad`, SIZE_MAX, matches no
    // index and leaves every value valid.
    for (std::size_t i = keys.size(); i-- > 0;) {
        s += "\"" + std::string(keys[i].name) + "\":" + (i == bad ? value : keys[i].json);
        if (i != 0) {
            s += ",";
        }
    }
    return s + "}";
}

// `end` is exclusive: passing the index of a failing key gives the record as it stood when that
// key was reached, and passing the size of the list gives a complete load.
void WritesBefore(std::size_t end, ConfigSetting& r) {
    for (std::size_t i = 0; i < end; ++i) {
        Keys()[i].write(r);
    }
}

std::vector<Case> AllCases() {
    std::vector<Case> v;

    // Defaults and the fields a load always writes.
    v.push_back(
        {"minimal_file_gives_defaults", Minimal(""), Start::Fresh, true, "", [](ConfigSetting& r) {
             // Every field is spelled out instead of using MinimalWrites, which pins the defaults
             // of the record itself. The plate width of 60 is the configuration's default;
             // applySettings copies it over the 50 in Tavrix2Setting.
             r.versionTXS = 1;
             r.maxImagesInQueue = 1;
             r.gpuObjects = 1;
             r.pathToConfigForLibrary = "";
             r.detectConfThresh = 0.25f;
             r.minPlateHeight = 12;
             r.minPlateWidth = 60;
             r.plateTemplates = {};
             r.minSymbolsPlate = 6;
             r.maxSymbolsPlate = 15;
             r.expandedResult = 0;
             r.port = 8080;
             r.mode = 0;
         }});
    // The same file over sentinels separates the two kinds of absent key: maxImagesInQueue falls
    // back to 1, while port keeps its 107.
    v.push_back({"minimal_file_keeps_current_values", Minimal(""), Start::Sentinel, true, "",
                 MinimalWrites});
    v.push_back({"full_file_writes_every_field", FullFile(), Start::Sentinel, true, "",
                 [](ConfigSetting& r) { WritesBefore(Keys().size(), r); }});

    // Reading the file.
    v.push_back({"missing_file", std::nullopt, Start::Sentinel, false, "", Untouched});
    v.push_back(Refuses("empty_file", "", ParseErrorAt(1)));
    v.push_back(Refuses("only_blank_lines", "\n\n", ParseErrorAt(3)));
    // The 15 bytes up to the value 1, a comma and a blank come first, so the slash that the parser
    // rejects is byte 18.
    v.push_back(Refuses("line_comment", "{\"versionTXS\":1, // one\n\"plateTemplates\":[]}",
                        ParseErrorAt(18)));
    v.push_back(Refuses("block_comment_first", "/* c */" + Minimal(""), ParseErrorAt(1)));
    v.push_back(Refuses("second_object_after_root", Minimal("") + R"({"a":1})", ParseErrorAt(37)));
    v.push_back(Refuses("second_object_on_next_line", Minimal("") + "\n{}", ParseErrorAt(38)));
    v.push_back(
        Refuses("trailing_comma", R"({"versionTXS":1,"plateTemplates":[],})", ParseErrorAt(37)));
    // The opening bracket is byte 34 and the last one in the file, so the missing rest is reported
    // at 35.
    v.push_back(
        Refuses("truncated_file", R"({"versionTXS":1,"plateTemplates":[)", ParseErrorAt(35)));
    // 0xC3 opens a two-byte sequence at byte 36. The error falls on byte 37, the quote standing
    // where the continuation byte was due.
    v.push_back(Refuses("ill_formed_utf8_in_string",
                        "{\"versionTXS\":1,\"plateTemplates\":[\"\xC3\"]}", ParseErrorAt(37)));
    v.push_back(Refuses("incomplete_bom", "\xEF\xBB" + Minimal(""), ParseErrorAt(3)));
    // The three bytes of the mark are skipped but still counted: the braces are bytes 4 and 5, the
    // blank is 6 and the stray x is 7.
    v.push_back(Refuses("bom_then_trailing_garbage", "\xEF\xBB\xBF{} x", ParseErrorAt(7)));
    // The NUL is byte 17, where the object is still open, so ending the input there is an error.
    // It is added as a one-character string because a plain literal would be cut at the NUL.
    v.push_back(
        Refuses("nul_inside_root", R"({"versionTXS":1,)" + std::string(1, '\0') + "x", ParseErrorAt(17)));
    // The JSON reader takes a NUL byte for the end of its input, so what follows
    // it is never read.
    v.push_back({"nul_byte_ends_input", Minimal("") + std::string(1, '\0') + "x", Start::Fresh, true,
                 "", MinimalWrites});
    v.push_back({"trailing_blank_lines_accepted", Minimal("") + "\n\n\r\n\t \n", Start::Fresh, true,
                 "", MinimalWrites});
    v.push_back(
        {"utf8_bom_skipped", "\xEF\xBB\xBF" + Minimal(""), Start::Fresh, true, "", MinimalWrites});
    // Index 11 is port, yet the keys read before it are not stored either: an out-of-range number
    // refuses the whole file before the first write, and without a message. The next case shows
    // that this holds for a key the loader does not know.
    v.push_back(Refuses("number_too_large_for_double", FullFile(11, "1e999"), ""));
    v.push_back(
        Refuses("negative_number_too_large_in_unknown_key", Minimal(R"("other":-1e999)"), ""));

    // Root value.
    v.push_back(Refuses("root_array", R"([{"versionTXS":1,"plateTemplates":[]}])", ""));
    // These roots are well-formed JSON, so no parse message is expected; the load fails silently
    // with the record as it was.
    v.push_back(Refuses("root_null", "null", ""));
    v.push_back(Refuses("root_string", R"("versionTXS")", ""));
    v.push_back(Refuses("root_number", "1", ""));
    v.push_back(Refuses("root_boolean", "true", ""));

    // Version.
    auto version_refused = [&v](std::string name, const std::string& value, std::int32_t read) {
        // The rest of the file is valid, but only versionTXS changes: the number read is stored
        // before it is checked, and the load stops there. `read` is captured by value because the
        // function runs long after this call has returned.
        v.push_back({std::move(name), FullFile(0, value), Start::Sentinel, false, kVersionLine,
                     [read](ConfigSetting& r) { r.versionTXS = read; }});
    };
    version_refused("version_2", "2", 2);
    version_refused("version_0", "0", 0);
    version_refused("version_false", "false", 0);
    version_refused("version_0_9_cut_to_0", "0.9", 0);
    version_refused("version_2_5_cut_to_2", "2.5", 2);
    version_refused("version_minus_1", "-1", -1);
    version_refused("version_3e9_saturates", "3e9", kI32Max);
    auto version_accepted = [&v](std::string name, const std::string& value) {
        v.push_back({std::move(name), FullFile(0, value), Start::Sentinel, true, "",
                     [](ConfigSetting& r) { WritesBefore(Keys().size(), r); }});
    };
    version_accepted("version_1_7_cut_to_1", "1.7");
    version_accepted("version_true", "true");
    // An integer literal keeps its low 32 bits, so 2^32 + 1 and -2^32 + 1 both come out as 1 and
    // pass the version check. 3e9 above is a floating-point value and saturates instead.
    version_accepted("version_low_32_bits_of_2_pow_32_plus_1", "4294967297");
    version_accepted("version_low_32_bits_of_minus_2_pow_32_plus_1", "-4294967295");
    // An absent or unconvertible version fails without the version message and leaves the sentinel
    // 77, unlike a number that was read and found wrong.
    v.push_back(Refuses("version_absent", R"({"plateTemplates":[],"port":1})", ""));
    v.push_back(Refuses("version_array", FullFile(0, "[1]"), ""));

    // A value that cannot be converted stops the load at its key: the keys
    // read before it keep what they stored, that key and the later ones do not.
    const auto& keys = Keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // null is tried on every key because it is not treated as absence: a file without port
        // loads, one with a null port fails.
        std::vector<std::pair<std::string, std::string>> bad = {{"null", "null"}};
        if (keys[i].numeric) {
            // Text is not parsed as a number. Booleans are missing from this list because they
            // convert, true to 1 and false to 0.
            bad.push_back({"string", R"("1")"});
        } else if (std::string(keys[i].name) == "pathToConfigForLibrary") {
            bad.push_back({"number", "7"});
            bad.push_back({"array", R"(["lib/conf.json"])"});
        } else {
            bad.push_back({"string", R"("A")"});
            bad.push_back({"object", R"({"a":"A"})"});
            // One bad element fails the whole list: the valid "A" in front of it is not stored,
            // and the sentinel templates remain.
            bad.push_back({"number_among_strings", R"(["A",1,"B"])"});
            bad.push_back({"null_among_strings", R"(["A",null])"});
            bad.push_back({"nested_array", R"(["A",["B"]])"});
        }
        for (const auto& [kind, value] : bad) {
            // For port, index 11, everything through plateTemplates holds its new value while port
            // and mode keep 107 and 106. For versionTXS, index 0, nothing changes and no version
            // message appears.
            v.push_back({"fails_at_" + std::string(keys[i].name) + "_" + kind, FullFile(i, value),
                         Start::Sentinel, false, "",
                         [i](ConfigSetting& r) { WritesBefore(i, r); }});
        }
    }
    // The file gives port and mode, but both are read after plateTemplates, so their sentinels
    // survive the failure. minPlateWidth is read before it and is stored.
    v.push_back(
        {"plateTemplates_absent",
         R"({"versionTXS":1,"pathToConfigForLibrary":"p","minPlateWidth":70,"port":1,"mode":1})",
         Start::Sentinel, false, "", [](ConfigSetting& r) {
             r.versionTXS = 1;
             r.maxImagesInQueue = 1;
             r.gpuObjects = 1;
             r.pathToConfigForLibrary = "p";
             r.minPlateWidth = 70;
         }});

    // maxImagesInQueue: upper clamp only.
    auto queue = [&v](std::string name, const std::string& json, std::int32_t want) {
        v.push_back(Accepts(std::move(name), "\"maxImagesInQueue\":" + json,
                            [want](ConfigSetting& r) { r.maxImagesInQueue = want; }));
    };
    queue("queue_5000_clamped", "5000", 1000);
    queue("queue_1000_kept", "1000", 1000);
    queue("queue_1001_clamped", "1001", 1000);
    queue("queue_999_kept", "999", 999);
    // There is no lower clamp, and queueIsFull gives these values a meaning: with 0 every image is
    // refused, with a negative limit none is.
    queue("queue_0_kept", "0", 0);
    queue("queue_minus_5_kept", "-5", -5);
    queue("queue_true", "true", 1);
    queue("queue_1_9_cut", "1.9", 1);
    queue("queue_low_32_bits_minus_1", "4294967295", -1);
    // Conversion comes before the clamp: 3e9 becomes 2147483647 and is then cut to 1000. The
    // integer 4294967295 above has already turned into -1, which the upper clamp lets through.
    queue("queue_3e9_saturates_then_clamped", "3e9", 1000);
    queue("queue_minus_1e12_saturates", "-1e12", kI32Min);

    // gpuObjects: 0 becomes 1, then an unsigned clamp at 16.
    auto gpu = [&v](std::string name, const std::string& json, std::uint32_t want) {
        v.push_back(Accepts(std::move(name), "\"gpuObjects\":" + json,
                            [want](ConfigSetting& r) { r.gpuObjects = want; }));
    };
    gpu("gpu_0_becomes_1", "0", 1);
    gpu("gpu_false_becomes_1", "false", 1);
    gpu("gpu_15_kept", "15", 15);
    gpu("gpu_16_kept", "16", 16);
    gpu("gpu_17_clamped", "17", 16);
    // Compared as unsigned, -1 is 4294967295 and lands on the upper limit rather than on 1.
    gpu("gpu_minus_1_clamped", "-1", 16);
    // The fraction is cut before the test for zero, so 0.5 counts as 0 and becomes 1.
    gpu("gpu_0_5_cut_to_0_becomes_1", "0.5", 1);
    gpu("gpu_true", "true", 1);
    gpu("gpu_low_32_bits_zero_becomes_1", "4294967296", 1);
    gpu("gpu_low_32_bits_17_clamped", "4294967313", 16);
    gpu("gpu_3e9_saturates_then_clamped", "3e9", 16);
    // The value saturates at the lowest signed number, which is 2147483648 when read as unsigned,
    // and so ends at 16.
    gpu("gpu_minus_1e12_saturates_then_clamped", "-1e12", 16);

    // detectConfThresh: nearest float.
    auto thresh = [&v](std::string name, const std::string& json, float want) {
        v.push_back(Accepts(std::move(name), "\"detectConfThresh\":" + json,
                            [want](ConfigSetting& r) { r.detectConfThresh = want; }));
    };
    thresh("thresh_integer_1", "1", 1.0f);
    thresh("thresh_true", "true", 1.0f);
    thresh("thresh_false", "false", 0.0f);
    thresh("thresh_0_1", "0.1", 0.1f);
    // The loader does not check the range of the threshold, so even a negative one is stored.
    thresh("thresh_minus_3", "-3", -3.0f);
    // 16777217 is 2^24 + 1, one bit more than a float can hold. It lies midway between 16777216
    // and 16777218, and the tie goes to the even neighbour.
    thresh("thresh_integer_rounded_to_float", "16777217", 16777216.0f);
    thresh("thresh_largest_unsigned", "18446744073709551615", 18446744073709551616.0f);
    // Only the bit comparison in floatBits can tell this result from 0.0.
    thresh("thresh_negative_zero_keeps_sign", "-0.0", -0.0f);
    // 2^60 + 2^36 + 1: through a double it would become the tie 2^60 + 2^36
    // and then round to even, 2^60.
    thresh("thresh_integer_rounded_once", "1152921573326323713", 0x1p60f + 0x1p37f);
    // Floats just above 2^60 are 2^37 apart, so a value slightly past the midpoint must go to the
    // farther neighbour, 2^60 + 2^37. The sign must not change that.
    thresh("thresh_negative_integer_rounded_once", "-1152921573326323713", -(0x1p60f + 0x1p37f));
    // Just above the largest float, yet nearer to it than to the overflow point.
    thresh("thresh_rounds_down_to_largest_float", "3.4028235e38",
           std::numeric_limits<float>::max());
    // 1e39 fits a double but not a float: the load succeeds and stores infinity. 1e999 above fits
    // neither and refuses the file.
    thresh("thresh_beyond_float_range", "1e39", std::numeric_limits<float>::infinity());

    // The other integer keys: cut toward zero, low 32 bits, saturation.
    v.push_back(Accepts("integers_cut_toward_zero",
                        R"("minPlateHeight":2.9,"minPlateWidth":-2.9,"minSymbolsPlate":1e2,)"
                        R"("maxSymbolsPlate":-0.5,"expandedResult":true,"port":false,"mode":1.9)",
                        [](ConfigSetting& r) {
                            // Cutting moves toward zero on both sides: 2.9 gives 2, -2.9 gives -2
                            // and not -3, and -0.5 gives 0. 1e2 is a floating-point literal and
                            // still gives 100.
                            r.minPlateHeight = 2;
                            r.minPlateWidth = -2;
                            r.minSymbolsPlate = 100;
                            r.maxSymbolsPlate = 0;
                            r.expandedResult = 1;
                            r.port = 0;
                            r.mode = 1;
                        }));
    v.push_back(Accepts("integers_keep_low_32_bits",
                        R"("minPlateHeight":4294967297,"minPlateWidth":18446744073709551615,)"
                        R"("minSymbolsPlate":-4294967295,"maxSymbolsPlate":2147483648,)"
                        R"("expandedResult":9223372036854775807,)"
                        R"("port":-9223372036854775808,"mode":4294967295)",
                        [](ConfigSetting& r) {
                            // Integers of up to 64 bits wrap: 2^64 - 1 and 2^63 - 1 both end in 32
                            // one bits and give -1, -2^63 ends in 32 zero bits and gives 0, and
                            // 2147483648 turns into the lowest value.
                            r.minPlateHeight = 1;
                            r.minPlateWidth = -1;
                            r.minSymbolsPlate = 1;
                            r.maxSymbolsPlate = kI32Min;
                            r.expandedResult = -1;
                            r.port = 0;
                            r.mode = -1;
                        }));
    v.push_back(Accepts("doubles_outside_32_bits_saturate",
                        R"("minPlateHeight":3e9,"minPlateWidth":-1e12,)"
                        R"("minSymbolsPlate":2147483647.9,"maxSymbolsPlate":-2147483648.9,)"
                        R"("expandedResult":18446744073709551616,)"
                        R"("port":-9223372036854775809,"mode":2147483648.0)",
                        [](ConfigSetting& r) {
                            // The form of the number decides: 2147483648.0 saturates at the
                            // maximum, while 2147483648 in the case above wraps to the minimum.
                            // 2^64 and -2^63 - 1 do not fit a 64-bit integer, so they are read as
                            // doubles and saturate too.
                            r.minPlateHeight = kI32Max;
                            r.minPlateWidth = kI32Min;
                            r.minSymbolsPlate = kI32Max;
                            r.maxSymbolsPlate = kI32Min;
                            r.expandedResult = kI32Max;
                            r.port = kI32Min;
                            r.mode = kI32Max;
                        }));
    // The loader stores the port as it stands; the refusal comes later, when runHttpServer asks
    // isPortNumber.
    v.push_back(Accepts("port_outside_tcp_range_kept", R"("port":70000)",
                        [](ConfigSetting& r) { r.port = 70000; }));
    v.push_back(
        Accepts("port_negative_kept", R"("port":-1)", [](ConfigSetting& r) { r.port = -1; }));

    // Texts.
    v.push_back({"templates_utf8_and_escapes_in_order",
                 "{\"versionTXS\":1,\"plateTemplates\":[\"A\\u00e9\",\"\xD0\x96\\u0416\","
                 "\"a\\\"b\\\\c\\/d\",\"\\ud83d\\ude00\",\"tab\\tnl\\n\",\"\",\"A\\u00e9\"]}",
                 Start::Sentinel, true, "", [](ConfigSetting& r) {
                     MinimalWrites(r);
                     // Raw and escaped characters must give the same UTF-8, and the surrogate pair
                     // one four-byte character. The empty text and the repeated entry stay, since
                     // the list is neither filtered nor made unique.
                     r.plateTemplates = {"A\xC3\xA9",        "\xD0\x96\xD0\x96", "a\"b\\c/d",
                                         "\xF0\x9F\x98\x80", "tab\tnl\n",        "",
                                         "A\xC3\xA9"};
                 }});
    v.push_back(Accepts(
        "path_with_escapes", R"("pathToConfigForLibrary":"C:\\lib\\conf \u00e9.json")",
        [](ConfigSetting& r) { r.pathToConfigForLibrary = "C:\\lib\\conf \xC3\xA9.json"; }));

    // Keys.
    v.push_back({"later_duplicate_wins",
                 R"({"versionTXS":2,"plateTemplates":["a"],"port":null,"port":1,)"
                 R"("versionTXS":1,"port":2,"plateTemplates":["b","c"]})",
                 Start::Fresh, true, "", [](ConfigSetting& r) {
                     // Only the last value of a repeated key is looked at: neither the version 2
                     // nor the null port in front stops the load.
                     MinimalWrites(r);
                     r.plateTemplates = {"b", "c"};
                     r.port = 2;
                 }});
    // Keys match exactly, in case and in blanks, and only at the root: the port and the ill-typed
    // plateTemplates inside "extra" neither store anything nor fail the load.
    v.push_back({"unknown_and_miscased_keys_ignored",
                 Minimal(R"("Port":1,"MODE":1,"port ":1,"versionTxs":5,"gpuobjects":4,)"
                         R"("":null,"extra":{"port":1,"plateTemplates":[1]})"),
                 Start::Sentinel, true, "", MinimalWrites});
    return v;
}

// All cases share one temporary directory, made before the first and removed after the last.
class ConfigLoaderTest : public testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string; dir_
        // takes the name only after that.
        std::string tmpl = (fs::path(testing::TempDir()) / "config_loader_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing.
        fs::remove_all(dir_, ec);
    }
    static fs::path dir_;
};

fs::path ConfigLoaderTest::dir_;

// Bit for bit, so that -0.0 and +0.0 differ.
std::uint32_t floatBits(float value) {
    std::uint32_t bits;
    // Copying the bytes reads the bits without breaking the aliasing rules, as a pointer cast
    // would.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void ExpectSameRecord(const ConfigSetting& got, const ConfigSetting& want) {
    // The fields are listed by hand, so a new field of ConfigSetting goes unchecked until it is
    // added here and in SentinelRecord. EXPECT rather than ASSERT lets one run report every field
    // that differs.
    EXPECT_EQ(got.versionTXS, want.versionTXS);
    EXPECT_EQ(got.maxImagesInQueue, want.maxImagesInQueue);
    EXPECT_EQ(got.pathToConfigForLibrary, want.pathToConfigForLibrary);
    EXPECT_EQ(floatBits(got.detectConfThresh), floatBits(want.detectConfThresh))
        << got.detectConfThresh << " against " << want.detectConfThresh;
    EXPECT_EQ(got.minPlateHeight, want.minPlateHeight);
    EXPECT_EQ(got.minPlateWidth, want.minPlateWidth);
    EXPECT_EQ(got.plateTemplates, want.plateTemplates);
    EXPECT_EQ(got.minSymbolsPlate, want.minSymbolsPlate);
    EXPECT_EQ(got.maxSymbolsPlate, want.maxSymbolsPlate);
    EXPECT_EQ(got.gpuObjects, want.gpuObjects);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.expandedResult, want.expandedResult);
}

TEST_P(ConfigLoaderTest, LoadsFile) {
    const Case& c = GetParam();
    SCOPED_TRACE("file: " + Escaped(c.bytes));
    const fs::path path = dir_ / (c.name + ".json");
    if (c.bytes) {
        // Binary mode keeps the newlines as given, since the error positions count bytes. The
        // stream closes at the end of this block, before loadConfig opens the file.
        std::ofstream out(path, std::ios::binary);
        out << *c.bytes;
        ASSERT_TRUE(out.good());
    } else {
        ASSERT_FALSE(fs::exists(path));
    }

    ConfigSetting res{};
    if (c.start == Start::Sentinel) {
        res = SentinelRecord();
    }
    // The expected record is copied before the load, so fields that `expect` leaves alone must
    // still hold their starting values.
    ConfigSetting want = res;
    c.expect(want);

    // Starting from the opposite of the expected result makes the comparison fail if loadConfig
    // throws and never assigns it.
    bool ok = !c.ok;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(ok = loadConfig(path.string(), res));
    // Both captures end before the comparisons, so that their failure messages reach the real
    // output.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
    // The record is compared after a failed load too, because what such a load leaves behind is
    // part of the expectation.
    ExpectSameRecord(res, want);
    std::error_code ec;
    fs::remove(path, ec);
}

// GoogleTest accepts only unique names made of letters, digits and underscores here, so case names
// must keep to that; each also names the case's file.
INSTANTIATE_TEST_SUITE_P(config_loader, ConfigLoaderTest, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
