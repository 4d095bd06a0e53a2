#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "hx_mat_recycler.h"

namespace {

constexpr std::size_t SMALLEST = 128 * 1024;
constexpr std::size_t CAPACITY = 4 << 20;

// A Mat of `bytes` bytes (a multiple of 4) that takes its buffer from the recycler.
cv::Mat matFrom(hx::MatRecycler& recycler, std::size_t bytes) {
    cv::Mat mat;
    mat.allocator = &recycler;
    mat.create(1, static_cast<int>(bytes / sizeof(float)), CV_32F);
    return mat;
}

const void* bufferOf(const cv::Mat& mat) { return mat.u->origdata; }

TEST(MatRecycler, AFreedLargeBufferServesTheNextMatOfItsSizeOnly) {
    hx::MatRecycler recycler(SMALLEST, CAPACITY);
    const struct {
        const char* what;
        std::size_t freed;
        std::size_t next;
        bool kept;
        bool reused;
    } cases[] = {
        {"same large size", 1 << 20, 1 << 20, true, true},
        {"the smallest kept size", SMALLEST, SMALLEST, true, true},
        {"another large size", 1 << 20, (1 << 20) + 4096, true, false},
        {"under the smallest kept size", SMALLEST - 4096, SMALLEST - 4096, false, false},
        {"more than the whole bound", CAPACITY + 4096, CAPACITY + 4096, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recycler.releaseKept();
        const void* freedBuffer = nullptr;
        {
            cv::Mat freed = matFrom(recycler, c.freed);
            freed.setTo(1.0f);
            freedBuffer = bufferOf(freed);
        }
        EXPECT_EQ(recycler.keptBytes(), c.kept ? c.freed : 0u);
        const std::size_t reusesBefore = recycler.reuses();
        cv::Mat next = matFrom(recycler, c.next);
        EXPECT_EQ(recycler.reuses() - reusesBefore, c.reused ? 1u : 0u);
        if (c.reused) {
            EXPECT_EQ(bufferOf(next), freedBuffer);
        }
        next.setTo(2.0f);  // the buffer is the new Mat's own to write
        EXPECT_EQ(next.at<float>(0, next.cols - 1), 2.0f);
    }
}

// Freed buffers beyond the bound push out the longest kept; the newest serve first.
TEST(MatRecycler, KeepsNoMoreThanItsBoundAndDropsTheOldestFirst) {
    hx::MatRecycler recycler(SMALLEST, CAPACITY);
    constexpr std::size_t EACH = 1 << 20;
    constexpr std::size_t FREED = 6;
    std::vector<const void*> freedInOrder;
    {
        std::vector<cv::Mat> mats;
        for (std::size_t i = 0; i < FREED; ++i) mats.push_back(matFrom(recycler, EACH));
        for (const cv::Mat& mat : mats) freedInOrder.push_back(bufferOf(mat));
    }  // freed in order of creation
    EXPECT_EQ(recycler.keptBytes(), CAPACITY);

    std::vector<cv::Mat> again;
    for (std::size_t i = 0; i < FREED; ++i) again.push_back(matFrom(recycler, EACH));
    EXPECT_EQ(recycler.reuses(), CAPACITY / EACH);
    EXPECT_EQ(recycler.keptBytes(), 0u);
    // Newest first: the last freed serves first, and the first one reused is the last kept.
    for (std::size_t i = 0; i < CAPACITY / EACH; ++i) EXPECT_EQ(bufferOf(again[i]), freedInOrder[FREED - 1 - i]);

    again.clear();
    EXPECT_EQ(recycler.keptBytes(), CAPACITY);
    recycler.releaseKept();
    EXPECT_EQ(recycler.keptBytes(), 0u);
}

// A size asked for again stays kept before one that nobody asked for since, whichever was
// freed first: a frame's images come back, a passing size does not.
TEST(MatRecycler, ASizeAskedForAgainOutlivesAPassingOne) {
    hx::MatRecycler recycler(SMALLEST, CAPACITY);
    constexpr std::size_t FRAME = 1 << 20, PASSING = (3 << 20) / 2, LATE = (5 << 20) / 2;
    cv::Mat late = matFrom(recycler, LATE);
    cv::Mat frameImage = matFrom(recycler, FRAME), frameCopy = matFrom(recycler, FRAME);
    cv::Mat passing = matFrom(recycler, PASSING);
    const void* oldestKept = bufferOf(frameImage);
    frameImage.release();
    frameCopy.release();
    passing.release();                                   // kept: the frame's two, then the passing one
    const cv::Mat nextFrame = matFrom(recycler, FRAME);  // asks for the frame's size again
    EXPECT_EQ(recycler.keptBytes(), FRAME + PASSING);

    late.release();  // needs the room of one of the two kept
    EXPECT_EQ(recycler.keptBytes(), FRAME + LATE);
    const cv::Mat frameAgain = matFrom(recycler, FRAME);
    EXPECT_EQ(bufferOf(frameAgain), oldestKept);
    EXPECT_EQ(recycler.keptBytes(), LATE);
}

// Threads that take and free buffers of the same few sizes at once each keep their own data.
TEST(MatRecycler, ThreadsNeverShareABuffer) {
    hx::MatRecycler recycler(SMALLEST, CAPACITY);
    std::atomic<int> overwritten{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                cv::Mat mat = matFrom(recycler, (1 + round % 3) * SMALLEST);
                const float mark = static_cast<float>(t * 1000 + round);
                mat.setTo(mark);
                std::this_thread::yield();
                if (mat.at<float>(0, 0) != mark || mat.at<float>(0, mat.cols - 1) != mark) ++overwritten;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overwritten, 0);
    EXPECT_LE(recycler.keptBytes(), CAPACITY);
    EXPECT_GT(recycler.reuses(), 0u);
}

}  // namespace
