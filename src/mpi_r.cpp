// R glue of lsqr() across MPI ranks (R/mpi.R): the rows of this rank as a
// RowBlocks operator (row_blocks.h) whose messages go through R, where
// R/mpi.R passes them to Rmpi. Only R's thread calls R: the solve runs its
// columns one after the other on the calling thread, and the products'
// workers never reach the exchange, which happens between their rounds.
//
// An R error in the exchange (R/mpi.R ends every rank on a fault there,
// but R itself may fail) unwinds through the frames of the solve, like an
// interrupt from run_solves: they hold plain numbers, pointers and
// trivially destructible structs only (operators, problem, link), and
// every array comes from R's memory.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "sparse/matrix_check.h"
#include "nuro.h"
#include "sparse/products.h"
#include "sparse/row_blocks.h"
#include "solve_r.h"

namespace {

SEXP link_value(SEXP link, const char* name, SEXPTYPE type) {
  SEXP v = Rf_findVarInFrame(link, Rf_install(name));
  if (TYPEOF(v) != type || (type != CLOSXP && XLENGTH(v) != 1)) {
    Rf_error("internal: `link$%s` must be one %s", name,
             type == CLOSXP ? "function" : Rf_type2char(type));
  }
  return v;
}

// link$spread: TRUE, FALSE, or NA (also when unset): by the number of
// columns.
int spread_asked_of(SEXP link) {
  SEXP v = Rf_findVarInFrame(link, Rf_install("spread"));
  if (v == R_UnboundValue) return NA_LOGICAL;
  if (TYPEOF(v) != LGLSXP || XLENGTH(v) != 1) {
    Rf_error("internal: `link$spread` must be one logical");
  }
  return LOGICAL(v)[0];
}

// link$gather: whether x is put together on every rank (TRUE also when
// unset).
bool gather_asked_of(SEXP link) {
  SEXP v = Rf_findVarInFrame(link, Rf_install("gather"));
  if (v == R_UnboundValue) return true;
  if (TYPEOF(v) != LGLSXP || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL) {
    Rf_error("internal: `link$gather` must be TRUE or FALSE");
  }
  return LOGICAL(v)[0] != 0;
}

// x and se of this rank's columns only, the others NA; link$columns the
// first and last of them (1-based).
void keep_owned(const nuro::LinearOperator& op, const nuro::Problem& pr,
                SEXP link) {
  std::ptrdiff_t begin = 0, end = 0;
  op.owned_columns(&begin, &end);
  const std::ptrdiff_t n = pr.n;
  for (double* v : {pr.x, pr.se}) {
    if (v == nullptr) continue;
    for (int c = 0; c < pr.k; ++c) {
      double* vc = v + c * n;
      for (std::ptrdiff_t j = 0; j < begin; ++j) vc[j] = NA_REAL;
      for (std::ptrdiff_t j = end; j < n; ++j) vc[j] = NA_REAL;
    }
  }
  SEXP columns = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(columns)[0] = static_cast<double>(begin) + 1.0;
  REAL(columns)[1] = static_cast<double>(end);
  Rf_defineVar(Rf_install("columns"), columns, link);
  UNPROTECT(1);
}

// After a grid's solve whose x stayed with its grid columns: the finite
// flags and the measured ||x|| (from a start, or under a column scaling
// of unit 1, where the one-process solve measures x) formed over the
// owners, which the driver formed over this rank's columns only.
void finish_apart(const nuro::LinearOperator& op, const nuro::Problem& pr) {
  std::vector<char> measured(pr.k);
  for (int c = 0; c < pr.k; ++c) {
    measured[c] = (pr.x0 != nullptr && pr.b_max[c] > 0.0) ||
                  (pr.colfac != nullptr && pr.unit == 1.0);
  }
  nuro::owned_solution(op, pr.k, measured.data(), pr.x, pr.se, pr.finite,
                       pr.xnorm);
}

// Rmpi's native routines behind mpi.isend, mpi.irecv, mpi.test and
// mpi.testall, which its R functions reach by .Call: called from here they
// cost a message some 1 microsecond instead of the 6 of the R functions'
// path (measured on 2 local ranks), which adds up over the pipeline's
// blocks. All four or none (then every message goes through R).
typedef SEXP (*Call1)(SEXP);
typedef SEXP (*Call2)(SEXP, SEXP);
typedef SEXP (*Call6)(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

struct RmpiRoutines {
  Call6 isend = nullptr, irecv = nullptr;
  Call2 test = nullptr;
  Call1 testall = nullptr;
  bool found() const { return isend && irecv && test && testall; }
};

RmpiRoutines find_rmpi() {
  RmpiRoutines r;
  r.isend = reinterpret_cast<Call6>(R_FindSymbol("mpi_isend", "Rmpi", nullptr));
  r.irecv = reinterpret_cast<Call6>(R_FindSymbol("mpi_irecv", "Rmpi", nullptr));
  r.test = reinterpret_cast<Call2>(R_FindSymbol("mpi_test", "Rmpi", nullptr));
  r.testall =
      reinterpret_cast<Call1>(R_FindSymbol("mpi_testall", "Rmpi", nullptr));
  return r;
}

// The link to the other ranks. Through R, link$exchange(action, id, peer)
// sends buffer id (action 1), receives it (2), or waits until every send
// is delivered (3); its call is built once, its three integers set before
// each evaluation. Where link$native holds and Rmpi's routines are found,
// the messages go to them directly (the tags and requests of R/mpi.R: a
// buffer's tag is the first plus its number, receives in request 0, sends
// from request 1 on), and their waits are polled here (await), bounded
// as R/mpi.R's other waits are.
class RLink : public nuro::RankLink {
 public:
  RLink(int rank, int ranks, SEXP buffers, SEXP call, SEXP link)
      : rank_(rank), ranks_(ranks), buffers_(buffers), call_(call) {
    SEXP native = Rf_findVarInFrame(link, Rf_install("native"));
    if (TYPEOF(native) != LGLSXP || XLENGTH(native) != 1 ||
        LOGICAL(native)[0] != TRUE) {
      return;
    }
    rmpi_ = find_rmpi();
    if (!rmpi_.found()) return;
    comm_ = INTEGER(link_value(link, "comm", INTSXP))[0];
    first_tag_ = INTEGER(link_value(link, "first_tag", INTSXP))[0];
    spin_ = REAL(link_value(link, "spin", REALSXP))[0];
    timeout_ = REAL(link_value(link, "timeout", REALSXP))[0];
    // Kept in the link (which the caller protects), not preserved: an R
    // error may unwind this frame.
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, 7));
    Rf_defineVar(Rf_install("native_call"), kept, link);
    UNPROTECT(1);
    SEXP* scalars[] = {&type_, &peer_, &tag_, &comm_s_, &request_, &zero_};
    for (int i = 0; i < 6; ++i) {
      *scalars[i] = SET_VECTOR_ELT(kept, i, Rf_ScalarInteger(0));
    }
    INTEGER(type_)[0] = 2;  // doubles
    INTEGER(comm_s_)[0] = comm_;
    SEXP what = PROTECT(Rf_ScalarInteger(0));
    SEXP about = PROTECT(Rf_ScalarInteger(0));
    SEXP waited = PROTECT(Rf_ScalarReal(0.0));
    lost_ = SET_VECTOR_ELT(
        kept, 6,
        Rf_lang4(link_value(link, "lost", CLOSXP), what, about, waited));
    UNPROTECT(3);
  }
  RLink(const RLink&) = delete;
  RLink& operator=(const RLink&) = delete;
  int rank() const override { return rank_; }
  int ranks() const override { return ranks_; }
  double* buffer(int id) const override {
    return REAL(VECTOR_ELT(buffers_, id));
  }
  void send(int id, int to) const override {
    const Clock::time_point t0 = Clock::now();
    ++messages_;
    if (lost_ == nullptr) {
      run(1, id, to);
    } else {
      set_message(id, to, ++sent_);
      rmpi_.isend(VECTOR_ELT(buffers_, id), type_, peer_, tag_, comm_s_,
                  request_);
    }
    const double s = since(t0);
    sending_ += s;
    seconds_ += s;
  }
  void receive(int id, int from) const override {
    const Clock::time_point t0 = Clock::now();
    if (lost_ == nullptr) {
      run(2, id, from);
    } else {
      set_message(id, from, 0);
      rmpi_.irecv(VECTOR_ELT(buffers_, id), type_, peer_, tag_, comm_s_,
                  request_);
      await(1, from,
            [this] { return Rf_asLogical(rmpi_.test(zero_, zero_)); });
    }
    seconds_ += since(t0);
  }
  void settle() const override {
    const Clock::time_point t0 = Clock::now();
    if (lost_ == nullptr) {
      run(3, 0, 0);
    } else if (sent_ > 0) {
      INTEGER(request_)[0] = sent_ + 1;
      await(2, sent_, [this] { return Rf_asLogical(rmpi_.testall(request_)); });
      sent_ = 0;
    }
    seconds_ += since(t0);
  }
  // Seconds spent in the exchange (its waits included) so far, of which
  // in sending (the cost of the messages alone), and the messages sent.
  double seconds() const { return seconds_; }
  double sending() const { return sending_; }
  double messages() const { return messages_; }

 private:
  typedef std::chrono::steady_clock Clock;

  static double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  void run(int action, int id, int peer) const {
    SEXP args = CDR(call_);
    INTEGER(CAR(args))[0] = action;
    INTEGER(CADR(args))[0] = id;
    INTEGER(CADDR(args))[0] = peer;
    Rf_eval(call_, R_BaseEnv);
  }

  void set_message(int id, int peer, int request) const {
    INTEGER(peer_)[0] = peer;
    INTEGER(tag_)[0] = first_tag_ + id;
    INTEGER(request_)[0] = request;
  }

  // Polls done() until it holds: at once for link$spin seconds (ranks that
  // work in step hear from each other within microseconds, and a rank
  // woken from a sleep comes some 60 microseconds late), then between
  // pauses that grow to kLongestPause, so that a rank left waiting gives
  // its core to the others. Polled here rather than in R, whose loop cost
  // a fifth of a waiting rank's time. Interrupts are honoured every few
  // milliseconds; after link$timeout seconds, link$lost(what, peer,
  // waited) ends every rank.
  template <class Done>
  void await(int what, int peer, const Done& done) const {
    const Clock::time_point start = Clock::now();
    Clock::time_point checked = start;
    const auto spin = std::chrono::duration<double>(spin_);
    std::chrono::microseconds pause(kFirstPause);
    while (done() != TRUE) {
      const Clock::time_point now = Clock::now();
      if (now - start < spin) continue;
      std::this_thread::sleep_for(pause);
      if (pause.count() < kLongestPause) pause *= 2;
      if (now - checked < std::chrono::milliseconds(kCheckEvery)) continue;
      checked = now;
      R_CheckUserInterrupt();
      const double waited = std::chrono::duration<double>(now - start).count();
      if (waited > timeout_) lost(what, peer, waited);
    }
  }

  static constexpr int kFirstPause = 5, kLongestPause = 100;  // microseconds
  static constexpr int kCheckEvery = 5;                       // milliseconds

  void lost(int what, int peer, double waited) const {
    SEXP args = CDR(lost_);
    INTEGER(CAR(args))[0] = what;
    INTEGER(CADR(args))[0] = peer;
    REAL(CADDR(args))[0] = waited;
    Rf_eval(lost_, R_BaseEnv);
  }

  int rank_, ranks_;
  SEXP buffers_, call_;
  RmpiRoutines rmpi_;
  int comm_ = 0, first_tag_ = 0;
  double spin_ = 0.0, timeout_ = 0.0;
  SEXP lost_ = nullptr;
  SEXP type_ = nullptr, peer_ = nullptr, tag_ = nullptr, comm_s_ = nullptr,
       request_ = nullptr, zero_ = nullptr;
  mutable int sent_ = 0;
  mutable double seconds_ = 0.0, sending_ = 0.0, messages_ = 0.0;
};

// The buffers of row_blocks.h for n columns in `blocks` blocks, as a list
// of double vectors (the column states only when columns are scaled).
SEXP allocate_buffers(int n, int blocks, bool scale) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, nuro::kFirstColumnBlock +
                                                 2 * static_cast<R_xlen_t>(blocks)));
  const R_xlen_t states = scale ? 2 * static_cast<R_xlen_t>(n) : 0;
  SET_VECTOR_ELT(list, nuro::kNormChain, Rf_allocVector(REALSXP, 2));
  SET_VECTOR_ELT(list, nuro::kNormFinal, Rf_allocVector(REALSXP, 2));
  SET_VECTOR_ELT(list, nuro::kColumnChain, Rf_allocVector(REALSXP, states));
  SET_VECTOR_ELT(list, nuro::kColumnFinal, Rf_allocVector(REALSXP, states));
  SET_VECTOR_ELT(list, nuro::kPassChain,
                 Rf_allocVector(REALSXP, nuro::kColumnPassState));
  SET_VECTOR_ELT(list, nuro::kPassFinal,
                 Rf_allocVector(REALSXP, nuro::kColumnPassState));
  for (int k = 0; k < blocks; ++k) {
    const R_xlen_t width = nuro::column_block_start(n, blocks, k + 1) -
                           nuro::column_block_start(n, blocks, k);
    SET_VECTOR_ELT(list, nuro::kFirstColumnBlock + k,
                   Rf_allocVector(REALSXP, width));
    SET_VECTOR_ELT(list, nuro::kFirstColumnBlock + blocks + k,
                   Rf_allocVector(REALSXP, width));
  }
  UNPROTECT(1);
  return list;
}

// The buffers of a grid rank: those of allocate_buffers() for its grid
// column's RowBlocks (its `width` columns in `blocks` blocks), then, from
// kGridRowBuffers on (the same number on every rank of a grid row, whose
// blocks may differ), those of its grid row (grid_row_buffers: m rows in
// `chunks` chunks, the columns of the Q grid columns from starts[0..Q]).
constexpr int kGridRowBuffers =
    nuro::kFirstColumnBlock + 2 * nuro::kMaxColumnBlocks;

SEXP allocate_grid_buffers(int width, int blocks, bool scale, int m,
                           int chunks, const std::ptrdiff_t* starts, int q_count) {
  SEXP column = PROTECT(allocate_buffers(width, blocks, scale));
  const R_xlen_t first = kGridRowBuffers;
  SEXP list = PROTECT(Rf_allocVector(
      VECSXP, first + nuro::grid_row_buffers(chunks, q_count)));
  for (R_xlen_t i = 0; i < XLENGTH(column); ++i) {
    SET_VECTOR_ELT(list, i, VECTOR_ELT(column, i));
  }
  const R_xlen_t lengths[nuro::kFirstColumnBlock] = {
      2, 2, 0, 0, nuro::kColumnPassState, nuro::kColumnPassState};
  for (int i = 0; i < nuro::kFirstColumnBlock; ++i) {
    SET_VECTOR_ELT(list, first + i, Rf_allocVector(REALSXP, lengths[i]));
  }
  R_xlen_t at = first + nuro::kFirstColumnBlock;
  for (int twice = 0; twice < 2; ++twice) {
    for (int k = 0; k < chunks; ++k) {
      const R_xlen_t height = nuro::column_block_start(m, chunks, k + 1) -
                              nuro::column_block_start(m, chunks, k);
      SET_VECTOR_ELT(list, at++, Rf_allocVector(REALSXP, height));
    }
  }
  for (int q = 0; q < q_count; ++q) {
    SET_VECTOR_ELT(list, at++,
                   Rf_allocVector(REALSXP, starts[q + 1] - starts[q]));
  }
  UNPROTECT(2);
  return list;
}

// The largest magnitude of each of the k columns of b (m rows).
SEXP column_maxima(const nuro::Problem& pr) {
  SEXP out = Rf_allocVector(REALSXP, pr.k);
  for (int c = 0; c < pr.k; ++c) {
    REAL(out)[c] =
        nuro::max_abs(pr.b + static_cast<std::ptrdiff_t>(c) * pr.m, pr.m);
  }
  return out;
}

// What every rank agreed on: list(rows, max_abs, b_max) with the rows of
// the whole problem, the largest magnitude of A over all ranks and of each
// column of b (k values).
void read_agreement(SEXP verdict, int k, nuro::Problem* pr, double* max_abs) {
  if (TYPEOF(verdict) != VECSXP || XLENGTH(verdict) < 3 ||
      TYPEOF(VECTOR_ELT(verdict, 0)) != REALSXP ||
      TYPEOF(VECTOR_ELT(verdict, 1)) != REALSXP ||
      TYPEOF(VECTOR_ELT(verdict, 2)) != REALSXP ||
      XLENGTH(VECTOR_ELT(verdict, 0)) != 1 ||
      XLENGTH(VECTOR_ELT(verdict, 1)) != 1 ||
      XLENGTH(VECTOR_ELT(verdict, 2)) != k) {
    Rf_error("internal: the ranks' agreement must be list(rows, max_abs, "
             "b_max)");
  }
  const double rows = REAL(VECTOR_ELT(verdict, 0))[0];
  if (!(rows >= pr->m && rows <= 2147483647.0)) {
    Rf_error("internal: the rows of all ranks must fit in 32 bits");
  }
  pr->m_data = static_cast<int>(rows);
  *max_abs = REAL(VECTOR_ELT(verdict, 1))[0];
  pr->b_max = REAL(VECTOR_ELT(verdict, 2));
}

// The products of this rank's rows for RowBlocks: the column factors are
// applied by RowBlocks, the damping rows belong to the last rank, and A' u
// by blocks of columns needs a matrix held by row compressed by column
// (the cross index, which several threads also need for A v of a matrix
// held by column, and a grid rank's A v by chunks of rows: rows_too).
nuro::Products local_products(const nuro::Products& p, int team, bool last,
                              bool rows_too = false) {
  nuro::Products local = p;
  local.colfac = nullptr;
  local.team = team;
  if (!last) local.stacked_damp = 0.0;
  const bool by_row = local.a.storage == nuro::Storage::kRows;
  const bool by_column = local.a.storage == nuro::Storage::kColumns;
  if (by_row || (by_column && (team > 1 || rows_too))) {
    const std::ptrdiff_t ni = nuro::products_index_ints(local.a, team);
    int* ints = reinterpret_cast<int*>(
        R_alloc(static_cast<std::size_t>(ni > 0 ? ni : 1), sizeof(int)));
    nuro::prepare_products(&local, team, ints,
                           nuro::doubles(nuro::products_index_doubles(local.a)));
  }
  return local;
}

// Memory of the solve from R (an R error on failure; see above).
void* r_bytes(std::size_t bytes) { return R_alloc(bytes, 1); }

// The call of R's exchange function (link$exchange(action, id, peer))
// that an RLink makes; its three integers are set in place before each
// call.
SEXP exchange_call(SEXP exchange) {
  SEXP action = PROTECT(Rf_ScalarInteger(0));
  SEXP id = PROTECT(Rf_ScalarInteger(0));
  SEXP peer = PROTECT(Rf_ScalarInteger(0));
  SEXP call = Rf_lang4(exchange, action, id, peer);
  UNPROTECT(3);
  return call;
}

// The solves, the columns of b one after another: never side by side on
// threads, since every message goes through R on R's thread. The products
// keep their threads.
void solve_columns_in_turn(nuro::Problem* pr, const nuro::Threads& t,
                           const nuro::Control& c) {
  nuro::Threads one = t;
  one.requested = 1;
  nuro::run_solves(pr, one, c, "lsqr");
}

// What the link spent exchanging, as link$seconds, link$sending and
// link$messages (fit$ranks).
void report_exchange(const RLink& rl, SEXP link) {
  Rf_defineVar(Rf_install("seconds"), Rf_ScalarReal(rl.seconds()), link);
  Rf_defineVar(Rf_install("sending"), Rf_ScalarReal(rl.sending()), link);
  Rf_defineVar(Rf_install("messages"), Rf_ScalarReal(rl.messages()), link);
}

// The grid of link$grid (c(P, Q), integers), or nullptr without one.
const int* grid_of(SEXP link) {
  SEXP grid = Rf_findVarInFrame(link, Rf_install("grid"));
  if (grid == R_UnboundValue || grid == R_NilValue) return nullptr;
  if (TYPEOF(grid) != INTSXP || XLENGTH(grid) != 2) {
    Rf_error("internal: `link$grid` must be two integers");
  }
  return INTEGER(grid);
}

// The numbers (doubles) of element i of the verdict, `count` of them.
const double* verdict_numbers(SEXP verdict, int i, R_xlen_t count) {
  if (XLENGTH(verdict) <= i || TYPEOF(VECTOR_ELT(verdict, i)) != REALSXP ||
      XLENGTH(VECTOR_ELT(verdict, i)) != count) {
    Rf_error("internal: the grid's agreement must be list(rows, max_abs, "
             "b_max, cols, starts, itnlim)");
  }
  return REAL(VECTOR_ELT(verdict, i));
}

// The solve of rank (p, q) of a P x Q grid (see GridBlocks), once the
// ranks have agreed (`verdict`, with the whole n, the first column of each
// grid column and the iteration limit); x0 is read here, for the whole n.
// The rest as in nuro_lsqr_ranks.
SEXP solve_on_grid(const int* grid, SEXP x0, SEXP verdict, SEXP exchange,
                   SEXP link, int rank, int ranks, nuro::SolveCall* s,
                   double max_abs) {
  const int p_count = grid[0], q_count = grid[1];
  const int p = rank / q_count, q = rank % q_count;
  nuro::Problem& pr = s->pr;
  nuro::Control& c = s->c;
  const nuro::Threads& t = s->t;
  const nuro::Form& form = s->form;
  const double whole = verdict_numbers(verdict, 3, 1)[0];
  const double* first = verdict_numbers(verdict, 4, q_count + 1);
  const double itnlim = verdict_numbers(verdict, 5, 1)[0];
  std::ptrdiff_t* starts = reinterpret_cast<std::ptrdiff_t*>(
      R_alloc(static_cast<std::size_t>(q_count + 1), sizeof(std::ptrdiff_t)));
  for (int i = 0; i <= q_count; ++i) {
    starts[i] = static_cast<std::ptrdiff_t>(first[i]);
  }
  const int width = form.view.n;
  if (!(whole <= 2147483647.0) || starts[q_count] != whole ||
      starts[q + 1] - starts[q] != width || !(itnlim >= 0.0)) {
    Rf_error("internal: the grid's agreement does not fit this rank");
  }
  pr.n = static_cast<int>(whole);
  c.itnlim = static_cast<int>(itnlim);
  if (nuro::read_start(x0, t.for_products, &pr) != R_NilValue) {
    Rf_error("internal: `x0` was checked before the ranks agreed");
  }
  const int blocks =
      nuro::column_blocks(width, p_count, nuro::kGridBlocksPerRank);
  const int chunks =
      nuro::column_blocks(pr.m, q_count, nuro::kGridBlocksPerRank);
  SEXP buffers = PROTECT(allocate_grid_buffers(width, blocks, c.scale, pr.m,
                                               chunks, starts, q_count));
  Rf_defineVar(Rf_install("buffers"), buffers, link);
  SEXP call = PROTECT(exchange_call(exchange));
  const RLink rl(rank, ranks, buffers, call, link);
  const nuro::LineLink column(&rl, q, q_count, p_count, 0);
  const nuro::LineLink row(&rl, p * q_count, 1, q_count, kGridRowBuffers);
  nuro::GridLines lines;
  lines.row = &row;
  lines.column = &column;
  lines.n = pr.n;
  lines.starts = starts;
  lines.chunks = chunks;
  if (c.scale) {
    pr.column_norms = nuro::grid_column_norms;
    pr.column_norms_context = &lines;
  }
  nuro::scale_columns(form.view, max_abs, c, &pr);
  if (pr.damping.stacked > 0.0) {
    Rf_error("internal: no damping rows are stacked on a grid");
  }
  const nuro::Products local =
      local_products(pr.products, t.for_products, false, true);
  double* cols_scratch =
      pr.colfac != nullptr ? nuro::doubles(width) : nullptr;
  const bool gather = gather_asked_of(link);
  const nuro::GridBlocks op(local, pr.colfac, lines, blocks, cols_scratch,
                            gather);
  pr.op = &op;
  SEXP out = PROTECT(nuro::allocate_results(&pr, c.wantse));
  solve_columns_in_turn(&pr, t, c);
  if (!gather) {
    finish_apart(op, pr);
    keep_owned(op, pr, link);
  }
  report_exchange(rl, link);
  Rf_defineVar(Rf_install("spread"), Rf_ScalarLogical(TRUE), link);
  UNPROTECT(3);
  return out;
}

}  // namespace

extern "C" {

// nuro_lsqr_ranks(a, b, x0, control, threads, link): lsqr() on this rank's
// rows of A, the other rows on the other ranks of link's communicator.
//   a, b, x0, control, threads  as for nuro_lsqr, for the rows of this rank
//            (b: their right-hand sides; x0 and control the same on every
//            rank); the columns of b are solved one after the other
//   link     the environment of R/mpi.R: rank and ranks (integers),
//            spread (TRUE, FALSE or NA: by the number of columns, also unset;
//            see RowBlocks),
//            exchange(action, id, peer) (see RLink) and agree(max_abs,
//            b_max), which gathers what every rank found and returns
//            list(rows, max_abs, b_max) for all of them, or NULL when a
//            rank is at fault (R/mpi.R then tells every rank why)
// Returns the fault list of nuro_lsqr for a fault in this rank's data
// (before any exchange: R/mpi.R makes it known to every rank), NULL when
// another rank is at fault, else the results of nuro_lsqr, the same bits
// on every rank and for any split of the rows. link$buffers is set to the
// buffers of the exchange, link$seconds to the time spent in it,
// link$spread to whether the ranks spread the vectors of n.
SEXP nuro_lsqr_ranks(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
                     SEXP link) {
  if (!Rf_isEnvironment(link)) {
    Rf_error("internal: `link` must be an environment");
  }
  const int rank = INTEGER(link_value(link, "rank", INTSXP))[0];
  const int ranks = INTEGER(link_value(link, "ranks", INTSXP))[0];
  SEXP exchange = link_value(link, "exchange", CLOSXP);
  SEXP agree = link_value(link, "agree", CLOSXP);
  if (ranks < 1 || rank < 0 || rank >= ranks) {
    Rf_error("internal: `link$rank` must lie in 0 .. link$ranks - 1");
  }
  // On a grid, x0 has the whole n, which the ranks agree on first; its
  // values are checked before, so that a fault in them is agreed on too.
  const int* grid = grid_of(link);
  nuro::SolveCall s;
  SEXP fault = nuro::read_problem(a, b, grid != nullptr ? R_NilValue : x0,
                                  control, threads, &s);
  if (fault != R_NilValue) return fault;
  if (grid != nullptr && !Rf_isNull(x0)) {
    if (TYPEOF(x0) != REALSXP) Rf_error("internal: `x0` must be doubles");
    const nuro::MatrixCheck xcheck =
        nuro::check_values(x0, s.t.for_products);
    if (xcheck.fault != nuro::Fault::kNone) {
      return nuro::fault_result(xcheck, "x0");
    }
  }
  const nuro::Threads& t = s.t;
  const nuro::Control& c = s.c;
  const nuro::Form& form = s.form;
  nuro::Problem& pr = s.pr;

  SEXP bmax = PROTECT(column_maxima(pr));
  SEXP local_max = PROTECT(Rf_ScalarReal(form.check.max_abs));
  SEXP ask = PROTECT(Rf_lang3(agree, local_max, bmax));
  SEXP verdict = PROTECT(Rf_eval(ask, R_BaseEnv));
  if (verdict == R_NilValue) {
    UNPROTECT(4);
    return R_NilValue;
  }
  double max_abs = 0.0;
  read_agreement(verdict, pr.k, &pr, &max_abs);
  if (grid != nullptr) {
    SEXP out = solve_on_grid(grid, x0, verdict, exchange, link, rank, ranks,
                             &s, max_abs);
    UNPROTECT(4);
    return out;
  }

  const int blocks = nuro::column_blocks(pr.n, ranks);
  SEXP buffers = PROTECT(allocate_buffers(pr.n, blocks, c.scale));
  Rf_defineVar(Rf_install("buffers"), buffers, link);
  SEXP call = PROTECT(exchange_call(exchange));
  const RLink rl(rank, ranks, buffers, call, link);
  const nuro::RankLink* base = &rl;
  if (c.scale) {
    pr.column_norms = nuro::ranked_column_norms;
    pr.column_norms_context = const_cast<nuro::RankLink*>(base);
  }
  nuro::scale_columns(form.view, max_abs, c, &pr);

  const nuro::Products local =
      local_products(pr.products, t.for_products, rank == ranks - 1);
  const std::ptrdiff_t sr = nuro::products_scratch_rows(local);
  double* rows_scratch = nullptr;
  if (sr > 0) {
    rows_scratch = nuro::doubles(sr);
    std::memset(rows_scratch, 0, static_cast<std::size_t>(sr) * sizeof(double));
  }
  double* cols_scratch = pr.colfac != nullptr ? nuro::doubles(pr.n) : nullptr;
  const int spread_asked = spread_asked_of(link);
  const bool spread = spread_asked == NA_LOGICAL
                          ? nuro::spread_columns(pr.n, ranks)
                          : ranks > 1 && spread_asked != 0;
  Rf_defineVar(Rf_install("spread"), Rf_ScalarLogical(spread), link);
  const nuro::RowBlocks op(local, pr.colfac, base, blocks, rows_scratch,
                           cols_scratch, r_bytes, spread);
  pr.op = &op;
  SEXP out = PROTECT(nuro::allocate_results(&pr, c.wantse));
  solve_columns_in_turn(&pr, t, c);
  // The measured residual (r1norm) needs all of x on every rank of a row
  // split: x is gathered, and only the rank's own columns are returned.
  if (!gather_asked_of(link)) keep_owned(op, pr, link);
  report_exchange(rl, link);
  UNPROTECT(7);
  return out;
}

}  // extern "C"
