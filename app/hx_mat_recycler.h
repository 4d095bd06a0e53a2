#pragma once
// A cv::Mat allocator that keeps a bounded number of freed large buffers for the next Mat of
// the same size. Every frame allocates the same large images again (the frame's copies, the
// detectors' resized frame and input blob, the estimators' blobs); above the C library's
// mapping threshold each is a fresh mapping whose pages are faulted in, zeroed and unmapped
// again, frame after frame. Kept here, such a buffer is reused with its pages in place, while
// the memory kept stays under a fixed bound.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <opencv2/core/mat.hpp>

namespace hx {

class MatRecycler final : public cv::MatAllocator {
public:
    // Buffers of at least `smallest` bytes are kept once freed, up to `capacity` bytes in all.
    // When a newly freed one needs the room, those of the size asked for longest ago go first,
    // the longest kept among them: a frame's sizes come back every frame, a passing size
    // (a network shaped again, a crowd's blob) does not.
    MatRecycler(std::size_t smallest, std::size_t capacity);
    ~MatRecycler() override;
    MatRecycler(const MatRecycler&) = delete;
    MatRecycler& operator=(const MatRecycler&) = delete;

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usageFlags) const override;
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usageFlags) const override;
    void deallocate(cv::UMatData* data) const override;

    // Frees every kept buffer (after a settings change, whose networks' sizes may not recur).
    void releaseKept();

    // What it holds and how it served, for tests and benchmarks.
    std::size_t keptBytes() const;
    std::size_t reuses() const;

private:
    struct Buffer {
        std::size_t size;
        void* data;
    };

    // Under the mutex: the request counter as it was when `size` was last asked for.
    void noteAsked(std::size_t size) const;
    std::uint64_t lastAsked(std::size_t size) const;
    void* takeKept(std::size_t size) const;
    void keep(const Buffer& buffer) const;

    const std::size_t mSmallest;
    const std::size_t mCapacity;
    mutable std::mutex mMutex;
    mutable std::deque<Buffer> mKept;  // oldest first
    mutable std::size_t mKeptBytes = 0;
    mutable std::size_t mReuses = 0;
    mutable std::uint64_t mRequests = 0;
    mutable std::unordered_map<std::size_t, std::uint64_t> mLastAsked;  // by size
};

}  // namespace hx
