// Memory exhaustion inside submit-and-wait and the worker: an allocation of a
// chosen size fails once, and no result slot may stay taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "EngineDouble.h"
#include "pipeline/PushQueue.h"
#include "pipeline/RunQueue.h"
#include "pipeline/SharedState.h"

namespace {

// Allocations of exactly failSize bytes, on any thread, are counted down;
// the one that brings the count to 0 throws.
std::atomic<std::size_t> failSize{0};
std::atomic<int> failCountdown{0};

void failAllocation(std::size_t size, int nth) {
    failCountdown.store(nth);
    failSize.store(size);
}

}  // namespace

void* operator new(std::size_t size) {
    if (size != 0 && size == failSize.load() && failCountdown.fetch_sub(1) == 1) {
        failSize.store(0);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// GCC takes the free() inside a replaced operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

const std::size_t resultLength = 10000;  // the worker's whole buffer, no NUL

class PipelineOomTest : public ::testing::Test {
  protected:
    void SetUp() override {
        enginedouble::reset();
        enginedouble::Script script;
        script.resultText = "r";
        script.fillNoNul = true;
        enginedouble::setScript(script);
        std::int32_t error = 0;
        tvx2[0] = Tavrix2Init("", &error);
        config.maxImagesInQueue = -1;
        worker_ = std::thread(runQueue, 0);
    }
    void TearDown() override {
        failSize.store(0);
        releaseWorkers(1);
        worker_.join();
    }
    std::thread worker_;
};

TEST_F(PipelineOomTest, FailedReadOutFreesTheSlotAndLeavesOutputsUntouched) {
    // The worker's copy of the 10000-byte text is the first allocation of its
    // size, the caller's copy the second: fail the caller's.
    counter.store(0);
    failAllocation(resultLength + 1, 2);
    std::string result = "previous";
    std::int32_t res = -7;
    std::uint64_t timeRes = 99;
    EXPECT_THROW(pushQueue("image", result, res, timeRes), std::bad_alloc);
    EXPECT_EQ(mapImages[1].load(), slotFree);
    EXPECT_EQ(result, "previous");
    EXPECT_EQ(res, -7);
    EXPECT_EQ(timeRes, 99u);
    EXPECT_EQ(counter.load(), 1u);
    // The slot can be claimed again.
    counter.store(1000);
    EXPECT_EQ(pushQueue("image", result, res, timeRes), 0);
    EXPECT_EQ(resultsElem[1].ID, 1001u);
}

TEST_F(PipelineOomTest, WorkerThatCannotHoldTheTextStillPublishes) {
    counter.store(0);
    failAllocation(resultLength + 1, 1);
    std::string result = "previous";
    std::int32_t res = 0;
    std::uint64_t timeRes = 0;
    ASSERT_EQ(pushQueue("image", result, res, timeRes), 0);
    EXPECT_EQ(res, static_cast<std::int32_t>(TAVRIX2::Tavrix2Errors::TVX_OUTJSONBUFFERSMALL));
    EXPECT_EQ(result, "");
    EXPECT_EQ(mapImages[1].load(), slotFree);
    // The next job is served normally.
    ASSERT_EQ(pushQueue("image", result, res, timeRes), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(result.size(), resultLength);
}

}  // namespace
