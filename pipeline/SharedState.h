// The process-wide state that request threads and the worker share. Defined,
// in this order, in server/Tavrix2Server.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "Tavrix2.h"
#include "config/ConfigServer.h"
#include "pipeline/Elem.h"
#include "pipeline/ThreadSafeQueue.h"

// Slot states in mapImages.
const std::uint8_t slotFree = 0;
const std::uint8_t slotReady = 1;  // the worker has published the slot's record
const std::uint8_t slotTaken = 2;  // claimed by a request; its job is queued or running

extern Tavrix2Object tvx2[maxGPUObjects];   // engine handle of each worker index
extern ConfigSetting config;                // read-only once loaded
extern TSQueue<ELEM> queueElems;            // jobs waiting for the worker
extern std::atomic<std::uint64_t> counter;  // last ticket drawn
// Slot s (ticket % maxImages) hands resultsElem[s] from the worker to the one
// request holding it, without a lock: the worker writes the record and then
// stores slotReady (release); the holder reads it only after an acquire load
// has seen slotReady, and frees the slot with a release store of slotFree.
extern std::atomic<std::uint8_t> mapImages[maxImages];
extern ELEM resultsElem[maxImages];
