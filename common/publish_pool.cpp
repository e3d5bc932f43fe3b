#include "common/publish_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/host.h"

namespace {

// About what a wake-up costs on a virtual machine, where the reading side pays for each. Measured
// on Linux only: on Windows a worker waits at once, as before (under Wine, a looking thread would
// take processor time from the Wine server, through which every file call goes).
#ifdef _WIN32
constexpr std::chrono::microseconds spin_time{0};
#else
constexpr std::chrono::microseconds spin_time{100};
#endif

// Tells the processor that this is a wait: it saves power and gives the other hyperthread room.
void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A worker whose queue ran dry looks again for a short while before it sleeps: the reading side
// hands over the next job within microseconds, and one found awake needs no wake-up.
void look_for_a_job(publish_pool& pool, std::unique_lock<std::mutex>& held) {
    ++pool.looking;
    held.unlock();
    bool queued = false;
    auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned look = 1; !queued; ++look) {
        spin_pause();
        queued = pool.queued.load(std::memory_order_relaxed) != 0;
        if (look % 32 == 0 && std::chrono::steady_clock::now() >= until)
            break;
    }
    held.lock();
    --pool.looking;
}

// Nobody is woken who has nothing to do: a wake-up costs more than a small job (on a virtual
// machine, far more). A worker is woken only while one waits idle; the reading side, once the
// queue is full, only when it is half empty again, and whoever waits for every job to end only
// then. Each is notified after the guard is let go, so that it need not wait for it at once.
void run_worker(publish_pool& pool, unsigned worker) {
    std::unique_lock<std::mutex> held(pool.guard);
    for (;;) {
        if (spin_time.count() > 0 && !pool.stopping && pool.jobs.empty())
            look_for_a_job(pool, held);
        while (!pool.stopping && pool.jobs.empty()) {
            ++pool.idle_workers;
            pool.job_ready.wait(held);
            --pool.idle_workers;
        }
        if (pool.jobs.empty())
            return; // stopping, and nothing left
        std::function<void(unsigned)> job = std::move(pool.jobs.front());
        pool.jobs.pop_front();
        pool.queued.store(pool.jobs.size(), std::memory_order_relaxed);
        ++pool.busy;
        bool room = pool.room_waiters > 0 && pool.jobs.size() <= pool.queue_limit / 2;
        held.unlock();
        if (room)
            pool.job_taken.notify_all();
        job(worker);
        held.lock();
        --pool.busy;
        if (pool.end_waiters > 0 && pool.jobs.empty() && pool.busy == 0) {
            held.unlock();
            pool.job_taken.notify_all();
            held.lock();
        }
    }
}

// Queues `job` (the guard held); whether a worker waits idle, to be woken once it is let go.
bool queue_job(publish_pool& pool, std::function<void(unsigned worker)>& job) {
    pool.jobs.push_back(std::move(job));
    pool.queued.store(pool.jobs.size(), std::memory_order_relaxed);
    // A worker that is looking takes a job without being woken: one is woken only for a job
    // that those looking leave over.
    return pool.idle_workers > 0 && pool.jobs.size() > pool.looking;
}

} // namespace

unsigned chosen_workers() {
    if (const char* set = std::getenv("GATEWAY_WORKERS"); set != nullptr && *set != '\0') {
        long wanted = std::strtol(set, nullptr, 10);
        if (wanted >= 1 && wanted <= 8)
            return static_cast<unsigned>(wanted);
    }
    unsigned processors = the_host().processor_count();
    return processors <= 1 ? 1u : std::min(processors, 4u);
}

void start_pool(publish_pool& pool, unsigned workers, std::size_t queue_limit) {
    stop_pool(pool);
    pool.stopping = false;
    pool.queue_limit = queue_limit != 0 ? queue_limit : 2 * std::max(workers, 1u);
    if (workers <= 1)
        return;
    pool.workers.reserve(workers);
    try {
        for (unsigned worker = 0; worker < workers; ++worker)
            pool.workers.emplace_back(run_worker, std::ref(pool), worker);
    } catch (const std::system_error&) {
        // No thread to be had (a process limit): the jobs run in place, as with one worker.
        stop_pool(pool);
    }
}

unsigned pool_workers(const publish_pool& pool) {
    return pool.workers.empty() ? 1u : static_cast<unsigned>(pool.workers.size());
}

void submit_job(publish_pool& pool, std::function<void(unsigned worker)> job) {
    if (pool.workers.empty()) {
        job(0);
        return;
    }
    bool wake = false;
    {
        std::unique_lock<std::mutex> held(pool.guard);
        while (pool.jobs.size() >= pool.queue_limit) {
            ++pool.room_waiters;
            pool.job_taken.wait(held);
            --pool.room_waiters;
        }
        wake = queue_job(pool, job);
    }
    if (wake)
        pool.job_ready.notify_one();
}

bool offer_job(publish_pool& pool, std::function<void(unsigned worker)>& job) {
    if (pool.workers.empty())
        return false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> held(pool.guard);
        if (pool.jobs.size() >= pool.queue_limit)
            return false;
        wake = queue_job(pool, job);
    }
    if (wake)
        pool.job_ready.notify_one();
    return true;
}

void wait_for_jobs(publish_pool& pool) {
    if (pool.workers.empty())
        return;
    std::unique_lock<std::mutex> held(pool.guard);
    while (!pool.jobs.empty() || pool.busy != 0) {
        ++pool.end_waiters;
        pool.job_taken.wait(held);
        --pool.end_waiters;
    }
}

void stop_pool(publish_pool& pool) {
    if (pool.workers.empty())
        return;
    {
        std::lock_guard<std::mutex> held(pool.guard);
        pool.stopping = true;
    }
    pool.job_ready.notify_all();
    for (std::thread& worker : pool.workers)
        worker.join();
    pool.workers.clear();
}

publish_pool::~publish_pool() {
    stop_pool(*this);
}
