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
// one rank, else per_rank per rank after the first, at most one per
// column and at most kMaxColumnBlocks. Each block costs a rank two
// messages, and the last rank starts ranks - 1 blocks late (the others
// wait as long for its last): 8 per rank balances the two where a message
// costs some 10 microseconds (through R) and a block of A' u some 100.
// On a grid, whose messages go to MPI directly (some 1 microsecond) and
// whose pipelines each take half an iteration's products, 32 per rank
// (kGridBlocksPerRank) waits a quarter as long for the last rank and
// costs some 60 microseconds more (bench/lsqr_mpi.R). Block k holds the
// columns [k n / B, (k + 1) n / B).
constexpr int kMaxColumnBlocks = 1024;
constexpr int kBlocksPerRank = 8;
constexpr int kGridBlocksPerRank = 32;
int column_blocks(int n, int ranks, int per_rank = kBlocksPerRank);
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

// ---------------------------------------------------------------------------
// Ranks in a P x Q grid (rank r at grid row r / Q, grid column r % Q): rank
// (p, q) holds the block of A of the rows of grid row p and the columns of
// grid column q, and the right-hand sides of the rows of p. No link then
// carries more than about n / Q doubles an iteration, and each rank
// updates the n / Q values of its columns.
//
// The sums keep the one-process order here too (products.h):
//   - A v: the row sums of grid row p go along its ranks in column order,
//     in fixed chunks of rows (a pipeline, as the blocks of A' u): rank q
//     continues the sums that rank q - 1 left with the terms of its
//     columns; the last adds them to u and sends the finished u to the
//     others of the grid row. A row's terms must then lie in ascending
//     column order in its storage (true of every form but a row-packed
//     list, which lsqr() checks);
//   - A' u: RowBlocks on the ranks of grid column q, for its columns;
//   - ||u||: RowBlocks' chain through the ranks of grid column q (every
//     grid column forms the same norm);
//   - ||v||, LSQR's sums over w, the column norms' factors and x at the
//     end: along the ranks of grid row p, in column order.
// Every vector of n keeps its whole length (the solver's sizes are those
// of the whole problem); a rank reads and writes only its own columns'
// values. No damping rows are stacked (lsqr() refuses damp with a column
// scaling or a start on a grid).

// The ranks of one line of the grid (a grid row or a grid column) as a
// link of their own: member i is rank first + i * stride of `world`, and
// buffer id is the world's first_buffer + id.
class LineLink : public RankLink {
 public:
  LineLink(const RankLink* world, int first, int stride, int count,
           int first_buffer)
      : world_(world), first_(first), stride_(stride), count_(count),
        first_buffer_(first_buffer) {}
  int rank() const override { return (world_->rank() - first_) / stride_; }
  int ranks() const override { return count_; }
  double* buffer(int id) const override {
    return world_->buffer(first_buffer_ + id);
  }
  void send(int id, int to) const override {
    world_->send(first_buffer_ + id, first_ + to * stride_);
  }
  void receive(int id, int from) const override {
    world_->receive(first_buffer_ + id, first_ + from * stride_);
  }
  void settle() const override { world_->settle(); }

 private:
  const RankLink* world_;
  int first_, stride_, count_, first_buffer_;
};

// The buffers of a grid row's link: those of RowBlocks up to
// kFirstColumnBlock (the chains of ||v|| and of LSQR's pass), then the
// partial row sums of each chunk of rows (its height), the finished ones
// (its height), and the values of each grid column's columns (its width).
inline int grid_row_buffers(int chunks, int grid_cols) {
  return kFirstColumnBlock + 2 * chunks + grid_cols;
}

// The lines of a grid rank: its grid row and grid column, the whole n and
// the first column of each grid column (starts[0..Q], starts[Q] = n), and
// the chunks of the rows of the grid row.
struct GridLines {
  const RankLink* row = nullptr;
  const RankLink* column = nullptr;
  int n = 0;
  const std::ptrdiff_t* starts = nullptr;
  int chunks = 1;
  std::ptrdiff_t begin() const { return starts[row->rank()]; }
  std::ptrdiff_t end() const { return starts[row->rank() + 1]; }
};

// Each grid column's values of x (n) from its rank of the grid row to the
// others, so that every rank of the row has all of x.
void gather_grid_row(const GridLines& g, double* x);

// The column norms of f A for a grid rank, into norm[0..n-1] of the whole
// n: its own columns' chained down its grid column (ranked_column_norms),
// then gathered along its grid row. `a` is the rank's block; scratch: 2 n
// doubles; context: the GridLines.
void grid_column_norms(const MatrixView& a, double f, double* norm,
                       double* scratch, void* lines);

// The operator of rank (p, q): its block `local` as RowBlocks takes it (no
// column factors, no damping rows; a block held by column with its cross
// index, for A v by row), `colfac` the factors of all n columns (nullptr:
// none); cols_scratch: the width of its columns when colfac is given.
// `gather` false: x and se stay with the ranks of their grid column (no
// product needs the others' columns; see owned_solution for what the
// solve's end then forms).
class GridBlocks : public LinearOperator {
 public:
  GridBlocks(const Products& local, const double* colfac,
             const GridLines& lines, int column_blocks, double* cols_scratch,
             bool gather = true)
      : local_(local), colfac_(colfac), lines_(lines), gather_(gather),
        column_(local, colfac != nullptr ? colfac + lines.begin() : nullptr,
                lines.column, column_blocks, nullptr, nullptr, nullptr,
                false),
        cols_scratch_(cols_scratch) {}

  int rows() const override { return local_.rows(); }
  int cols() const override { return lines_.n; }
  int threads() const override { return local_.threads(); }
  void forward(double da, const double* v, double* u,
               const ProductScratch& s) const override;
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,
               const ProductScratch& s) const override;
  double rows_norm(const double* u) const override;
  double cols_norm(const double* v) const override;
  double work() const override { return local_.work(); }
  void owned_columns(std::ptrdiff_t* begin,
                     std::ptrdiff_t* end) const override;
  void kept_columns(std::ptrdiff_t* begin,
                    std::ptrdiff_t* end) const override {
    owned_columns(begin, end);
  }
  void gather_columns(double* x) const override;
  double adjoint_pass(double du, bool scale_v, double dv, double* u,
                      double* v, const ProductScratch& s,
                      const ColumnPass& pass, double* state) const override;
  void column_pass(const ColumnPass& pass, double* state) const override;

 private:
  void continue_sums(const double* x, std::ptrdiff_t r0, std::ptrdiff_t r1,
                     double* sums) const;

  Products local_;
  const double* colfac_;
  GridLines lines_;
  bool gather_;
  RowBlocks column_;
  double* cols_scratch_;
};

// Where x stays with the owners of its columns (a grid's gather false):
// what the one-process solve finds over the whole x (n x k) and se (or
// nullptr), formed over each owner's columns in column order through op's
// pass: finite[c] whether column c of both is finite, and, where
// measured[c], xnorm[c] = dnrm2 of column c of x, to the bit (its
// recurrence's state passed along).
void owned_solution(const LinearOperator& op, int k, const char* measured,
                    const double* x, const double* se, int* finite,
                    double* xnorm);

}  // namespace nuro

#endif  // NURO_ROW_BLOCKS_H
