// Polygon clipping by axis-aligned cells (see clip.h).
#include "interp/clip.h"

#include <cmath>

namespace nuro {
namespace {

// The half-plane kept by one side of a cell: coordinate `axis` (0 for x,
// 1 for y) at least `bound` (keep_above) or at most it.
struct HalfPlane {
  int axis;
  double bound;
  bool keep_above;
};

double along(const ClipPolygon& p, int i, int axis) {
  return axis == 0 ? p.x[i] : p.y[i];
}

bool inside(const ClipPolygon& p, int i, const HalfPlane& h) {
  const double v = along(p, i, h.axis);
  return h.keep_above ? v >= h.bound : v <= h.bound;
}

// Where the edge from vertex i to vertex j meets the half-plane's
// boundary: the boundary's coordinate exactly, the other one interpolated.
void crossing(const ClipPolygon& p, int i, int j, const HalfPlane& h,
              ClipPolygon* out) {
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
void clip_by(const ClipPolygon& in, const HalfPlane& h, ClipPolygon* out) {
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

double shoelace(const ClipPolygon& p) {
  double twice = 0.0;
  for (int i = 0; i < p.n; ++i) {
    const int j = (i + 1) % p.n;
    twice = twice + (p.x[i] * p.y[j] - p.x[j] * p.y[i]);
  }
  return std::fabs(twice) / 2.0;
}

}  // namespace

void clip_to_strip(const double* qx, const double* qy, double y0,
                   ClipPolygon* strip, double* west, double* east) {
  ClipPolygon quad;
  quad.n = 4;
  for (int i = 0; i < 4; ++i) {
    quad.x[i] = qx[i];
    quad.y[i] = qy[i];
  }
  ClipPolygon above;
  clip_by(quad, {1, y0, true}, &above);
  clip_by(above, {1, y0 + 1.0, false}, strip);
  *west = 1.0;
  *east = 0.0;
  for (int i = 0; i < strip->n; ++i) {
    if (i == 0 || strip->x[i] < *west) *west = strip->x[i];
    if (i == 0 || strip->x[i] > *east) *east = strip->x[i];
  }
}

void strip_full_span(const ClipPolygon& strip, double y0, double* lo,
                     double* hi) {
  // The polygon's extent along each of the strip's lines: the clipping
  // puts its vertices on a line exactly on it.
  double low[2] = {1.0, 1.0}, high[2] = {0.0, 0.0};
  const double line[2] = {y0, y0 + 1.0};
  for (int i = 0; i < strip.n; ++i) {
    for (int s = 0; s < 2; ++s) {
      if (strip.y[i] != line[s]) continue;
      const bool first = low[s] > high[s];
      if (first || strip.x[i] < low[s]) low[s] = strip.x[i];
      if (first || strip.x[i] > high[s]) high[s] = strip.x[i];
    }
  }
  if (low[0] > high[0] || low[1] > high[1]) {
    *lo = 1.0;
    *hi = 0.0;
    return;
  }
  *lo = low[0] > low[1] ? low[0] : low[1];
  *hi = high[0] < high[1] ? high[0] : high[1];
}

double strip_area_west_of(const ClipPolygon& strip, double x0) {
  ClipPolygon west;
  clip_by(strip, {0, x0, false}, &west);
  return west.n < 3 ? 0.0 : shoelace(west);
}

double strip_area(const ClipPolygon& strip) {
  return strip.n < 3 ? 0.0 : shoelace(strip);
}

}  // namespace nuro
