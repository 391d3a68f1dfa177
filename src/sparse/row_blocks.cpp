// The operator of one rank of a matrix spread by rows over several
// processes (see row_blocks.h): its own rows' products, and the sums that
// cross ranks passed along them in rank order, so that every rank ends
// with the bits of the one-process products and norms.
#include "sparse/row_blocks.h"

#include <cmath>
#include <new>

#include "base/kernels.h"
#include "base/parallel.h"
#include "sparse/line_walks.h"

namespace nuro {

namespace {

// Spread the vectors of n from this many columns on (see spread_columns).
// The pass through the owners costs each rank two more messages an
// iteration (some 10 to 20 microseconds each through R) and saves it
// (1 - 1/P) of some 7 ns per column: below a few thousand columns the
// messages cost more. Above, spreading was measured as fast as every rank
// updating everything on tall matrices, and faster on wide ones
// (bench/lsqr_mpi.R).
constexpr int kSpreadColumns = 4096;

void save_states(const ScaledSumOfSquares* sums, int count, double* out) {
  for (int j = 0; j < count; ++j) {
    out[2 * j] = sums[j].scale();
    out[2 * j + 1] = sums[j].ssq();
  }
}

void resume_states(const double* in, int count, ScaledSumOfSquares* sums) {
  for (int j = 0; j < count; ++j) sums[j].resume(in[2 * j], in[2 * j + 1]);
}

// `count` recurrences of dnrm2 through the ranks in order: the states as
// the rank before left them (fresh on rank 0), this rank's terms added by
// add(sums), the states passed to the next rank; the last rank's states
// are the final ones, and every rank receives them.
template <class Add>
void chain_states(const RankLink& link, int chain_id, int final_id,
                  int count, ScaledSumOfSquares* sums, const Add& add) {
  const int rank = link.rank(), ranks = link.ranks();
  double* chain = link.buffer(chain_id);
  double* final_states = link.buffer(final_id);
  link.settle();
  if (rank > 0) {
    link.receive(chain_id, rank - 1);
    resume_states(chain, count, sums);
  }
  add(sums);
  if (rank == ranks - 1) {
    save_states(sums, count, final_states);
    for (int r = 0; r < ranks - 1; ++r) link.send(final_id, r);
    return;
  }
  save_states(sums, count, chain);
  link.send(chain_id, rank + 1);
  link.receive(final_id, ranks - 1);
  resume_states(final_states, count, sums);
}

// A pass through the ranks in order (see RowBlocks::pass_piece): this
// rank's piece over its columns [begin, end), then, on all but the last,
// the final state.
void chain_pass_piece(const RankLink& link, std::ptrdiff_t begin,
                      std::ptrdiff_t end, const ColumnPass& pass,
                      double* state) {
  const int rank = link.rank(), ranks = link.ranks();
  double* chain = link.buffer(kPassChain);
  if (rank > 0) {
    link.receive(kPassChain, rank - 1);
    dcopy(kColumnPassState, chain, 1, state, 1);
  }
  pass.run(begin, end, state);
  if (rank < ranks - 1) {
    dcopy(kColumnPassState, state, 1, chain, 1);
    link.send(kPassChain, rank + 1);
    return;
  }
  dcopy(kColumnPassState, state, 1, link.buffer(kPassFinal), 1);
  for (int r = 0; r < ranks - 1; ++r) link.send(kPassFinal, r);
}

void chain_pass_final(const RankLink& link, double* state) {
  if (link.rank() == link.ranks() - 1) return;
  link.receive(kPassFinal, link.ranks() - 1);
  dcopy(kColumnPassState, link.buffer(kPassFinal), 1, state, 1);
}

}  // namespace

int column_blocks(int n, int ranks, int per_rank) {
  if (ranks <= 1 || n <= 1) return 1;
  const double wanted = static_cast<double>(per_rank) * (ranks - 1);
  const double cap = n < kMaxColumnBlocks ? n : kMaxColumnBlocks;
  return static_cast<int>(wanted < cap ? wanted : cap);
}

bool spread_columns(int n, int ranks) {
  return ranks > 1 && n >= kSpreadColumns;
}

std::ptrdiff_t column_block_start(int n, int blocks, int k) {
  return static_cast<std::ptrdiff_t>(k) * n / blocks;
}

// Between products, so that no product sees the index half built.
void RowBlocks::switch_walk() const {
  if (!cross_pending_ || ++forwards_ <= kCrossAfter) return;
  cross_pending_ = false;
  const std::ptrdiff_t ni = products_index_ints(local_.a, 1);
  const std::ptrdiff_t nd = products_index_doubles(local_.a);
  int* ints = static_cast<int*>(
      allocate_(static_cast<std::size_t>(ni > 0 ? ni : 1) * sizeof(int)));
  double* doubles = static_cast<double*>(
      allocate_(static_cast<std::size_t>(nd > 0 ? nd : 1) * sizeof(double)));
  prepare_products(&local_, 1, ints, doubles);
}

void RowBlocks::forward(double da, const double* v, double* u,
                        const ProductScratch&) const {
  switch_walk();
  const double* x = v;
  if (colfac_ != nullptr) {
    double* c = cols_scratch_;
    const double* f = colfac_;
    parallel_elements(cols(), threads(), [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) c[j] = f[j] * v[j];
    });
    x = c;
  }
  ProductScratch own;
  own.rows = rows_scratch_;
  local_.forward(da, x, u, own);
}

// Block k of the columns: its partial sums start on rank 0 from the
// scaled v (from zero under column factors, which apply to A' u alone),
// take each rank's terms in turn, and are finished on the last rank. The
// finished block then goes round the ring: from the last rank to rank 0,
// and on from rank to rank up to the last but one, so that each link
// carries n doubles however many ranks there are, while the last rank
// works on the next blocks. The scalings are those of Products::adjoint,
// element by element.
void RowBlocks::adjoint(double du, bool scale_v, double dv, double* u,
                        double* v, const ProductScratch&) const {
  adjoint_ring(du, scale_v, dv, u, v, nullptr, nullptr);
}

// With a pass (spread columns), each rank runs its piece of it within the
// ring: the last rank after its blocks, the others as soon as the ring
// has brought the last of their own blocks; the final state comes after
// the ring.
void RowBlocks::adjoint_ring(double du, bool scale_v, double dv, double* u,
                             double* v, const ColumnPass* pass,
                             double* state) const {
  const int n = cols(), rank = link_->rank(), ranks = link_->ranks();
  parallel_elements(rows(), threads(), [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t i = b; i < e; ++i) u[i] = u[i] * du;
  });
  const double* f = colfac_;
  link_->settle();
  for (int k = 0; k < blocks_; ++k) {
    const std::ptrdiff_t begin = column_block_start(n, blocks_, k);
    const int id = kFirstColumnBlock + k;
    double* part = link_->buffer(id);
    if (rank == 0) {
      const std::ptrdiff_t end = column_block_start(n, blocks_, k + 1);
      for (std::ptrdiff_t j = begin; j < end; ++j) {
        part[j - begin] = f != nullptr ? 0.0 : scale_v ? v[j] * dv : v[j];
      }
    } else {
      link_->receive(id, rank - 1);
    }
    local_.adjoint_column_range(begin, column_block_start(n, blocks_, k + 1), u,
                           part);
    if (!last()) {
      link_->send(id, rank + 1);
      continue;
    }
    double* done = link_->buffer(id + blocks_);
    const std::ptrdiff_t end = column_block_start(n, blocks_, k + 1);
    for (std::ptrdiff_t j = begin; j < end; ++j) {
      const double vj = scale_v ? v[j] * dv : v[j];
      const double c = part[j - begin];
      v[j] = f != nullptr ? f[j] * c + vj : c;
      done[j - begin] = v[j];
    }
    if (ranks > 1) link_->send(id + blocks_, 0);
  }
  if (last()) {
    if (pass != nullptr) pass_piece(*pass, state);
    return;
  }
  const int own_end = owned_block(rank + 1);
  for (int k = 0; k < blocks_; ++k) {
    if (pass != nullptr && k == own_end) pass_piece(*pass, state);
    const int id = kFirstColumnBlock + blocks_ + k;
    link_->receive(id, rank == 0 ? ranks - 1 : rank - 1);
    if (rank < ranks - 2) link_->send(id, rank + 1);
    const std::ptrdiff_t begin = column_block_start(n, blocks_, k);
    const std::ptrdiff_t end = column_block_start(n, blocks_, k + 1);
    dcopy(static_cast<int>(end - begin), link_->buffer(id), 1, v + begin, 1);
  }
  if (pass == nullptr) return;
  if (own_end == blocks_) pass_piece(*pass, state);
  pass_final(state);
}

int RowBlocks::owned_block(int r) const {
  return static_cast<int>(static_cast<long long>(r) * blocks_ /
                          link_->ranks());
}

void RowBlocks::owned_columns(std::ptrdiff_t* begin,
                              std::ptrdiff_t* end) const {
  if (!spread_) {
    LinearOperator::owned_columns(begin, end);
    return;
  }
  const int rank = link_->rank();
  *begin = column_block_start(cols(), blocks_, owned_block(rank));
  *end = column_block_start(cols(), blocks_, owned_block(rank + 1));
}

// This rank's piece of a pass, in rank order: the state as the rank
// before left it, this rank's columns added, the state passed on; the
// last rank's is the final state, which it sends to every rank.
void RowBlocks::pass_piece(const ColumnPass& pass, double* state) const {
  std::ptrdiff_t begin = 0, end = 0;
  owned_columns(&begin, &end);
  chain_pass_piece(*link_, begin, end, pass, state);
}

void RowBlocks::pass_final(double* state) const {
  chain_pass_final(*link_, state);
}

double RowBlocks::adjoint_pass(double du, bool scale_v, double dv, double* u,
                               double* v, const ProductScratch& s,
                               const ColumnPass& pass, double* state) const {
  if (!spread_) {
    return LinearOperator::adjoint_pass(du, scale_v, dv, u, v, s, pass,
                                        state);
  }
  adjoint_ring(du, scale_v, dv, u, v, &pass, state);
  return 1.0;
}

void RowBlocks::column_pass(const ColumnPass& pass, double* state) const {
  if (!spread_) {
    pass.run(0, cols(), state);
    return;
  }
  link_->settle();
  pass_piece(pass, state);
  pass_final(state);
}

// Each block from its owner to every other rank (in block order, so that
// no rank waits on one that waits on it).
void RowBlocks::gather_columns(double* x) const {
  if (!spread_ || link_->ranks() == 1) return;
  const int n = cols(), rank = link_->rank(), ranks = link_->ranks();
  link_->settle();
  int owner = 0;
  for (int k = 0; k < blocks_; ++k) {
    while (owned_block(owner + 1) <= k) ++owner;
    const int id = kFirstColumnBlock + blocks_ + k;
    const std::ptrdiff_t begin = column_block_start(n, blocks_, k);
    const int width =
        static_cast<int>(column_block_start(n, blocks_, k + 1) - begin);
    double* buffer = link_->buffer(id);
    if (rank == owner) {
      dcopy(width, x + begin, 1, buffer, 1);
      for (int r = 0; r < ranks; ++r) {
        if (r != owner) link_->send(id, r);
      }
    } else {
      link_->receive(id, owner);
      dcopy(width, buffer, 1, x + begin, 1);
    }
  }
}

double RowBlocks::rows_norm(const double* u) const {
  const int m = rows();
  ScaledSumOfSquares sum;
  chain_states(*link_, kNormChain, kNormFinal, 1, &sum,
               [=](ScaledSumOfSquares* s) {
                 int i = 0;
                 for (; i + 2 <= m; i += 2) s->add2(u[i], u[i + 1]);
                 if (i < m) s->add(u[i]);
               });
  return sum.norm();
}

void ranked_column_norms(const MatrixView& a, double f, double* norm,
                         double* scratch, void* link) {
  const int n = a.n;
  ScaledSumOfSquares* sums = reinterpret_cast<ScaledSumOfSquares*>(scratch);
  for (int j = 0; j < n; ++j) new (sums + j) ScaledSumOfSquares();
  chain_states(*static_cast<const RankLink*>(link), kColumnChain,
               kColumnFinal, n, sums,
               [&](ScaledSumOfSquares* s) { add_column_squares(a, f, s); });
  for (int j = 0; j < n; ++j) norm[j] = sums[j].norm();
}

// ---------------------------------------------------------------------------
// Ranks in a grid.

namespace {

// The buffers of a grid row's link (grid_row_buffers).
int partial_chunk(int k) { return kFirstColumnBlock + k; }
int finished_chunk(const GridLines& g, int k) {
  return kFirstColumnBlock + g.chunks + k;
}
int grid_column_values(const GridLines& g, int q) {
  return kFirstColumnBlock + 2 * g.chunks + q;
}

// sums[i - r0] := sums[i - r0] + a(i, j) x(j) for the rows [r0, r1) of a
// block held by row, entry by entry in storage order, as row_sum() adds
// them.
template <int kBase>
void continue_row_walks(const Lines& a, const double* x, std::ptrdiff_t r0,
                        std::ptrdiff_t r1, double* sums) {
  for (std::ptrdiff_t i = r0; i < r1; ++i) {
    const int first = a.ptr[i];
    sums[i - r0] = walk_line<kBase, RowSum>(a.idx + first, a.val + first,
                                            a.ptr[i + 1] - first, x,
                                            sums[i - r0]);
  }
}

// The same for a dense block, its zeros skipped as the dense products
// skip them.
template <class T>
void continue_dense(const T* a, std::ptrdiff_t m, int n, const double* x,
                    std::ptrdiff_t r0, std::ptrdiff_t r1, double* sums) {
  for (int j = 0; j < n; ++j) {
    const T* col = a + static_cast<std::ptrdiff_t>(j) * m;
    const double xj = x[j];
    for (std::ptrdiff_t i = r0; i < r1; ++i) {
      const double aij = static_cast<double>(col[i]);
      const double p = aij != 0.0 ? aij * xj : 0.0;
      sums[i - r0] = sums[i - r0] + p;
    }
  }
}

}  // namespace

void GridBlocks::continue_sums(const double* x, std::ptrdiff_t r0,
                               std::ptrdiff_t r1, double* sums) const {
  const MatrixView& a = local_.a;
  switch (a.storage) {
    case Storage::kRows:
      if (a.lines.base == 1) {
        continue_row_walks<1>(a.lines, x, r0, r1, sums);
      } else {
        continue_row_walks<0>(a.lines, x, r0, r1, sums);
      }
      break;
    case Storage::kColumns:
      // Its rows from the cross index (which holds each row's entries in
      // ascending column order): a chunk of rows walked along the columns
      // would visit every column's entries again in each chunk, in a new
      // place of the matrix each time, which cost three times the walk.
      continue_row_walks<0>(local_.cross, x, r0, r1, sums);
      break;
    case Storage::kDense:
      continue_dense(a.dense, a.m, a.n, x, r0, r1, sums);
      break;
    case Storage::kDenseInt:
      continue_dense(a.dense_int, a.m, a.n, x, r0, r1, sums);
      break;
  }
}

// Chunk k of the rows: its sums start from +0.0 on the grid row's first
// rank, take each rank's columns in turn, and are finished into u on the
// last, which sends them to the others while it works on the next chunk.
void GridBlocks::forward(double da, const double* v, double* u,
                         const ProductScratch&) const {
  const RankLink& row = *lines_.row;
  const int q = row.rank(), last = row.ranks() - 1;
  const int m = rows(), chunks = lines_.chunks;
  const std::ptrdiff_t begin = lines_.begin();
  const int width = local_.a.n;
  const double* x = v + begin;
  if (colfac_ != nullptr) {
    for (int j = 0; j < width; ++j) {
      cols_scratch_[j] = colfac_[begin + j] * x[j];
    }
    x = cols_scratch_;
  }
  row.settle();
  for (int k = 0; k < chunks; ++k) {
    const std::ptrdiff_t r0 = column_block_start(m, chunks, k);
    const std::ptrdiff_t r1 = column_block_start(m, chunks, k + 1);
    double* part = row.buffer(partial_chunk(k));
    if (q == 0) {
      for (std::ptrdiff_t i = r0; i < r1; ++i) part[i - r0] = 0.0;
    } else {
      row.receive(partial_chunk(k), q - 1);
    }
    continue_sums(x, r0, r1, part);
    if (q < last) {
      row.send(partial_chunk(k), q + 1);
      continue;
    }
    double* done = row.buffer(finished_chunk(lines_, k));
    for (std::ptrdiff_t i = r0; i < r1; ++i) {
      u[i] = part[i - r0] + u[i] * da;
      done[i - r0] = u[i];
    }
    for (int r = 0; r < last; ++r) row.send(finished_chunk(lines_, k), r);
  }
  if (q == last) return;
  for (int k = 0; k < chunks; ++k) {
    const std::ptrdiff_t r0 = column_block_start(m, chunks, k);
    const std::ptrdiff_t r1 = column_block_start(m, chunks, k + 1);
    row.receive(finished_chunk(lines_, k), last);
    dcopy(static_cast<int>(r1 - r0), row.buffer(finished_chunk(lines_, k)),
          1, u + r0, 1);
  }
}

void GridBlocks::adjoint(double du, bool scale_v, double dv, double* u,
                         double* v, const ProductScratch& s) const {
  column_.adjoint(du, scale_v, dv, u, v + lines_.begin(), s);
}

double GridBlocks::rows_norm(const double* u) const {
  return column_.rows_norm(u);
}

// The recurrence of dnrm2 along the grid row in column order.
double GridBlocks::cols_norm(const double* v) const {
  const std::ptrdiff_t begin = lines_.begin(), end = lines_.end();
  ScaledSumOfSquares sum;
  chain_states(*lines_.row, kNormChain, kNormFinal, 1, &sum,
               [=](ScaledSumOfSquares* s) {
                 std::ptrdiff_t j = begin;
                 for (; j + 2 <= end; j += 2) s->add2(v[j], v[j + 1]);
                 if (j < end) s->add(v[j]);
               });
  return sum.norm();
}

void GridBlocks::owned_columns(std::ptrdiff_t* begin,
                               std::ptrdiff_t* end) const {
  *begin = lines_.begin();
  *end = lines_.end();
}

void GridBlocks::gather_columns(double* x) const {
  if (gather_) gather_grid_row(lines_, x);
}

double GridBlocks::adjoint_pass(double du, bool scale_v, double dv,
                                double* u, double* v, const ProductScratch& s,
                                const ColumnPass& pass, double* state) const {
  adjoint(du, scale_v, dv, u, v, s);
  column_pass(pass, state);
  return 1.0;
}

void GridBlocks::column_pass(const ColumnPass& pass, double* state) const {
  lines_.row->settle();
  chain_pass_piece(*lines_.row, lines_.begin(), lines_.end(), pass, state);
  chain_pass_final(*lines_.row, state);
}

void gather_grid_row(const GridLines& g, double* x) {
  const RankLink& row = *g.row;
  const int q = row.rank(), count = row.ranks();
  row.settle();
  for (int owner = 0; owner < count; ++owner) {
    const int id = grid_column_values(g, owner);
    const std::ptrdiff_t begin = g.starts[owner];
    const int width = static_cast<int>(g.starts[owner + 1] - begin);
    double* buffer = row.buffer(id);
    if (q == owner) {
      dcopy(width, x + begin, 1, buffer, 1);
      for (int r = 0; r < count; ++r) {
        if (r != owner) row.send(id, r);
      }
    } else {
      row.receive(id, owner);
      dcopy(width, buffer, 1, x + begin, 1);
    }
  }
}

void grid_column_norms(const MatrixView& a, double f, double* norm,
                       double* scratch, void* lines) {
  const GridLines& g = *static_cast<const GridLines*>(lines);
  ranked_column_norms(a, f, norm + g.begin(), scratch,
                      const_cast<RankLink*>(g.column));
  gather_grid_row(g, norm);
}

namespace {

// The pass of owned_solution over one column: state[0..1] dnrm2's
// recurrence, state[2] 1 once a value is not finite.
class SolutionPass : public ColumnPass {
 public:
  SolutionPass(const double* x, const double* se) : x_(x), se_(se) {}
  void run(std::ptrdiff_t b, std::ptrdiff_t e, double* state) const override {
    ScaledSumOfSquares sum;
    sum.resume(state[0], state[1]);
    std::ptrdiff_t j = b;
    for (; j + 2 <= e; j += 2) sum.add2(x_[j], x_[j + 1]);
    if (j < e) sum.add(x_[j]);
    bool finite = state[2] == 0.0;
    for (j = b; j < e; ++j) {
      if (!std::isfinite(x_[j]) || (se_ != nullptr && !std::isfinite(se_[j]))) {
        finite = false;
      }
    }
    state[0] = sum.scale();
    state[1] = sum.ssq();
    state[2] = finite ? 0.0 : 1.0;
  }

 private:
  const double* x_;
  const double* se_;
};

}  // namespace

void owned_solution(const LinearOperator& op, int k, const char* measured,
                    const double* x, const double* se, int* finite,
                    double* xnorm) {
  const int n = op.cols();
  for (int c = 0; c < k; ++c) {
    const double* xc = x + static_cast<std::ptrdiff_t>(c) * n;
    const double* sc =
        se != nullptr ? se + static_cast<std::ptrdiff_t>(c) * n : nullptr;
    const ScaledSumOfSquares fresh;
    double state[kColumnPassState] = {fresh.scale(), fresh.ssq(), 0.0, 0.0};
    op.column_pass(SolutionPass(xc, sc), state);
    finite[c] = state[2] == 0.0;
    if (measured[c]) {
      ScaledSumOfSquares sum;
      sum.resume(state[0], state[1]);
      // dnrm2 gives a single element its magnitude, as the recurrence does.
      xnorm[c] = n < 1 ? 0.0 : sum.norm();
    }
  }
}

}  // namespace nuro
