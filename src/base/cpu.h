// Which build of a vectorised kernel the processor runs.
//
// Kernels that pay from wider vectors are built twice, as the package is
// compiled and for AVX2 (four doubles per instruction instead of two: the
// same IEEE multiplies and adds, each rounded once, so the same bits; AVX2
// brings no fused multiply-add), and pick one at run time by has_avx2().
#ifndef NURO_BASE_CPU_H
#define NURO_BASE_CPU_H

#include <cstdlib>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define NURO_AVX2_BUILDS 1

namespace nuro {

// Whether the AVX2 builds run. NURO_PLAIN_LANES set in the environment
// when the first kernel asks keeps the plain builds, so that tests can
// hold the two builds against each other on one machine.
inline bool has_avx2() {
  static const bool yes = [] {
    if (std::getenv("NURO_PLAIN_LANES") != nullptr) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

}  // namespace nuro
#endif

#endif
