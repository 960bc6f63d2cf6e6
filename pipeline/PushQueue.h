// Submit-and-wait: the one way a request thread has an image recognised.
#pragma once

#include <cstdint>
#include <string>

// Queues `data` for the worker and waits, without a time-out, until its
// result is published. Returns 0 with `result` (the engine's text, empty on an
// engine error), `res` (the engine code) and `timeRes` (whole milliseconds
// from queueing to the worker's finish) written; 1 when maxImagesInQueue or
// more jobs are already waiting; 2 when the ticket's result slot is still
// held by an earlier ticket. On 1 and 2 the out-parameters are untouched.
// An exception (memory exhaustion) frees the claimed slot before it leaves.
int pushQueue(std::string data, std::string& result, std::int32_t& res, std::uint64_t& timeRes);
