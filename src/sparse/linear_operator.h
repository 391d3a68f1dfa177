// What the iterations (LSQR, and any other Krylov solver of the package)
// need of a linear operator: its shape, its two products with the scalings
// of the bidiagonalization fused in, and the norm of a vector of its rows.
// The products of a matrix held by R (products.h) are one such operator;
// others are a row-packed matrix, functions supplied by the user, or the
// rows of a matrix spread over several processes.
#ifndef NURO_LINEAR_OPERATOR_H
#define NURO_LINEAR_OPERATOR_H

#include <cstddef>

#include "base/kernels.h"

namespace nuro {

// Work space of the products, per solve: one double per row (m) for the
// compressed-by-column product A v, one per column (n) where columns are
// scaled, and the block sums of a pass that reads A once per iteration.
// Allocated by the caller (see products_scratch_rows/cols/blocks).
struct ProductScratch {
  double* rows = nullptr;
  double* cols = nullptr;
  double* blocks = nullptr;
};

// How an operator can read A once per LSQR iteration instead of twice:
// along its rows (u's new value is known row by row, and each row's
// contribution to A' u needs only its own) or along its columns (the same
// with the roles of u and v exchanged); kNone: it cannot.
enum class OnePass { kNone, kRows, kColumns };

// A pass over the columns in ascending order that forms a few running
// sums (LSQR's ||v|| and its sums over w): run(begin, end, state) goes on
// with the sums in `state` (kColumnPassState doubles) over the columns
// [begin, end). Where the columns are spread over processes, each runs
// its own columns in turn and passes the state on, so that every sum
// keeps the order of one pass.
constexpr int kColumnPassState = 4;

class ColumnPass {
 public:
  virtual void run(std::ptrdiff_t begin, std::ptrdiff_t end,
                   double* state) const = 0;

 protected:
  ~ColumnPass() = default;
};

// The products of several solves in one walk of A (the iterations of the
// columns of b run in lockstep): each task is one call of forward_norm()
// or adjoint_pending(), its result in `norm` or `pending`, with the bits
// that call gives.
struct ForwardTask {
  double du = 1.0, da = 0.0;
  const double* v = nullptr;
  double* u = nullptr;
  const ProductScratch* s = nullptr;
  double norm = 0.0;
};

struct AdjointTask {
  double du = 1.0, dv = 1.0;
  bool scale_v = false;
  double* u = nullptr;
  double* v = nullptr;
  const ProductScratch* s = nullptr;
  double pending = 1.0;
  // u is as the forward_norm_many() just before left it, so that an
  // operator may read it from a copy that call kept.
  bool after_forward = false;
};

// An operator with rows() rows and cols() columns.
//   forward: u := A v + da u, each row sum formed from +0.0 and added to
//     u_i once;
//   adjoint: u := du u, then v := dv v when scale_v, then v := A' u + v;
// the scalings of u and v element by element, as dscal does. rows_norm()
// is the norm of a vector of rows() values as dnrm2 forms it in ascending
// order; work() counts the elementary steps of one iteration (the unit of
// the interrupt polling). The destructor is trivial on purpose: operators
// live in frames that an R error may unwind.
class LinearOperator {
 public:
  virtual int rows() const = 0;
  virtual int cols() const = 0;
  virtual int threads() const = 0;
  virtual void forward(double da, const double* v, double* u,
                       const ProductScratch& s) const = 0;
  virtual void adjoint(double du, bool scale_v, double dv, double* u,
                       double* v, const ProductScratch& s) const = 0;
  virtual double rows_norm(const double* u) const {
    return dnrm2(rows(), u, 1);
  }
  // The norm of a vector of cols() values as dnrm2 forms it in ascending
  // order. An operator whose process holds only a block of the columns'
  // values (see owned_columns) forms it with the processes that hold the
  // others.
  virtual double cols_norm(const double* v) const {
    return dnrm2(cols(), v, 1);
  }
  virtual double work() const = 0;
  // u := du u (element by element; du = 1: none), then forward(), then
  // rows_norm() of the new u, to the bit; an operator may fold the scaling
  // into its product and form the norm while the product is still running.
  virtual double forward_norm(double du, double da, const double* v,
                              double* u, const ProductScratch& s) const {
    if (du != 1.0) {
      const int m = rows();
      for (int i = 0; i < m; ++i) u[i] = u[i] * du;
    }
    forward(da, v, u, s);
    return rows_norm(u);
  }
  // adjoint(), except that an operator may read u as du u without storing
  // it: it returns the factor it left pending on u (1: none), which the
  // caller hands to the next forward_norm().
  virtual double adjoint_pending(double du, bool scale_v, double dv,
                                 double* u, double* v,
                                 const ProductScratch& s) const {
    adjoint(du, scale_v, dv, u, v, s);
    return 1.0;
  }

  // The tasks one after the other; an operator that reads A itself walks
  // it once for all of them (at most kMostTasks at a time).
  static constexpr int kMostTasks = 16;
  virtual void forward_norm_many(ForwardTask* t, int count) const {
    for (int c = 0; c < count; ++c) {
      t[c].norm = forward_norm(t[c].du, t[c].da, t[c].v, t[c].u, *t[c].s);
    }
  }
  virtual void adjoint_pending_many(AdjointTask* t, int count) const {
    for (int c = 0; c < count; ++c) {
      t[c].pending = adjoint_pending(t[c].du, t[c].scale_v, t[c].dv, t[c].u,
                                     t[c].v, *t[c].s);
    }
  }

  // The columns [begin, end) whose entries of x and w (and of the other
  // vectors of n that no product reads) this process updates: all, but
  // where the columns are spread over processes (then gather_columns()
  // puts such a vector together at the end). v stays whole (see
  // kept_columns).
  virtual void owned_columns(std::ptrdiff_t* begin, std::ptrdiff_t* end) const {
    *begin = 0;
    *end = cols();
  }
  virtual void gather_columns(double* /*x*/) const {}
  // The columns [begin, end) whose values of v this process keeps current:
  // all, but where its products read only its own block of them.
  virtual void kept_columns(std::ptrdiff_t* begin, std::ptrdiff_t* end) const {
    *begin = 0;
    *end = cols();
  }
  // adjoint_pending(), then `pass` over every column (v as formed); an
  // operator may run its pieces while the product is still in flight.
  // column_pass(): the pass alone. Either leaves the final state on
  // every process.
  virtual double adjoint_pass(double du, bool scale_v, double dv, double* u,
                              double* v, const ProductScratch& s,
                              const ColumnPass& pass, double* state) const {
    const double pending = adjoint_pending(du, scale_v, dv, u, v, s);
    pass.run(0, cols(), state);
    return pending;
  }
  virtual void column_pass(const ColumnPass& pass, double* state) const {
    pass.run(0, cols(), state);
  }

  // One walk of A for both products (lsqr(passes = 1)), where one_pass()
  // says so. The contributions to the second product go, per fixed block
  // of lines, to the block's own sums in s.blocks; gathered() then adds
  // them up in block order, so that no sum depends on the threads.
  //   fused_forward (kRows): u_i := (row sum of row i times v) +
  //     (u_i du) da, and the sums of A' u for the new u; returns the
  //     norm of the new u as rows_norm() forms it;
  //   fused_adjoint (kColumns): v_j := A' (du u) + dv v as adjoint() forms
  //     it, and the sums of A v for the new v;
  //   gathered: out_k := (the sums of element k) f + (out_k du) da, for
  //     the n elements of v (kRows) or the m of u (kColumns); returns
  //     the norm of the new out as dnrm2 forms it when `norm`, else 0.
  virtual OnePass one_pass() const { return OnePass::kNone; }
  virtual double fused_forward(double, double, const double*, double*,
                               const ProductScratch&) const {
    return 0.0;
  }
  virtual void fused_adjoint(double, double, const double*, double*,
                             const ProductScratch&) const {}
  virtual double gathered(double, double, double, double*, bool,
                          const ProductScratch&) const {
    return 0.0;
  }

 protected:
  ~LinearOperator() = default;
};

// The overrides of an operator that forms its products itself (each of
// its two products, their fused forms, their lockstep forms and its
// work), declared once for every such class.
#define NURO_OWN_PRODUCTS                                                  \
  void forward(double da, const double* v, double* u,                     \
               const ProductScratch& s) const override;                   \
  double forward_norm(double du, double da, const double* v, double* u,   \
                      const ProductScratch& s) const override;            \
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,  \
               const ProductScratch& s) const override;                   \
  double adjoint_pending(double du, bool scale_v, double dv, double* u,   \
                         double* v, const ProductScratch& s)              \
      const override;                                                      \
  double work() const override;                                            \
  void forward_norm_many(ForwardTask* t, int count) const override;        \
  void adjoint_pending_many(AdjointTask* t, int count) const override;

}  // namespace nuro

#endif  // NURO_LINEAR_OPERATOR_H
