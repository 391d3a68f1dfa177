// Differential fuzzing of the located interpolation scan: every input builds
// a small grid and target set (NaN, infinities, signed zeros, repeated and
// non-monotone coordinates, unsorted targets, tiny and huge values) and runs
// nuro::interp_grid and a plain cell scan on it: the package's per-cell code
// under a plain scan for methods 1 to 3, whose result must agree bit for
// bit, and a plain scan written from the definitions for methods 4 and 5,
// whose result must agree bit for bit except that any NaN counts as any
// other. nuro::interp_points at every (xnew, ynew) pair must give the bits
// of the located scan. AddressSanitizer watches every read and write (each
// array is its own heap block of exactly the size the routine is given).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_values.h"
#include "interp/interp.h"
#include "oracles/plain_scan.h"
#include "oracles/plain_spacing.h"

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

// The same bits, or, with `any_nan`, the same bits except that any two
// NaNs count as equal: an oracle compiled from other code may see the
// operands of a commutative operation swapped, and which operand's NaN an
// operation passes on depends on that order, so NaN signs and payloads are
// no part of its result (R, too, may give NA or NaN when both meet).
bool same_values(const double* a, const double* b, std::ptrdiff_t n,
                 bool any_nan) {
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const bool both_nan = any_nan && std::isnan(a[i]) && std::isnan(b[i]);
    if (!both_nan && std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

// Reports the first entry where two results differ, and aborts.
void report_difference(const char* what, const char* against, int method,
                       std::ptrdiff_t nx, std::ptrdiff_t ny,
                       std::ptrdiff_t nxnew, std::ptrdiff_t nynew,
                       const double* got, const double* want,
                       std::ptrdiff_t n, bool any_nan) {
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (!same_values(&got[i], &want[i], 1, any_nan)) {
      std::fprintf(stderr,
                   "method %d, %td x %td grid, %td x %td targets: entry %td "
                   "is %.17g by %s, %.17g by %s\n",
                   method, ny, nx, nynew, nxnew, i, got[i], what, want[i],
                   against);
      break;
    }
  }
  std::abort();
}

// The rules of the package's own paths (edge, NA, periodic x, huge values
// scaled) drawn from the input; periodic only on a strictly increasing x.
nuro::InterpOptions drawn_options(FuzzedDataProvider& in, int method,
                                  const double* x, std::ptrdiff_t nx) {
  bool increasing = nx >= 2;
  for (std::ptrdiff_t i = 0; i + 1 < nx; ++i)
    increasing = increasing && x[i] < x[i + 1];
  increasing = increasing && x[nx - 1] - x[0] < nuro::kLongitudePeriod;
  nuro::InterpOptions o;
  o.method = method;
  o.edge = in.ConsumeBool() ? nuro::kEdgeNearest : nuro::kEdgeNA;
  o.omit_na = in.ConsumeBool();
  o.periodic = increasing && in.ConsumeBool();
  o.full_range = true;
  return o;
}

// The same grid under the same rules read in three storages: the plain
// layout, x fastest into a result stored x fastest, and as the second of
// two layers holding only the rows the targets read (its own heap block, so
// that AddressSanitizer sees any read outside it). All must hold the same
// bits, on any thread count.
void check_storage(FuzzedDataProvider& in, const double* z, const double* x,
                   std::ptrdiff_t nx, const double* y, std::ptrdiff_t ny,
                   const double* xnew, std::ptrdiff_t nxnew,
                   const double* ynew, std::ptrdiff_t nynew, int method,
                   int threads) {
  const nuro::InterpOptions o = drawn_options(in, method, x, nx);
  const std::ptrdiff_t n = nxnew * nynew;
  const double missing = -12345.0;
  std::unique_ptr<std::ptrdiff_t[]> index_scratch =
      block<std::ptrdiff_t>(nuro::interp_grid_index_scratch(nx, ny, nxnew, nynew));
  std::unique_ptr<double[]> real_scratch =
      block<double>(nuro::interp_grid_real_scratch(method, nxnew, nynew));
  auto run = [&](const nuro::GridValues& v, nuro::ResultLayout layout,
                 double* out, int count) {
    nuro::interp_grid(v, x, nx, y, ny, xnew, nxnew, ynew, nynew, o, layout,
                      missing, out, index_scratch.get(), real_scratch.get(),
                      count, nullptr);
  };
  std::unique_ptr<double[]> want = block<double>(n);
  run({z, 0, 1, ny, 0, 1}, nuro::kYFastest, want.get(), 1);

  std::unique_ptr<double[]> zt = block<double>(nx * ny);
  for (std::ptrdiff_t r = 0; r < ny; ++r)
    for (std::ptrdiff_t c = 0; c < nx; ++c) zt[c + r * nx] = z[r + c * ny];
  std::unique_ptr<double[]> by_rows = block<double>(n);
  run({zt.get(), 0, nx, 1, 0, 1}, nuro::kXFastest, by_rows.get(), threads);
  std::unique_ptr<double[]> back = block<double>(n);
  for (std::ptrdiff_t k = 0; k < nynew; ++k)
    for (std::ptrdiff_t l = 0; l < nxnew; ++l)
      back[k + l * nynew] = by_rows[l + k * nxnew];
  if (!same_values(back.get(), want.get(), n, false)) {
    report_difference("x fastest", "the plain layout", method, nx, ny, nxnew,
                      nynew, back.get(), want.get(), n, false);
  }

  std::ptrdiff_t first = 0, last = ny - 1;
  if (nx >= 2 && ny >= 2) {
    std::unique_ptr<std::ptrdiff_t[]> table = block<std::ptrdiff_t>(ny + 2);
    if (!nuro::interp_rows_needed(y, ny, ynew, nynew, method, o.edge,
                                  table.get(), &first, &last)) {
      first = 0;
      last = 0;
    }
  }
  const std::ptrdiff_t rows = std::max<std::ptrdiff_t>(last - first + 1, 0);
  // Layer 0 is garbage; layer 1 holds the window, rows first..last.
  std::unique_ptr<double[]> window = block<double>(2 * nx * rows);
  for (std::ptrdiff_t c = 0; c < nx; ++c) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
      window[r + c * rows] = 7.0;
      window[nx * rows + r + c * rows] = z[first + r + c * ny];
    }
  }
  std::unique_ptr<double[]> layers = block<double>(2 * n);
  run({window.get(), -first, 1, rows, nx * rows, 2}, nuro::kYFastest,
      layers.get(), threads);
  if (!same_values(layers.get() + n, want.get(), n, false)) {
    report_difference("a window of rows", "the whole grid", method, nx, ny,
                      nxnew, nynew, layers.get() + n, want.get(), n, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int method = in.ConsumeIntegralInRange<int>(0, 6);
  const int threads = in.ConsumeIntegralInRange<int>(1, 8);
  const std::ptrdiff_t nx = in.ConsumeIntegralInRange<int>(0, 7);
  const std::ptrdiff_t ny = in.ConsumeIntegralInRange<int>(0, 7);
  const std::ptrdiff_t nxnew = in.ConsumeIntegralInRange<int>(0, 9);
  const std::ptrdiff_t nynew = in.ConsumeIntegralInRange<int>(0, 9);
  std::unique_ptr<double[]> x = coordinates(in, nx);
  std::unique_ptr<double[]> y = coordinates(in, ny);
  std::unique_ptr<double[]> xnew = values(in, nxnew);
  std::unique_ptr<double[]> ynew = values(in, nynew);
  std::unique_ptr<double[]> z = values(in, nx * ny);

  const double missing = -12345.0;
  const std::ptrdiff_t n = nxnew * nynew;
  std::unique_ptr<double[]> fast = block<double>(n);
  std::unique_ptr<double[]> plain = block<double>(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) plain[i] = missing;
  std::unique_ptr<std::ptrdiff_t[]> index_scratch =
      block<std::ptrdiff_t>(nuro::interp_grid_index_scratch(nx, ny, nxnew, nynew));
  std::unique_ptr<double[]> real_scratch =
      block<double>(nuro::interp_grid_real_scratch(method, nxnew, nynew));

  nuro::interp_grid(z.get(), x.get(), nx, y.get(), ny, xnew.get(), nxnew,
                    ynew.get(), nynew, method, missing, fast.get(),
                    index_scratch.get(), real_scratch.get(), threads, nullptr);
  if (method <= 3) {
    literal_scan(z.get(), x.get(), nx, y.get(), ny, xnew.get(), nxnew,
                 ynew.get(), nynew, method, plain.get());
  } else {
    plain::spacing_scan(z.get(), x.get(), nx, y.get(), ny, xnew.get(), nxnew,
                        ynew.get(), nynew, method, plain.get());
  }
  const bool own_oracle = method >= 4;
  if (!same_values(fast.get(), plain.get(), n, own_oracle)) {
    report_difference("the located scan", "the plain scan", method, nx, ny,
                      nxnew, nynew, fast.get(), plain.get(), n, own_oracle);
  }

  // Every (xnew[l], ynew[k]) as a scattered point, in the grid's order.
  std::unique_ptr<double[]> xp = block<double>(n);
  std::unique_ptr<double[]> yp = block<double>(n);
  for (std::ptrdiff_t l = 0; l < nxnew; ++l) {
    for (std::ptrdiff_t k = 0; k < nynew; ++k) {
      xp[k + l * nynew] = xnew[l];
      yp[k + l * nynew] = ynew[k];
    }
  }
  std::unique_ptr<double[]> points = block<double>(n);
  std::unique_ptr<std::ptrdiff_t[]> point_scratch =
      block<std::ptrdiff_t>(nuro::interp_points_index_scratch(nx, ny));
  nuro::interp_points(z.get(), x.get(), nx, y.get(), ny, xp.get(), yp.get(),
                      n, method, missing, points.get(), point_scratch.get(),
                      threads, nullptr);
  if (!same_values(points.get(), fast.get(), n, false)) {
    report_difference("the points", "the located scan", method, nx, ny,
                      nxnew, nynew, points.get(), fast.get(), n, false);
  }
  if (nuro::interp_method_known(method)) {
    check_storage(in, z.get(), x.get(), nx, y.get(), ny, xnew.get(), nxnew,
                  ynew.get(), nynew, method, threads);
  }
  return 0;
}
