// The worker: runs queued jobs through its engine object one at a time and
// publishes each result into the job's slot.
#pragma once

#include <cstdint>

// The body of worker thread `threadNum`, which uses the engine handle
// tvx2[threadNum]. Loops until released by releaseWorkers().
void runQueue(std::int32_t threadNum);

// Lets `workers` worker threads leave runQueue once the jobs queued before
// this call have been run. The queue has no close operation, so each worker
// is woken by a job with ticket 0, which no submission draws.
void releaseWorkers(int workers);
