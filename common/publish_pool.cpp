#include "common/publish_pool.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/host.h"

namespace {

void run_worker(publish_pool& pool, unsigned worker) {
    std::unique_lock<std::mutex> held(pool.guard);
    for (;;) {
        pool.job_ready.wait(held, [&] { return pool.stopping || !pool.jobs.empty(); });
        if (pool.jobs.empty())
            return; // stopping, and nothing left
        std::function<void(unsigned)> job = std::move(pool.jobs.front());
        pool.jobs.pop_front();
        ++pool.busy;
        pool.job_taken.notify_all();
        held.unlock();
        job(worker);
        held.lock();
        --pool.busy;
        pool.job_taken.notify_all();
    }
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
    std::unique_lock<std::mutex> held(pool.guard);
    pool.job_taken.wait(held, [&] { return pool.jobs.size() < pool.queue_limit; });
    pool.jobs.push_back(std::move(job));
    pool.job_ready.notify_one();
}

void wait_for_jobs(publish_pool& pool) {
    if (pool.workers.empty())
        return;
    std::unique_lock<std::mutex> held(pool.guard);
    pool.job_taken.wait(held, [&] { return pool.jobs.empty() && pool.busy == 0; });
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
