#pragma once
// How the program keeps the C library's allocator from holding on to freed memory, and which
// freed memory it keeps on purpose. A settings change frees and allocates every network again
// (tens of MB), on whichever HTTP worker serves the request, and without these bounds each
// change left its predecessor's pages behind; every frame allocates the same large images
// again, and a bounded number of them is worth keeping.

namespace hx {

// At most two arenas and a fixed threshold above which blocks are mapped one by one, so
// that a freed network goes back to the system. Process-wide: call before any thread exists.
void boundAllocatorCaches();

// Makes every cv::Mat take its buffer from a bounded cache of freed large ones (hx_mat_recycler.h),
// so that a frame's images reuse the last frame's pages. Process-wide: call before any thread
// exists.
void keepImageBuffers();

// Hands back the pages of free blocks that the allocator and that cache still keep (after a
// reload, whose networks' sizes may not recur).
void returnFreedMemory();

}  // namespace hx
