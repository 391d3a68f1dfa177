// R glue of grid interpolation: the .Call entries coerce their arguments,
// size and allocate the result and the scratch, and hand plain pointers to
// the R-free core in interp.cpp and interp_points.cpp.
#include <climits>
#include <cstring>

#include "glue_r.h"
#include "interp/interp.h"
#include "lists_r.h"
#include "nuro.h"

namespace {

// Coerces each of the n objects in v to a double vector, in place, and
// protects it (n protections for the caller to release).
void coerce_to_doubles(SEXP* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = PROTECT(Rf_coerceVector(v[i], REALSXP));
}

// The first element of `method` as an integer (an error when it is empty).
int method_code(SEXP method) {
  SEXP coded = PROTECT(Rf_coerceVector(method, INTSXP));
  if (Rf_xlength(coded) < 1) Rf_error("`method` is empty: a method code is needed");
  const int code = INTEGER(coded)[0];
  UNPROTECT(1);
  return code;
}

// An interpolation that reads the grid needs nx * ny values of z.
void check_grid_size(SEXP zd, R_xlen_t nx, R_xlen_t ny) {
  if (Rf_xlength(zd) / nx < ny) {
    Rf_error("`z` has %.0f values, fewer than the %.0f x %.0f = %.0f grid nodes",
             static_cast<double>(Rf_xlength(zd)), static_cast<double>(ny),
             static_cast<double>(nx), static_cast<double>(nx) * ny);
  }
}

// A new double vector for nynew x nxnew results.
SEXP alloc_grid_result(R_xlen_t nxnew, R_xlen_t nynew) {
  if (nxnew > 0 && nynew > R_XLEN_T_MAX / nxnew) {
    Rf_error("a result of %.0f x %.0f values is longer than R's longest vector",
             static_cast<double>(nynew), static_cast<double>(nxnew));
  }
  return Rf_allocVector(REALSXP, nxnew * nynew);
}

using nuro::scratch;

// Runs the core's grid interpolation on the coerced arguments into res.
void run_grid(SEXP zd, SEXP xd, SEXP yd, SEXP xnewd, SEXP ynewd, int code,
              int threads, double* res) {
  const R_xlen_t nx = Rf_xlength(xd), ny = Rf_xlength(yd);
  const R_xlen_t nxnew = Rf_xlength(xnewd), nynew = Rf_xlength(ynewd);
  std::ptrdiff_t* index_scratch = scratch<std::ptrdiff_t>(
      nuro::interp_grid_index_scratch(nx, ny, nxnew, nynew));
  double* real_scratch =
      scratch<double>(nuro::interp_grid_real_scratch(code, nxnew, nynew));
  nuro::interp_grid(REAL(zd), REAL(xd), nx, REAL(yd), ny, REAL(xnewd), nxnew,
                    REAL(ynewd), nynew, code, NA_REAL, res, index_scratch,
                    real_scratch, threads, R_CheckUserInterrupt);
}

}  // namespace

// .Call entry.
//
// interp2grid(z, x, y, xnew, ynew, method)
//   z       grid values, coerced to double; at least nx * ny of them, the
//           value at grid row r, column c at z[r + c * ny] (extra values are
//           ignored)
//   x       grid column coordinates, coerced to double, length nx
//   y       grid row coordinates, coerced to double, length ny
//   xnew    target x coordinates, coerced to double, length nxnew
//   ynew    target y coordinates, coerced to double, length nynew
//   method  coerced to integer; its first element is the method code:
//           1 bilinear, 2 bicubic Hermite, 3 bicubic Lagrange, anything else
//           interpolates nothing
// Returns a double vector of length nxnew * nynew without attributes, the
// value for (xnew[l], ynew[k]) at k + l * nynew; entries that no cell holds
// are NA. Runs on the calling thread only. Errors: an empty `method`; fewer
// than nx * ny values in `z` when a method would read the grid; a result
// longer than R's longest vector. A user interrupt is honoured every few
// milliseconds of work.
extern "C" SEXP interp2grid(SEXP z, SEXP x, SEXP y, SEXP xnew, SEXP ynew,
                            SEXP method) {
  SEXP v[5] = {z, x, y, xnew, ynew};
  coerce_to_doubles(v, 5);
  const R_xlen_t nx = Rf_xlength(v[1]), ny = Rf_xlength(v[2]);
  const int code = method_code(method);
  const bool reads_grid = nuro::interp_reads_grid(code, nx, ny);
  if (reads_grid) check_grid_size(v[0], nx, ny);
  SEXP out = PROTECT(alloc_grid_result(Rf_xlength(v[3]), Rf_xlength(v[4])));
  double* res = REAL(out);
  if (reads_grid) {
    run_grid(v[0], v[1], v[2], v[3], v[4], code, 1, res);
  } else {
    for (R_xlen_t i = 0; i < XLENGTH(out); ++i) res[i] = NA_REAL;
  }
  UNPROTECT(6);
  return out;
}

namespace {

// The methods by the names R offers, in the order R lists them: the first
// is the default, and a partial name is matched in this order. A method is
// offered to R by its row here (R reads this table when the package loads).
const nuro::NamedCode kMethods[] = {
    {"bilinear", nuro::kBilinear}, {"bicubic", nuro::kBicubic},
    {"cubic", nuro::kCubic},       {"hermite", nuro::kHermite},
    {"lagrange", nuro::kLagrange}};

// The values of the edge rule, the NA rule and the layout of z and of a
// grid result, by name.
const nuro::NamedCode kEdges[] = {{"na", nuro::kEdgeNA},
                                  {"nearest", nuro::kEdgeNearest}};
const nuro::NamedCode kNaRules[] = {{"propagate", 0}, {"omit", 1}};
const nuro::NamedCode kLayouts[] = {{"matrix", nuro::kYFastest},
                                    {"surface", nuro::kXFastest}};

// The elements of the options list of nuro_interp and nuro_interp_rows,
// read by name (the brief is at nuro_interp).
enum OptionSlot {
  kMethod, kEdge, kNaRule, kPeriodic, kPoints, kLayout, kFirstRow, kRowCount,
  kLayers, kReverseX, kReverseY, kOptionCount
};
const char* const kOptionNames[kOptionCount] = {
    "method",    "edge", "na",     "periodic",  "points",   "layout",
    "first_row", "rows", "layers", "reverse_x", "reverse_y"};

// `options` must be a list whose every element is named by kOptionNames:
// an element of another name is a misspelt option, never ignored.
void check_option_names(SEXP options) {
  if (TYPEOF(options) != VECSXP) Rf_error("`options` must be a named list");
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(options); ++i) {
    const char* name =
        TYPEOF(names) == STRSXP ? CHAR(STRING_ELT(names, i)) : "";
    bool known = false;
    for (const char* option : kOptionNames) {
      known = known || std::strcmp(name, option) == 0;
    }
    if (!known) {
      Rf_error("`options` has an element \"%s\" that is no option", name);
    }
  }
}

// Option `slot` as one integer, NA when it is no single integer.
int option_value(SEXP options, int slot) {
  SEXP v = nuro::list_get(options, kOptionNames[slot]);
  if (v == R_NilValue) Rf_error("`options$%s` is missing", kOptionNames[slot]);
  if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1) return NA_INTEGER;
  return INTEGER(v)[0];
}

// Option `slot` in lo..hi (an R error otherwise).
int option_in(SEXP options, int slot, int lo, int hi) {
  const int value = option_value(options, slot);
  if (value == NA_INTEGER || value < lo || value > hi) {
    Rf_error("`options$%s` must be one integer in %d..%d", kOptionNames[slot],
             lo, hi);
  }
  return value;
}

// Option `slot` as one of the codes of `table` (an R error otherwise).
template <std::size_t N>
int option_code(SEXP options, int slot, const nuro::NamedCode (&table)[N]) {
  const int value = option_value(options, slot);
  for (const nuro::NamedCode& row : table) {
    if (value != NA_INTEGER && value == row.code) return value;
  }
  Rf_error("`options$%s` must be the code of one of its %d values",
           kOptionNames[slot], static_cast<int>(N));
  return 0;
}

bool option_flag(SEXP options, int slot) {
  return option_in(options, slot, 0, 1) == 1;
}

// Coerces each of the n objects in v to a double vector, in place, kept by
// `memory`.
void coerce_kept(SEXP* v, int n, nuro::RunMemory* memory) {
  for (int i = 0; i < n; ++i) v[i] = memory->keep(Rf_coerceVector(v[i], REALSXP));
}

// An axis as the core reads it: itself, or when `reversed` a reversed copy
// (in `memory`), the axis of the mirrored grid.
const double* axis_in_order(SEXP v, bool reversed, nuro::RunMemory* memory) {
  const R_xlen_t n = Rf_xlength(v);
  const double* g = REAL(v);
  if (!reversed) return g;
  double* r = memory->take<double>(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) r[i] = g[n - 1 - i];
  return r;
}

// Where the values of `layers` layers of `rows` source rows each (from
// source row `first`, in the order of y as given) lie, for the increasing
// axes: the source's rows follow y (layout 0) or its x is fastest (1); a
// reversed axis runs backwards through the source.
nuro::GridValues grid_values(const double* z, int layout, R_xlen_t nx,
                             R_xlen_t ny, R_xlen_t first, R_xlen_t rows,
                             bool x_reversed, bool y_reversed,
                             R_xlen_t layers) {
  const std::ptrdiff_t row = layout == 0 ? 1 : nx;
  const std::ptrdiff_t col = layout == 0 ? rows : 1;
  nuro::GridValues v = {z, -first * row, row, col, nx * rows, layers};
  if (y_reversed) {
    v.base += (ny - 1) * row;
    v.row_step = -row;
  }
  if (x_reversed) {
    v.base += (nx - 1) * col;
    v.col_step = -col;
  }
  return v;
}

// The source rows (in the order of y as given) that the targets `yt` read
// must lie in first .. first + rows - 1 when only those are held.
void check_window(const double* y, R_xlen_t ny, bool y_reversed,
                  SEXP yt, int method, nuro::EdgeRule edge, R_xlen_t first,
                  R_xlen_t rows) {
  if (first == 0 && rows == ny) return;
  std::ptrdiff_t* table = scratch<std::ptrdiff_t>(static_cast<std::size_t>(ny) + 2);
  std::ptrdiff_t lo, hi;
  if (!nuro::interp_rows_needed(y, ny, REAL(yt), Rf_xlength(yt), method, edge,
                                table, &lo, &hi)) {
    return;
  }
  if (y_reversed) {
    const std::ptrdiff_t flipped = ny - 1 - hi;
    hi = ny - 1 - lo;
    lo = flipped;
  }
  if (lo < first || hi >= first + rows) {
    Rf_error("the targets read source rows %.0f to %.0f, outside the %.0f rows held (%.0f to %.0f)",
             static_cast<double>(lo + 1), static_cast<double>(hi + 1),
             static_cast<double>(rows), static_cast<double>(first + 1),
             static_cast<double>(first + rows));
  }
}

}  // namespace

namespace {

// An interpolation checked and ready to run: plain pointers into the R
// objects that the run's memory holds, and the sizes.
struct InterpJob {
  nuro::GridValues values;
  const double* x;
  R_xlen_t nx;
  const double* y;
  R_xlen_t ny;
  const double* xt;
  R_xlen_t nxt;
  const double* yt;
  R_xlen_t nyt;
  nuro::InterpOptions rules;
  bool points;
  nuro::ResultLayout layout;
  double* out;
  std::ptrdiff_t* index_scratch;
  double* real_scratch;
  int threads;
};

// Checks nuro_interp's arguments (R errors as its brief says), allocates
// the result and the scratch in `memory`, and returns the job that runs
// without R.
InterpJob prepare_interp(SEXP z, SEXP x, SEXP y, SEXP xt, SEXP yt,
                         SEXP options, SEXP threads, nuro::RunMemory* memory) {
  check_option_names(options);
  const int method = option_code(options, kMethod, kMethods);
  const nuro::InterpOptions rules = {
      method, static_cast<nuro::EdgeRule>(option_code(options, kEdge, kEdges)),
      option_code(options, kNaRule, kNaRules) == 1,
      option_flag(options, kPeriodic), true};
  const bool points = option_flag(options, kPoints);
  const int layout = option_code(options, kLayout, kLayouts);
  const int layers = option_in(options, kLayers, 1, INT_MAX);
  SEXP v[5] = {z, x, y, xt, yt};
  coerce_kept(v, 5, memory);
  const R_xlen_t nx = Rf_xlength(v[1]), ny = Rf_xlength(v[2]);
  const R_xlen_t first = option_in(options, kFirstRow, 0, INT_MAX);
  const R_xlen_t rows = option_in(options, kRowCount, 0, INT_MAX);
  if (first + rows > ny) {
    Rf_error("the rows held (%.0f from %.0f) run past the %.0f rows of `y`",
             static_cast<double>(rows), static_cast<double>(first + 1),
             static_cast<double>(ny));
  }
  const R_xlen_t nxt = Rf_xlength(v[3]), nyt = Rf_xlength(v[4]);
  if (points && nyt != nxt) {
    Rf_error("`xt` and `yt` have different lengths (%.0f and %.0f)",
             static_cast<double>(nxt), static_cast<double>(nyt));
  }
  const bool reads = nx >= 2 && ny >= 2;
  if (reads && static_cast<double>(Rf_xlength(v[0])) <
                   static_cast<double>(nx) * rows * layers) {
    Rf_error("`z` has %.0f values, fewer than %d layers of %.0f x %.0f nodes",
             static_cast<double>(Rf_xlength(v[0])), layers,
             static_cast<double>(rows), static_cast<double>(nx));
  }
  const bool x_reversed = option_flag(options, kReverseX);
  const bool y_reversed = option_flag(options, kReverseY);
  const double* xs = axis_in_order(v[1], x_reversed, memory);
  const double* ys = axis_in_order(v[2], y_reversed, memory);
  if (reads) {
    check_window(ys, ny, y_reversed, v[4], method, rules.edge, first, rows);
  }
  const double per_layer = points ? static_cast<double>(nxt)
                                  : static_cast<double>(nxt) * nyt;
  if (per_layer * layers > static_cast<double>(R_XLEN_T_MAX)) {
    Rf_error("a result of %.0f values is longer than R's longest vector",
             per_layer * layers);
  }
  SEXP out = memory->set_result(Rf_allocVector(
      REALSXP, static_cast<R_xlen_t>(per_layer) * layers));
  InterpJob job = {
      grid_values(REAL(v[0]), layout, nx, ny, first, rows, x_reversed,
                  y_reversed, layers),
      xs, nx, ys, ny, REAL(v[3]), nxt, REAL(v[4]), nyt, rules, points,
      layout == 0 ? nuro::kYFastest : nuro::kXFastest, REAL(out), nullptr,
      nullptr, nuro::thread_count(threads)};
  if (points) {
    job.index_scratch =
        memory->take<std::ptrdiff_t>(nuro::interp_points_index_scratch(nx, ny));
  } else {
    job.index_scratch = memory->take<std::ptrdiff_t>(
        nuro::interp_grid_index_scratch(nx, ny, nxt, nyt));
    job.real_scratch =
        memory->take<double>(nuro::interp_grid_real_scratch(method, nxt, nyt));
  }
  return job;
}

// The core's run of a prepared job; `check` as the core takes it.
void run_interp(const InterpJob& j, nuro::InterruptCheck check) {
  if (j.points) {
    nuro::interp_points(j.values, j.x, j.nx, j.y, j.ny, j.xt, j.yt, j.nxt,
                        j.rules, NA_REAL, j.out, j.index_scratch, j.threads,
                        check);
  } else {
    nuro::interp_grid(j.values, j.x, j.nx, j.y, j.ny, j.xt, j.nxt, j.yt,
                      j.nyt, j.rules, j.layout, NA_REAL, j.out,
                      j.index_scratch, j.real_scratch, j.threads, check);
  }
}

}  // namespace

// .Call entry behind interp2grid(), interp2points() and the raster methods:
// every method with the edge, NA and periodic rules, a source in either
// layout, a window of its rows and several layers, on several threads.
//
// nuro_interp(z, x, y, xt, yt, options, threads)
//   z        grid values, coerced to double: `layers` layers one after the
//            other, each of nx * rows values (rows from options) in the
//            layout of options[6]
//   x, y     the grid's full column and row coordinates, coerced to double,
//            lengths nx and ny; the source's columns and rows are in their
//            order
//   xt, yt   target coordinates, coerced to double; for points of equal
//            lengths np, otherwise of lengths nxt and nyt
//   options  a list of single integers, each by its name (kOptionNames;
//            an element of another name is an error): `method` a method
//            code (kMethods), `edge` the edge rule (kEdges: "na",
//            "nearest"), `na` the NA rule (kNaRules: "propagate", "omit"),
//            `periodic` a periodic x (0, 1), `points` (0 a grid result, 1
//            one value per point), `layout` of z and of a grid result
//            (kLayouts: "matrix", rows follow y: the value at source row r,
//            column c at z[r + c * rows]; "surface", x fastest: at
//            z[c + r * nx]), `first_row` the first source row held (from 0,
//            in the order of y) and `rows` the number of rows held,
//            `layers` the number of layers (at least 1), and `reverse_x`,
//            `reverse_y` whether x and y are reversed (0, 1): a reversed
//            (decreasing) axis is read as the increasing axis of the
//            mirrored grid, without a copy of z; an axis not reversed is
//            scanned as it is, in any order
//   threads  integer: at most this many threads (values below 1 count as 1)
// Returns a double vector without attributes: per layer, nyt * nxt values
// in the layout of z (the value for (xt[l], yt[k]) at k + l * nyt, or at
// l + k * nxt), or np values; NA where no cell holds a target. The bits do
// not depend on the thread count, the layout, the window or the layers,
// and equal those of the interp2grid entry for methods 1 to 3 with the
// default rules, except where that entry overflows on huge values. Errors:
// a malformed `options`, too few values in `z`, a window that misses rows
// the targets read, points of unequal lengths, a result longer than R's
// longest vector. A user interrupt is honoured every few milliseconds.
extern "C" SEXP nuro_interp(SEXP z, SEXP x, SEXP y, SEXP xt, SEXP yt,
                            SEXP options, SEXP threads) {
  SEXP list = PROTECT(nuro::RunMemory::new_list());
  nuro::RunMemory memory(list);
  run_interp(prepare_interp(z, x, y, xt, yt, options, threads, &memory),
             R_CheckUserInterrupt);
  UNPROTECT(1);
  return nuro::RunMemory::release_result(list);
}

// .Call entry behind interp_rows_needed().
//
// nuro_interp_rows(y, yt, options)
//   y        grid row coordinates, coerced to double, length ny, increasing
//            or decreasing (first value above the last)
//   yt       target y coordinates, coerced to double
//   options  a list of the elements `method` and `edge` of nuro_interp's
//            options
// Returns c(first, last), the source rows (from 1, in the order of y) that
// the targets' cells read, or integer(0) when no target lies in a cell.
extern "C" SEXP nuro_interp_rows(SEXP y, SEXP yt, SEXP options) {
  check_option_names(options);
  const int method = option_code(options, kMethod, kMethods);
  const nuro::EdgeRule edge =
      static_cast<nuro::EdgeRule>(option_code(options, kEdge, kEdges));
  SEXP list = PROTECT(nuro::RunMemory::new_list());
  nuro::RunMemory memory(list);
  SEXP v[2] = {y, yt};
  coerce_kept(v, 2, &memory);
  const R_xlen_t ny = Rf_xlength(v[0]);
  const bool reversed = ny >= 2 && REAL(v[0])[0] > REAL(v[0])[ny - 1];
  const double* ys = axis_in_order(v[0], reversed, &memory);
  std::ptrdiff_t* table = scratch<std::ptrdiff_t>(static_cast<std::size_t>(ny) + 2);
  std::ptrdiff_t lo, hi;
  const bool any = nuro::interp_rows_needed(ys, ny, REAL(v[1]),
                                            Rf_xlength(v[1]), method, edge,
                                            table, &lo, &hi);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, any ? 2 : 0));
  if (any) {
    INTEGER(out)[0] = static_cast<int>((reversed ? ny - 1 - hi : lo) + 1);
    INTEGER(out)[1] = static_cast<int>((reversed ? ny - 1 - lo : hi) + 1);
  }
  UNPROTECT(2);
  return out;
}

// .Call entry: the interpolation contract that R reads when the package
// loads (R/contract.R): `methods` the method codes by name, in the order R
// lists them; `entry_methods` the codes that the interp2grid entry takes;
// `edges`, `na_rules` and `layouts` the codes of those options by name;
// `options` the names of the elements of nuro_interp's options list.
extern "C" SEXP nuro_interp_contract() {
  const char* const names[] = {"methods", "entry_methods", "edges",
                               "na_rules", "layouts", "options"};
  SEXP values[6];
  values[0] = PROTECT(nuro::code_table(kMethods));
  // The entry's methods are those that read a grid of one cell.
  int entry = 0;
  for (const nuro::NamedCode& row : kMethods) {
    entry += nuro::interp_reads_grid(row.code, 2, 2);
  }
  values[1] = PROTECT(Rf_allocVector(INTSXP, entry));
  entry = 0;
  for (const nuro::NamedCode& row : kMethods) {
    if (nuro::interp_reads_grid(row.code, 2, 2)) {
      INTEGER(values[1])[entry++] = row.code;
    }
  }
  values[2] = PROTECT(nuro::code_table(kEdges));
  values[3] = PROTECT(nuro::code_table(kNaRules));
  values[4] = PROTECT(nuro::code_table(kLayouts));
  values[5] = PROTECT(nuro::name_table(kOptionNames));
  SEXP out = nuro::named_list(names, values, 6);
  UNPROTECT(6);
  return out;
}
