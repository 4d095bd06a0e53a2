#include "stream_open_thread.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace lm::help {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest a stream open waits behind another that does not return: as long as a stop
// waits for a grabbing thread's call into the capture.
constexpr std::chrono::seconds STREAM_HAND_OVER_AFTER{1};

}  // namespace

struct StreamOpenThread::Job {
    std::function<void()> work;
    std::exception_ptr error;
    bool done = false;
};

struct StreamOpenThread::Worker {
    std::thread thread;
    // The call being run; empty while the worker is free.
    std::shared_ptr<Job> job;
    SteadyClock::time_point jobStarted;
    // Takes no further call and ends once free.
    bool retired = false;
    // Left inside a call that did not return.
    bool stuck = false;
};

// Every worker and every caller waits on the one condition: few ever wait at once.
struct StreamOpenThread::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // Workers left inside a call, not yet returned.
    int stuckWorkers = 0;
};

namespace {

// Threads left inside an open that did not return, at most, before opens are refused.
constexpr int MAX_STUCK_WORKERS = 1;

}  // namespace

StreamOpenThread::StreamOpenThread(std::chrono::milliseconds handOverAfter)
    : mShared(std::make_shared<Shared>()), mHandOverAfter(handOverAfter) {}

StreamOpenThread::~StreamOpenThread() {
    std::unique_lock<std::mutex> lock(mShared->mutex);
    if (!mWorker) return;
    mWorker->retired = true;
    const bool free = !mWorker->job;
    lock.unlock();
    mShared->changed.notify_all();
    if (free)
        mWorker->thread.join();
    else
        mWorker->thread.detach();
}

StreamOpenThread& StreamOpenThread::forStreams() {
    static StreamOpenThread thread(STREAM_HAND_OVER_AFTER);
    return thread;
}

bool StreamOpenThread::run(const std::function<void()>& work, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    auto job = std::make_shared<Job>();
    job->work = work;
    // This object may end while its caller waits (the process ending during an open that
    // does not return): the wait holds on to the shared state only.
    const std::shared_ptr<Shared> shared = mShared;
    std::unique_lock<std::mutex> lock(shared->mutex);
    const std::shared_ptr<Worker> worker = freeWorker(lock, deadline);
    if (!worker) return false;
    worker->job = job;
    worker->jobStarted = SteadyClock::now();
    shared->changed.notify_all();
    if (!shared->changed.wait_until(lock, deadline, [&] { return job->done; })) return false;
    if (job->error) std::rethrow_exception(job->error);
    return true;
}

std::shared_ptr<StreamOpenThread::Worker> StreamOpenThread::freeWorker(std::unique_lock<std::mutex>& lock,
                                                                       SteadyClock::time_point deadline) {
    for (;;) {
        if (!mWorker) mWorker = startWorker();
        if (!mWorker->job) return mWorker;
        const auto handOverAt = mWorker->jobStarted + mHandOverAfter;
        const auto now = SteadyClock::now();
        const bool mayHandOver = mShared->stuckWorkers < MAX_STUCK_WORKERS;
        if (now >= handOverAt && mayHandOver) {
            handOver();
            continue;
        }
        if (now >= deadline) return nullptr;
        // A stuck worker that returns, or the current one, notifies.
        mShared->changed.wait_until(lock, mayHandOver ? std::min(handOverAt, deadline) : deadline);
    }
}

void StreamOpenThread::handOver() {
    mWorker->retired = true;
    mWorker->stuck = true;
    ++mShared->stuckWorkers;
    mWorker->thread.detach();
    mWorker.reset();
}

std::shared_ptr<StreamOpenThread::Worker> StreamOpenThread::startWorker() {
    auto worker = std::make_shared<Worker>();
    worker->thread = std::thread([shared = mShared, worker] { runJobs(shared, worker); });
    return worker;
}

void StreamOpenThread::runJobs(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Worker>& worker) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return worker->job || worker->retired; });
        if (!worker->job) return;
        const std::shared_ptr<Job> job = worker->job;
        lock.unlock();
        try {
            job->work();
        } catch (...) {
            job->error = std::current_exception();
        }
        lock.lock();
        job->done = true;
        worker->job.reset();
        if (worker->stuck) {
            worker->stuck = false;
            --shared->stuckWorkers;
        }
        shared->changed.notify_all();
    }
}

}  // namespace lm::help
