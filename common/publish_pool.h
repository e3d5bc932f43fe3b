// A few threads that write and name files while the reading side goes on reading: the split of a
// mailbox and the conversion of messages are bound by the calls that make each file, not by the
// reading. The reading side takes the numbers in order and hands each file's work to the pool; a
// batch's flush waits for all of it first (wait_for_jobs), so the flush stays a barrier.
//
// With one worker the pool runs each job at once on the caller's thread: the order of every host
// call is then the program's own, which the fault sweep relies on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct publish_pool {
    std::vector<std::thread> workers;
    std::mutex guard;
    std::condition_variable job_ready; // a job was queued, or the pool stops
    std::condition_variable job_taken; // room in the queue, or the queue ran dry
    std::deque<std::function<void(unsigned worker)>> jobs;
    std::atomic<std::size_t> queued{0}; // jobs.size(), for a worker looking without the guard
    std::size_t busy = 0;               // jobs being run now
    std::size_t idle_workers = 0;       // workers waiting for a job
    std::size_t looking = 0;            // workers looking for a job a while before they wait
    std::size_t room_waiters = 0;       // callers of submit_job waiting for room in the queue
    std::size_t end_waiters = 0;        // callers of wait_for_jobs
    std::size_t queue_limit = 0;
    bool stopping = false;

    publish_pool() = default;
    publish_pool(const publish_pool&) = delete;
    publish_pool& operator=(const publish_pool&) = delete;
    ~publish_pool();
};

// How many workers a run uses: GATEWAY_WORKERS where it is set (1 to 8), else 2 to 4 by the
// processors there are, and 1 on a single processor.
unsigned chosen_workers();
// Starts `workers` threads (none for 1). At most `queue_limit` jobs wait at a time (2 per worker
// when 0): the reading side waits for room, so that what it has read and not yet written stays
// small.
void start_pool(publish_pool& pool, unsigned workers, std::size_t queue_limit = 0);
// The number of workers of a started pool (1: jobs run on the caller's thread).
unsigned pool_workers(const publish_pool& pool);
// Hands a job to the pool; it gets the number of the worker that runs it (0 .. workers - 1), so
// that each worker may keep a slot of its own in a shared record.
void submit_job(publish_pool& pool, std::function<void(unsigned worker)> job);
// Hands a job to the pool if its queue has room now; false, the job left as it was, when it has
// none: the caller may then run it itself (as worker pool_workers(pool)) instead of waiting.
bool offer_job(publish_pool& pool, std::function<void(unsigned worker)>& job);
// Waits until every job handed over so far has ended.
void wait_for_jobs(publish_pool& pool);
// Waits for the jobs, then ends the threads.
void stop_pool(publish_pool& pool);
