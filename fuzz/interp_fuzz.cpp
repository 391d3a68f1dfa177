// Differential fuzzing of the located interpolation scan: every input builds
// a small grid and target set (NaN, infinities, signed zeros, repeated and
// non-monotone coordinates, unsorted targets, tiny and huge values) and runs
// nuro::interp_grid and the plain cell scan on it; the two results must
// agree bit for bit, and AddressSanitizer watches every read and write (each
// array is its own heap block of exactly the size the routine is given).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_values.h"
#include "interp.h"
#include "oracles/plain_scan.h"

namespace {

// Grid coordinates as given, or made nondecreasing (with repeats) so that the
// sorted search is taken.
std::unique_ptr<double[]> coordinates(FuzzedDataProvider& in,
                                      std::ptrdiff_t n) {
  const bool sorted = in.ConsumeBool();
  std::unique_ptr<double[]> v = values(in, n);
  if (sorted && n > 0) {
    v[0] = in.ConsumeIntegralInRange<int>(-2, 2);
    for (std::ptrdiff_t i = 1; i < n; ++i)
      v[i] = v[i - 1] + in.ConsumeIntegralInRange<int>(0, 2) * 0.5;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int method = in.ConsumeIntegralInRange<int>(0, 4);
  const std::ptrdiff_t nx = in.ConsumeIntegralInRange<int>(0, 7);
  const std::ptrdiff_t ny = in.ConsumeIntegralInRange<int>(0, 7);
  const std::ptrdiff_t nxnew = in.ConsumeIntegralInRange<int>(0, 9);
  const std::ptrdiff_t nynew = in.ConsumeIntegralInRange<int>(0, 9);
  std::unique_ptr<double[]> x = coordinates(in, nx);
  std::unique_ptr<double[]> y = coordinates(in, ny);
  std::unique_ptr<double[]> xnew = values(in, nxnew);
  std::unique_ptr<double[]> ynew = values(in, nynew);
  std::unique_ptr<double[]> z = values(in, nx * ny);

  const std::ptrdiff_t n = nxnew * nynew;
  std::unique_ptr<double[]> fast = block<double>(n);
  std::unique_ptr<double[]> plain = block<double>(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) fast[i] = plain[i] = -12345.0;
  std::unique_ptr<std::ptrdiff_t[]> index_scratch =
      block<std::ptrdiff_t>(nuro::interp_index_scratch(nxnew, nynew));
  std::unique_ptr<double[]> real_scratch =
      block<double>(nuro::interp_real_scratch(nxnew, nynew));

  nuro::interp_grid(z.get(), x.get(), nx, y.get(), ny, xnew.get(), nxnew,
                    ynew.get(), nynew, method, fast.get(),
                    index_scratch.get(), real_scratch.get(), nullptr);
  literal_scan(z.get(), x.get(), nx, y.get(), ny, xnew.get(), nxnew,
               ynew.get(), nynew, method, plain.get());

  if (n > 0 && std::memcmp(fast.get(), plain.get(), n * sizeof(double)) != 0) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      if (std::memcmp(&fast[i], &plain[i], sizeof(double)) != 0) {
        std::fprintf(stderr,
                     "method %d, %td x %td grid, %td x %td targets: entry %td "
                     "is %.17g by the located scan, %.17g by the plain scan\n",
                     method, ny, nx, nynew, nxnew, i, fast[i], plain[i]);
        break;
      }
    }
    std::abort();
  }
  return 0;
}
