#include "stream_open_thread.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using lm::help::StreamOpenThread;

// Long enough that no call of these tests is handed over unless it is meant to be.
constexpr std::chrono::milliseconds NEVER = 1h;

// A call that does not return until the test lets it, made from a thread of its own.
class HeldCall {
public:
    void run(StreamOpenThread& thread, std::chrono::milliseconds limit = NEVER) {
        mCaller = std::thread([&thread, limit, this] {
            mRanInTime = thread.run(
                [this] {
                    mRunner = ::gettid();
                    mEntered.set_value();
                    mRelease.get_future().wait();
                    mFinished = true;
                },
                limit);
            mReturned = true;
        });
        mEntered.get_future().wait();
    }
    void release() {
        mRelease.set_value();
        mCaller.join();
    }
    void joinCaller() { mCaller.join(); }
    void releaseLater() { mRelease.set_value(); }
    bool returned() const { return mReturned; }
    bool ranInTime() const { return mRanInTime; }
    bool finished() const { return mFinished; }
    pid_t runner() const { return mRunner; }

private:
    std::thread mCaller;
    std::promise<void> mEntered;
    std::promise<void> mRelease;
    std::atomic<bool> mReturned{false};
    std::atomic<bool> mRanInTime{false};
    std::atomic<bool> mFinished{false};
    std::atomic<pid_t> mRunner{0};
};

// Whether the thread of this kernel id is still one of the process's.
bool threadLives(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Identified by their ids rather than counted: other tests' back ends may still be ending
// threads of their own.
TEST(StreamOpenThreads, CallsFromThreadsThatEndRunOnOneThreadThatEndsWithIt) {
    std::set<pid_t> runners;
    std::set<pid_t> callers;
    {
        StreamOpenThread openThread(NEVER);
        for (int k = 0; k < 5; ++k)
            std::thread([&] {
                callers.insert(::gettid());
                EXPECT_TRUE(openThread.run([&] { runners.insert(::gettid()); }, NEVER));
            }).join();
        ASSERT_EQ(runners.size(), 1u);
        EXPECT_EQ(callers.count(*runners.begin()), 0u);
        EXPECT_TRUE(threadLives(*runners.begin()));
    }
    EXPECT_TRUE(lmtest::waitUntil([&] { return !threadLives(*runners.begin()); }, 10s));
}

TEST(StreamOpenThreads, WhatACallThrowsReachesItsCallerAndTheThreadGoesOn) {
    StreamOpenThread openThread(NEVER);
    try {
        openThread.run([] { throw std::runtime_error("no video here"); }, NEVER);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no video here");
    }
    bool ran = false;
    openThread.run([&] { ran = true; }, NEVER);
    EXPECT_TRUE(ran);
}

// An open that never returns must not hold every later one: the later call waits for the
// hand-over time, then runs on a new thread, while the held call goes on and returns to its
// own caller whenever it ends.
TEST(StreamOpenThreads, ACallThatDoesNotReturnIsLeftToItselfAndLaterCallsRun) {
    StreamOpenThread openThread(20ms);
    HeldCall held;
    held.run(openThread);
    std::thread::id laterRunner;
    openThread.run([&] { laterRunner = std::this_thread::get_id(); }, NEVER);
    EXPECT_NE(laterRunner, std::thread::id());
    EXPECT_FALSE(held.returned());
    held.release();
    EXPECT_TRUE(held.returned());
    // The new thread serves the calls from now on.
    std::thread::id next;
    openThread.run([&] { next = std::this_thread::get_id(); }, NEVER);
    EXPECT_EQ(next, laterRunner);
}

// A source whose opens never return is tried again and again: only one thread is left to
// such an open at a time. While it and its successor are both stuck, a later call is not run
// and gives up at its limit; once the first returns, calls are handed over again.
TEST(StreamOpenThreads, WithOneThreadStuckAndTheNextBusyALaterCallIsNotRunUntilOneReturns) {
    StreamOpenThread openThread(20ms);
    HeldCall first;
    first.run(openThread);
    HeldCall second;
    second.run(openThread);  // handed over after 20 ms
    EXPECT_NE(second.runner(), first.runner());
    bool ran = false;
    EXPECT_FALSE(openThread.run([&] { ran = true; }, 200ms));
    EXPECT_FALSE(ran);

    first.release();
    std::thread::id third;
    EXPECT_TRUE(openThread.run([&] { third = std::this_thread::get_id(); }, NEVER));
    EXPECT_NE(third, std::thread::id());
    second.release();
}

// A caller does not wait past its limit for a call that does not return: the call runs on,
// with what it owns, and ends whenever it returns.
TEST(StreamOpenThreads, ACallerGoesOnAfterItsLimitAndLeavesTheCallRunning) {
    StreamOpenThread openThread(NEVER);
    HeldCall held;
    held.run(openThread, 20ms);
    held.joinCaller();
    EXPECT_TRUE(held.returned());
    EXPECT_FALSE(held.ranInTime());
    EXPECT_FALSE(held.finished());
    held.releaseLater();
    EXPECT_TRUE(lmtest::waitUntil([&] { return held.finished(); }, 10s));
    bool ran = false;
    EXPECT_TRUE(openThread.run([&] { ran = true; }, NEVER));
    EXPECT_TRUE(ran);
}

// At the process's end the library's thread goes with its static object: an idle one is
// joined, one held inside a call is left to return into state that is still there.
TEST(StreamOpenThreads, EndingWhileACallIsHeldLeavesThatCallToReturnByItself) {
    HeldCall held;
    {
        StreamOpenThread openThread(NEVER);
        held.run(openThread);
    }
    EXPECT_FALSE(held.returned());
    held.release();
    EXPECT_TRUE(held.returned());
    EXPECT_TRUE(lmtest::waitUntil([&] { return !threadLives(held.runner()); }, 10s));
}

}  // namespace
