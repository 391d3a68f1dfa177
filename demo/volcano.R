# Upsample R's built-in volcano heights (Maunga Whau, a 10 m grid of 87 x 61
# nodes) four times along each axis with every interpolation method, on the
# real spacing in metres, and draw the results in one PNG file: one map per
# method, with the same colour key and contours, and a close-up of the
# summit where "bicubic" and "bilinear" part, coloured by their difference.
#
# Where the picture goes: nuro-volcano.png in the working directory, where
# it outlives the R session (a file in tempdir() is deleted when Rscript
# exits), or the path set by options(NURO.demo.file = "path/to/file.png")
# before running the demo. The demo prints the file's full path.
library(NURO)

file <- getOption("NURO.demo.file", "nuro-volcano.png")

# volcano's rows run from south to north and its columns from east to west
# (?volcano). In image() layout, one row per x, with x east and y north on
# the 10 m spacing: a surface list as image(), persp() and contour() take it.
surface <- list(x = 10 * (seq_len(ncol(volcano)) - 1),
                y = 10 * (seq_len(nrow(volcano)) - 1),
                z = t(volcano[, ncol(volcano):1]))
xnew <- seq(min(surface$x), max(surface$x), length.out = 4 * length(surface$x))
ynew <- seq(min(surface$y), max(surface$y), length.out = 4 * length(surface$y))

methods <- c(bilinear = "bilinear: corners weighted linearly",
             bicubic = "bicubic: Hermite, slopes over the real spacing",
             cubic = "cubic: Lagrange through the nearest real nodes",
             hermite = "hermite: slopes per grid step (10x too steep here)",
             lagrange = "lagrange: nodes one cell apart (right on even grids)")
# A surface list in gives a surface list out, one row of z per xnew, as
# image() wants it; "hermite" and "lagrange" warn once that they do not
# suit this 10 m grid, which the last two panels show on purpose.
fits <- suppressWarnings(lapply(names(methods), function(m)
  interp2grid(surface, xnew, ynew, m)$z))
names(fits) <- names(methods)
print(sapply(fits, range))
difference <- fits$bicubic - fits$bilinear
cat(sprintf("bicubic - bilinear: from %.2f m to %.2f m\n", min(difference),
            max(difference)))

# Heights are whole metres, so bilinear maps have plateaus at exactly those
# heights; contours half a metre off them show the shape instead.
levels <- seq(95.5, 195.5, by = 10)
heights <- range(unlist(fits))
palette <- hcl.colors(100, "Terrain 2")
spread <- max(abs(difference))
diverging <- hcl.colors(101, "Blue-Red 3")

# The close-up: the crater and its rim, with 2 m contours.
zoom <- list(x = c(200, 380), y = c(220, 380))
fine_levels <- seq(151.5, 195.5, by = 2)

map <- function(z, title, col, zlim, xlim = range(xnew), ylim = range(ynew)) {
  image(xnew, ynew, z, col = col, zlim = zlim, asp = 1, useRaster = TRUE,
        xlim = xlim, ylim = ylim, xlab = "east (m)", ylab = "north (m)",
        main = title, cex.main = 1)
}
key <- function(col, zlim, label) {
  par(mar = c(4, 1, 3, 4.5))
  image(1, seq(zlim[1], zlim[2], length.out = length(col)),
        matrix(seq_along(col), 1), col = col, axes = FALSE, xlab = "",
        ylab = "", useRaster = TRUE)
  axis(4, las = 1)
  mtext(label, side = 4, line = 3.2, cex = 0.8)
  box()
}

png(file, width = 1500, height = 1250, res = 110)
layout(matrix(c(1, 2, 3, 7, 4, 5, 6, 8), 2, byrow = TRUE),
       widths = c(1, 1, 1, 0.22))
par(mar = c(4, 4, 3, 1))
for (m in names(methods)) {
  map(fits[[m]], methods[[m]], palette, heights)
  contour(xnew, ynew, fits[[m]], levels = levels, add = TRUE,
          drawlabels = FALSE, lwd = 0.6)
  if (m == "bicubic") rect(zoom$x[1], zoom$y[1], zoom$x[2], zoom$y[2], lty = 2)
}
map(difference, "close-up of the box: bilinear dashed, bicubic solid",
    diverging, c(-spread, spread), zoom$x, zoom$y)
contour(xnew, ynew, fits$bilinear, levels = fine_levels, add = TRUE,
        drawlabels = FALSE, lwd = 0.8, lty = 2)
contour(xnew, ynew, fits$bicubic, levels = fine_levels, add = TRUE,
        drawlabels = FALSE, lwd = 0.8)
key(palette, heights, "height (m)")
key(diverging, c(-spread, spread), "bicubic - bilinear (m)")
invisible(dev.off())
cat("Wrote", normalizePath(file), "\n")
