// Input decoding shared by the fuzzing harnesses: exactly sized heap blocks
// (so that AddressSanitizer sees any access past an end) and doubles drawn
// to make arithmetic and comparisons interesting.
#ifndef NURO_FUZZ_VALUES_H
#define NURO_FUZZ_VALUES_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <limits>
#include <memory>

// A heap block of exactly n elements (one when n is zero, so that it exists).
template <class T>
std::unique_ptr<T[]> block(std::ptrdiff_t n) {
  return std::unique_ptr<T[]>(new T[n > 0 ? n : 1]);
}

// Values at the edges of double arithmetic.
inline double special_value(FuzzedDataProvider& in) {
  static const double kSpecial[] = {
      0.0, -0.0, 1.0, 2.0, 3.0, -1.0, 0.5,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::denorm_min(), 1e-310, 1e300, -1e300,
      std::numeric_limits<double>::max()};
  return kSpecial[in.ConsumeIntegralInRange<size_t>(
      0, sizeof kSpecial / sizeof kSpecial[0] - 1)];
}

// Mostly small multiples of 1/2 (so that values repeat and coordinates
// meet on edges and nodes), sometimes a special value or any double.
inline double any_value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return special_value(in);
    case 1: return in.ConsumeFloatingPoint<double>();
    default: return in.ConsumeIntegralInRange<int>(-2, 6) * 0.5;
  }
}

inline std::unique_ptr<double[]> values(FuzzedDataProvider& in,
                                        std::ptrdiff_t n) {
  std::unique_ptr<double[]> v = block<double>(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) v[i] = any_value(in);
  return v;
}

#endif  // NURO_FUZZ_VALUES_H
