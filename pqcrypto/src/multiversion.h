#pragma once
// QELA_PQ_HOT marks the arithmetic kernels the compiler should also build for AVX-512 (x86-64-v4)
// and Haswell-class (AVX2, BMI1/2) CPUs; the loader picks the clone the running CPU supports, so
// the binary still runs on baseline x86-64. The clones compute the same values: only the
// instruction choice differs. ThreadSanitizer builds go without clones: their resolvers run at
// load time, before the sanitizer's runtime is up.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QELA_PQ_HOT __attribute__((target_clones("arch=x86-64-v4", "arch=haswell", "default")))
#else
#define QELA_PQ_HOT
#endif
