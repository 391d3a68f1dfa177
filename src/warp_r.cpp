// R glue of raster resampling by footprints (interp/footprint.h,
// interp/aggregate.h): the nearest cell, the aggregating methods and the
// widened kernels. The geometry and options arrive as named lists; the
// method table, the one place that names the methods, is served to R as
// contract$warp.
#include <climits>
#include <cmath>

#include "glue_r.h"
#include "interp/aggregate.h"
#include "interp/footprint.h"
#include "interp/mesh.h"
#include "lists_r.h"
#include "nuro.h"

namespace {

typedef std::ptrdiff_t index_t;

// Each method: its name as terra and gdalwarp users type it, its code, how
// its footprint is taken and how it is reduced.
struct WarpMethod {
  const char* name;
  int code;
  nuro::FootprintKind kind;
  nuro::WarpReducer reducer;
};

const WarpMethod kWarpMethods[] = {
    {"near", 1, nuro::kFootprintNear, nuro::kReduceWeighted},
    {"average", 2, nuro::kFootprintArea, nuro::kReduceWeighted},
    {"sum", 3, nuro::kFootprintArea, nuro::kReduceSum},
    {"rms", 4, nuro::kFootprintArea, nuro::kReduceRms},
    {"mode", 5, nuro::kFootprintArea, nuro::kReduceMode},
    {"min", 6, nuro::kFootprintArea, nuro::kReduceMin},
    {"max", 7, nuro::kFootprintArea, nuro::kReduceMax},
    {"median", 8, nuro::kFootprintArea, nuro::kReduceMedian},
    {"med", 9, nuro::kFootprintArea, nuro::kReduceMed},
    {"q1", 10, nuro::kFootprintArea, nuro::kReduceQ1},
    {"q3", 11, nuro::kFootprintArea, nuro::kReduceQ3},
    {"bilinear", 12, nuro::kFootprintTriangle, nuro::kReduceWeighted},
    {"cubic", 13, nuro::kFootprintKeys, nuro::kReduceWeighted}};

const WarpMethod& warp_method(int code) {
  for (const WarpMethod& m : kWarpMethods) {
    if (m.code == code) return m;
  }
  Rf_error("unknown warp method code %d", code);
}

// A number of the list `list` by name (an R error when it is missing).
double number_in(SEXP list, const char* name) {
  SEXP v = nuro::list_get(list, name);
  if (!Rf_isNumeric(v) || Rf_xlength(v) != 1) {
    Rf_error("`%s` must be a single number", name);
  }
  return Rf_asReal(v);
}

index_t count_in(SEXP list, const char* name) {
  const double v = number_in(list, name);
  if (!(v >= 0 && v <= static_cast<double>(INT_MAX)) || v != std::floor(v)) {
    Rf_error("`%s` must be a count, not %g", name, v);
  }
  return static_cast<index_t>(v);
}

double finite_in(SEXP list, const char* name) {
  const double v = number_in(list, name);
  if (!std::isfinite(v)) Rf_error("`%s` must be finite, not %g", name, v);
  return v;
}

double positive_in(SEXP list, const char* name) {
  const double v = finite_in(list, name);
  if (!(v > 0)) Rf_error("`%s` must be positive, not %g", name, v);
  return v;
}

// The source axes from the geometry list: x from xmin by xres, y from
// ymax by -yres (rows north to south).
nuro::WarpAxis x_axis(SEXP g) {
  return {finite_in(g, "xmin"), positive_in(g, "xres"), count_in(g, "ncol")};
}
nuro::WarpAxis y_axis(SEXP g) {
  return {finite_in(g, "ymax"), -positive_in(g, "yres"), count_in(g, "nrow")};
}

// The weights of the targets at `centres` along `axis`, in `memory`.
nuro::AxisWeights axis_weights(const nuro::WarpAxis& axis, SEXP centres,
                               double width, const WarpMethod& m, bool widen,
                               index_t* capacity, nuro::RunMemory* memory) {
  const index_t nt = Rf_xlength(centres);
  *capacity = nuro::footprint_capacity(axis, width, m.kind, widen);
  const double entries = static_cast<double>(nt) * static_cast<double>(*capacity);
  if (entries > 1e10) Rf_error("the targets' footprints are too large");
  nuro::AxisWeights w = {memory->take<index_t>(nt + 1),
                         memory->take<index_t>(static_cast<index_t>(entries)),
                         memory->take<double>(static_cast<index_t>(entries)),
                         memory->take<index_t>(nt)};
  nuro::footprint_weights(axis, REAL(centres), nt, width, m.kind, widen, &w);
  return w;
}

bool flag_in(SEXP list, const char* name) { return number_in(list, name) != 0; }

// The source values z: `layers` layers of the rows held (geometry's first
// and rows, within the source's), an R error when z is shorter.
nuro::WarpValues held_values(SEXP z, SEXP geometry, const nuro::WarpAxis& ax,
                             const nuro::WarpAxis& ay, index_t layers) {
  const index_t first = count_in(geometry, "first");
  const index_t rows = count_in(geometry, "rows");
  if (first + rows > ay.n) {
    Rf_error("the rows held (%ld from %ld) run past the %ld rows of the source",
             static_cast<long>(rows), static_cast<long>(first + 1),
             static_cast<long>(ay.n));
  }
  if (static_cast<double>(Rf_xlength(z)) <
      static_cast<double>(ax.n) * rows * layers) {
    Rf_error("`z` has fewer values than %ld layers of %ld x %ld",
             static_cast<long>(layers), static_cast<long>(rows),
             static_cast<long>(ax.n));
  }
  return {REAL(z), ax.n, first, rows, layers};
}

// The weights *wy of the targets at rows' centres yt; an R error when they
// read rows outside the `rows` held from `first`.
void check_rows_held(const nuro::WarpAxis& ay, SEXP yt, double width,
                     const WarpMethod& m, bool widen, index_t first,
                     index_t rows, nuro::RunMemory* memory,
                     nuro::AxisWeights* wy) {
  index_t cap;
  *wy = axis_weights(ay, yt, width, m, widen, &cap, memory);
  std::ptrdiff_t lo, hi;
  if (nuro::footprint_range(*wy, Rf_xlength(yt), &lo, &hi) &&
      (lo < first || hi >= first + rows)) {
    Rf_error("the targets read source rows %ld to %ld, outside the rows held (%ld to %ld)",
             static_cast<long>(lo + 1), static_cast<long>(hi + 1),
             static_cast<long>(first + 1), static_cast<long>(first + rows));
  }
}

}  // namespace

// .Call entry: the method table, as contract$warp$methods (name = code).
extern "C" SEXP nuro_warp_contract() {
  nuro::NamedCode codes[sizeof(kWarpMethods) / sizeof(kWarpMethods[0])];
  for (std::size_t i = 0; i < sizeof(kWarpMethods) / sizeof(kWarpMethods[0]); ++i) {
    codes[i] = {kWarpMethods[i].name, kWarpMethods[i].code};
  }
  SEXP methods = PROTECT(nuro::code_table(codes));
  const char* names[] = {"methods"};
  SEXP out = nuro::named_list(names, &methods, 1);
  UNPROTECT(1);
  return out;
}

namespace {

// A resampling checked and ready to run: plain pointers into the R objects
// that the run's memory holds, and the sizes. A grid takes the weights of
// its axes (wx, wy), points take theirs on the threads that reduce them
// (f, at xp, yp).
struct WarpJob {
  nuro::WarpValues values;
  const WarpMethod* method;
  nuro::PointFootprint f;
  nuro::AxisWeights wx, wy;
  const double* xp;
  const double* yp;
  index_t nxt, nyt;
  bool centre_mask, points;
  index_t footprint;
  double* out;
  double* support;
  double* work;
  int threads;
};

// Checks nuro_warp's arguments (R errors as its brief says), allocates the
// result, the weights and the scratch in `memory`, and returns the job that
// runs without R. Points are checked against the rows held by their run
// (rows_outside()).
WarpJob prepare_warp(SEXP z, SEXP geometry, SEXP xt, SEXP yt, SEXP options,
                     SEXP threads, nuro::RunMemory* memory) {
  if (TYPEOF(z) != REALSXP || TYPEOF(xt) != REALSXP || TYPEOF(yt) != REALSXP) {
    Rf_error("`z`, `xt` and `yt` must be double vectors");
  }
  memory->keep(z);
  memory->keep(xt);
  memory->keep(yt);
  const WarpMethod& m = warp_method(static_cast<int>(number_in(options, "method")));
  const index_t layers = count_in(options, "layers");
  const bool support = flag_in(options, "support");
  const bool widen = flag_in(options, "widen");
  const bool points = flag_in(options, "points");
  if (points && Rf_xlength(xt) != Rf_xlength(yt)) {
    Rf_error("`xt` and `yt` must have the same length for points");
  }
  const nuro::WarpAxis ax = x_axis(geometry), ay = y_axis(geometry);
  const nuro::WarpValues held = held_values(z, geometry, ax, ay, layers);
  const index_t first = held.first, rows = held.rows;
  const double width_x = positive_in(geometry, "width_x");
  const double width_y = positive_in(geometry, "width_y");
  const nuro::PointFootprint f = {
      ax, ay, width_x, width_y, m.kind, widen,
      nuro::footprint_capacity(ax, width_x, m.kind, widen),
      nuro::footprint_capacity(ay, width_y, m.kind, widen)};
  index_t cap_x = f.cap_x, cap_y = f.cap_y;
  nuro::AxisWeights wx = {}, wy = {};
  if (!points) {
    wx = axis_weights(ax, xt, width_x, m, widen, &cap_x, memory);
  }
  if (!points) {
    check_rows_held(ay, yt, width_y, m, widen, first, rows, memory, &wy);
  }
  const index_t nxt = Rf_xlength(xt), nyt = Rf_xlength(yt);
  const double per_layer =
      points ? static_cast<double>(nxt)
             : static_cast<double>(nxt) * static_cast<double>(nyt);
  const double total = per_layer * static_cast<double>(layers) * (support ? 2 : 1);
  if (total > static_cast<double>(R_XLEN_T_MAX)) {
    Rf_error("a result of %.0f values is longer than R's longest vector", total);
  }
  SEXP out = memory->set_result(
      Rf_allocVector(REALSXP, static_cast<R_xlen_t>(total)));
  const int count = nuro::thread_count(threads);
  if (static_cast<double>(cap_x) * static_cast<double>(cap_y) > 1e9) {
    Rf_error("a target's footprint of %ld x %ld cells is too large",
             static_cast<long>(cap_y), static_cast<long>(cap_x));
  }
  const index_t footprint = cap_x * cap_y;
  double* work = memory->take<double>(static_cast<index_t>(
      points ? nuro::warp_points_scratch(f, count)
             : nuro::warp_grid_scratch(footprint, count)));
  double* res = REAL(out);
  // The kernels follow gdalwarp's NA rule, the aggregating methods leave
  // the NA cells out, "near" is its one cell.
  const bool centre_mask = m.kind == nuro::kFootprintTriangle ||
                           m.kind == nuro::kFootprintKeys;
  return {held,
          &m, f, wx, wy, REAL(xt), REAL(yt), nxt, nyt, centre_mask, points,
          footprint, res,
          support ? res + static_cast<index_t>(per_layer) * layers : nullptr,
          work, count};
}

// The core's run of a prepared job; `check` as the core takes it. False
// when some point read a source row outside the rows held.
bool run_warp(const WarpJob& j, nuro::InterruptCheck check) {
  if (j.points) {
    return nuro::warp_points(j.values, j.f, j.xp, j.yp, j.nxt,
                             j.method->reducer, j.centre_mask, NA_REAL, j.out,
                             j.support, j.work, j.threads, check);
  }
  nuro::warp_grid(j.values, j.wx, j.nxt, j.wy, j.nyt, j.method->reducer,
                  j.centre_mask, j.footprint, NA_REAL, j.out, j.support,
                  j.work, j.threads, check);
  return true;
}

// The R error of points that read rows outside those held, with the rows
// they read.
void rows_outside(const WarpJob& j, SEXP yt, nuro::RunMemory* memory) {
  nuro::AxisWeights wy;
  check_rows_held(j.f.y, yt, j.f.width_y, *j.method, j.f.widen,
                  j.values.first, j.values.rows, memory, &wy);
}

}  // namespace

// .Call entry behind the raster methods' footprint resampling.
//
// nuro_warp(z, geometry, xt, yt, options, threads)
//   z         source values, double: `layers` layers one after the other,
//             each `rows` rows of `ncol` values from row `first` (from 0)
//   geometry  list(xmin, xres, ncol, ymax, yres, nrow, first, rows,
//             width_x, width_y): the source raster, the rows held, the
//             target cells' width and height
//   xt, yt    the target cells' centres, double
//   options   list(method (a code of contract$warp$methods), layers,
//             support (0, 1), widen (0, 1: stretch a kernel by the scale),
//             points (0, 1: the targets are the points (xt[p], yt[p])))
//   threads   integer: at most this many threads
// Returns per layer length(yt) * length(xt) values, x fastest (or one per
// point), then, with support = 1, as many support fractions. The bits do not depend on the
// thread count or on which rows are held.
extern "C" SEXP nuro_warp(SEXP z, SEXP geometry, SEXP xt, SEXP yt,
                          SEXP options, SEXP threads) {
  SEXP list = PROTECT(nuro::RunMemory::new_list());
  nuro::RunMemory memory(list);
  const WarpJob job =
      prepare_warp(z, geometry, xt, yt, options, threads, &memory);
  if (!run_warp(job, R_CheckUserInterrupt)) rows_outside(job, yt, &memory);
  UNPROTECT(1);
  return nuro::RunMemory::release_result(list);
}

// .Call entry: c(first, last), the source rows (from 1) that targets at the
// row centres `yt` read under `options` (method, widen) in `geometry`
// (ymax, yres, nrow, width_y); integer(0) when they read none.
extern "C" SEXP nuro_warp_rows(SEXP geometry, SEXP yt, SEXP options) {
  if (TYPEOF(yt) != REALSXP) Rf_error("`yt` must be a double vector");
  const WarpMethod& m = warp_method(static_cast<int>(number_in(options, "method")));
  SEXP list = PROTECT(nuro::RunMemory::new_list());
  nuro::RunMemory memory(list);
  index_t cap;
  const nuro::AxisWeights wy =
      axis_weights(y_axis(geometry), yt, positive_in(geometry, "width_y"), m,
                   flag_in(options, "widen"), &cap, &memory);
  std::ptrdiff_t lo, hi;
  const bool any = nuro::footprint_range(wy, Rf_xlength(yt), &lo, &hi);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, any ? 2 : 0));
  if (any) {
    INTEGER(out)[0] = static_cast<int>(lo + 1);
    INTEGER(out)[1] = static_cast<int>(hi + 1);
  }
  UNPROTECT(2);
  return out;
}

// .Call entry: the source coordinates of target cells from a control mesh.
//
// nuro_warp_mesh(mesh, rows, cols, threads)
//   mesh     list(cols, rows, sx, sy, wrap, wrap_origin): the nodes' target
//            columns and rows (double, increasing, from 0), their source
//            coordinates (double, length(cols) * length(rows), columns
//            fastest), and whether x is longitude to bring into
//            [wrap_origin, wrap_origin + 360)
//   rows, cols  the target rows and columns (double, from 0)
//   threads  integer: at most this many threads
// Returns list(x, y): the length(rows) * length(cols) source coordinates,
// columns fastest.
extern "C" SEXP nuro_warp_mesh(SEXP mesh, SEXP rows, SEXP cols, SEXP threads) {
  SEXP mc = nuro::list_get(mesh, "cols"), mr = nuro::list_get(mesh, "rows");
  SEXP sx = nuro::list_get(mesh, "sx"), sy = nuro::list_get(mesh, "sy");
  if (TYPEOF(mc) != REALSXP || TYPEOF(mr) != REALSXP || TYPEOF(sx) != REALSXP ||
      TYPEOF(sy) != REALSXP || TYPEOF(rows) != REALSXP ||
      TYPEOF(cols) != REALSXP) {
    Rf_error("the mesh's cols, rows, sx, sy and the targets must be double vectors");
  }
  const index_t nc = Rf_xlength(mc), nr = Rf_xlength(mr);
  if (nc < 1 || nr < 1 || Rf_xlength(sx) != nc * nr || Rf_xlength(sy) != nc * nr) {
    Rf_error("the mesh must have length(cols) * length(rows) nodes");
  }
  const SEXP axes[2] = {mc, mr};
  for (SEXP v : axes) {
    for (index_t i = 0; i < Rf_xlength(v); ++i) {
      if (!std::isfinite(REAL(v)[i]) || (i > 0 && !(REAL(v)[i] > REAL(v)[i - 1]))) {
        Rf_error("the mesh's cols and rows must be finite and increasing");
      }
    }
  }
  const nuro::ControlMesh m = {REAL(mc), nc, REAL(mr), nr, REAL(sx), REAL(sy),
                               flag_in(mesh, "wrap"),
                               finite_in(mesh, "wrap_origin")};
  const index_t nk = Rf_xlength(rows), nl = Rf_xlength(cols);
  if (static_cast<double>(nk) * nl > static_cast<double>(R_XLEN_T_MAX)) {
    Rf_error("too many target cells");
  }
  SEXP xy[2] = {PROTECT(Rf_allocVector(REALSXP, nk * nl)),
                PROTECT(Rf_allocVector(REALSXP, nk * nl))};
  nuro::mesh_evaluate(m, REAL(rows), nk, REAL(cols), nl, REAL(xy[0]),
                      REAL(xy[1]), nuro::scratch<index_t>(nl),
                      nuro::scratch<double>(nl), nuro::thread_count(threads));
  const char* names[] = {"x", "y"};
  SEXP out = nuro::named_list(names, xy, 2);
  UNPROTECT(2);
  return out;
}

// .Call entry behind the aggregating methods under reprojection: each
// target cell the quadrilateral of its corners in the source's pixel
// space, each source cell weighed by the area it shares with it.
//
// nuro_warp_quads(z, geometry, corners, options, threads)
//   z         source values, double, laid out as for nuro_warp
//   geometry  list(xmin, xres, ncol, ymax, yres, nrow, first, rows): the
//             source raster and the rows held, as for nuro_warp
//   corners   list(x, y): the source coordinates of the targets' corners,
//             double, (rows + 1) * (ncol + 1) of them, columns fastest
//   options   list(method (an aggregating code of contract$warp$methods),
//             layers, support (0, 1), ncol (the targets' columns), wrap
//             (0, 1: x is longitude), periodic (0, 1: the source's columns
//             go round the globe))
//   threads   integer: at most this many threads
// Returns per layer rows * ncol values, columns fastest, then, with
// support = 1, as many support fractions. The bits do not depend on the
// thread count or on which rows are held.
extern "C" SEXP nuro_warp_quads(SEXP z, SEXP geometry, SEXP corners,
                                SEXP options, SEXP threads) {
  SEXP cx = nuro::list_get(corners, "x"), cy = nuro::list_get(corners, "y");
  if (TYPEOF(z) != REALSXP || TYPEOF(cx) != REALSXP || TYPEOF(cy) != REALSXP) {
    Rf_error("`z` and the corners' `x` and `y` must be double vectors");
  }
  const WarpMethod& m = warp_method(static_cast<int>(number_in(options, "method")));
  if (m.kind != nuro::kFootprintArea) {
    Rf_error("method code %d does not aggregate", m.code);
  }
  const index_t layers = count_in(options, "layers");
  const bool support = flag_in(options, "support");
  const index_t nxt = count_in(options, "ncol");
  const index_t corner_count = Rf_xlength(cx);
  if (nxt < 1 || Rf_xlength(cy) != corner_count ||
      corner_count % (nxt + 1) != 0 || corner_count / (nxt + 1) < 2) {
    Rf_error("the corners must be (rows + 1) * (ncol + 1) of x and of y, with ncol = %ld",
             static_cast<long>(nxt));
  }
  const nuro::WarpAxis ax = x_axis(geometry), ay = y_axis(geometry);
  const nuro::WarpValues held = held_values(z, geometry, ax, ay, layers);
  const nuro::QuadGrid g = {REAL(cx), REAL(cy), nxt, corner_count / (nxt + 1) - 1,
                            ax.origin, ax.step, ay.origin, -ay.step, ax.n, ay.n,
                            flag_in(options, "wrap"), flag_in(options, "periodic")};
  const double total = static_cast<double>(g.nxt) * static_cast<double>(g.nyt) *
                       static_cast<double>(layers) * (support ? 2 : 1);
  if (total > static_cast<double>(R_XLEN_T_MAX)) {
    Rf_error("a result of %.0f values is longer than R's longest vector", total);
  }
  SEXP list = PROTECT(nuro::RunMemory::new_list());
  nuro::RunMemory memory(list);
  memory.keep(z);
  memory.keep(cx);
  memory.keep(cy);
  const int count = nuro::thread_count(threads);
  const index_t capacity =
      nuro::quad_capacity(g, memory.take<index_t>(g.nyt), count);
  if (capacity > 1000000000) {
    Rf_error("a target cell covers %ld source cells, too many", static_cast<long>(capacity));
  }
  SEXP out = memory.set_result(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(total)));
  double* work = memory.take<double>(
      static_cast<index_t>(nuro::warp_quads_scratch(capacity, count)));
  double* res = REAL(out);
  const index_t per_layer = g.nxt * g.nyt * layers;
  if (!nuro::warp_quads(held, g, capacity, m.reducer, NA_REAL, res,
                        support ? res + per_layer : nullptr, work, count,
                        R_CheckUserInterrupt)) {
    Rf_error("the target cells read source rows outside the rows held (%ld to %ld)",
             static_cast<long>(held.first + 1),
             static_cast<long>(held.first + held.rows));
  }
  UNPROTECT(1);
  return nuro::RunMemory::release_result(list);
}
