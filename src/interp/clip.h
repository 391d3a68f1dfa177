// The exact overlap of a polygon with axis-aligned cells, for the
// aggregating methods under reprojection: a target cell, its corners taken
// to the source's pixel space, is a quadrilateral whose edges are straight
// there (the control mesh is bilinear between nodes, so only the corners
// are transformed), and each source cell it touches weighs by the area the
// two share. The polygon is clipped by half-planes in turn (Sutherland and
// Hodgman 1974, Commun. ACM 17, 32-42), which is exact for any subject
// polygon against a convex window: once by a row's strip, then by each
// cell's sides along it. The area of what is left is the shoelace sum.
#ifndef NURO_INTERP_CLIP_H
#define NURO_INTERP_CLIP_H

namespace nuro {

// Vertices a polygon may reach while a quadrilateral is clipped by four
// half-planes: each pass at most doubles them (a convex one gains one at
// most, but a quadrilateral folded over near a singularity of the
// transformation need not be convex).
constexpr int kClipVertices = 64;

struct ClipPolygon {
  double x[kClipVertices];
  double y[kClipVertices];
  int n;
};

// The part of the quadrilateral (qx[i], qy[i]), i = 0..3, in order around
// it (either way round), in the strip y0 <= y <= y0 + 1; its x extent in
// *west, *east (west > east when the part is empty).
void clip_to_strip(const double* qx, const double* qy, double y0,
                   ClipPolygon* strip, double* west, double* east);

// The x span [*lo, *hi] over which a convex polygon within the strip from
// y0 (clip_to_strip) covers the strip's whole height: where it meets both
// the strip's lines; *lo > *hi when it does not. A cell of the strip
// within this span lies wholly inside the polygon.
void strip_full_span(const ClipPolygon& strip, double y0, double* lo,
                     double* hi);

// The area of a polygon within a strip (clip_to_strip) west of x = x0,
// and its whole area: a cell's overlap is the difference of the areas
// west of its two sides, each side clipped once for the cells on both of
// its sides. The operations follow a fixed order, so the same corners
// give the same bits.
double strip_area_west_of(const ClipPolygon& strip, double x0);
double strip_area(const ClipPolygon& strip);

}  // namespace nuro

#endif  // NURO_INTERP_CLIP_H
