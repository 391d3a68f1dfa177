// A matrix whose rows are spread over several processes ("ranks"), each
// holding one contiguous run of rows, the runs in rank order: the operator
// that LSQR runs on in each of them (row_blocks.cpp), R-free. Every rank
// runs the same iteration; only the products and the norms need the
// others, and, for all but a few columns, the ranks share the updates of
// the vectors of n by blocks of columns (see RowBlocks).
//
// The results are the bits of the one-process solve on the whole matrix,
// for any number of ranks and any split of the rows, because every sum
// that crosses ranks is formed in the one order of the one-process
// products (products.h), ascending rows:
//   - A v: each rank forms its own rows (u is spread like the rows); no
//     exchange;
//   - A' u: v_j starts from the scaled v_j on rank 0, and each rank in turn
//     adds its rows' terms to the partial sums it receives and passes them
//     on; the last rank sends the finished v to all. The columns go in
//     blocks, so that rank r works on block k while rank r + 1 works on
//     block k - 1 (a pipeline); the finished blocks go round the ranks,
//     from the last to rank 0 and on;
//   - ||u||: the scaled recurrence of dnrm2 (ScaledSumOfSquares) goes
//     through the ranks in order, its state (scale, ssq) passed along;
//   - column norms (column scaling): the same recurrence per column;
//   - ||v|| and LSQR's sums over w, with the vectors of n spread: the
//     state of their pass goes through the owners of the columns in rank
//     order, within the ring of the finished blocks;
//   - damping rows stacked below A belong to the last rank.
// No reduction of MPI is used: those promise no order.
#ifndef NURO_ROW_BLOCKS_H
#define NURO_ROW_BLOCKS_H

#include <cstddef>

#include "sparse/linear_operator.h"
#include "sparse/products.h"

namespace nuro {

// What a rank needs of the others: numbered buffers of doubles, each sent
// whole to one rank at a time. send() returns at once, and the buffer is
// not written again before settle() has seen every send delivered;
// receive() waits for the buffer's message from a rank. The glue provides
// these (through MPI); any failure there ends the process or leaves by an
// R error, so they return nothing.
class RankLink {
 public:
  virtual int rank() const = 0;
  virtual int ranks() const = 0;
  virtual double* buffer(int id) const = 0;
  virtual void send(int id, int to) const = 0;
  virtual void receive(int id, int from) const = 0;
  virtual void settle() const = 0;

 protected:
  ~RankLink() = default;
};

// The buffers, by number, and their lengths: the state of ||u|| passed on
// and its final value (2 doubles each), the states of the column norms
// passed on and their final values (2 n each, when columns are scaled),
// then the partial sums of each block of columns (its width), and then
// its finished values (its width).
enum RowBlockBuffer : int {
  kNormChain = 0,
  kNormFinal = 1,
  kColumnChain = 2,
  kColumnFinal = 3,
  kPassChain = 4,  // the state of a ColumnPass passed on, and its final
  kPassFinal = 5,  // value (kColumnPassState doubles each)
  kFirstColumnBlock = 6,
};

// Blocks of columns for the pipeline of A' u over `ranks` ranks: one on
// one rank, else 8 per rank after the first, at most one per column and
// at most kMaxColumnBlocks. Each block costs a rank two messages, and the
// last rank starts ranks - 1 blocks late: 8 per rank balances the two
// where a message costs some 10 microseconds (through R) and a block of
// A' u some 100. Block k holds the columns [k n / B, (k + 1) n / B).
constexpr int kMaxColumnBlocks = 1024;
int column_blocks(int n, int ranks);
std::ptrdiff_t column_block_start(int n, int blocks, int k);

// Whether the ranks spread the vectors of n over them (see RowBlocks) for
// a problem of n columns.
bool spread_columns(int n, int ranks);

// The operator [A_r; (delta I on the last rank)] C of rank r: `local` its
// rows as the products of products.h (no column factors; the damping rows
// stacked on the last rank only; by column for A' u, so a matrix held by
// row needs its cross index), `colfac` = C (nullptr: none), applied here,
// as Products applies it, so that one rank gives the bits of Products.
// rows_scratch: the row sums of `local` (products_scratch_rows, zeroed);
// cols_scratch: n doubles when colfac is given. `allocate` (nullptr:
// never) gives memory for the cross index of a rank's rows held by column
// that is walked faster by row (cross_pays, on one thread): as on one
// process, A v then switches to the walk by row after kCrossAfter
// products, which leaves the bits as they are.
//
// `spread`: the ranks share the updates of the vectors of n that no
// product reads (x, w, se): rank r owns the blocks of columns [r B / P,
// (r + 1) B / P) of the B blocks, and LSQR's pass over the columns
// (ColumnPass: ||v|| and its sums over w) runs through the owners in rank
// order, each rank's piece as soon as the ring has brought it the
// finished v of its blocks, so that the pieces overlap the ring; x and se
// are put together at the end (gather_columns). Unspread, every rank
// updates all of them, as on one process. Either way every sum keeps the
// order of the one-process pass.
typedef void* (*AllocateBytes)(std::size_t bytes);

class RowBlocks : public LinearOperator {
 public:
  RowBlocks(const Products& local, const double* colfac,
            const RankLink* link, int blocks, double* rows_scratch,
            double* cols_scratch, AllocateBytes allocate, bool spread)
      : local_(local), colfac_(colfac), link_(link), blocks_(blocks),
        rows_scratch_(rows_scratch), cols_scratch_(cols_scratch),
        allocate_(allocate), spread_(spread),
        cross_pending_(allocate != nullptr && local.team == 1 &&
                       local.cross.ptr == nullptr && local.a.m > 0 &&
                       local.a.n > 0 && cross_pays(local.a)) {}

  int rows() const override { return local_.rows(); }
  int cols() const override { return local_.cols(); }
  int threads() const override { return local_.threads(); }
  void forward(double da, const double* v, double* u,
               const ProductScratch& s) const override;
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,
               const ProductScratch& s) const override;
  double rows_norm(const double* u) const override;
  double work() const override { return local_.work(); }
  void owned_columns(std::ptrdiff_t* begin,
                     std::ptrdiff_t* end) const override;
  void gather_columns(double* x) const override;
  double adjoint_pass(double du, bool scale_v, double dv, double* u,
                      double* v, const ProductScratch& s,
                      const ColumnPass& pass, double* state) const override;
  void column_pass(const ColumnPass& pass, double* state) const override;

 private:
  bool last() const { return link_->rank() == link_->ranks() - 1; }
  void switch_walk() const;
  // The first block of rank r's columns (r = ranks: the end).
  int owned_block(int r) const;
  void adjoint_ring(double du, bool scale_v, double dv, double* u, double* v,
                    const ColumnPass* pass, double* state) const;
  void pass_piece(const ColumnPass& pass, double* state) const;
  void pass_final(double* state) const;

  mutable Products local_;
  const double* colfac_;
  const RankLink* link_;
  int blocks_;
  double* rows_scratch_;
  double* cols_scratch_;
  AllocateBytes allocate_;
  bool spread_;
  mutable bool cross_pending_;
  mutable int forwards_ = 0;
};

// The column norms of f A over the rows of every rank (the states passed
// along as for ||u||), into norm[0..n-1]; scratch: 2 n doubles. The
// column norms of solve_r.h's Problem, with the RankLink as context.
void ranked_column_norms(const MatrixView& a, double f, double* norm,
                         double* scratch, void* link);

}  // namespace nuro

#endif  // NURO_ROW_BLOCKS_H
