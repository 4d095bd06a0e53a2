#pragma once
// The one thread of the library on which network streams are opened. An open through
// OpenCV's GStreamer back end now and then never returns; its caller (a start, on one of the
// program's HTTP workers; a reconnect, on the grabbing thread) hands the open over and gives
// up waiting at its limit, leaving the open to this thread. The thread lives on between
// opens rather than one being made for each: a failed open (an address that answers but
// serves no video) leaves its pipeline running less often when it is not the first of its
// thread.
//
// An open that does not return holds the thread: a later open waits for it at most
// `handOverAfter`, then the stuck thread is left to end once its call returns and a new one
// takes its place, so one such open never stops every later one. Only one thread is left
// stuck at a time: while it is, a later open that finds the new thread stuck too waits for
// either to return, and gives up at its limit without being tried, so a source whose opens
// never return (tried again by every reconnect) cannot pile up threads.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace lm::help {

class StreamOpenThread {
public:
    explicit StreamOpenThread(std::chrono::milliseconds handOverAfter);
    // Ends an idle thread; one inside a call is left to end by itself.
    ~StreamOpenThread();
    StreamOpenThread(const StreamOpenThread&) = delete;
    StreamOpenThread& operator=(const StreamOpenThread&) = delete;

    // Runs `work` on the thread and returns when it has run there (true), what it throws
    // thrown here; or when it has not returned within `limit` (false), leaving it to run on
    // (`work` must then own whatever it uses) or, with every thread stuck, not running it at
    // all. The thread is made on the first call.
    bool run(const std::function<void()>& work, std::chrono::milliseconds limit);

    // The process's one thread for stream opens.
    static StreamOpenThread& forStreams();

private:
    struct Job;
    struct Worker;
    struct Shared;

    // A worker that is free for a new call, made anew when the current one has been inside a
    // call for `mHandOverAfter` and no other is stuck; waits under the lock while there is
    // none, and returns none at `deadline`.
    std::shared_ptr<Worker> freeWorker(std::unique_lock<std::mutex>& lock,
                                       std::chrono::steady_clock::time_point deadline);
    // Leaves the current worker to its call.
    void handOver();
    std::shared_ptr<Worker> startWorker();
    // The body of a worker's thread: runs the calls handed to it until it is retired.
    static void runJobs(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Worker>& worker);

    // Outlives this object: a worker left inside a call uses it when the call returns.
    std::shared_ptr<Shared> mShared;
    std::shared_ptr<Worker> mWorker;
    const std::chrono::milliseconds mHandOverAfter;
};

}  // namespace lm::help
