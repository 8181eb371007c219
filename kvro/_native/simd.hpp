// Kernels chosen at run time: the baseline build runs on every machine of its
// architecture, and on x86-64 the hot loops have versions compiled for AVX2 with FMA
// and for AVX-512, taken when the processor has them.
#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KVRO_X86_DISPATCH 1
#include <immintrin.h>
#endif

// A small function that must be inlined into its one hot caller.
#if defined(_MSC_VER)
#define KVRO_ALWAYS_INLINE __forceinline
#else
#define KVRO_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

namespace kvro {

/// Instruction sets with kernels of their own, each containing the one before.
enum class Isa { baseline, avx2, avx512 };

/// The richest instruction set with kernels that this processor runs (found once).
/// The environment variable KVRO_ISA (baseline or avx2) caps it, so that the tests can
/// run every kernel on one machine; each gives the same bits.
inline Isa isa() {
    static const Isa found = [] {
#ifdef KVRO_X86_DISPATCH
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
            !__builtin_cpu_supports("popcnt")) {
            return Isa::baseline;
        }
        const char* cap = std::getenv("KVRO_ISA");
        if (cap != nullptr && std::strcmp(cap, "baseline") == 0) return Isa::baseline;
        if (cap != nullptr && std::strcmp(cap, "avx2") == 0) return Isa::avx2;
        return __builtin_cpu_supports("avx512f") ? Isa::avx512 : Isa::avx2;
#else
        return Isa::baseline;
#endif
    }();
    return found;
}

}  // namespace kvro
