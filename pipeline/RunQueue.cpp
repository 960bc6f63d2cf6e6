#include "pipeline/RunQueue.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "pipeline/SharedState.h"

namespace {

const std::int32_t resultCapacity = 10000;

// Release requests not yet taken up by a worker.
std::atomic<int> pendingReleases{0};

bool takeRelease(const ELEM& job) {
    if (job.ID != 0) {
        return false;
    }
    int pending = pendingReleases.load(std::memory_order_acquire);
    while (pending > 0) {
        if (pendingReleases.compare_exchange_weak(pending, pending - 1,
                                                  std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

// Calls stop at the first non-zero code. The buffer stays uncleared: only a
// successful fetch is read, and only up to its first NUL or its end.
void runEngine(std::int32_t threadNum, ELEM& job) {
    job.res =
        lumo2AddImage(tvx2[threadNum], reinterpret_cast<const unsigned char*>(job.image.data()),
                      job.image.size());
    if (job.res == 0) {
        job.res = lumo2inference(tvx2[threadNum]);
    }
    if (job.res == 0) {
        char buffer[resultCapacity];
        job.res = lumo2GetResultJSON(tvx2[threadNum], buffer, resultCapacity);
        if (job.res == 0) {
            const void* nul = std::memchr(buffer, '\0', resultCapacity);
            const std::size_t length = nul ? static_cast<const char*>(nul) - buffer
                                           : static_cast<std::size_t>(resultCapacity);
            try {
                job.json.assign(buffer, length);
            } catch (const std::bad_alloc&) {
                // The waiting request must still get an answer: report that the
                // result text could not be held.
                job.json.clear();
                job.res = static_cast<std::int32_t>(TAVRIX2::Tavrix2Errors::TVX_OUTJSONBUFFERSMALL);
            }
        }
    }
}

// Moving the record into its slot allocates nothing, so publishing cannot fail.
void publish(ELEM& job) {
    job.image.clear();
    job.image.shrink_to_fit();
    job.t2 = std::chrono::system_clock::now();
    const std::size_t slot = job.ID % maxImages;
    resultsElem[slot] = std::move(job);
    mapImages[slot].store(slotReady, std::memory_order_release);
}

}  // namespace

void runQueue(std::int32_t threadNum) {
    for (;;) {
        ELEM job = queueElems.pop();
        if (takeRelease(job)) {
            return;
        }
        runEngine(threadNum, job);
        publish(job);
    }
}

void releaseWorkers(int workers) {
    pendingReleases.fetch_add(workers, std::memory_order_release);
    for (int i = 0; i < workers; ++i) {
        queueElems.push(ELEM{});
    }
}
