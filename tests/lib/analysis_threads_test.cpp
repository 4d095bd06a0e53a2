// The analysis's one thread pool: the face tasks and OpenCV's loops inside them never use
// more threads between them than the settings' numThreads, and the count can change while
// loops run elsewhere. The project's own layers' loops visit every index once and, unlike
// OpenCV's, run in parallel while another loop runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <tbb/parallel_invoke.h>
#include <opencv2/core/utility.hpp>

#include "analysis_threads.h"
#include "lumora/lm_lumora.h"
#include "support/stages.h"

namespace {

class ThreadCountGuard {
public:
    ThreadCountGuard() : mThreads(cv::getNumThreads()) {}
    ~ThreadCountGuard() { cv::setNumThreads(mThreads); }
    ThreadCountGuard(const ThreadCountGuard&) = delete;
    ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

private:
    int mThreads;
};

// The threads that ran any part of six tasks shaped like the face tasks: each runs OpenCV
// loops, slow enough that every thread the pool offers gets a share.
std::set<std::thread::id> threadsOfSixTasksWithLoops() {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    const auto note = [&] {
        const std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
    };
    const auto task = [&] {
        note();
        for (int loop = 0; loop < 3; ++loop) {
            cv::parallel_for_(cv::Range(0, 32), [&](const cv::Range& range) {
                for (int i = range.start; i < range.end; ++i) {
                    note();
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        }
    };
    lm::analysis_threads::run([&] { tbb::parallel_invoke(task, task, task, task, task, task); });
    return seen;
}

TEST(AnalysisThreads, FaceTasksAndOpenCvLoopsShareTheThreadCountOfTheSettings) {
    const ThreadCountGuard guard;
    lmtest::ModelDir models;
    struct Case {
        int numThreads;
        int openCvThreads;  // what cv::getNumThreads reports afterwards
    };
    const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.numThreads);
        lm::Settings s = models.settings();
        s.numThreads = c.numThreads;
        lm::Lumora lumora(s);
        EXPECT_EQ(cv::getNumThreads(), c.openCvThreads);
        const auto threads = threadsOfSixTasksWithLoops();
        EXPECT_LE(threads.size(), static_cast<std::size_t>(c.openCvThreads));
        if (c.openCvThreads > 1) {
            EXPECT_GT(threads.size(), 1u);
        }
    }
}

TEST(AnalysisThreads, DefaultCountIsOneThreadPerCore) {
    const ThreadCountGuard guard;
    cv::setNumThreads(-1);
    EXPECT_EQ(cv::getNumThreads(), cv::getNumberOfCPUs());
    EXPECT_LE(threadsOfSixTasksWithLoops().size(), static_cast<std::size_t>(cv::getNumberOfCPUs()));
}

// At library unload (and in the benchmarks that compare both) OpenCV gets its own pool back,
// with the count the settings gave.
TEST(AnalysisThreads, OpenCvsOwnPoolTakesOverWithTheSameCount) {
    const ThreadCountGuard guard;
    cv::setNumThreads(3);
    lm::analysis_threads::uninstall();
    EXPECT_EQ(cv::getNumThreads(), 3);
    lm::analysis_threads::install();
    EXPECT_EQ(cv::getNumThreads(), 3);
    EXPECT_LE(threadsOfSixTasksWithLoops().size(), 3u);
}

// A settings change on one thread while another analyses: the loop that runs keeps its
// pool until it ends, and every index is still visited once.
TEST(AnalysisThreads, CountChangesWhileLoopsRunElsewhere) {
    const ThreadCountGuard guard;
    std::atomic<bool> done{false};
    std::atomic<long> visits{0};
    constexpr int LOOPS = 200;
    constexpr int INDICES = 64;
    std::thread analysis([&] {
        for (int loop = 0; loop < LOOPS; ++loop) {
            lm::analysis_threads::run([&] {
                cv::parallel_for_(cv::Range(0, INDICES),
                                  [&](const cv::Range& range) { visits += range.end - range.start; });
            });
        }
        done = true;
    });
    for (int change = 0; !done; ++change) {
        cv::setNumThreads(2 + change % 3);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    analysis.join();
    EXPECT_EQ(visits.load(), static_cast<long>(LOOPS) * INDICES);
}

TEST(AnalysisThreads, ProjectLoopsVisitEveryIndexOnce) {
    const ThreadCountGuard guard;
    struct Case {
        int begin, end;
        double stripes;
        int threads;
    };
    const Case cases[] = {{0, 1, -1, 4},  {3, 10, -1, 4}, {0, 1000, 7, 4}, {5, 37, 2000, 4},
                          {0, 64, 64, 3}, {0, 64, 8, 1},  {0, 100, -1, 0}, {-20, 20, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "[" << c.begin << ", " << c.end << "), stripes " << c.stripes << ", threads " << c.threads);
        cv::setNumThreads(c.threads);
        std::vector<std::atomic<int>> visits(static_cast<std::size_t>(c.end - c.begin));
        std::atomic<bool> outside{false};
        lm::analysis_threads::parallelFor(
            cv::Range(c.begin, c.end),
            [&](const cv::Range& range) {
                if (range.start < c.begin || range.end > c.end || range.empty()) outside = true;
                for (int i = std::max(range.start, c.begin); i < std::min(range.end, c.end); ++i)
                    ++visits[static_cast<std::size_t>(i - c.begin)];
            },
            c.stripes);
        EXPECT_FALSE(outside);
        for (std::size_t i = 0; i < visits.size(); ++i) EXPECT_EQ(visits[i], 1) << "index " << c.begin + i;
    }
}

// Two loops started together on two threads, as the face tasks and the body pipeline start
// them: each stripe waits (up to a few seconds) until a second thread has joined its loop,
// so a loop left on its calling thread alone, as OpenCV leaves the later of two, shows as one
// thread.
TEST(AnalysisThreads, ProjectLoopsStartedTogetherBothRunInParallel) {
    const ThreadCountGuard guard;
    cv::setNumThreads(4);
    struct Loop {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<int> joined{0};
    };
    const auto run = [](Loop& loop) {
        lm::analysis_threads::parallelFor(cv::Range(0, 32), [&](const cv::Range&) {
            {
                const std::lock_guard lock(loop.mutex);
                if (loop.threads.insert(std::this_thread::get_id()).second) ++loop.joined;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (loop.joined < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        });
    };
    Loop first, second;
    std::atomic<int> ready{0};
    const auto start = [&](Loop& loop) {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        run(loop);
    };
    std::thread other([&] { start(second); });
    start(first);
    other.join();
    EXPECT_GE(first.threads.size(), 2u);
    EXPECT_GE(second.threads.size(), 2u);
}

}  // namespace
