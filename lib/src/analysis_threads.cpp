#include "analysis_threads.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/core/utility.hpp>

#include "util/thread_sanitizer.h"

namespace lm::analysis_threads {

namespace {

// OpenCV's parallel back end over one arena. cv::setNumThreads replaces the arena by one of
// the new width; a loop that already runs keeps the arena it started in until it ends, so a
// settings change on one thread never pulls an arena from under another.
class ArenaBackend final : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        const std::shared_ptr<tbb::task_arena> arena = current();
        // Isolated: a thread that waits for the rest of its loop takes only that loop's
        // chunks, never a whole face task, which would hold the loop up for that task's length.
        // TBB orders the loop after what the caller did before it, and the caller's next
        // steps after the whole loop, out of the ThreadSanitizer's sight: without telling it,
        // it takes a layer of the project's own reading the map the layer before wrote, or
        // the caller freeing the loop's body, for a race with the threads that ran them.
        char loopStart = 0, loopEnd = 0;
        tsanRelease(&loopStart);
        arena->execute([&] {
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(tbb::blocked_range<int>(0, tasks), [&](const tbb::blocked_range<int>& range) {
                    tsanAcquire(&loopStart);
                    body(range.begin(), range.end(), data);
                    tsanRelease(&loopEnd);
                });
            });
        });
        tsanAcquire(&loopEnd);
    }

    int getThreadNum() const override { return tbb::this_task_arena::current_thread_index(); }
    int getNumThreads() const override { return current()->max_concurrency(); }

    // OpenCV hands over its own reading of the count: one per core for a negative one, and 0
    // (its "no threads") or 1 for loops on the calling thread only, for which it never calls
    // parallel_for; the face tasks then share that one thread too.
    int setNumThreads(int threads) override {
        const std::lock_guard lock(mMutex);
        const int previous = mThreads;
        const int width = threads > 0 ? threads : (threads == 0 ? 1 : tbb::task_arena::automatic);
        if (width != mWidth) mArena = std::make_shared<tbb::task_arena>(width);
        mWidth = width;
        mThreads = threads;
        return previous;
    }

    const char* getName() const override { return "lumora-arena"; }

    // The count OpenCV last handed over.
    int threads() const {
        const std::lock_guard lock(mMutex);
        return mThreads;
    }

    std::shared_ptr<tbb::task_arena> current() const {
        const std::lock_guard lock(mMutex);
        return mArena;
    }

private:
    mutable std::mutex mMutex;
    int mWidth = tbb::task_arena::automatic;
    std::shared_ptr<tbb::task_arena> mArena = std::make_shared<tbb::task_arena>(mWidth);
    int mThreads = -1;
};

std::shared_ptr<ArenaBackend>& installed() {
    static std::shared_ptr<ArenaBackend> backend;
    return backend;
}

}  // namespace

void install() {
    if (installed()) return;
    installed() = std::make_shared<ArenaBackend>();
    cv::parallel::setParallelForBackend(installed(), true);
}

void uninstall() {
    if (!installed()) return;
    const int threads = installed()->threads();
    cv::parallel::setParallelForBackend(std::shared_ptr<cv::parallel::ParallelForAPI>(), false);
    installed().reset();
    cv::setNumThreads(threads);
}

namespace {

// Set while this thread runs a stripe of parallelFor: a loop inside it stays on the thread.
thread_local bool t_inStripe = false;

struct StripedLoop {
    cv::Range range;
    int stripes;
    const std::function<void(const cv::Range&)>* body;

    // Stripes [first, last) as the indices of the range they cover, as OpenCV maps them.
    cv::Range indices(int first, int last) const {
        const auto length = static_cast<std::uint64_t>(range.end - range.start);
        const auto at = [&](int stripe) {
            return range.start + static_cast<int>((static_cast<std::uint64_t>(stripe) * length + stripes / 2) /
                                                  static_cast<std::uint64_t>(stripes));
        };
        return {at(first), last >= stripes ? range.end : at(last)};
    }
};

// Marks this thread as inside a stripe until the stripe ends, by return or by exception.
class InStripe {
public:
    InStripe() : mOuter(t_inStripe) { t_inStripe = true; }
    ~InStripe() { t_inStripe = mOuter; }
    InStripe(const InStripe&) = delete;
    InStripe& operator=(const InStripe&) = delete;

private:
    bool mOuter;
};

void runStripes(int first, int last, void* data) {
    const auto& loop = *static_cast<const StripedLoop*>(data);
    const InStripe inStripe;
    (*loop.body)(loop.indices(first, last));
}

}  // namespace

void parallelFor(const cv::Range& range, const std::function<void(const cv::Range&)>& body, double stripes) {
    if (range.empty()) return;
    const std::shared_ptr<ArenaBackend> backend = installed();
    if (!backend) {
        cv::parallel_for_(range, body, stripes);
        return;
    }
    const int length = range.end - range.start;
    const int count = stripes <= 0 ? length : std::clamp(cvRound(stripes), 1, length);
    const int threads = backend->threads();
    if (t_inStripe || count == 1 || threads == 0 || threads == 1) {
        body(range);
        return;
    }
    StripedLoop loop{range, count, &body};
    backend->parallel_for(count, runStripes, &loop);
}

void run(const std::function<void()>& work) {
    if (const std::shared_ptr<ArenaBackend> backend = installed()) {
        backend->current()->execute(work);
    } else {
        work();
    }
}

}  // namespace lm::analysis_threads
