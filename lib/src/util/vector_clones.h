#pragma once
// LM_VECTOR_CLONES before a function compiles it for AVX-512, for AVX2 with FMA and for the
// baseline x86-64, and picks the one for the processor it runs on once, at load (an ifunc).
// The ThreadSanitizer's runtime is not up yet when ifunc resolvers run and crashes in them,
// so its builds keep the baseline alone, as do other processors and compilers (the clone
// list is written in GCC's spelling).

#include "util/thread_sanitizer.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(LM_THREAD_SANITIZER)
#define LM_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define LM_VECTOR_CLONES
#endif
