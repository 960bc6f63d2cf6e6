// A scriptable engine for tests, linked (or preloaded as libtavrix2.7.so) in
// place of the stand-in engine. Tests choose the code, result text and delay
// of every engine call, and read back what the service handed to the engine.
//
// Three ways to steer it, later ones overriding earlier ones:
//  1. In-process: setScript() before the calls.
//  2. From the file passed to Tavrix2Init: a JSON object with the members of
//     Script by the same names, e.g.
//       {"initCode":0, "add":{"code":11}, "fetch":{"code":0,"delayMs":300},
//        "resultText":"{}", "traceFile":"/tmp/trace.jsonl"}
//     Members left out keep the current script's values (also inside add,
//     inference and fetch); the merged script then stays in force for later
//     calls. A missing or damaged file (not JSON, not an object, an unknown
//     member, a member of the wrong type, a negative delay) makes Tavrix2Init
//     fail with a null handle and code 5, as the real engine does.
//     A null or empty path counts as a missing file, unless setScript() was
//     called since the last reset(): then it means "no file, use the
//     in-process script", so unit tests can call Tavrix2Init("", &e).
//  3. Per image: image bytes that begin with "#double " followed by a JSON
//     object override the per-image fields of the script (add, inference,
//     fetch, resultText, echoImage, fillNoNul, writeOnError) for that image's
//     add, inference and fetch calls. Bytes after the object are ignored. If
//     the object does not parse or breaks the rules above (or names another
//     member), the bytes are an ordinary image.
//
// The script is read at every call, so a setScript() between an image's
// calls applies to its remaining calls; the image's own overrides stay on
// top until its fetch returns.
//
// Handles are not checked: any handle, null included, gets the scripted
// behaviour and is recorded. Each handle has its own last added image.
// Tavrix2Init hands out non-null handles from a small fixed pool in order.
//
// Tavrix2Init writes initCode through the error pointer only when it is not
// 0, so a caller that forgets to preset the code is not covered up.
// Tavrix2Settings always returns 0.
//
// Calls are recorded (and traced) on entry, before any delay, and the state
// lock is never held while sleeping, so a test can watch a slow call from
// another thread. State is process-wide and guarded by one mutex.
//
// Trace file: one compact JSON object per call and line, appended and
// flushed as the call enters, members in this order:
//   {"function":"Tavrix2Init","path":"..."}
//   {"function":"Tavrix2Settings","detectConfThresh":0.25,"minPlateHeight":12,
//    "minPlateWidth":50,"templateCountries":["..."],"turnNumber":true,
//    "memoryNumberFrames":4,"memoryNumberRepeat":2,"minSymbolsPlate":6,
//    "maxSymbolsPlate":15,"mem":false,"expandedResult":false,
//    "typeResultNumberStr":3,"bigSymbols":false,"detectConfPerson":0.25,
//    "detectConfVehicle":0.25}
//   {"function":"lumo2AddImage","size":N}
//   {"function":"lumo2inference"}
//   {"function":"lumo2GetResultJSON","capacity":N}
// Floats are written as the double value of the float (0.3f shows as
// 0.30000001192092896): compare them after converting back to float. Texts
// that are not UTF-8 have the bad bytes replaced by U+FFFD. The Tavrix2Init
// line goes to the trace file of the script in force after reading the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tavrix2.h"

namespace enginedouble {

struct CallScript {
    std::int32_t code = 0;  // what the call returns
    int delayMs = 0;        // how long the call sleeps before returning
};

struct Script {
    // Tavrix2Init
    std::int32_t initCode = 0;  // written through the error pointer
    bool initNull = false;      // return a null handle
    // per-image calls
    CallScript add;
    CallScript inference;
    CallScript fetch;
    // What lumo2GetResultJSON writes into the buffer: the text and a NUL; a
    // text too long for the buffer is cut so that the NUL lands on the last
    // byte. With echoImage the text is the image bytes as added (up to a
    // NUL), so concurrent callers can tell their results apart. With
    // fillNoNul the whole capacity is filled with the text repeated (cut at
    // the capacity; an empty text repeats as spaces) and no NUL is written.
    // Nothing is written when fetch.code is not 0, unless writeOnError.
    std::string resultText = "{}";
    bool echoImage = false;
    bool fillNoNul = false;
    bool writeOnError = false;
    // When not empty, one line per call is appended to this file (format
    // above), so tests of the real binary can see what reached the engine.
    std::string traceFile;
};

// One call as the double saw it.
struct Call {
    std::string function;       // "Tavrix2Init", "Tavrix2Settings", "lumo2AddImage", ...
    Tavrix2Object handle{};     // the handle passed (or returned, for Tavrix2Init)
    std::string bytes;          // lumo2AddImage: the image bytes, whole
    std::string path;           // Tavrix2Init: the configuration path
    Tavrix2Setting settings;    // Tavrix2Settings: the record received
    std::int32_t capacity = 0;  // lumo2GetResultJSON
};

void setScript(const Script& script);
// The script in force, including what a Tavrix2Init file merged in.
Script script();
// Forgets the recorded calls and images, restores the default script, marks
// the script as not set and restarts the handle pool.
void reset();
std::vector<Call> calls();

}  // namespace enginedouble
