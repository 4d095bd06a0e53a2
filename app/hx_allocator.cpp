#include "hx_allocator.h"

#include <malloc.h>

#include <cstddef>

#include "hx_mat_recycler.h"

namespace hx {

namespace {

// glibc's default is eight arenas a core; each thread that frees a network into its own
// arena keeps those pages for that arena's next use. Two serve the processing thread, the
// estimators and the workers without a measurable wait.
constexpr int MALLOC_ARENAS = 2;
// The default threshold, but fixed: left dynamic, it rises to the size of the largest
// mapped block once that is freed, and the next network's weights and layer buffers then
// come from the arenas, where they stay after the reload that frees them.
constexpr int MALLOC_MMAP_THRESHOLD = 128 * 1024;
// The freed image buffers kept for the next frames: each is a block the threshold above maps
// fresh every time. A frame of the demo allocated about 40 MB of them; 12 MiB kept took its
// page faults from about 10,000 a frame to 3,200 (with the networks' batches kept, see
// StageModel) for about 8 MB more VmHWM in the demo's run and 13 MiB more at the peak with
// every output on (tools/memory-watch: 278 MiB), where the goal of 300 MB (286 MiB) left
// about 20.
constexpr std::size_t IMAGE_BUFFERS_KEPT = 12 << 20;

MatRecycler& imageBuffers() {
    // Never destroyed: a Mat freed during the program's exit still returns its buffer here.
    static MatRecycler* const recycler = new MatRecycler(MALLOC_MMAP_THRESHOLD, IMAGE_BUFFERS_KEPT);
    return *recycler;
}

}  // namespace

void boundAllocatorCaches() {
    mallopt(M_ARENA_MAX, MALLOC_ARENAS);
    mallopt(M_MMAP_THRESHOLD, MALLOC_MMAP_THRESHOLD);
}

void keepImageBuffers() { cv::Mat::setDefaultAllocator(&imageBuffers()); }

void returnFreedMemory() {
    imageBuffers().releaseKept();
    malloc_trim(0);
}

}  // namespace hx
