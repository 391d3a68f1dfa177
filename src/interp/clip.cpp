// Polygon clipping by an axis-aligned cell (see clip.h).
#include "interp/clip.h"

#include <cmath>

namespace nuro {
namespace {

// A polygon of up to kClipVertices vertices.
struct Polygon {
  double x[kClipVertices];
  double y[kClipVertices];
  int n;
};

// The half-plane kept by one side of the cell: coordinate `axis` (0 for
// x, 1 for y) at least `bound` (keep_above) or at most it.
struct HalfPlane {
  int axis;
  double bound;
  bool keep_above;
};

double along(const Polygon& p, int i, int axis) {
  return axis == 0 ? p.x[i] : p.y[i];
}

bool inside(const Polygon& p, int i, const HalfPlane& h) {
  const double v = along(p, i, h.axis);
  return h.keep_above ? v >= h.bound : v <= h.bound;
}

// Where the edge from vertex i to vertex j meets the half-plane's
// boundary: the boundary's coordinate exactly, the other one interpolated.
void crossing(const Polygon& p, int i, int j, const HalfPlane& h,
              Polygon* out) {
  const double a = along(p, i, h.axis), b = along(p, j, h.axis);
  const double t = (h.bound - a) / (b - a);
  const int k = out->n++;
  if (h.axis == 0) {
    out->x[k] = h.bound;
    out->y[k] = p.y[i] + t * (p.y[j] - p.y[i]);
  } else {
    out->x[k] = p.x[i] + t * (p.x[j] - p.x[i]);
    out->y[k] = h.bound;
  }
}

// One Sutherland-Hodgman pass: the part of `in` inside the half-plane.
void clip_by(const Polygon& in, const HalfPlane& h, Polygon* out) {
  out->n = 0;
  for (int i = 0; i < in.n; ++i) {
    const int j = (i + 1) % in.n;
    const bool in_i = inside(in, i, h), in_j = inside(in, j, h);
    if (in_i) {
      const int k = out->n++;
      out->x[k] = in.x[i];
      out->y[k] = in.y[i];
    }
    if (in_i != in_j) crossing(in, i, j, h, out);
  }
}

double shoelace(const double* x, const double* y, int n) {
  double twice = 0.0;
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    twice = twice + (x[i] * y[j] - x[j] * y[i]);
  }
  return std::fabs(twice) / 2.0;
}

}  // namespace

double quad_cell_overlap(const double* qx, const double* qy, double x0,
                         double y0) {
  Polygon a, b;
  a.n = 4;
  for (int i = 0; i < 4; ++i) {
    a.x[i] = qx[i];
    a.y[i] = qy[i];
  }
  const HalfPlane sides[4] = {{0, x0, true}, {0, x0 + 1.0, false},
                              {1, y0, true}, {1, y0 + 1.0, false}};
  clip_by(a, sides[0], &b);
  clip_by(b, sides[1], &a);
  clip_by(a, sides[2], &b);
  clip_by(b, sides[3], &a);
  return a.n < 3 ? 0.0 : shoelace(a.x, a.y, a.n);
}

double quad_area(const double* qx, const double* qy) {
  return shoelace(qx, qy, 4);
}

}  // namespace nuro
