#include "pipeline/PushQueue.h"

#include <chrono>
#include <thread>
#include <utility>

#include "pipeline/SharedState.h"

namespace {

// The limit is widened with its sign and compared unsigned, so 0 refuses
// everything and a negative limit never refuses.
bool queueIsFull() {
    const auto limit =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(config.maxImagesInQueue));
    return queueElems.size() >= limit;
}

bool claimSlot(std::size_t slot) {
    std::uint8_t expected = slotFree;
    return mapImages[slot].compare_exchange_strong(expected, slotTaken, std::memory_order_acquire,
                                                   std::memory_order_relaxed);
}

void freeSlot(std::size_t slot) {
    mapImages[slot].store(slotFree, std::memory_order_release);
}

// The worker publishes without waking anybody, so the holder polls.
void waitUntilPublished(std::size_t slot) {
    while (mapImages[slot].load(std::memory_order_acquire) != slotReady) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Whole milliseconds, truncated; a clock set back between the two stamps wraps.
std::uint64_t elapsedMs(const ELEM& job) {
    const std::int64_t ns = (job.t2 - job.t1).count();
    return static_cast<std::uint64_t>(ns) / 1000000u;
}

}  // namespace

int pushQueue(std::string data, std::string& result, std::int32_t& res, std::uint64_t& timeRes) {
    if (queueIsFull()) {
        return 1;
    }
    const std::uint64_t ticket = counter.fetch_add(1) + 1;
    const std::size_t slot = ticket % maxImages;
    if (!claimSlot(slot)) {
        return 2;
    }
    try {
        ELEM job;
        job.ID = ticket;
        job.image = std::move(data);
        job.t1 = std::chrono::system_clock::now();
        queueElems.push(std::move(job));

        waitUntilPublished(slot);
        const ELEM& done = resultsElem[slot];
        result = done.json;
        timeRes = elapsedMs(done);
        res = done.res;
    } catch (...) {
        freeSlot(slot);
        throw;
    }
    freeSlot(slot);
    return 0;
}
