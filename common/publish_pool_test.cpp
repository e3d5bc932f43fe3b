#include "common/publish_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every job runs exactly once, on a worker of the pool, and the barrier waits for all of them,
// however many are queued and however long each takes.
TEST(PublishPool, EveryJobRunsOnceAndTheBarrierWaitsForAll) {
    for (unsigned workers : {1u, 2u, 4u}) {
        publish_pool pool;
        start_pool(pool, workers);
        EXPECT_EQ(pool_workers(pool), workers);
        std::vector<std::atomic<int>> runs(500);
        std::atomic<unsigned> highest_worker{0};
        for (std::size_t job = 0; job < runs.size(); ++job)
            submit_job(pool, [&, job](unsigned worker) {
                if (job % 50 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                unsigned seen = highest_worker.load();
                while (worker > seen && !highest_worker.compare_exchange_weak(seen, worker)) {
                }
                ++runs[job];
            });
        wait_for_jobs(pool);
        for (std::size_t job = 0; job < runs.size(); ++job)
            ASSERT_EQ(runs[job].load(), 1) << "job " << job << " with " << workers << " workers";
        EXPECT_LT(highest_worker.load(), workers);
    }
}

// With one worker a job runs on the caller's thread before submit_job returns: the host calls
// keep the program's own order.
TEST(PublishPool, OneWorkerRunsEachJobAtOnceOnTheCallersThread) {
    publish_pool pool;
    start_pool(pool, 1);
    std::thread::id ran_on;
    bool ran = false;
    submit_job(pool, [&](unsigned worker) {
        EXPECT_EQ(worker, 0u);
        ran_on = std::this_thread::get_id();
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The reading side is held back while the queue is full, so what is read and not yet written
// stays within the limit: the jobs here wait until the reading side has tried to queue them all.
TEST(PublishPool, SubmitWaitsWhileTheQueueIsFull) {
    constexpr unsigned workers = 2;
    constexpr std::size_t limit = 3;
    publish_pool pool;
    start_pool(pool, workers, limit);
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    int most_ahead = 0;
    for (int submitted = 1; submitted <= 40; ++submitted) {
        submit_job(pool, [&](unsigned) {
            ++started;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        most_ahead = std::max(most_ahead, submitted - started.load());
    }
    wait_for_jobs(pool);
    releaser.join();
    EXPECT_EQ(started.load(), 40);
    EXPECT_LE(most_ahead, static_cast<int>(limit + workers)) << "queued without waiting for room";
}

// A job offered while the queue is full is refused and left whole, for the caller to run; one
// offered with room is queued and runs once. A pool without threads takes none.
TEST(PublishPool, OfferedJobIsRefusedWhileTheQueueIsFull) {
    publish_pool single;
    start_pool(single, 1);
    int ran = 0;
    std::function<void(unsigned)> count = [&](unsigned) { ++ran; };
    EXPECT_FALSE(offer_job(single, count));
    ASSERT_TRUE(count);
    EXPECT_EQ(ran, 0);

    constexpr unsigned workers = 2;
    constexpr std::size_t limit = 2;
    publish_pool pool;
    start_pool(pool, workers, limit);
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::function<void(unsigned)> held = [&](unsigned) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++runs;
    };
    // Each submit past the limit waits for a worker to take one: then both are held, the queue full.
    for (unsigned i = 0; i < workers + limit; ++i)
        submit_job(pool, held);
    std::function<void(unsigned)> offered = [&](unsigned) { ++runs; };
    EXPECT_FALSE(offer_job(pool, offered));
    ASSERT_TRUE(offered) << "the refused job is left to the caller";
    release = true;
    wait_for_jobs(pool);
    EXPECT_TRUE(offer_job(pool, offered));
    wait_for_jobs(pool);
    EXPECT_EQ(runs.load(), static_cast<int>(workers + limit) + 1);
}

} // namespace
