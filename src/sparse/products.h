// Products of the sparse least-squares service (products.cpp): those of a
// row-packed matrix behind the exported aprod_, aprod1_ and lsqr_, single-
// threaded, and those behind lsqr() and aprod() in R, which read a matrix
// in the layout its owner holds and run on any number of threads with the
// same bits as on one.
#ifndef NURO_PRODUCTS_H
#define NURO_PRODUCTS_H

#include <cstddef>

#include "sparse/linear_operator.h"
#include "sparse/matrix.h"

namespace nuro {

// Products with a matrix of m rows: its row counts, then the column indices
// (from 1) and values of its entries, row by row. Mode 1: y := y + A x;
// any other mode: x := x + A' y.
void aprod1(int mode, int m, double* x, double* y, const int* rowcnt,
            const int* colind, const double* vals);
// The same with iw = row counts followed by column indices, rw = values.
void aprod(int mode, int m, double* x, double* y, const int* iw,
           const double* rw);

// The operator of lsqr_: the row-packed matrix (iw, rw) of m rows and n
// columns, on one thread, the scalings of u fused into the passes over the
// rows (m >= 1 whenever a product is asked for), the scaling of v by dscal.
class PackedRows : public LinearOperator {
 public:
  PackedRows(int m, int n, const int* iw, const double* rw)
      : m_(m), n_(n), iw_(iw), rw_(rw) {}
  int rows() const override { return m_; }
  int cols() const override { return n_; }
  int threads() const override { return 1; }
  void forward(double da, const double* v, double* u,
               const ProductScratch&) const override;
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,
               const ProductScratch&) const override;
  double work() const override;

 private:
  int m_, n_;
  const int* iw_;
  const double* rw_;
};

// Euclidean norm of every column of f A (for column scaling), by the
// scaled recurrence of dnrm2 in ascending row order, into norm[0..n-1]; f
// is a power of two that keeps the norms finite; scratch holds 2 n
// doubles.
void column_norms(const MatrixView& a, double f, double* norm,
                  double* scratch);
// The recurrence of column_norms() continued: the entries of f A added to
// sums[0..n-1] (one per column) in ascending row order, from the states
// given (a matrix whose rows lie in several processes chains them).
void add_column_squares(const MatrixView& a, double f,
                        ScaledSumOfSquares* sums);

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
class BlockNorm;

class Products : public LinearOperator {
 public:
  MatrixView a;
  int team = 1;  // threads of the products
  const double* colfac = nullptr;
  double stacked_damp = 0.0;
  // Filled by prepare_products(): the matrix compressed the other way
  // (line numbers from 0 as indices).
  Lines cross;
  // products_scratch_lanes() doubles for the products of several tasks in
  // interleaved lanes (products_lanes.h), room for `lane_groups` groups,
  // set by the caller that runs them; nullptr: each task walks its own
  // vectors.
  double* lanes = nullptr;
  int lane_groups = 0;
  // The u of each task, in order, whose new values the last forward
  // product in lanes kept in that scratch (kept_count of them, 0: none);
  // the adjoint after it reads them from there when its tasks are the
  // same. Only the products in lanes, which run from one thread, touch it.
  mutable const double* kept_u[LinearOperator::kMostTasks] = {};
  mutable int kept_count = 0;

  int rows() const override { return a.m + (stacked_damp > 0.0 ? a.n : 0); }
  int cols() const override { return a.n; }
  int threads() const override { return team; }
  NURO_OWN_PRODUCTS

  // One walk of A per iteration (products_one_pass.cpp): along the rows of
  // a matrix held by row, along the columns of one held by column, never
  // through the cross index (so that the walk, and with it the rounding,
  // is that of the storage whatever the threads); not offered with column
  // factors or stacked damping rows, nor for a dense or empty matrix.
  OnePass one_pass() const override;
  void fused_adjoint(double du, double dv, const double* u, double* v,
                     const ProductScratch& s) const override;
  double fused_forward(double du, double da, const double* v, double* u,
                       const ProductScratch& s) const override;
  double gathered(double f, double du, double da, double* out, bool norm,
                  const ProductScratch& s) const override;
  // A' u for the columns [begin, end) only, u as it is (already scaled):
  // out[j - begin] := (op' u)_j + out[j - begin], each receiving its
  // contributions in ascending row order, the stacked rows last, as
  // adjoint() does; no column factors. Needs the matrix by column: as
  // held, dense, or its cross index (prepare_products) when held by row.
  void adjoint_column_range(std::ptrdiff_t begin, std::ptrdiff_t end,
                            const double* u, double* out) const;

 private:
  std::ptrdiff_t forward_block() const;
  void forward_rows(ForwardTask* t, int count, BlockNorm* norms) const;
  void adjoint_columns(AdjointTask* t, int count, bool defer) const;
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

// On one thread, a matrix held by column whose rows outnumber its columns
// kCrossRowsPerColumn times or more is walked faster by row (its cross
// index) once a call has run kCrossAfter iterations (see run_columns).
constexpr int kCrossAfter = 32;
constexpr double kCrossRowsPerColumn = 2.0;
inline bool cross_pays(const MatrixView& a) {
  return a.storage == Storage::kColumns &&
         a.m >= kCrossRowsPerColumn * static_cast<double>(a.n);
}

std::ptrdiff_t products_scratch_rows(const Products& p);
std::ptrdiff_t products_scratch_cols(const Products& p);
// The groups of interleaved lanes that `tasks` tasks walk A in, and the
// scratch they need (zero where the products do not use lanes).
int products_lane_groups(const Products& p, int tasks);
std::ptrdiff_t products_scratch_lanes(const Products& p, int tasks);
// The block sums of one_pass() (zero when it offers none).
std::ptrdiff_t products_scratch_blocks(const Products& p);

}  // namespace nuro

#endif  // NURO_PRODUCTS_H
