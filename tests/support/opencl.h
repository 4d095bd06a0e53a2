#pragma once
// Whether the networks can run on OpenCV's OpenCL target in this test process. Some OpenCL
// drivers abort the whole process while OpenCV builds its dnn kernels (PoCL's pthread
// driver on some processors does) and some deadlock when several threads run networks at
// once (PoCL's basic driver does), so a test never finds out by trying: it asks the
// lumora-opencl-check tool of the same build tree, run once per test process as a child,
// and skips with the tool's answer.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/build_tree.h"
#include "support/child_process.h"

namespace lmtest {

// Each member is empty where the OpenCL target runs the networks that way, else why not.
struct OpenClAnswer {
    std::optional<std::string> fromOneThread;
    std::optional<std::string> fromSeveralThreads;
};

namespace detail {

inline std::string lastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    return last;
}

// The tool's exit statuses: 0 works from several threads, 3 from one only, 1 not at all.
inline OpenClAnswer askOpenClCheck() {
    ChildProcess check({buildTreeTool("opencl-check", "lumora-opencl-check").string()});
    const std::optional<int> status = check.wait(std::chrono::minutes(5));
    if (!status) {
        const std::string late = "lumora-opencl-check did not answer within 5 minutes";
        return {late, late};
    }
    const std::string why = detail::lastLine(check.output());
    switch (*status) {
        case 0: return {};
        case 3: return {std::nullopt, why};
        case 1: return {why, why};
        default: {
            const std::string died =
                "the OpenCL driver ends the process that runs OpenCV's dnn kernels "
                "(lumora-opencl-check exit status " +
                std::to_string(*status) + ", last line: \"" + why + "\")";
            return {died, died};
        }
    }
}

}  // namespace detail

inline const OpenClAnswer& openClAnswer() {
    static const OpenClAnswer answer = detail::askOpenClCheck();
    return answer;
}

// Nothing when one thread can run the networks on the OpenCL target; otherwise why not, for
// GTEST_SKIP.
inline const std::optional<std::string>& openClTargetUnavailable() { return openClAnswer().fromOneThread; }

// The same for several threads at once, as the GPU_MT target runs the face networks.
inline const std::optional<std::string>& openClTargetUnavailableFromSeveralThreads() {
    return openClAnswer().fromSeveralThreads;
}

// For a test that runs networks on the OpenCL target from several threads. The check above is
// a probe: on a loaded machine it can miss a driver's deadlock that the test then runs into,
// and ctest would wait out its time limit. While the guard lives, a test that has not finished
// within `limit` asks the check again; where the driver deadlocks from several threads the
// process ends with the test skipped (ctest reads the skip line), otherwise it ends failed
// with the reason.
class SeveralThreadsDeadlockGuard {
public:
    explicit SeveralThreadsDeadlockGuard(std::chrono::seconds limit) {
        mWatch = std::thread([this, limit] { watch(limit); });
    }
    ~SeveralThreadsDeadlockGuard() {
        {
            const std::lock_guard<std::mutex> lock(mMutex);
            mFinished = true;
        }
        mWake.notify_all();
        mWatch.join();
    }
    SeveralThreadsDeadlockGuard(const SeveralThreadsDeadlockGuard&) = delete;
    SeveralThreadsDeadlockGuard& operator=(const SeveralThreadsDeadlockGuard&) = delete;

private:
    void watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mWake.wait_for(lock, limit, [this] { return mFinished; })) return;
        lock.unlock();
        const OpenClAnswer again = detail::askOpenClCheck();
        if (again.fromSeveralThreads) {
            std::cout << "[  SKIPPED ] the OpenCL driver deadlocked running networks from several threads: "
                      << *again.fromSeveralThreads << std::endl;
            std::_Exit(0);
        }
        std::cout << "the test did not finish within " << limit.count()
                  << " s, and the OpenCL driver runs networks from several threads" << std::endl;
        std::_Exit(1);
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    bool mFinished = false;
    std::thread mWatch;
};

}  // namespace lmtest
