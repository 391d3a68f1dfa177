// The operator of one rank of a matrix spread by rows over several
// processes (see row_blocks.h): its own rows' products, and the sums that
// cross ranks passed along them in rank order, so that every rank ends
// with the bits of the one-process products and norms.
#include "sparse/row_blocks.h"

#include <new>

#include "base/kernels.h"
#include "base/parallel.h"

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

}  // namespace

int column_blocks(int n, int ranks) {
  if (ranks <= 1 || n <= 1) return 1;
  const double wanted = 8.0 * (ranks - 1);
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
  const int rank = link_->rank(), ranks = link_->ranks();
  double* chain = link_->buffer(kPassChain);
  if (rank > 0) {
    link_->receive(kPassChain, rank - 1);
    dcopy(kColumnPassState, chain, 1, state, 1);
  }
  std::ptrdiff_t begin = 0, end = 0;
  owned_columns(&begin, &end);
  pass.run(begin, end, state);
  if (!last()) {
    dcopy(kColumnPassState, state, 1, chain, 1);
    link_->send(kPassChain, rank + 1);
    return;
  }
  dcopy(kColumnPassState, state, 1, link_->buffer(kPassFinal), 1);
  for (int r = 0; r < ranks - 1; ++r) link_->send(kPassFinal, r);
}

void RowBlocks::pass_final(double* state) const {
  if (last()) return;
  link_->receive(kPassFinal, link_->ranks() - 1);
  dcopy(kColumnPassState, link_->buffer(kPassFinal), 1, state, 1);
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

}  // namespace nuro
