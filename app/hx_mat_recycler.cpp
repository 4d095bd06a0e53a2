#include "hx_mat_recycler.h"

#include <algorithm>
#include <vector>

namespace hx {

MatRecycler::MatRecycler(std::size_t smallest, std::size_t capacity) : mSmallest(smallest), mCapacity(capacity) {}

MatRecycler::~MatRecycler() { releaseKept(); }

// The layout OpenCV's own allocator gives: dense steps unless the caller brings its data and
// steps.
cv::UMatData* MatRecycler::allocate(int dims, const int* sizes, int type, void* data, std::size_t* step,
                                    cv::AccessFlag /*flags*/, cv::UMatUsageFlags /*usageFlags*/) const {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
        if (step) {
            if (data && step[i] != cv::Mat::AUTO_STEP) {
                CV_Assert(total <= step[i]);
                total = step[i];
            } else {
                step[i] = total;
            }
        }
        total *= static_cast<std::size_t>(sizes[i]);
    }
    void* buffer = data;
    if (!buffer && total >= mSmallest) buffer = takeKept(total);
    if (!buffer) buffer = cv::fastMalloc(total);
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(buffer);
    u->size = total;
    if (data) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
}

bool MatRecycler::allocate(cv::UMatData* data, cv::AccessFlag /*flags*/, cv::UMatUsageFlags /*usageFlags*/) const {
    return data != nullptr;
}

void MatRecycler::deallocate(cv::UMatData* u) const {
    if (!u) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
        if (u->size >= mSmallest)
            keep({u->size, u->origdata});
        else
            cv::fastFree(u->origdata);
        u->origdata = nullptr;
    }
    delete u;
}

// The newest kept buffer of exactly that size: frames bring the same sizes again.
void* MatRecycler::takeKept(std::size_t size) const {
    const std::lock_guard lock(mMutex);
    const auto found =
        std::find_if(mKept.rbegin(), mKept.rend(), [size](const Buffer& buffer) { return buffer.size == size; });
    if (found == mKept.rend()) return nullptr;
    void* data = found->data;
    mKept.erase(std::next(found).base());
    mKeptBytes -= size;
    ++mReuses;
    return data;
}

void MatRecycler::keep(const Buffer& buffer) const {
    if (buffer.size > mCapacity) {
        cv::fastFree(buffer.data);
        return;
    }
    std::vector<void*> evicted;
    {
        const std::lock_guard lock(mMutex);
        while (mKeptBytes + buffer.size > mCapacity) {
            evicted.push_back(mKept.front().data);
            mKeptBytes -= mKept.front().size;
            mKept.pop_front();
        }
        mKept.push_back(buffer);
        mKeptBytes += buffer.size;
    }
    for (void* data : evicted) cv::fastFree(data);
}

void MatRecycler::releaseKept() {
    std::deque<Buffer> kept;
    {
        const std::lock_guard lock(mMutex);
        kept.swap(mKept);
        mKeptBytes = 0;
    }
    for (const Buffer& buffer : kept) cv::fastFree(buffer.data);
}

std::size_t MatRecycler::keptBytes() const {
    const std::lock_guard lock(mMutex);
    return mKeptBytes;
}

std::size_t MatRecycler::reuses() const {
    const std::lock_guard lock(mMutex);
    return mReuses;
}

}  // namespace hx
