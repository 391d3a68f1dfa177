// R-free core of the sparse least-squares service (lsqr.cpp), shared by the
// R glue in lsqr_r.cpp and by native programs (fuzzing harnesses) that link
// lsqr.cpp alone. Every routine works on plain pointers and sizes.
//
// Two groups of routines live here:
//  - the level-1 kernels and the row-packed products and solver behind the
//    exported by-reference entries (dcopy_, dnrm2_, dscal_, d2norm_,
//    aprod1_, aprod_, lsqr_, documented in lsqr_r.cpp), single-threaded;
//  - the products and the solver behind lsqr() and aprod() in R, which read
//    a matrix in the layout its owner holds (compressed by column or by
//    row, dense, or row-packed), check it in one pass, and run on any
//    number of threads with the same bits as on one.
// Both groups share the one LSQR iteration in lsqr.cpp.
#ifndef NURO_LSQR_H
#define NURO_LSQR_H

#include <cstddef>

#include "poll.h"

namespace nuro {

void dcopy(int n, const double* dx, int incx, double* dy, int incy);
double dnrm2(int n, const double* x, int incx);
void dscal(int n, double da, double* dx, int incx);
double d2norm(double a, double b);

// Products with a matrix of m rows: its row counts, then the column indices
// (from 1) and values of its entries, row by row. Mode 1: y := y + A x;
// any other mode: x := x + A' y.
void aprod1(int mode, int m, double* x, double* y, const int* rowcnt,
            const int* colind, const double* vals);
// The same with iw = row counts followed by column indices, rw = values.
void aprod(int mode, int m, double* x, double* y, const int* iw,
           const double* rw);

// LSQR on the row-packed matrix (iw, rw); `check` is called between
// iterations to let the caller stop a long run (nullptr: never).
void lsqr(int m, int n, double damp, bool wantse, const int* iw,
          const double* rw, double* u, double* v, double* w, double* x,
          double* se, const double* atol, const double* btol, double conlim,
          const int* itnlim, int* nout, int* istop, int* itn, double* anorm,
          double* acond, double* rnorm, double* arnorm, double* xnorm,
          InterruptCheck check);

// ---------------------------------------------------------------------------
// Matrices read in place.

// How the caller holds an m x n matrix.
enum class Storage {
  kColumns,   // compressed by column (a dgCMatrix): lines are columns
  kRows,      // compressed by row (a dgRMatrix, or a row-packed list):
              // lines are rows
  kDense,     // column-major doubles (a base matrix, a dgeMatrix)
  kDenseInt,  // column-major 32-bit integers (an integer base matrix)
};

// A compressed matrix: `lines` lines, line k holding the entries
// ptr[k] .. ptr[k + 1] - 1, entry l at other index idx[l] - base (0-based
// from there) with value val[l]. Within a line the entries stand in the
// order that the products follow.
struct Lines {
  int lines = 0;
  int span = 0;  // the range of the other index: 0 .. span - 1
  const int* ptr = nullptr;
  const int* idx = nullptr;
  int base = 0;
  const double* val = nullptr;
};

struct MatrixView {
  Storage storage = Storage::kRows;
  int m = 0, n = 0;
  Lines lines;                    // kColumns, kRows
  const double* dense = nullptr;  // kDense: a(i, j) at dense[i + j * m]
  const int* dense_int = nullptr;  // kDenseInt, the same layout
};

// The first fault that a check finds, with the position (from 1) and the
// value it concerns; kNone when the matrix is sound.
enum class Fault {
  kNone,
  kPointerLength,  // the pointer array does not hold lines + 1 entries
  kPointerStart,   // ptr[0] is not 0
  kPointerOrder,   // ptr decreases at `position`
  kPointerEnd,     // ptr[lines] differs from the number of indices
  kValueLength,    // the values are not one per index
  kIndexRange,     // index `position` lies outside 0 .. span - 1
  kIndexOrder,     // index `position` does not increase within its line
  kCountNegative,  // row count `position` is negative (row-packed)
  kCountsTooMany,  // rows plus counts pass the 32-bit range (row-packed)
  kIndexCount,     // iw does not hold m counts plus one index per entry
  kNotFinite,      // value `position` is NA, NaN or infinite
};

struct MatrixCheck {
  Fault fault = Fault::kNone;
  double position = 0.0;  // from 1, within the array concerned
  double value = 0.0;
  double max_abs = 0.0;   // largest magnitude of the values (sound only)
};

// Checks compressed storage in one pass over ptr, idx and val: ptr holds
// lines + 1 nondecreasing offsets from 0 to nnz = idx_len = val_len, every
// index lies in range, indices increase strictly within each line when
// `increasing`, and every value is finite. Lines run in parallel blocks.
MatrixCheck check_lines(const Lines& a, std::ptrdiff_t ptr_len,
                        std::ptrdiff_t idx_len, std::ptrdiff_t val_len,
                        bool increasing, int threads);

// Checks a row-packed matrix: iw holds m row counts (>= 0) followed by one
// column index (1..n) per entry, rw one finite value per entry; fills
// ptr[0..m] with the row offsets (ptr from the caller, m + 1 ints).
MatrixCheck check_row_packed(int m, int n, const int* iw,
                             std::ptrdiff_t iw_len, const double* rw,
                             std::ptrdiff_t rw_len, int* ptr, int threads);

// Checks that the len values of a dense matrix are finite (integer: not
// NA) and finds their largest magnitude.
MatrixCheck check_dense(const double* a, std::ptrdiff_t len, int threads);
MatrixCheck check_dense_int(const int* a, std::ptrdiff_t len, int threads);

// Euclidean norm of every column of f A (for column scaling), by the
// scaled recurrence of dnrm2 in ascending row order, into norm[0..n-1]; f
// is a power of two that keeps the norms finite; scratch holds 2 n
// doubles.
void column_norms(const MatrixView& a, double f, double* norm,
                  double* scratch);

// Work space of the products, per solve: one double per row (m) for the
// compressed-by-column product A v, and one per column (n) where columns
// are scaled. Allocated by the caller with products_scratch_* doubles.
struct ProductScratch {
  double* rows = nullptr;
  double* cols = nullptr;
};

// The products that the solver behind lsqr() and aprod() uses. The
// operator is [A; delta I] C: A as held by the caller, `stacked_damp` =
// delta > 0 appends the n rows delta I below it (u then has m + n
// entries), and `colfac` = C scales the columns (nullptr: none).
//
// forward: u_i := (row sum of row i of the operator times v) + u_i * da,
//   each row sum formed from +0.0 in the row's storage order (for a matrix
//   held by column: ascending column order) and added to u_i once.
// adjoint: u := du u, then v := dv v when scale_v, then v := op' u + v,
//   each v_j receiving its contributions in ascending row order (and in
//   storage order within a row).
// Without stacked rows and column factors, and with the rows of a
// compressed-by-row matrix in ascending column order, these are the
// operations of aprod_ (with the scalings of lsqr_ fused in) to the bit.
//
// Threads: A v is formed over blocks of rows, A' u over blocks of columns.
// A compressed matrix needs for one of the two its `cross` index (the
// same matrix compressed the other way, with its values), which
// prepare_products() builds; without it that product runs on one thread,
// walking the matrix as it is held. On one thread a matrix held by column
// with its cross index is walked by row: A v gathers along the rows and
// A' u scatters them, which beats the walk by column when the rows
// outnumber the columns (the random accesses then hit the shorter vector).
class Products {
 public:
  MatrixView a;
  int threads = 1;
  const double* colfac = nullptr;
  double stacked_damp = 0.0;
  // Filled by prepare_products(): the matrix compressed the other way
  // (line numbers from 0 as indices).
  Lines cross;

  int rows() const { return a.m + (stacked_damp > 0.0 ? a.n : 0); }
  void forward(double da, const double* v, double* u,
               const ProductScratch& s) const;
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,
               const ProductScratch& s) const;
};

// Sizes (in ints and doubles) of the cross index that prepare_products()
// builds on `threads` threads; zero for a matrix that is not compressed.
std::ptrdiff_t products_index_ints(const MatrixView& a, int threads);
std::ptrdiff_t products_index_doubles(const MatrixView& a);
// Builds the cross index into the caller's arrays (sizes above) on
// `threads` threads; its layout depends on the matrix only. Between
// products it may be built at any time: the products give the same bits
// with it as without.
void prepare_products(Products* p, int threads, int* ints, double* doubles);

// Elementary steps of one LSQR iteration with the products p (the unit of
// the work limit of advance_solves()).
double iteration_work(const Products& p);

std::ptrdiff_t products_scratch_rows(const Products& p);
std::ptrdiff_t products_scratch_cols(const Products& p);

// ---------------------------------------------------------------------------
// The solver behind lsqr(): one right-hand side, resumable between
// iterations so that R's thread can check for interrupts and print
// progress while workers run the products.

struct SolveSettings {
  double damp = 0.0;     // damping applied by the iteration (not stacked)
  bool wantse = false;
  double atol = 0.0, btol = 0.0, conlim = 0.0;
  int itnlim = 0;
  // Start from y0 (n values; nullptr: from 0). The iteration then solves
  // for the correction from the residual of y0, and its tests measure the
  // residual against `bnorm0` (the norm of the right-hand side of the
  // problem without a start) and ||y0 + correction||.
  const double* y0 = nullptr;
  double bnorm0 = 0.0;
};

// All scalars of one solve (see lsqr_ for their meaning).
struct SolveState {
  int istop = 0, itn = 0;
  bool started = false, finished = false, damped = false, scale_v = false;
  double ctol = 0.0;
  double alfa = 0.0, beta = 0.0, bnorm = 0.0, rhobar = 0.0, phibar = 0.0;
  double psi = 0.0, res2 = 0.0, dnorm = 0.0, cs2 = -1.0, sn2 = 0.0;
  double zeta = 0.0, xnorm1 = 0.0;
  double anorm = 0.0, acond = 0.0, rnorm = 0.0, arnorm = 0.0, xnorm = 0.0;
  double y0norm = 0.0, y0dot = 0.0;  // with a start y0
  double work = 0.0;  // elementary steps of one iteration, for polling
};

struct SolveVectors {
  double* u = nullptr;   // rows(): the right-hand side on entry
  double* v = nullptr;   // n
  double* w = nullptr;   // n
  double* x = nullptr;   // n: the correction, the solution at the end
  double* se = nullptr;  // n, when wantse
  double* neg = nullptr;  // n scratch, when starting from y0
  ProductScratch scratch;
};

// Starts a solve: the first bidiagonalization step. Returns true when the
// solve is over already (istop 0).
bool solve_start(const Products& p, const SolveSettings& s, SolveState* st,
                 const SolveVectors& vec);
// One iteration; returns true when a stopping test holds.
bool solve_step(const Products& p, const SolveSettings& s, SolveState* st,
                const SolveVectors& vec);
// Scales the standard errors (divisor from m_data, n and damping) and
// adds y0 to x.
void solve_finish(const Products& p, const SolveSettings& s,
                  SolveState* st, const SolveVectors& vec, int m_data,
                  bool damped_problem);

// Runs `count` solves side by side (a solve not started yet first forms
// the residual of its start y0, when it has one, and starts), each on one
// thread of `threads`, for at most `work` elementary steps each (at least
// one iteration), so that the caller can check for interrupts between
// calls. With count 1 the solve runs on the calling thread and its
// products on the products' own team. Returns the number of solves still
// running.
int advance_solves(const Products& p, const SolveSettings* s,
                   SolveState* st, const SolveVectors* vec, int count,
                   double work, int threads);

// u := (b - A x) on the operator's rows, with x and b given: the residual
// of a start, formed as forward(1, -x) on u = b (the negation exact).
// neg is n scratch doubles.
void start_residual(const Products& p, const double* x, double* neg,
                    double* u, const ProductScratch& s);

// Largest magnitude of n values (finite by then).
double max_abs(const double* x, std::ptrdiff_t n);

}  // namespace nuro

#endif  // NURO_LSQR_H
