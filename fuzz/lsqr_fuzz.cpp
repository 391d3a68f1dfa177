// Fuzzing of the sparse products, the vector kernels and the LSQR solver
// under AddressSanitizer: every input builds a random row-packed matrix that
// meets the layout's preconditions (row counts >= 0, column indices in
// 1..n, exactly m + nnz integers and nnz values) with any values, including
// NaN and infinities, and runs the routines on exactly sized heap blocks.
// Each routine runs twice from the same inputs, and the two results must
// agree bit for bit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_values.h"
#include "lsqr.h"

namespace {

void require_same(const double* a, const double* b, std::ptrdiff_t n,
                  const char* what) {
  if (n > 0 && std::memcmp(a, b, n * sizeof(double)) != 0) {
    std::fprintf(stderr, "%s differs between two identical runs\n", what);
    std::abort();
  }
}

std::unique_ptr<double[]> copy_of(const double* v, std::ptrdiff_t n) {
  std::unique_ptr<double[]> c = block<double>(n);
  if (n > 0) std::memcpy(c.get(), v, n * sizeof(double));
  return c;
}

struct Packed {
  int m, n, nnz;
  std::unique_ptr<int[]> iw;
  std::unique_ptr<double[]> rw;
};

Packed random_matrix(FuzzedDataProvider& in) {
  Packed a;
  a.m = in.ConsumeIntegralInRange<int>(0, 12);
  a.n = in.ConsumeIntegralInRange<int>(0, 8);
  std::unique_ptr<int[]> counts = block<int>(a.m);
  a.nnz = 0;
  for (int i = 0; i < a.m; ++i) {
    counts[i] = a.n > 0 ? in.ConsumeIntegralInRange<int>(0, 5) : 0;
    a.nnz += counts[i];
  }
  a.iw = block<int>(a.m + a.nnz);
  for (int i = 0; i < a.m; ++i) a.iw[i] = counts[i];
  for (int e = 0; e < a.nnz; ++e)
    a.iw[a.m + e] = in.ConsumeIntegralInRange<int>(1, a.n);
  a.rw = values(in, a.nnz);
  return a;
}

void fuzz_products(FuzzedDataProvider& in, const Packed& a) {
  const int mode = in.ConsumeIntegralInRange<int>(0, 3);
  std::unique_ptr<double[]> x = values(in, a.n);
  std::unique_ptr<double[]> y = values(in, a.m);
  std::unique_ptr<double[]> x2 = copy_of(x.get(), a.n);
  std::unique_ptr<double[]> y2 = copy_of(y.get(), a.m);
  nuro::aprod(mode, a.m, x.get(), y.get(), a.iw.get(), a.rw.get());
  nuro::aprod1(mode, a.m, x2.get(), y2.get(), a.iw.get(), a.iw.get() + a.m,
               a.rw.get());
  require_same(x.get(), x2.get(), a.n, "aprod x");
  require_same(y.get(), y2.get(), a.m, "aprod y");
}

// A strided vector of n logical elements with increment inc, exactly sized.
std::ptrdiff_t strided_length(int n, int inc) {
  if (n <= 0) return 0;
  const std::ptrdiff_t step = inc < 0 ? -static_cast<std::ptrdiff_t>(inc) : inc;
  return 1 + (n - 1) * step;
}

void fuzz_kernels(FuzzedDataProvider& in) {
  const int n = in.ConsumeIntegralInRange<int>(-1, 20);
  const int incx = in.ConsumeIntegralInRange<int>(-3, 3);
  const int incy = in.ConsumeIntegralInRange<int>(-3, 3);
  const double da = any_value(in);
  const std::ptrdiff_t lx = strided_length(n, incx);
  const std::ptrdiff_t ly = strided_length(n, incy);
  std::unique_ptr<double[]> x = values(in, lx);
  std::unique_ptr<double[]> y = values(in, ly);
  std::unique_ptr<double[]> y2 = copy_of(y.get(), ly);
  nuro::dcopy(n, x.get(), incx, y.get(), incy);
  nuro::dcopy(n, x.get(), incx, y2.get(), incy);
  require_same(y.get(), y2.get(), ly, "dcopy");
  // dnrm2 and dscal walk positive increments only.
  const int inc = incx > 0 ? incx : 1;
  const std::ptrdiff_t lz = strided_length(n, inc);
  std::unique_ptr<double[]> z = values(in, lz);
  const double r1 = nuro::dnrm2(n, z.get(), inc);
  const double r2 = nuro::dnrm2(n, z.get(), inc);
  require_same(&r1, &r2, 1, "dnrm2");
  std::unique_ptr<double[]> z2 = copy_of(z.get(), lz);
  nuro::dscal(n, da, z.get(), inc);
  nuro::dscal(n, da, z2.get(), inc);
  require_same(z.get(), z2.get(), lz, "dscal");
}

// All outputs of one lsqr run.
struct Run {
  std::unique_ptr<double[]> u, v, w, x, se;
  int nout, istop, itn;
  double anorm, acond, rnorm, arnorm, xnorm;
};

Run run_lsqr(const Packed& a, const double* b, double damp, bool wantse,
             double atol, double btol, double conlim, int itnlim) {
  Run r;
  r.u = copy_of(b, a.m);
  r.v = block<double>(a.n);
  r.w = block<double>(a.n);
  r.x = block<double>(a.n);
  r.se = block<double>(a.n);
  // Outputs that an early exit leaves alone start at a fixed value.
  for (int i = 0; i < a.n; ++i) r.w[i] = -7.0;
  r.rnorm = -7.0;
  // se is not touched without wantse: a null pointer proves it.
  nuro::lsqr(a.m, a.n, damp, wantse, a.iw.get(), a.rw.get(), r.u.get(),
             r.v.get(), r.w.get(), r.x.get(), wantse ? r.se.get() : nullptr,
             &atol, &btol, conlim, &itnlim, &r.nout, &r.istop, &r.itn,
             &r.anorm, &r.acond, &r.rnorm, &r.arnorm, &r.xnorm, nullptr);
  if (!wantse) r.se.reset();
  return r;
}

void fuzz_lsqr(FuzzedDataProvider& in, const Packed& a) {
  const double damp = in.ConsumeBool() ? 0.0 : any_value(in);
  const bool wantse = in.ConsumeBool();
  const double atol = in.ConsumeBool() ? 1e-8 : any_value(in);
  const double btol = in.ConsumeBool() ? 1e-8 : any_value(in);
  const double conlim = in.ConsumeBool() ? 1e8 : any_value(in);
  const int itnlim = in.ConsumeIntegralInRange<int>(-1, 8);
  std::unique_ptr<double[]> b = values(in, a.m);
  const Run r1 = run_lsqr(a, b.get(), damp, wantse, atol, btol, conlim, itnlim);
  const Run r2 = run_lsqr(a, b.get(), damp, wantse, atol, btol, conlim, itnlim);
  require_same(r1.u.get(), r2.u.get(), a.m, "lsqr u");
  require_same(r1.v.get(), r2.v.get(), a.n, "lsqr v");
  require_same(r1.w.get(), r2.w.get(), a.n, "lsqr w");
  require_same(r1.x.get(), r2.x.get(), a.n, "lsqr x");
  if (wantse) require_same(r1.se.get(), r2.se.get(), a.n, "lsqr se");
  const double s1[] = {r1.anorm, r1.acond, r1.rnorm, r1.arnorm, r1.xnorm};
  const double s2[] = {r2.anorm, r2.acond, r2.rnorm, r2.arnorm, r2.xnorm};
  require_same(s1, s2, 5, "lsqr estimates");
  if (r1.nout != r2.nout || r1.istop != r2.istop || r1.itn != r2.itn ||
      r1.nout != 0 || r1.istop < 0 || r1.istop > 5) {
    std::fprintf(stderr, "lsqr counts: nout %d/%d, istop %d/%d, itn %d/%d\n",
                 r1.nout, r2.nout, r1.istop, r2.istop, r1.itn, r2.itn);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: fuzz_kernels(in); break;
    case 1: fuzz_products(in, random_matrix(in)); break;
    default: fuzz_lsqr(in, random_matrix(in)); break;
  }
  return 0;
}
