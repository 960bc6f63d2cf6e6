// Round trips of pushQueue through the real worker and an instant engine:
// what submit-and-wait itself costs. Prints the median and 99th percentile
// round trip and the throughput for each number of submitting threads.
//
//   pushqueue_roundtrip [seconds per run, default 2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "EngineDouble.h"
#include "pipeline/PushQueue.h"
#include "pipeline/RunQueue.h"
#include "pipeline/SharedState.h"

namespace {

using Clock = std::chrono::steady_clock;

// measure leaves roundTripsMs in ascending order, which percentile depends on; seconds is the
// measured wall time, not the requested one.
struct Run {
    std::vector<double> roundTripsMs;
    double seconds = 0;
};

Run measure(int threads, double seconds) {
    // One slot per submitter, all made before the threads start: each thread appends only to its
    // own, so no lock adds to the timings.
    std::vector<std::vector<double>> perThread(threads);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
        submitters.emplace_back([&, t] {
            std::string result;
            std::int32_t res = 0;
            std::uint64_t timeRes = 0;
            // The deadline is tested only between calls, so a round trip begun before it is
            // finished and counted.
            while (Clock::now() < end) {
                const auto before = Clock::now();
                if (pushQueue("image", result, res, timeRes) != 0) {
                    std::fprintf(stderr, "refused\n");
                    std::exit(1);
                }
                perThread[t].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            }
        });
    }
    for (auto& s : submitters) {
        s.join();
    }
    Run run;
    // Taken after the joins, so the time includes the round trips that ran past the deadline, as
    // the call count does.
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& samples : perThread) {
        run.roundTripsMs.insert(run.roundTripsMs.end(), samples.begin(), samples.end());
    }
    std::sort(run.roundTripsMs.begin(), run.roundTripsMs.end());
    return run;
}

// Picks an existing sample without interpolating, cutting the index toward zero: with 200 samples,
// p = 0.99 gives 197.01, so index 197.
double percentile(const std::vector<double>& sorted, double p) {
    return sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    config.maxImagesInQueue = -1;
    enginedouble::setScript(enginedouble::Script());
    std::int32_t error = 0;
    // Stored before the worker thread starts, so that thread is sure to see the handle.
    tvx2[0] = Tavrix2Init("", &error);
    std::thread worker(runQueue, 0);

    std::printf("%-8s %10s %12s %12s %14s\n", "threads", "calls", "median ms", "p99 ms",
                "round trips/s");
    for (int threads : {1, 8}) {
        const Run run = measure(threads, seconds);
        std::printf("%-8d %10zu %12.3f %12.3f %14.0f\n", threads, run.roundTripsMs.size(),
                    percentile(run.roundTripsMs, 0.5), percentile(run.roundTripsMs, 0.99),
                    run.roundTripsMs.size() / run.seconds);
    }
    // Must precede the join, which blocks until runQueue returns; measure has already joined its
    // submitters.
    releaseWorkers(1);
    worker.join();
    return 0;
}
