#include "hx_mat_recycler.h"

#include <algorithm>
#include <vector>

namespace hx {

namespace {

// The sizes remembered: a program asks for a few dozen; more are forgotten, those asked for
// longest ago first, so that years of passing sizes do not add up.
constexpr std::size_t SIZES_REMEMBERED = 256;

}  // namespace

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

void MatRecycler::noteAsked(std::size_t size) const {
    mLastAsked[size] = ++mRequests;
    if (mLastAsked.size() <= SIZES_REMEMBERED) return;
    // Each request names one size, so the last SIZES_REMEMBERED / 2 requests keep at most that
    // many: the map is back to half its bound.
    const std::uint64_t recent = mRequests - SIZES_REMEMBERED / 2;
    for (auto it = mLastAsked.begin(); it != mLastAsked.end();)
        it = it->second <= recent ? mLastAsked.erase(it) : std::next(it);
}

std::uint64_t MatRecycler::lastAsked(std::size_t size) const {
    const auto found = mLastAsked.find(size);
    return found == mLastAsked.end() ? 0 : found->second;
}

// The newest kept buffer of exactly that size: frames bring the same sizes again.
void* MatRecycler::takeKept(std::size_t size) const {
    const std::lock_guard lock(mMutex);
    noteAsked(size);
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
            const auto victim = std::min_element(mKept.begin(), mKept.end(), [this](const Buffer& a, const Buffer& b) {
                return lastAsked(a.size) < lastAsked(b.size);
            });
            evicted.push_back(victim->data);
            mKeptBytes -= victim->size;
            mKept.erase(victim);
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
