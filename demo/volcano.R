# Upsample R's built-in volcano heights (87 x 61 nodes) four times along
# each axis with each interpolation method, and draw the three results side
# by side in one PNG file.
library(NURO)

# Node numbers as coordinates: the Hermite slopes are differences per grid
# step times the cell width, the usual derivative estimates at unit spacing.
y <- seq_len(nrow(volcano))   # rows of volcano follow y
x <- seq_len(ncol(volcano))
ynew <- seq(min(y), max(y), length.out = 4 * length(y))
xnew <- seq(min(x), max(x), length.out = 4 * length(x))

methods <- c("bilinear", "hermite", "lagrange")
fits <- lapply(methods, function(m) interp2grid(volcano, x, y, xnew, ynew, m))
names(fits) <- methods
print(vapply(fits, range, numeric(2)))

file <- file.path(getwd(), "nuro-volcano.png")
png(file, width = 1500, height = 700, res = 110)
op <- par(mfrow = c(1, 3), mar = c(2, 2, 3, 1))
for (m in methods) {
  image(xnew, ynew, t(fits[[m]]), col = terrain.colors(100), asp = 1,
        main = sprintf("%s, %d x %d", m, length(ynew), length(xnew)),
        xlab = "", ylab = "")
  contour(xnew, ynew, t(fits[[m]]), add = TRUE, nlevels = 12, drawlabels = FALSE)
}
par(op)
invisible(dev.off())
cat("Wrote", file, "\n")
