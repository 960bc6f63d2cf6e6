/*
 * Plays the recognition engine behind its C interface: it recognises nothing, but answers as a
 * script prescribes and records the calls. The exported functions pass to the Impl functions,
 * which share one State under one mutex. Creation loads a script from a file or uses the one set
 * from code; adding an image stores it under its handle, inference reads it, and fetching the
 * result removes it. An image can carry overrides that hold from its own add to its fetch. Calls
 * are also appended to a trace file when the script names one.
 */
#include "EngineDouble.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace enginedouble {
namespace {

using nlohmann::json;

constexpr std::int32_t kConfigNotFoundOrDamaged = 5;
// Returned when an exception was caught. A script may ask for -1 as well, so the code alone does
// not prove an internal failure.
constexpr std::int32_t kInternalFailure = -1;
// An image that begins with this text and a JSON object, such as #double {"inference":{"code":7}},
// makes its own inference return 7.
constexpr char kImagePrefix[] = "#double ";
// Leaves out the terminating NUL: the array has 9 bytes, the prefix 8. Counting the NUL would make
// the comparison fail for a prefix followed directly by JSON.
constexpr std::size_t kImagePrefixSize = sizeof(kImagePrefix) - 1;
// The first 16 handles differ from each other; the 17th is the first one again and shares its
// image slot.
constexpr std::size_t kHandlePoolSize = 16;

struct Image {
    std::string bytes;
    json override;  // validated per-image members, or null
};

// Everything the double remembers between calls. The mutex guards all the other members.
struct State {
    std::mutex mutex;
    Script script;
    // Set by setScript alone, not by loading a file. It decides whether a creation with an empty
    // path succeeds.
    bool scriptSet = false;
    std::vector<Call> calls;
    // Holds at most one image per handle: a further add replaces it and a fetch removes it.
    std::map<Tavrix2Object, Image> images;
    // Counts the handles ever given out since the last reset; it does not go down, as the
    // interface here has no call that returns a handle.
    std::size_t handlesGiven = 0;
};

State& state() {
    static State s;
    return s;
}

// Only the addresses are used, as distinct non-null handles; the bytes are neither read nor
// written.
unsigned char handlePool[kHandlePoolSize];

// Accepts whole numbers that fit 32 bits and leaves `out` alone otherwise; 5.0 and "5" are
// refused. The unsigned case must come first, because is_number_integer() is true for unsigned
// values too: 18446744073709551615 read as a signed number would turn into -1 and pass.
bool readInt32(const json& j, std::int32_t& out) {
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return false;
        }
        out = static_cast<std::int32_t>(v);
        return true;
    }
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
        out = static_cast<std::int32_t>(v);
        return true;
    }
    return false;
}

// Overwrites only the members that are present, so {"code":7} keeps the delay already in `out`. On
// a refusal `out` may be half changed, which is harmless because mergeScript hands in a copy.
bool readCall(const json& j, CallScript& out) {
    if (!j.is_object()) {
        return false;
    }
    for (const auto& [key, value] : j.items()) {
        if (key == "code") {
            if (!readInt32(value, out.code)) {
                return false;
            }
        } else if (key == "delayMs") {
            std::int32_t delay = 0;
            if (!readInt32(value, delay) || delay < 0) {
                return false;
            }
            out.delayMs = delay;
        } else {
            // An unknown key is an error rather than ignored, so a misspelt script fails at
            // creation instead of quietly doing nothing.
            return false;
        }
    }
    return true;
}

bool readBool(const json& j, bool& out) {
    if (!j.is_boolean()) {
        return false;
    }
    out = j.get<bool>();
    return true;
}

bool readString(const json& j, std::string& out) {
    if (!j.is_string()) {
        return false;
    }
    out = j.get<std::string>();
    return true;
}

// Merges `j` into `script`; all or nothing. With perImage only the members
// that one image may override are accepted.
bool mergeScript(const json& j, bool perImage, Script& script) {
    if (!j.is_object()) {
        return false;
    }
    // Works on a copy and stores it only after the last key has passed; a bad key at the end
    // therefore leaves the script in force as it was.
    Script s = script;
    for (const auto& [key, value] : j.items()) {
        // Stays false when no branch knows the key, which refuses the whole object.
        bool ok = false;
        if (key == "add") {
            ok = readCall(value, s.add);
        } else if (key == "inference") {
            ok = readCall(value, s.inference);
        } else if (key == "fetch") {
            ok = readCall(value, s.fetch);
        } else if (key == "resultText") {
            ok = readString(value, s.resultText);
        } else if (key == "echoImage") {
            ok = readBool(value, s.echoImage);
        } else if (key == "fillNoNul") {
            ok = readBool(value, s.fillNoNul);
        } else if (key == "writeOnError") {
            ok = readBool(value, s.writeOnError);
        } else if (perImage) {
            // The place of this branch matters: the keys above it may be overridden by an image,
            // those below it only by a full script. A new key has to go on the proper side.
            ok = false;
        } else if (key == "initCode") {
            ok = readInt32(value, s.initCode);
        } else if (key == "initNull") {
            ok = readBool(value, s.initNull);
        } else if (key == "traceFile") {
            ok = readString(value, s.traceFile);
        }
        if (!ok) {
            return false;
        }
    }
    script = std::move(s);
    return true;
}

// The per-image object at the head of the image, or null when there is none.
json imageOverride(const std::string& bytes) {
    // An image shorter than the prefix, the empty one included, simply compares unequal.
    if (bytes.compare(0, kImagePrefixSize, kImagePrefix) != 0) {
        return nullptr;
    }
    try {
        std::istringstream in(bytes.substr(kImagePrefixSize));
        json j;
        in >> j;  // reads one value and leaves the rest
        // A throwaway script used to validate the object. What is returned has merged once without
        // error, so effective() can ignore the result when it merges it again.
        Script probe;
        if (mergeScript(j, true, probe)) {
            return j;
        }
    } catch (const json::exception&) {
    }
    return nullptr;
}

// The script for the next call on `handle`: the one in force with the
// overrides of the handle's current image on top. Caller holds the lock.
Script effective(State& s, Tavrix2Object handle, std::string* imageBytes) {
    // A copy, so that the overrides of one image never reach the script in force or the calls on
    // other handles.
    Script script = s.script;
    auto it = s.images.find(handle);
    if (it != s.images.end()) {
        if (!it->second.override.is_null()) {
            mergeScript(it->second.override, true, script);
        }
        // Without an image for the handle the caller's string stays as it was.
        if (imageBytes != nullptr) {
            *imageBytes = it->second.bytes;
        }
    }
    return script;
}

void trace(const std::string& file, const nlohmann::ordered_json& line) {
    if (file.empty()) {
        return;
    }
    // Opened and closed for each line, so another process can read the finished lines while this
    // one is still running.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    // Compact output keeps each call on one line. Bytes that are not valid UTF-8 are replaced,
    // because by default dump() would throw on them and turn the call into a failure.
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out.flush();
}

void sleepMs(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void writeResult(const Script& script, const std::string& imageBytes, char* buffer,
                 std::int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) {
        return;
    }
    std::string text = script.resultText;
    if (script.echoImage) {
        // Cuts the echo at the first NUL; when there is none, find() returns npos and the whole
        // image is taken.
        text = imageBytes.substr(0, imageBytes.find('\0'));
    }
    auto cap = static_cast<std::size_t>(capacity);
    // Fills the whole buffer and writes no terminator, for a caller that must cope without one:
    // "abc" in 5 bytes becomes "abcab".
    if (script.fillNoNul) {
        if (text.empty()) {
            // The index below is taken modulo the text's length, so the text must not be empty.
            text = " ";
        }
        for (std::size_t i = 0; i < cap; ++i) {
            buffer[i] = text[i % text.size()];
        }
        return;
    }
    // Leaves room for the NUL: "abcdef" with a capacity of 5 is stored as "abcd" and a NUL, and a
    // capacity of 1 gives only the NUL.
    std::size_t n = std::min(text.size(), cap - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

Tavrix2Object initImpl(const char* pathConfig, std::int32_t* error) {
    State& s = state();
    std::string path = pathConfig != nullptr ? pathConfig : "";
    std::lock_guard lock(s.mutex);
    bool loaded = false;
    // A null or empty path means the script set from code, and fails when there is none.
    if (path.empty()) {
        loaded = s.scriptSet;
    } else if (std::ifstream in(path, std::ios::binary); in) {
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // With exceptions switched off, malformed text gives a discarded value, which the next
        // line tests for.
        json j = json::parse(text, nullptr, false);
        // Merges into the script already in force, so keys the file does not name keep their
        // earlier values.
        loaded = !in.bad() && !j.is_discarded() && mergeScript(j, false, s.script);
    }

    Tavrix2Object handle = nullptr;
    std::int32_t code = kConfigNotFoundOrDamaged;
    if (loaded) {
        code = s.script.initCode;
        // Handle and code are independent: a script can give a handle together with code 3, or no
        // handle with code 0.
        if (!s.script.initNull) {
            handle = &handlePool[s.handlesGiven++ % kHandlePoolSize];
        }
    }
    Call call;
    call.function = "Tavrix2Init";
    call.handle = handle;
    call.path = path;
    s.calls.push_back(std::move(call));
    // Comes after the load, so a trace file named in the script just read already receives this
    // line. After a failed load, the trace file of the earlier script applies.
    trace(s.script.traceFile, {{"function", "Tavrix2Init"}, {"path", path}});
    // With code 0 the caller's variable is not written and keeps whatever it held before the call.
    if (code != 0 && error != nullptr) {
        *error = code;
    }
    return handle;
}

// Records the settings without acting on them. No script member covers this call, so it returns 0
// unless an exception is thrown.
std::int32_t settingsImpl(Tavrix2Object object, const Tavrix2Setting& settings) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Call call;
    call.function = "Tavrix2Settings";
    call.handle = object;
    call.settings = settings;
    s.calls.push_back(std::move(call));
    trace(s.script.traceFile, {{"function", "Tavrix2Settings"},
                               {"detectConfThresh", settings.detectConfThresh},
                               {"minPlateHeight", settings.minPlateHeight},
                               {"minPlateWidth", settings.minPlateWidth},
                               {"templateCountries", settings.templateCountries},
                               {"turnNumber", settings.turnNumber},
                               {"memoryNumberFrames", settings.memoryNumberFrames},
                               {"memoryNumberRepeat", settings.memoryNumberRepeat},
                               {"minSymbolsPlate", settings.minSymbolsPlate},
                               {"maxSymbolsPlate", settings.maxSymbolsPlate},
                               {"mem", settings.mem},
                               {"expandedResult", settings.expandedResult},
                               {"typeResultNumberStr", settings.typeResultNumberStr},
                               {"bigSymbols", settings.bigSymbols},
                               {"detectConfPerson", settings.detectConfPerson},
                               {"detectConfVehicle", settings.detectConfVehicle}});
    return 0;
}

std::int32_t addImpl(Tavrix2Object object, const unsigned char* data, std::uint64_t size) {
    std::string bytes;
    // Null data counts as an empty image whatever the size says; the trace still shows the size
    // that was passed.
    if (data != nullptr) {
        bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    json override = imageOverride(bytes);
    State& s = state();
    CallScript result;
    {
        std::lock_guard lock(s.mutex);
        Image& image = s.images[object];
        image.bytes = bytes;
        image.override = std::move(override);
        // Taken after the image has been stored, so its overrides already govern the code and
        // delay of this very call.
        Script script = effective(s, object, nullptr);
        result = script.add;
        Call call;
        call.function = "lumo2AddImage";
        call.handle = object;
        call.bytes = std::move(bytes);
        s.calls.push_back(std::move(call));
        trace(script.traceFile, {{"function", "lumo2AddImage"}, {"size", size}});
    }
    // Sleeps after the lock is released; otherwise a slow call on one handle would hold up the
    // calls on all the others.
    sleepMs(result.delayMs);
    return result.code;
}

std::int32_t inferenceImpl(Tavrix2Object object) {
    State& s = state();
    CallScript result;
    {
        std::lock_guard lock(s.mutex);
        // Leaves the image in place, so the same overrides still apply to the fetch. A handle
        // without an image is no error and gets the plain script.
        Script script = effective(s, object, nullptr);
        result = script.inference;
        Call call;
        call.function = "lumo2inference";
        call.handle = object;
        s.calls.push_back(std::move(call));
        trace(script.traceFile, {{"function", "lumo2inference"}});
    }
    sleepMs(result.delayMs);
    return result.code;
}

std::int32_t fetchImpl(Tavrix2Object object, char* buffer, std::int32_t capacity) {
    State& s = state();
    Script script;
    std::string imageBytes;
    {
        std::lock_guard lock(s.mutex);
        script = effective(s, object, &imageBytes);
        // Has to follow effective(), which still needs the image. A second fetch without a new add
        // sees the plain script and echoes an empty text.
        s.images.erase(object);
        Call call;
        call.function = "lumo2GetResultJSON";
        call.handle = object;
        call.capacity = capacity;
        s.calls.push_back(std::move(call));
        trace(script.traceFile, {{"function", "lumo2GetResultJSON"}, {"capacity", capacity}});
    }
    sleepMs(script.fetch.delayMs);
    // After a scripted error the buffer stays untouched, unless the script asks for it to be
    // written all the same.
    if (script.fetch.code == 0 || script.writeOnError) {
        writeResult(script, imageBytes, buffer, capacity);
    }
    return script.fetch.code;
}

}  // namespace

// Replaces the whole script, unlike a file, which is merged key by key. Recorded calls and stored
// images stay.
void setScript(const Script& script) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.script = script;
    s.scriptSet = true;
}

Script script() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.script;
}

// Goes back to the state before the first call. A trace file already written is left alone, and
// handles are given out from the start of the pool again, so an old handle can equal a new one.
void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.script = Script{};
    s.scriptSet = false;
    s.calls.clear();
    s.images.clear();
    s.handlesGiven = 0;
}

std::vector<Call> calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Returns a copy made under the lock, which later calls cannot change.
    return s.calls;
}

}  // namespace enginedouble

// Nothing may unwind into the caller: an internal failure (out of memory)
// becomes a failed call.
extern "C" {

Tavrix2Object Tavrix2Init(const char* pathConfig, std::int32_t* error) {
    try {
        return enginedouble::initImpl(pathConfig, error);
    } catch (...) {
        // Reports an exception like a damaged configuration, so the caller sees a null handle with
        // code 5.
        if (error != nullptr) {
            *error = enginedouble::kConfigNotFoundOrDamaged;
        }
        return nullptr;
    }
}

std::int32_t Tavrix2Settings(Tavrix2Object object, Tavrix2Setting settings) {
    try {
        return enginedouble::settingsImpl(object, settings);
    } catch (...) {
        return enginedouble::kInternalFailure;
    }
}

std::int32_t lumo2AddImage(Tavrix2Object object, const unsigned char* data, std::uint64_t size) {
    try {
        // A size that no string can hold makes the copy of the image throw, and the caller gets
        // -1.
        return enginedouble::addImpl(object, data, size);
    } catch (...) {
        return enginedouble::kInternalFailure;
    }
}

std::int32_t lumo2inference(Tavrix2Object object) {
    try {
        return enginedouble::inferenceImpl(object);
    } catch (...) {
        return enginedouble::kInternalFailure;
    }
}

std::int32_t lumo2GetResultJSON(Tavrix2Object object, char* buffer, std::int32_t capacity) {
    try {
        return enginedouble::fetchImpl(object, buffer, capacity);
    } catch (...) {
        return enginedouble::kInternalFailure;
    }
}
}
