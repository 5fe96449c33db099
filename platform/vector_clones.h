#pragma once
// Marks a plain pixel loop to be compiled twice, for AVX2 and for the
// baseline, with the copy picked once at load time by the processor's
// features. Sanitized builds compile the baseline only: the load-time
// choice runs before a sanitizer's runtime is ready.
#if defined(ZEB_SANITIZER) || !defined(__x86_64__)
#define ZEB_VECTOR_CLONES
#else
#define ZEB_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
