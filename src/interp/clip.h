// The exact overlap of a polygon with one axis-aligned cell, for the
// aggregating methods under reprojection: a target cell, its corners taken
// to the source's pixel space, is a quadrilateral whose edges are straight
// there (the control mesh is bilinear between nodes, so only the corners
// are transformed), and each source cell it touches weighs by the area the
// two share. The polygon is clipped by the cell's four half-planes in turn
// (Sutherland and Hodgman 1974, Commun. ACM 17, 32-42), which is exact for
// any subject polygon against a convex window, and the area of what is
// left is the shoelace sum.
#ifndef NURO_INTERP_CLIP_H
#define NURO_INTERP_CLIP_H

#include <cstddef>

namespace nuro {

// Vertices a polygon may reach while a quadrilateral is clipped by four
// half-planes: each pass at most doubles them (a convex one gains one at
// most, but a quadrilateral folded over near a singularity of the
// transformation need not be convex).
constexpr int kClipVertices = 64;

// The area that the quadrilateral (qx[i], qy[i]), i = 0..3, in order
// around it (either way round), shares with the cell [x0, x0 + 1] by
// [y0, y0 + 1]. The operations follow a fixed order, so the same corners
// give the same bits.
double quad_cell_overlap(const double* qx, const double* qy, double x0,
                         double y0);

// The quadrilateral's own area (the shoelace sum, unsigned).
double quad_area(const double* qx, const double* qy);

}  // namespace nuro

#endif  // NURO_INTERP_CLIP_H
