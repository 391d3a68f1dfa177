// Where the damping of a problem min ||A x - b||^2 + damp^2 ||x||^2 is
// applied, decided once for every route (a matrix, R functions, rows
// spread over processes): by the iteration itself (the rotation of LSQR,
// the Q-hat of LSMR), or as n rows damp I stacked below the operator where
// the iteration's own damping cannot stand for them: under a column
// scaling (the damping of the scaled unknowns differs per column) or from
// a start (the correction's damping is not the solution's).
#ifndef NURO_KRYLOV_DAMPING_H
#define NURO_KRYLOV_DAMPING_H

namespace nuro {

struct Damping {
  double problem = 0.0;    // damp as asked for: the problem is damped if > 0
  double iteration = 0.0;  // applied by the iteration (in the solve's units)
  double stacked = 0.0;    // the rows damp I below the operator, or 0
};

// damp >= 0; unit the uniform power-of-two column factor (1: none).
inline Damping decide_damping(double damp, double unit, bool scaled_columns,
                              bool from_start) {
  Damping d;
  d.problem = damp;
  const bool stacked = damp > 0.0 && (scaled_columns || from_start);
  d.stacked = stacked ? damp : 0.0;
  d.iteration = stacked ? 0.0 : damp * unit;
  return d;
}

}  // namespace nuro

#endif  // NURO_KRYLOV_DAMPING_H
