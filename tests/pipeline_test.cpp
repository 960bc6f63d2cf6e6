// The job pipeline against the scriptable engine: queue, slot hand-over,
// submit-and-wait and the worker, in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "EngineDouble.h"
#include "pipeline/PushQueue.h"
#include "pipeline/RunQueue.h"
#include "pipeline/SharedState.h"

namespace {

using enginedouble::Call;
using enginedouble::Script;

// The starting values are sentinels. A refused pushQueue must leave its outputs alone, so tests
// look for "untouched", -12345 and 777 afterwards, and -1 differs from the 0, 1 and 2 that the
// tests expect back.
struct Outcome {
    int ret = -1;
    std::string result = "untouched";
    std::int32_t res = -12345;
    std::uint64_t timeRes = 777;
};

// Blocks until pushQueue returns, so a test that needs two jobs in flight at once runs this
// through std::async.
Outcome submit(std::string image) {
    Outcome o;
    o.ret = pushQueue(std::move(image), o.result, o.res, o.timeRes);
    return o;
}

std::vector<std::string> functionsCalled() {
    std::vector<std::string> names;
    for (const Call& call : enginedouble::calls()) {
        // startWorker's own init call is left out, so that expected lists hold only what a job
        // caused. JobsRunInQueueOrderOneAtATime needs the init call too and reads the trace
        // directly.
        if (call.function != "Tavrix2Init") {
            names.push_back(call.function);
        }
    }
    return names;
}

// Waits until the engine has been entered `count` times with `function`.
void waitForCalls(const std::string& function, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::size_t seen = 0;
        for (const Call& call : enginedouble::calls()) {
            seen += call.function == function;
        }
        if (seen >= count) {
            return;
        }
        // A failed ASSERT returns from this helper only: the failure is recorded, but the calling
        // test carries on.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "engine never saw " << function;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits for exactly this length, polled every millisecond. A length that is passed through between
// two polls is missed, so the worker must be kept busy while a test waits here.
void waitForQueueLength(std::uint64_t length) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queueElems.size() != length) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The pipeline's state is global, so each test starts by resetting the ticket counter, the slots
// and the queue limit. The queue and the old result records are not reset, so a test must leave no
// job behind. The worker is not started in SetUp, which lets a test choose the engine's script
// first, run without a worker, or play the worker itself.
class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        enginedouble::reset();
        counter.store(0);
        for (auto& state : mapImages) {
            state.store(slotFree);
        }
        config.maxImagesInQueue = -1;
    }

    void TearDown() override { stopWorker(); }

    // Call at most once while a worker runs: assigning to a joinable std::thread ends the process.
    // Later changes of behaviour go through enginedouble::setScript. The handle is stored before
    // the thread starts, so the worker finds it in place, and a failed ASSERT returns before any
    // thread exists.
    void startWorker(const Script& script = Script()) {
        enginedouble::setScript(script);
        std::int32_t error = 0;
        tvx2[0] = Tavrix2Init("", &error);
        ASSERT_NE(tvx2[0], nullptr);
        ASSERT_EQ(error, 0);
        worker_ = std::thread(runQueue, 0);
    }

    // Does nothing if no worker was started. The release comes before the join because an idle
    // worker is waiting for a job and would not end by itself. Destroying a thread that is still
    // joinable would terminate the whole test program.
    void stopWorker() {
        if (worker_.joinable()) {
            releaseWorkers(1);
            worker_.join();
        }
    }

    std::thread worker_;
};

TEST(TSQueueTest, PopBlocksUntilPushAndKeepsOrder) {
    TSQueue<int> queue;
    std::promise<void> popping;
    auto first = std::async(std::launch::async, [&] {
        popping.set_value();
        return queue.pop();
    });
    // The promise is set just before pop(), so the 50 ms below measure a blocked pop and not a
    // thread that is slow to start.
    popping.get_future().wait();
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    queue.push(1);
    queue.push(2);
    queue.push(3);
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), 3);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(ElemTest, CopyIsIndependentOfItsSource) {
    ELEM fresh;
    EXPECT_TRUE(fresh.image.empty());
    EXPECT_TRUE(fresh.json.empty());
    EXPECT_EQ(fresh.ID, 0u);
    EXPECT_EQ(fresh.res, 0);
    EXPECT_EQ(fresh.t1.time_since_epoch().count(), 0);
    EXPECT_EQ(fresh.t2.time_since_epoch().count(), 0);

    ELEM source;
    source.image = "abc";
    source.json = "{}";
    ELEM copy = source;
    // Each side is changed in a different field, so sharing would show in either direction.
    copy.image += "d";
    source.json += "x";
    EXPECT_EQ(source.image, "abc");
    EXPECT_EQ(copy.json, "{}");
}

TEST_F(PipelineTest, SuccessReturnsTextAndPublishesRecordWithoutImage) {
    Script script;
    script.resultText = R"({"plates":[]})";
    startWorker(script);

    const Outcome o = submit("image-bytes");
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.res, 0);
    EXPECT_EQ(o.result, R"({"plates":[]})");
    EXPECT_EQ(counter.load(), 1u);

    // The slot is free again by now, but its record stays readable because nobody submits another
    // job. Ticket 1 maps to slot 1.
    const ELEM& published = resultsElem[1];
    EXPECT_EQ(o.timeRes,
              static_cast<std::uint64_t>((published.t2 - published.t1).count()) / 1000000);
    EXPECT_EQ(published.ID, 1u);
    EXPECT_TRUE(published.image.empty());
    EXPECT_GT(published.t1.time_since_epoch().count(), 0);
    EXPECT_GE(published.t2, published.t1);
    EXPECT_EQ(mapImages[1].load(), slotFree);
    EXPECT_EQ(functionsCalled(),
              (std::vector<std::string>{"lumo2AddImage", "lumo2inference", "lumo2GetResultJSON"}));
}

TEST_F(PipelineTest, EngineErrorStopsTheCallsAndEmptiesTheResult) {
    struct Case {
        const char* name;
        Script script;
        std::int32_t code;
        std::vector<std::string> calls;
    };
    Script addFails, inferenceFails, fetchFails, negative;
    addFails.add.code = 11;
    inferenceFails.inference.code = 3;
    fetchFails.fetch.code = 14;
    fetchFails.writeOnError = true;  // whatever it left in the buffer is ignored
    negative.add.code = -1;
    const std::vector<Case> cases = {
        {"add", addFails, 11, {"lumo2AddImage"}},
        {"inference", inferenceFails, 3, {"lumo2AddImage", "lumo2inference"}},
        {"fetch", fetchFails, 14, {"lumo2AddImage", "lumo2inference", "lumo2GetResultJSON"}},
        {"negative", negative, -1, {"lumo2AddImage"}},
    };
    startWorker();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the calls of the case before, so that functionsCalled() sees one job only. The
        // worker is idle here, since the previous pushQueue has returned.
        enginedouble::reset();
        enginedouble::setScript(c.script);
        Outcome o;
        o.result = "text the caller left";
        o.ret = pushQueue("img", o.result, o.res, o.timeRes);
        // The return value tells only that the job was accepted and finished; the engine's own
        // error code comes back through res.
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.res, c.code);
        EXPECT_EQ(o.result, "");
        EXPECT_EQ(functionsCalled(), c.calls);
    }
    // The worker goes on with the next job on the same handle.
    enginedouble::setScript(Script());
    EXPECT_EQ(submit("next").res, 0);
}

TEST_F(PipelineTest, ResultTextIsCutAtItsFirstNulAndNeverPastTheBuffer) {
    struct Case {
        const char* name;
        std::string text;
        bool fillNoNul;
        std::size_t expectedLength;
    };
    // The buffer holds 10000 bytes. Filled without a NUL it gives all 10000; 9999 characters leave
    // the last byte for the NUL; the five bytes "ab\0cd" are cut to 2. That text needs its
    // explicit length, or the std::string itself would already end at the NUL.
    const std::vector<Case> cases = {
        {"no NUL in 10000 bytes", "abcdefgh", true, 10000},
        {"NUL at the last byte", std::string(9999, 'x'), false, 9999},
        {"empty text", "", false, 0},
        {"text with a NUL inside", std::string("ab\0cd", 5), false, 2},
    };
    startWorker();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.resultText = c.text;
        script.fillNoNul = c.fillNoNul;
        enginedouble::setScript(script);
        const Outcome o = submit("img");
        EXPECT_EQ(o.res, 0);
        EXPECT_EQ(o.result.size(), c.expectedLength);
        EXPECT_EQ(o.result.find('\0'), std::string::npos);
    }
}

TEST_F(PipelineTest, ImageBytesReachTheEngineWhole) {
    startWorker();
    // The length 11 is given because the data starts with a NUL; built from the bare literal the
    // string would be empty.
    const std::string withNuls("\0\x89PNG\0\0tail", 11);
    for (const std::string& image : {withNuls, std::string()}) {
        enginedouble::reset();
        enginedouble::setScript(Script());
        EXPECT_EQ(submit(image).ret, 0);
        const std::vector<Call> seen = enginedouble::calls();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().function, "lumo2AddImage");
        EXPECT_EQ(seen.front().bytes, image);
        EXPECT_EQ(seen.front().handle, tvx2[0]);
    }
}

TEST_F(PipelineTest, QueueLimitZeroRefusesWithoutDrawingATicket) {
    startWorker();
    // A job is refused when the number waiting has reached the limit, so with 0 even an empty
    // queue refuses. The check comes before the ticket is drawn, hence the counter stays at 0.
    config.maxImagesInQueue = 0;
    const Outcome o = submit("img");
    EXPECT_EQ(o.ret, 1);
    EXPECT_EQ(o.result, "untouched");
    EXPECT_EQ(o.res, -12345);
    EXPECT_EQ(o.timeRes, 777u);
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_TRUE(functionsCalled().empty());
}

TEST_F(PipelineTest, QueueLimitCountsWaitingJobsOnly) {
    Script slow;
    slow.inference.delayMs = 300;
    startWorker(slow);
    config.maxImagesInQueue = 1;

    auto running = std::async(std::launch::async, [] { return submit("first"); });
    // Once inference has been entered, the first job has left the queue and no longer counts
    // towards the limit of 1. The 300 ms delay is the window in which the second must queue up and
    // the third be refused.
    waitForCalls("lumo2inference", 1);
    // The worker is busy and nothing waits: accepted.
    auto waiting = std::async(std::launch::async, [] { return submit("second"); });
    waitForQueueLength(1);
    // One job waits: refused.
    EXPECT_EQ(submit("third").ret, 1);
    EXPECT_EQ(running.get().ret, 0);
    EXPECT_EQ(waiting.get().ret, 0);
    // Two tickets for three submissions: the refused one drew none.
    EXPECT_EQ(counter.load(), 2u);
}

TEST_F(PipelineTest, NegativeLimitNeverRefuses) {
    Script slow;
    slow.inference.delayMs = 50;
    startWorker(slow);
    // Differs from the -1 set in SetUp, to show that any negative value means no limit.
    config.maxImagesInQueue = -5;
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(std::async(std::launch::async, [] { return submit("img"); }));
    }
    for (auto& call : calls) {
        EXPECT_EQ(call.get().ret, 0);
    }
}

TEST_F(PipelineTest, BusySlotRefusesAndUsesUpTheTicket) {
    startWorker();
    for (std::uint8_t held : {slotTaken, slotReady}) {
        SCOPED_TRACE(int(held));
        // Ticket 1 still holds slot 1 when ticket 1001 arrives.
        counter.store(1000);
        mapImages[1].store(held);
        const Outcome refused = submit("img");
        EXPECT_EQ(refused.ret, 2);
        EXPECT_EQ(refused.result, "untouched");
        // A refused submitter must not free or overwrite a slot that belongs to another ticket.
        EXPECT_EQ(mapImages[1].load(), held);
        EXPECT_EQ(counter.load(), 1001u);

        // Ticket 1001 is spent although it was refused, so this job draws 1002 and lands in slot
        // 2.
        const Outcome next = submit("img");
        EXPECT_EQ(next.ret, 0);
        EXPECT_EQ(resultsElem[2].ID, 1002u);
        mapImages[1].store(slotFree);
    }
}

TEST_F(PipelineTest, TicketsWrapAroundTheRing) {
    startWorker();
    // Ticket 1000 is the first to map to slot 0; a full turn later ticket 2000 reuses it.
    counter.store(999);
    EXPECT_EQ(submit("img").ret, 0);
    EXPECT_EQ(resultsElem[0].ID, 1000u);
    counter.store(1999);
    EXPECT_EQ(submit("img").ret, 0);
    EXPECT_EQ(resultsElem[0].ID, 2000u);
}

TEST_F(PipelineTest, ElapsedTimeCoversTheEngineInWholeMilliseconds) {
    Script slow;
    slow.inference.delayMs = 30;
    startWorker(slow);
    const Outcome o = submit("img");
    EXPECT_GE(o.timeRes, 30u);
    // Besides catching a stall, the upper bound catches a wrong unit: 30 ms counted in
    // microseconds would be 30000.
    EXPECT_LT(o.timeRes, 5000u);
    const ELEM& published = resultsElem[1];
    EXPECT_EQ(o.timeRes,
              static_cast<std::uint64_t>((published.t2 - published.t1).count()) / 1000000);
}

// Plays the worker by hand to publish records with chosen stamps: whole
// milliseconds, truncated, and a wrap when the clock was set back.
TEST_F(PipelineTest, ElapsedTimeIsTruncatedAndWrapsWhenTheClockWentBack) {
    // Nanoseconds are divided by 1000000 as an unsigned number: 2999999 gives 2, while -1 becomes
    // 18446744073709551615 and gives 18446744073709.
    const std::vector<std::pair<std::int64_t, std::uint64_t>> cases = {
        {999999, 0}, {1000000, 1}, {2999999, 2}, {0, 0}, {-1, 18446744073709ull}};
    for (const auto& [elapsedNs, expectedMs] : cases) {
        SCOPED_TRACE(elapsedNs);
        auto call = std::async(std::launch::async, [] { return submit("img"); });
        // No worker was started, so this thread takes the job from the queue itself.
        ELEM job = queueElems.pop();
        job.t2 = job.t1 + std::chrono::nanoseconds(elapsedNs);
        job.image.clear();
        const std::size_t slot = job.ID % maxImages;
        resultsElem[slot] = job;
        // The record is written before the slot is marked ready, as the submitter may read it as
        // soon as it sees slotReady. The release order keeps the two writes from being seen the
        // other way round.
        mapImages[slot].store(slotReady, std::memory_order_release);
        EXPECT_EQ(call.get().timeRes, expectedMs);
    }
}

TEST_F(PipelineTest, JobsRunInQueueOrderOneAtATime) {
    Script slow;
    slow.inference.delayMs = 100;
    startWorker(slow);
    auto first = std::async(std::launch::async, [] { return submit("first"); });
    // The second job is submitted only after the first is in the engine, which fixes their order
    // in the queue.
    waitForCalls("lumo2inference", 1);
    auto second = std::async(std::launch::async, [] { return submit("second"); });
    first.get();
    second.get();
    std::vector<std::string> images;
    std::vector<std::string> sequence;
    for (const Call& call : enginedouble::calls()) {
        if (call.function == "lumo2AddImage") {
            images.push_back(call.bytes);
        }
        sequence.push_back(call.function);
    }
    EXPECT_EQ(images, (std::vector<std::string>{"first", "second"}));
    // The second job's first call comes after the first job's last.
    const std::vector<std::string> expected = {
        "Tavrix2Init",   "lumo2AddImage",  "lumo2inference",    "lumo2GetResultJSON",
        "lumo2AddImage", "lumo2inference", "lumo2GetResultJSON"};
    EXPECT_EQ(sequence, expected);
}

TEST_F(PipelineTest, ConcurrentSubmittersEachGetTheirOwnResult) {
    Script echo;
    echo.echoImage = true;
    startWorker(echo);
    // 16 * 40 = 640 tickets stay below the ring's 1000 slots, so no ticket can meet a slot still
    // held by an earlier one, and every submission must return 0.
    const int threads = 16;
    const int perThread = 40;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
        submitters.emplace_back([t, &mismatches] {
            for (int i = 0; i < perThread; ++i) {
                const std::string image =
                    "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
                const Outcome o = submit(image);
                // The engine echoes the image and each image is unique, so a result handed to the
                // wrong submitter shows up as a mismatch.
                if (o.ret != 0 || o.res != 0 || o.result != image) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& s : submitters) {
        s.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(counter.load(), static_cast<std::uint64_t>(threads * perThread));
    for (const auto& state : mapImages) {
        EXPECT_EQ(state.load(), slotFree);
    }
}

}  // namespace
