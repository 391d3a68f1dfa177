// Fuzzing of the sparse products, the vector kernels and the LSQR solver
// under AddressSanitizer: every input builds a random row-packed matrix that
// meets the layout's preconditions (row counts >= 0, column indices in
// 1..n, exactly m + nnz integers and nnz values) with any values, including
// NaN and infinities, and runs the routines on exactly sized heap blocks.
// Each routine runs twice from the same inputs, and the two results must
// agree bit for bit.
//
// The products and the solver that read a matrix in place are run against
// the row-packed ones: a random dense matrix is held by column, by row
// (0-based), dense (double and, with integer values, int) and row-packed
// with each row's columns ascending, and every form, on 1 to 3 threads
// (with the cross index), must give the row-packed results bit for bit
// (NaNs only as NaNs, see require_equal).
// The one-pass check must accept every sound form and, after one corruption
// of an index, an offset or a value, report exactly the first fault that a
// plain scan finds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_values.h"
#include "krylov/driver.h"
#include "krylov/lsqr.h"
#include "sparse/matrix_check.h"
#include "sparse/products.h"

namespace {

void require_same(const double* a, const double* b, std::ptrdiff_t n,
                  const char* what) {
  if (n > 0 && std::memcmp(a, b, n * sizeof(double)) != 0) {
    std::fprintf(stderr, "%s differs between two identical runs\n", what);
    std::abort();
  }
}

// The same bits, or both NaN: which NaN an operation on two NaNs returns
// depends on the order of its operands, which the compiler may swap in an
// addition or a multiplication, so NaN payloads and signs differ between
// two products that are otherwise the same. (lsqr() refuses non-finite
// input, so its results never carry one.)
void require_equal(const double* a, const double* b, std::ptrdiff_t n,
                   const char* what) {
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(a + i, b + i, sizeof(double)) != 0) {
      std::fprintf(stderr, "%s: element %td is %a, not %a\n", what, i, a[i],
                   b[i]);
      std::abort();
    }
  }
}

std::unique_ptr<double[]> copy_of(const double* v, std::ptrdiff_t n) {
  std::unique_ptr<double[]> c = block<double>(n);
  if (n > 0) std::memcpy(c.get(), v, n * sizeof(double));
  return c;
}

std::unique_ptr<int[]> copy_int(const int* v, std::ptrdiff_t n) {
  std::unique_ptr<int[]> c = block<int>(n);
  if (n > 0) std::memcpy(c.get(), v, n * sizeof(int));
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

// ---------------------------------------------------------------------------
// The products and solver on matrices read in place.

// One small dense matrix in every form the in-place products read.
struct Forms {
  int m = 0, n = 0, nnz = 0;
  bool integral = false;
  std::unique_ptr<double[]> dense;
  std::unique_ptr<int[]> dense_int;
  std::unique_ptr<int[]> iw, rptr, ridx, cptr, cidx;
  std::unique_ptr<double[]> rw, rval, cval;
};

Forms random_forms(FuzzedDataProvider& in) {
  Forms f;
  // Now and then rows long enough to be summed two at a time.
  f.m = in.ConsumeIntegralInRange<int>(0, 9);
  f.n = in.ConsumeIntegralInRange<int>(0, in.ConsumeBool() ? 7 : 60);
  const std::ptrdiff_t mn = static_cast<std::ptrdiff_t>(f.m) * f.n;
  f.integral = in.ConsumeBool();
  f.dense = block<double>(mn);
  f.dense_int = block<int>(mn);
  for (std::ptrdiff_t k = 0; k < mn; ++k) {
    double v = 0.0;
    if (in.ConsumeIntegralInRange<int>(0, 2) > 0) {
      v = f.integral ? in.ConsumeIntegralInRange<int>(-3, 3) : any_value(in);
    }
    f.dense[k] = v;
    f.dense_int[k] = static_cast<int>(f.integral ? v : 0.0);
    // The stored entries are the values that compare unequal to zero.
    if (v != 0.0) ++f.nnz;
  }
  f.iw = block<int>(f.m + f.nnz);
  f.rw = block<double>(f.nnz);
  f.rptr = block<int>(f.m + 1);
  f.ridx = block<int>(f.nnz);
  f.rval = block<double>(f.nnz);
  f.cptr = block<int>(f.n + 1);
  f.cidx = block<int>(f.nnz);
  f.cval = block<double>(f.nnz);
  int l = 0;
  f.rptr[0] = 0;
  for (int i = 0; i < f.m; ++i) {
    int count = 0;
    for (int j = 0; j < f.n; ++j) {
      const double v = f.dense[i + static_cast<std::ptrdiff_t>(j) * f.m];
      if (v == 0.0) continue;
      f.iw[f.m + l] = j + 1;
      f.rw[l] = v;
      f.ridx[l] = j;
      f.rval[l] = v;
      ++l;
      ++count;
    }
    f.iw[i] = count;
    f.rptr[i + 1] = l;
  }
  l = 0;
  f.cptr[0] = 0;
  for (int j = 0; j < f.n; ++j) {
    for (int i = 0; i < f.m; ++i) {
      const double v = f.dense[i + static_cast<std::ptrdiff_t>(j) * f.m];
      if (v == 0.0) continue;
      f.cidx[l] = i;
      f.cval[l] = v;
      ++l;
    }
    f.cptr[j + 1] = l;
  }
  return f;
}

nuro::Lines lines_of(int lines, int span, const int* ptr, const int* idx,
                     int base, const double* val) {
  nuro::Lines L;
  L.lines = lines;
  L.span = span;
  L.ptr = ptr;
  L.idx = idx;
  L.base = base;
  L.val = val;
  return L;
}

// The views of the forms: 0 by column, 1 by row, 2 row-packed (its row
// offsets in `packed_ptr`), 3 dense, 4 dense int (integral values only).
int view_count(const Forms& f) { return f.integral ? 5 : 4; }

nuro::MatrixView view_of(const Forms& f, int which, int* packed_ptr) {
  nuro::MatrixView a;
  a.m = f.m;
  a.n = f.n;
  switch (which) {
    case 0:
      a.storage = nuro::Storage::kColumns;
      a.lines = lines_of(f.n, f.m, f.cptr.get(), f.cidx.get(), 0,
                         f.cval.get());
      break;
    case 1:
      a.storage = nuro::Storage::kRows;
      a.lines = lines_of(f.m, f.n, f.rptr.get(), f.ridx.get(), 0,
                         f.rval.get());
      break;
    case 2: {
      a.storage = nuro::Storage::kRows;
      const nuro::MatrixCheck c = nuro::check_row_packed(
          f.m, f.n, f.iw.get(), f.m + f.nnz, f.rw.get(), f.nnz, packed_ptr, 1);
      // Its values may be any doubles here: only they may be refused.
      if (c.fault != nuro::Fault::kNone && c.fault != nuro::Fault::kNotFinite) {
        std::fprintf(stderr, "a sound row-packed matrix was refused\n");
        std::abort();
      }
      a.lines = lines_of(f.m, f.n, packed_ptr, f.iw.get() + f.m, 1,
                         f.rw.get());
      break;
    }
    case 3:
      a.storage = nuro::Storage::kDense;
      a.dense = f.dense.get();
      break;
    default:
      a.storage = nuro::Storage::kDenseInt;
      a.dense_int = f.dense_int.get();
      break;
  }
  return a;
}

// Products on `threads` threads, with the cross index when `cross` and the
// scratch they need, all in exactly sized blocks.
struct Built {
  nuro::Products p;
  std::unique_ptr<int[]> ints;
  std::unique_ptr<double[]> doubles, rows, cols, blocks;
  nuro::ProductScratch scratch;
};

void build(const nuro::MatrixView& a, int threads, bool cross,
           const double* colfac, double stacked, Built* b) {
  b->p.a = a;
  b->p.team = threads;
  b->p.colfac = colfac;
  b->p.stacked_damp = stacked;
  if (cross) {
    b->ints = block<int>(nuro::products_index_ints(a, threads));
    b->doubles = block<double>(nuro::products_index_doubles(a));
    nuro::prepare_products(&b->p, threads, b->ints.get(), b->doubles.get());
  }
  const std::ptrdiff_t sr = nuro::products_scratch_rows(b->p);
  const std::ptrdiff_t sc = nuro::products_scratch_cols(b->p);
  b->rows = block<double>(sr);
  for (std::ptrdiff_t i = 0; i < sr; ++i) b->rows[i] = 0.0;
  b->cols = block<double>(sc);
  b->scratch.rows = sr > 0 ? b->rows.get() : nullptr;
  b->scratch.cols = sc > 0 ? b->cols.get() : nullptr;
  const std::ptrdiff_t sb = nuro::products_scratch_blocks(b->p);
  b->blocks = block<double>(sb);
  b->scratch.blocks = sb > 0 ? b->blocks.get() : nullptr;
}

void fuzz_inplace_products(FuzzedDataProvider& in, const Forms& f) {
  const int m = f.m, n = f.n;
  const double da = any_value(in), du = any_value(in), dv = any_value(in);
  const bool scale_v = in.ConsumeBool();
  std::unique_ptr<double[]> v0 = values(in, n);
  std::unique_ptr<double[]> u0 = values(in, m);
  // What aprod_ gives with the scalings done first.
  std::unique_ptr<double[]> fu = copy_of(u0.get(), m);
  for (int i = 0; i < m; ++i) fu[i] = fu[i] * da;
  nuro::aprod(1, m, v0.get(), fu.get(), f.iw.get(), f.rw.get());
  std::unique_ptr<double[]> au = copy_of(u0.get(), m);
  std::unique_ptr<double[]> av = copy_of(v0.get(), n);
  for (int i = 0; i < m; ++i) au[i] = au[i] * du;
  if (scale_v) {
    for (int j = 0; j < n; ++j) av[j] = av[j] * dv;
  }
  nuro::aprod(2, m, av.get(), au.get(), f.iw.get(), f.rw.get());
  std::unique_ptr<int[]> pptr = block<int>(m + 1);
  for (int which = 0; which < view_count(f); ++which) {
    const nuro::MatrixView a = view_of(f, which, pptr.get());
    for (int setup = 0; setup <= 3; ++setup) {
      Built b;
      build(a, std::max(setup, 1), setup > 0, nullptr, 0.0, &b);
      std::unique_ptr<double[]> u = copy_of(u0.get(), m);
      b.p.forward(da, v0.get(), u.get(), b.scratch);
      require_equal(u.get(), fu.get(), m, "forward against aprod");
      u = copy_of(u0.get(), m);
      std::unique_ptr<double[]> v = copy_of(v0.get(), n);
      b.p.adjoint(du, scale_v, dv, u.get(), v.get(), b.scratch);
      require_equal(u.get(), au.get(), m, "adjoint u against aprod");
      require_equal(v.get(), av.get(), n, "adjoint v against aprod");
    }
  }
}

// The driver's memory: heap blocks, freed with the hooks.
class HeapHooks : public nuro::ScheduleHooks {
 public:
  void* allocate(std::size_t bytes) override {
    blocks_.push_back(block<double>(
        static_cast<std::ptrdiff_t>(bytes / sizeof(double)) + 1));
    return blocks_.back().get();
  }

 private:
  std::vector<std::unique_ptr<double[]>> blocks_;
};

// One solve on the products by the driver's column scheduler, as lsqr()
// runs it, to the end (at most itnlim + 1 iterations).
Run run_solve(const nuro::Products& p0, const double* b,
              const nuro::SolveSettings& s) {
  nuro::Products p = p0;
  const int n = p.a.n;
  Run r;
  r.x = block<double>(n);
  r.se = block<double>(n);
  double r1norm = 0.0;
  int finite = 0;
  nuro::ColumnProblem pr;
  pr.op = &p;
  pr.m = p.a.m;
  pr.n = n;
  pr.k = 1;
  pr.b = b;
  pr.damping.problem = s.damp;
  pr.damping.iteration = s.damp;
  pr.base = s;
  pr.x = r.x.get();
  pr.se = s.wantse ? r.se.get() : nullptr;
  pr.istop = &r.istop;
  pr.itn = &r.itn;
  pr.finite = &finite;
  pr.anorm = &r.anorm;
  pr.acond = &r.acond;
  pr.rnorm = &r.rnorm;
  pr.arnorm = &r.arnorm;
  pr.xnorm = &r.xnorm;
  pr.r1norm = &r1norm;
  HeapHooks hooks;
  nuro::run_columns(&pr, &p, 1, p.team, true, hooks);
  r.nout = 0;
  // lsqr_ leaves rnorm alone when no iteration runs.
  if (r.itn == 0) r.rnorm = -7.0;
  if (!s.wantse) r.se.reset();
  return r;
}

void require_same_run(const Run& a, const Run& b, int n, bool wantse,
                      const char* what) {
  require_equal(a.x.get(), b.x.get(), n, what);
  if (wantse) require_equal(a.se.get(), b.se.get(), n, what);
  const double sa[] = {a.anorm, a.acond, a.rnorm, a.arnorm, a.xnorm};
  const double sb[] = {b.anorm, b.acond, b.rnorm, b.arnorm, b.xnorm};
  require_equal(sa, sb, 5, what);
  if (a.istop != b.istop || a.itn != b.itn) {
    std::fprintf(stderr, "%s: istop %d/%d, itn %d/%d\n", what, a.istop,
                 b.istop, a.itn, b.itn);
    std::abort();
  }
}

void fuzz_inplace_solve(FuzzedDataProvider& in, const Forms& f) {
  nuro::SolveSettings s;
  s.damp = in.ConsumeBool() ? 0.0 : std::fabs(any_value(in));
  s.wantse = in.ConsumeBool();
  s.atol = in.ConsumeBool() ? 1e-8 : any_value(in);
  s.btol = in.ConsumeBool() ? 1e-8 : any_value(in);
  s.conlim = in.ConsumeBool() ? 1e8 : any_value(in);
  s.itnlim = in.ConsumeIntegralInRange<int>(-1, 8);
  std::unique_ptr<double[]> b = values(in, f.m);
  // The solver of lsqr_ on the row-packed form.
  Packed a;
  a.m = f.m;
  a.n = f.n;
  a.nnz = f.nnz;
  a.iw = copy_int(f.iw.get(), f.m + f.nnz);
  a.rw = copy_of(f.rw.get(), f.nnz);
  const Run want = run_lsqr(a, b.get(), s.damp, s.wantse, s.atol, s.btol,
                            s.conlim, s.itnlim);
  std::unique_ptr<int[]> pptr = block<int>(f.m + 1);
  for (int which = 0; which < view_count(f); ++which) {
    const nuro::MatrixView v = view_of(f, which, pptr.get());
    for (int setup = 0; setup <= 3; setup += (setup == 0 ? 1 : 2)) {
      // The driver brings a column of b of extreme magnitude into range by
      // a power of two, which lsqr_ does not.
      if (nuro::safe_scale(nuro::max_abs(b.get(), f.m)) != 1.0) break;
      Built bt;
      build(v, std::max(setup, 1), setup > 0, nullptr, 0.0, &bt);
      require_same_run(run_solve(bt.p, b.get(), s), want, f.n,
                       s.wantse, "in-place solve against lsqr");
    }
    // One walk of A per iteration: its own rounding, the same on 1 and 3
    // threads.
    nuro::SolveSettings one_pass = s;
    one_pass.passes = 1;
    Built p1, p3;
    build(v, 1, false, nullptr, 0.0, &p1);
    build(v, 3, false, nullptr, 0.0, &p3);
    require_same_run(run_solve(p1.p, b.get(), one_pass),
                     run_solve(p3.p, b.get(), one_pass), f.n,
                     s.wantse, "one-pass solve on 1 and 3 threads");
  }
  // Column factors and stacked damping rows have no counterpart in lsqr_:
  // one thread and three must still agree.
  std::unique_ptr<double[]> colfac = values(in, f.n);
  const double stacked = in.ConsumeBool() ? 0.0 : 0.5;
  s.damp = 0.0;
  const nuro::MatrixView v =
      view_of(f, in.ConsumeIntegralInRange<int>(0, view_count(f) - 1),
              pptr.get());
  Built one, three;
  build(v, 1, in.ConsumeBool(), colfac.get(), stacked, &one);
  build(v, 3, true, colfac.get(), stacked, &three);
  require_same_run(run_solve(one.p, b.get(), s),
                   run_solve(three.p, b.get(), s), f.n,
                   s.wantse, "scaled solve on 1 and 3 threads");
}

// The first fault of compressed storage by a plain scan, with the check's
// precedence: offsets first, then the first index fault, then the first
// value fault.
nuro::MatrixCheck plain_check(const nuro::Lines& a, std::ptrdiff_t nnz) {
  nuro::MatrixCheck c;
  if (a.ptr[0] != 0) {
    c.fault = nuro::Fault::kPointerStart;
    return c;
  }
  for (int k = 0; k < a.lines; ++k) {
    if (a.ptr[k + 1] < a.ptr[k]) {
      c.fault = nuro::Fault::kPointerOrder;
      c.position = k + 2.0;
      return c;
    }
  }
  if (a.ptr[a.lines] != nnz) {
    c.fault = nuro::Fault::kPointerEnd;
    return c;
  }
  for (int k = 0; k < a.lines; ++k) {
    for (int l = a.ptr[k]; l < a.ptr[k + 1]; ++l) {
      const long long i = static_cast<long long>(a.idx[l]) - a.base;
      const bool outside = i < 0 || i >= a.span;
      const bool down = l > a.ptr[k] && a.idx[l] <= a.idx[l - 1];
      if (outside || down) {
        c.fault = outside ? nuro::Fault::kIndexRange : nuro::Fault::kIndexOrder;
        c.position = l + 1.0;
        return c;
      }
    }
  }
  for (std::ptrdiff_t l = 0; l < nnz; ++l) {
    if (!std::isfinite(a.val[l])) {
      c.fault = nuro::Fault::kNotFinite;
      c.position = l + 1.0;
      return c;
    }
  }
  return c;
}

void fuzz_checks(FuzzedDataProvider& in, const Forms& f) {
  // A sound form passes, with its largest magnitude, unless a value is not
  // finite; then one corruption of an index, an offset or a value.
  const bool by_column = in.ConsumeBool();
  const int lines = by_column ? f.n : f.m, span = by_column ? f.m : f.n;
  std::unique_ptr<int[]> ptr = copy_int(by_column ? f.cptr.get() : f.rptr.get(),
                                        lines + 1);
  std::unique_ptr<int[]> idx = copy_int(by_column ? f.cidx.get() : f.ridx.get(),
                                        f.nnz);
  std::unique_ptr<double[]> val =
      copy_of(by_column ? f.cval.get() : f.rval.get(), f.nnz);
  const nuro::Lines L = lines_of(lines, span, ptr.get(), idx.get(), 0,
                                 val.get());
  const int threads = in.ConsumeIntegralInRange<int>(1, 3);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      if (f.nnz > 0) {
        idx[in.ConsumeIntegralInRange<int>(0, f.nnz - 1)] =
            in.ConsumeIntegral<int>();
      }
      break;
    case 1:
      if (f.nnz > 1) {
        const int l = in.ConsumeIntegralInRange<int>(1, f.nnz - 1);
        std::swap(idx[l], idx[l - 1]);
      }
      break;
    case 2:
      ptr[in.ConsumeIntegralInRange<int>(0, lines)] =
          in.ConsumeIntegralInRange<int>(-2, f.nnz + 2);
      break;
    case 3:
      if (f.nnz > 0) {
        val[in.ConsumeIntegralInRange<int>(0, f.nnz - 1)] = special_value(in);
      }
      break;
    default:
      break;
  }
  const nuro::MatrixCheck got =
      nuro::check_lines(L, lines + 1, f.nnz, f.nnz, true, threads);
  const nuro::MatrixCheck want = plain_check(L, f.nnz);
  if (got.fault != want.fault ||
      (want.fault != nuro::Fault::kNone &&
       want.fault != nuro::Fault::kPointerStart &&
       want.fault != nuro::Fault::kPointerEnd &&
       got.position != want.position)) {
    std::fprintf(stderr, "check: fault %d at %g, plain scan %d at %g\n",
                 static_cast<int>(got.fault), got.position,
                 static_cast<int>(want.fault), want.position);
    std::abort();
  }
  if (want.fault == nuro::Fault::kNone) {
    double top = 0.0;
    for (int l = 0; l < f.nnz; ++l) top = std::max(top, std::fabs(val[l]));
    require_equal(&got.max_abs, &top, 1, "largest magnitude");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: fuzz_kernels(in); break;
    case 1: fuzz_products(in, random_matrix(in)); break;
    case 2: fuzz_lsqr(in, random_matrix(in)); break;
    case 3: fuzz_inplace_products(in, random_forms(in)); break;
    case 4: fuzz_inplace_solve(in, random_forms(in)); break;
    default: fuzz_checks(in, random_forms(in)); break;
  }
  return 0;
}

