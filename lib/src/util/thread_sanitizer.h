#pragma once
// LM_THREAD_SANITIZER is defined in ThreadSanitizer builds, and tsanRelease / tsanAcquire
// tell its runtime of an ordering that uninstrumented code (TBB's scheduler) provides:
// whatever a thread did before tsanRelease(x) happens before whatever another does after a
// later tsanAcquire(x). Both are no-ops in every other build.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LM_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LM_THREAD_SANITIZER 1
#endif

#if defined(LM_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace lm {

inline void tsanRelease([[maybe_unused]] void* address) {
#if defined(LM_THREAD_SANITIZER)
    __tsan_release(address);
#endif
}

inline void tsanAcquire([[maybe_unused]] void* address) {
#if defined(LM_THREAD_SANITIZER)
    __tsan_acquire(address);
#endif
}

}  // namespace lm
