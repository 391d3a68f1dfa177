# The synthetic sources of the raster benchmarks (bench/raster.R,
# bench/warp_reproject.R, bench/raster_phases.R), built the same way in
# each, and the machine's load beside their figures.

# An n x n Float64 GeoTIFF, uncompressed, in UTM zone 33N with 10 m cells:
# a smooth field with a little noise.
write_utm_source <- function(file, n) {
  r <- terra::rast(nrows = n, ncols = n, xmin = 5e5, xmax = 5e5 + 10 * n,
                   ymin = 4e6, ymax = 4e6 + 10 * n, crs = "EPSG:32633")
  xy <- terra::xyFromCell(r, seq_len(terra::ncell(r)))
  terra::values(r) <- sin(xy[, 1] / 3000) * cos(xy[, 2] / 2000) +
    stats::rnorm(terra::ncell(r), sd = 0.01)
  terra::writeRaster(r, file, overwrite = TRUE, datatype = "FLT8S",
                     gdal = "COMPRESS=NONE")
  invisible(file)
}

# The machine's load average over 1, 5 and 15 minutes, printed beside the
# figures: those of a shared machine are read against it.
load_average <- function() {
  if (!file.exists("/proc/loadavg")) return("unknown")
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
