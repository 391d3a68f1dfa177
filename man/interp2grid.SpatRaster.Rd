\name{interp2grid.SpatRaster}
\alias{interp2grid.SpatRaster}
\alias{interp2points.SpatRaster}
\title{Resample a terra SpatRaster, in Memory, in Blocks or on Future Workers}
\description{
  Interpolates every layer of a \pkg{terra} \code{SpatRaster} onto the
  geometry of another raster (its extent, resolution and CRS, which may
  differ from the source's: the result is then reprojected), or at
  points, with NURO's bilinear and bicubic methods; onto a template also
  by the nearest cell and by aggregation (average, sum, mode, minimum,
  maximum, median, quartiles), as gdalwarp and \pkg{terra} do, in the
  same CRS or reprojected. The result is a
  \code{SpatRaster}, in memory or written to a file. A raster larger than
  the memory budget is done in blocks of rows, each reading only the source
  rows it needs; with a \pkg{future} plan the blocks run on its workers.
  Every route gives the same values, bit for bit, on any number of threads.
}
\usage{
\method{interp2grid}{SpatRaster}(z, template, xnew = NULL, ynew = NULL,
            method = "bilinear", edge = c("nearest", "na"),
            na = c("propagate", "omit", "gdal"), periodic = NULL,
            filename = "",
            overwrite = FALSE, wopt = list(), memory = NULL, future = NULL,
            threads = NULL, support = FALSE,
            downsample = c("widen", "point"), transform_error = 0.001,
            \dots)

\method{interp2points}{SpatRaster}(z, points, method = "bilinear",
            edge = c("nearest", "na"), na = c("propagate", "omit", "gdal"),
            periodic = NULL, memory = NULL, threads = NULL, \dots)
}
\arguments{
  \item{z}{the source, a \code{SpatRaster} with at least 2 rows and 2
    columns, one or several layers, in memory or on file.}
  \item{template}{a \code{SpatRaster} whose geometry the result takes:
    extent, number of rows and columns, CRS (its values and layers are not
    used). Its CRS may differ from that of \code{z}: the result is then
    reprojected (see Details). A template without a CRS takes that of
    \code{z}, and a message says so.}
  \item{xnew, ynew}{instead of \code{template}: target x and y coordinates,
    numeric vectors in any order, as for the matrix method. The result is
    then the matrix that method gives (rows follow \code{ynew}, columns
    \code{xnew}) for a one-layer source, and an array with one such slice
    per layer for several.}
  \item{points}{a two-column matrix of x and y coordinates, or a
    \code{SpatVector} of points in the CRS of \code{z}.}
  \item{method}{the method by the name a \pkg{terra} user types (possibly
    abbreviated); see the tables in Details: \code{"bilinear"} (the
    default), \code{"cubic"}, \code{"bicubic"} or \code{"lagrange"}; the
    nearest cell, \code{"near"}; or one of the aggregating methods
    \code{"average"}, \code{"sum"}, \code{"rms"}, \code{"mode"},
    \code{"min"}, \code{"max"}, \code{"median"}, \code{"med"},
    \code{"q1"}, \code{"q3"} (with a \code{template} only).
    A categorical layer of \code{z} (a factor, such as land cover) is
    refused by every method but \code{"near"} and \code{"mode"}: its
    classes are labels, and these two keep them (see Output files).}
  \item{edge}{what a target between the outermost cell centres and the
    raster's edge, half a cell beyond them, gets: \code{"nearest"} (the
    default; the stencil clamped to the edge nodes, as \pkg{terra} and GDAL
    give it) or \code{"na"}. A target beyond the raster's edge is
    \code{NA} either way.}
  \item{na}{\code{"propagate"} (the default): a stencil that meets an
    \code{NA} cell gives \code{NA}. \code{"omit"}: bilinear uses the valid
    corners with their weights renormalised, the cubic methods fall back to
    that bilinear value where their stencil meets an \code{NA}.
    \code{"gdal"}: gdalwarp's (and \code{terra::resample()}'s) rule, the
    same \code{NA} cells and values: a target whose centre falls on an
    \code{NA} cell is \code{NA}; otherwise the kernel's weights are
    renormalised over the valid cells, and cubic convolution falls back to
    that bilinear value where its 4 x 4 stencil meets an \code{NA} or
    leaves the raster. \code{"lagrange"} has no kernel for it. See the NA
    table in Details.}
  \item{periodic}{\code{TRUE} when the columns wrap around (a global
    longitude grid), so that targets across the seam interpolate between
    the last and the first column. \code{NULL} (the default) detects it: a
    lon/lat raster whose extent spans 360 degrees.}
  \item{filename}{a file to write the result to (\code{""}: in memory,
    unless the result does not fit the budget, in which case it goes to a
    temporary GeoTIFF). The format follows the extension, as in
    \code{terra::writeRaster()}; GeoTIFF by default. A name ending in
    \code{.vrt} writes each block as a GeoTIFF tile beside it
    (\code{name_1.tif}, \code{name_2.tif}, \ldots) and joins them by that
    VRT; on future workers each worker then writes its own tiles. A
    relative name is taken in this process's working directory.

    Everything is written under temporary names in the same folder
    (hidden, beginning with a dot) and renamed onto \code{filename} and
    its tiles only when complete, so a run that fails or is interrupted
    leaves every file as it was and removes what it wrote. A name that
    \code{z} is read from (\code{terra::sources(z)}, and the files a source
    VRT joins) is refused, and so is a tile name that exists, before
    anything is opened; with \code{overwrite = TRUE} only the tiles of the
    VRT being replaced may be, and those that the new VRT no longer joins
    are removed with it.}
  \item{overwrite}{\code{TRUE} to replace an existing \code{filename}.}
  \item{wopt}{a named list of \pkg{terra}'s write options, as
    \code{terra::writeRaster()} takes them (\code{datatype},
    \code{filetype}, \code{gdal}, \code{NAflag}, \ldots; not
    \code{filename} or \code{overwrite}, which are arguments here). It
    overrides every default; see \sQuote{Output files} in Details.}
  \item{memory}{the memory budget in bytes, or \code{NULL}: then
    \code{getOption("NURO.memory")} when set, else the share of free memory
    that \pkg{terra} allows itself (\code{terra::terraOptions()}'s
    \code{memfrac}, capped by \code{memmax}).}
  \item{future}{\code{TRUE} to run the blocks as futures on the current
    \code{future::plan()}, \code{FALSE} to run them in this process;
    \code{NULL} (the default) uses the plan only when it has several
    workers that may be on other machines (\code{future::cluster}, a
    scheduler such as \pkg{future.batchtools}): a plan of workers on this
    machine (\code{multisession}, \code{multicore}, \code{callr}), set
    for other work, is slower than this process's threads and is not used
    unless \code{future = TRUE}.}
  \item{threads}{the number of threads (see \code{\link{NURO}}, section
    Threads). On future workers, each worker runs on this many threads,
    and on one when it is \code{NULL}.}
  \item{support}{\code{TRUE} to add, after the layers of values, one
    layer per source layer (named \code{<layer>_support}): the fraction
    of the method's weight, for each target cell, that fell on valid (not
    \code{NA}) source cells; see Details. No peer gives it.}
  \item{downsample}{what \code{"bilinear"} and the cubic convolution
    (\code{"cubic"}, \code{"bicubic"}) do onto a coarser template:
    \code{"widen"} (the default) stretches the kernel by the scale, as
    gdalwarp and \code{terra::resample()} do (for a template in another
    CRS, by the whole target's scale: see Reprojection); \code{"point"}
    samples at the target cell's centre, as the matrix methods do.}
  \item{transform_error}{for a \code{template} in another CRS: the
    largest error, in source cells, of the control mesh that takes the
    target cells to the source's CRS (gdalwarp's \code{-et}, which counts
    in target pixels and defaults to 0.125). 0 transforms every cell
    centre exactly.}
  \item{\dots}{not used; an error when given (\pkg{terra}'s write
    options, such as \code{datatype} or \code{gdal}, go in \code{wopt}).}
}
\details{
  \subsection{Nodes and layout}{
    The nodes are the cell centres (\code{terra::xFromCol()},
    \code{terra::yFromRow()}); rows run north to south as \pkg{terra}
    stores them. A target cell takes the value at its centre. Each layer is
    interpolated on its own; the result has the layer names of \code{z}.
  }
  \subsection{Method names}{
    \pkg{terra}, GDAL and MATLAB call cubic convolution \code{"cubic"}; on
    an evenly spaced grid it is, in the interior, the bicubic Hermite
    surface with central-difference slopes, which is NURO's
    \code{"bicubic"}. NURO's own \code{"cubic"} (Lagrange through the four
    nearest nodes) is another method. This method reads the names as
    \pkg{terra} users mean them:
    \tabular{lll}{
      here \tab matrix method \tab \pkg{terra} / GDAL\cr
      \code{"bilinear"} \tab \code{"bilinear"} \tab \code{"bilinear"}\cr
      \code{"cubic"} \tab \code{"bicubic"} \tab \code{"cubic"}\cr
      \code{"bicubic"} \tab \code{"bicubic"} \tab \code{"cubic"}\cr
      \code{"lagrange"} \tab \code{"cubic"} \tab --\cr
    }
    Each layer's name, time (\code{terra::time()}) and units reach the
    result on every route.

    \pkg{terra}'s \code{"cubicspline"} and \code{"lanczos"} are not
    offered; the error says so.
  }
  \subsection{Nearest cell, aggregation and coarser templates}{
    These methods take, for each target cell, a footprint of source cells
    with weights, and leave its \code{NA} cells out, as gdalwarp leaves
    out its nodata (\code{edge}, \code{na} and \code{periodic} do not
    apply; the widened kernels follow \code{na = "gdal"}). A target whose
    footprint holds no valid cell is \code{NA}. Onto a template in another
    CRS the aggregating methods weigh each source cell by its exact
    overlap with the reprojected target cell, with the same reductions;
    how close gdalwarp comes is measured under Reprojection.
    \tabular{lll}{
      method \tab footprint and value \tab as in\cr
      \code{"near"} \tab the cell under the target's centre (on a
        cell edge, the cell to its east, to its south) \tab gdalwarp,
        \code{terra::resample()}\cr
      \code{"average"} \tab every cell that overlaps the target cell,
        weighted by the fraction of it inside: \eqn{\sum w v / \sum w}
        \tab \code{terra::aggregate(fun = "mean")}, gdalwarp\cr
      \code{"sum"} \tab the same weights, \eqn{\sum w v}: the total is
        kept \tab \code{terra::aggregate(fun = "sum")}, gdalwarp\cr
      \code{"rms"} \tab \eqn{\sqrt{\sum w v^2 / \sum w}} \tab gdalwarp\cr
      \code{"mode"} \tab the value of the largest total weight, the
        smallest such value on a tie \tab \code{terra::aggregate(fun =
        "modal")}\cr
      \code{"min"}, \code{"max"} \tab over the overlapping cells \tab
        \code{terra::aggregate()}, gdalwarp\cr
      \code{"median"} \tab the middle value, the mean of the two middle
        ones for an even count \tab \code{terra::aggregate(fun =
        "median")}\cr
      \code{"med"}, \code{"q1"}, \code{"q3"} \tab the smallest value
        with at least 1/2, 1/4, 3/4 of the count at or below it \tab
        gdalwarp, \code{terra::resample()}\cr
      \code{"bilinear"}, \code{"cubic"} onto a coarser template \tab the
        kernel (triangle, cubic convolution) stretched by the scale along
        each axis, weights renormalised over the valid cells \tab
        gdalwarp, \code{terra::resample()}\cr
    }
    A template is coarser, and the kernel widened (unless
    \code{downsample = "point"}), when along either axis a source cell is
    less than 0.95 of a target cell, gdalwarp's own threshold; otherwise
    the point sampling of the previous sections applies. On an aligned
    factor (\code{terra::aggregate()}'s geometry) the overlaps are whole
    cells, exactly. Where a target cell reaches past the source's edge,
    only the part over the source counts; gdalwarp 3.6 gives the outermost
    source cells the weight of that whole part, so its \code{"average"}
    and \code{"sum"} differ from these there (and its \code{"sum"} no
    longer keeps the total). gdalwarp's \code{"mode"} breaks ties its own
    way.
  }
  \subsection{NA rules against terra's and gdalwarp's}{
    \tabular{llll}{
      method \tab here \tab \code{terra::resample()}, gdalwarp \tab
        \code{terra::extract()}\cr
      \code{"bilinear"} \tab \code{na = "propagate"}: \code{NA} if a
        corner is; \code{"omit"}: valid corners renormalised;
        \code{"gdal"}: as gdalwarp \tab \code{NA} if the cell under the
        centre is, else valid corners renormalised \tab \code{NA} if a
        corner is\cr
      \code{"cubic"} \tab \code{"propagate"}: \code{NA} if the stencil
        meets one; \code{"omit"}: bilinear fallback; \code{"gdal"}: as
        gdalwarp \tab \code{NA} if the centre's cell is, bilinear where
        the 4 x 4 stencil meets an \code{NA} or the edge \tab --\cr
      \code{"near"} \tab the cell under the centre \tab the same \tab
        the same\cr
      aggregating \tab \code{NA} cells left out \tab the same
        (\code{terra::aggregate(na.rm = TRUE)}) \tab --\cr
    }
    \code{na = "gdal"} works under reprojection and in
    \code{interp2points} too.
  }
  \subsection{Reprojection}{
    For a \code{template} in another CRS, each target cell centre is
    taken to the CRS of \code{z} by \pkg{terra}'s transformation (PROJ, as
    \code{terra::project()} takes points) and \code{z} is interpolated
    there (\code{"near"}: the cell under that point). The transformation
    is exact at the nodes of a control mesh and bilinear in between; the
    mesh is halved, over the whole target, until at the midpoints of its
    cells and edges it is within \code{transform_error} source cells of the
    exact transformation. The mesh depends on the target alone, so blocks,
    threads and future workers give the same bits. With the default
    (1/1000 of a cell) the result agrees with \code{gdalwarp -et 0} to
    well within 1/100 of a source cell of position. On a lon/lat source
    the longitudes wrap around. \code{"bilinear"} and the cubic
    convolution are widened onto a coarser target (unless
    \code{downsample = "point"}) by one scale per axis for the whole
    target: the extent of the target's edges in source cells (at most the
    source's cells) over the target's cells, taken as the whole number
    within 0.05 of it where there is one. This is the scale gdalwarp
    takes, measured on its results, when it warps the target in one
    chunk; gdalwarp takes it again for each chunk of a larger target (and
    over the whole grid where the targets cross a global grid's seam), so
    its kernels change from chunk to chunk, while these hold for the whole
    target on any blocks, threads or workers. The 0.95 threshold above
    applies to these scales, and the widened kernels follow
    \code{na = "gdal"}. The support layer weighs the kernel at each
    target's source point. A CRS that PROJ cannot relate to the source's
    is an error.

    The aggregating methods take, as gdalwarp does, each target cell's
    four corners to the source's pixel space, through a control mesh of
    the corners built as above (so \code{transform_error} bounds the
    corners' error: the default moves a target's area by up to about
    1/1000 of a source cell per cell of its edge; 0 takes every corner
    exactly). The quadrilateral they span is intersected exactly with each
    source cell it meets (clipped by the cell's four sides, Sutherland and
    Hodgman 1974, then the area of what is left), and each cell weighs by
    that area as a fraction of the cell; the method then reduces the cells
    as in the same CRS, \code{NA} cells left out, and the support layer
    is the valid share of the overlap. Neighbouring target cells share
    their corners, so they tile the source: \code{"sum"} over a template
    that covers the source keeps its total. On a lon/lat source each cell
    is taken round whole to where it meets the source, and across the
    seam of a global one. gdalwarp 3.6 approximates these footprints; its
    results against these (\code{gdalwarp -et 0},
    \code{transform_error = 0}; a UTM raster with \code{NA} holes onto a
    lon/lat template of about 3 x 3 source cells a cell, on the zone's
    central meridian and, rotated by about 2 degrees, 250 km off it):
    \tabular{lll}{
      method \tab on the central meridian \tab off it\cr
      \code{"min"}, \code{"max"}, \code{"med"}, \code{"q1"},
        \code{"q3"} \tab the same values and \code{NA} cells \tab
        88 to 99\% of the cells equal\cr
      \code{"sum"} \tab within \eqn{10^{-6}} (relative) everywhere
        \tab within \eqn{3 \times 10^{-6}}\cr
      \code{"average"}, \code{"rms"} \tab within \eqn{10^{-4}} where
        the target cell lies on the source, up to 3\% over its edge \tab
        up to 4\% on the source, 23\% over its edge\cr
      \code{"mode"} \tab 63\% of the cells equal \tab 70\%\cr
    }
    gdalwarp's \code{"sum"} weighs by the overlap's area as these do; its
    other methods take a footprint that follows the rotated cell only
    roughly (they differ from these by more where the target is rotated
    against the source), and its \code{"mode"} is not the value of the
    largest overlap.
  }
  \subsection{Support layer}{
    With \code{support = TRUE}, each target cell also gets the fraction of
    its footprint's weight (of its magnitude, for the negative lobes of
    cubic convolution) that fell on valid source cells: 1 where no
    \code{NA} was met, 0 where only \code{NA} was. The point-sampled
    methods weigh the four (bilinear) or sixteen (cubic convolution)
    source cells around the target's centre by their kernel; \code{"near"}
    gives 1 or 0; the aggregating methods give the valid share of the
    target's overlap. Cells off the source carry no weight, so a target
    over the edge counts only the part over the source.
  }
  \subsection{Output files}{
    With no \code{wopt}, a result on file is what a \pkg{terra} user
    expects: a GeoTIFF (or COG, \code{wopt = list(filetype = "COG")})
    with \pkg{terra}'s LZW compression, here with GDAL's predictor for the
    data type (floating point, which makes LZW smaller than the raw values
    where LZW alone can be larger; horizontal differencing for integers),
    compressed on the call's \code{threads} (GDAL's \code{NUM_THREADS})
    in strips of about 2 MB, as fast as writing it uncompressed. A
    compressed source is decoded on the call's threads too (GDAL's
    \code{GDAL_NUM_THREADS}), and an uncompressed GeoTIFF source is read
    directly, past GDAL's block cache (\code{GTIFF_DIRECT_IO}); both are
    set back as they were afterwards. \code{wopt$gdal}
    replaces these creation options whole (\code{gdal = "COMPRESS=NONE"}
    writes no compression).

    The data type is \code{"FLT8S"} (Float64) unless \code{wopt} names
    another, or, for \code{"near"} and \code{"mode"}, whose results are
    values of the source, the source's own (when all its layers have one,
    and without a support layer); these two also keep the classes of a
    categorical layer. What a file holds, against the values in memory:
    \tabular{ll}{
      \code{"FLT8S"} \tab the same bits, every value\cr
      \code{"FLT4S"} \tab each value rounded to the nearest float (about 7
        significant digits)\cr
      integer types \tab each value as GDAL converts it (rounded, and
        clipped to the type's range); \code{NA} as the type's flag\cr
    }
    (\pkg{terra}'s own default, \code{"FLT4S"}, would round every value.)
    \code{NA} cells are \code{NA_real_} in every result that NURO hands
    over (in memory, at points and target coordinates), whether the source
    is in memory or on file; a result on file reads back as \pkg{terra}
    reads every file, its \code{NA} cells as \code{NaN} (\code{is.na()}
    is \code{TRUE} for both).
  }
  \subsection{Memory budget and blocks}{
    The target is cut into blocks of whole rows, as tall as the budget
    allows. Each block reads only the source rows its stencils need (the
    rows of its cells and up to two more on each side) and is interpolated
    on its own. \code{interp2points} likewise reads the source in bands of
    rows that fit the budget, each for the points that fall in it. When the whole source and result fit the budget there is one
    block; otherwise the blocks are written one after the other through
    \code{terra::writeStart()}, \code{writeValues()} and
    \code{writeStop()}. A target's value depends only on the source rows
    next to it, so the result is the same, bit for bit, for any budget.
    Where \pkg{progressr} is installed, each block is one step of a
    progressor that lasts the whole call (shown with \code{progressr::handlers(global = TRUE)} or
    inside \code{progressr::with_progress()}). While it runs, GDAL's
    block cache is held to 16 MB and a row of 256-row tiles of the
    result, within a quarter of the budget (GDAL's default, 5\% of the
    machine's memory, would hold much of a large result), and set back
    afterwards.
  }
  \subsection{Future workers, clusters and Slurm}{
    With \code{future = TRUE} (or a plan of workers that may be on other
    machines, see \code{future}), the blocks go to the plan's workers, at
    most one per worker at a time; this process writes their
    values, in order, to one file as they come back. A source on file
    reaches the workers as its file names and each worker reads its own
    window, so the files must be readable by every worker under the same
    path (a shared file system); a source in memory sends each block its
    window. The values are those of one process. Workers need NURO and
    \pkg{terra} installed. Every block's values travel back to this
    process (a few hundred megabytes a second between local R
    processes), unless \code{filename} ends in \code{.vrt}: then each
    worker writes its blocks as tiles and only their file names come
    back. On one machine the threads of one process are faster, so
    \code{future = NULL} leaves local plans alone, and \code{future = FALSE}
    keeps a call in this process whatever the plan. Each block sent costs
    the parent and a worker future's overhead: measured on a shared
    15-core machine, a trivial future costs about 50 ms and one that loads
    NURO about 90 ms; 84 blocks of a 2000 x 2000 result under a small
    budget took 15 s on two local workers against 0.16 s in this process.
    Workers pay off where the work outgrows one machine, with blocks as
    tall as the budget allows (with an ample budget each worker gets two).
    Futures are created and collected with interrupts held off, and those
    still running when a call stops are collected before it returns, so
    that the plan's next futures are in step.

    On this machine: \code{future::plan(future::multisession, workers = 4)}.
    Across hosts: \code{future::plan(future::cluster, workers =
    c("node1", "node1", "node2"))} (one R process per name, started over
    ssh). On a Slurm cluster, with \pkg{future.batchtools} and a
    \pkg{batchtools} template for Slurm:
    \code{future::plan(future.batchtools::batchtools_slurm, workers = 50,
    resources = list(ncpus = 1, memory = "4G", walltime = 3600))}, then
    the same \code{interp2grid(r, template, filename = ...)} call. Each job
    runs NURO on one thread unless \code{threads} is given.
  }
}
\value{
  \code{interp2grid}: a \code{SpatRaster} with the geometry of
  \code{template} and the layers (names included) of \code{z}, written to
  \code{filename} when one is given; or, for \code{xnew} and \code{ynew},
  a matrix or array of values.

  \code{interp2points}: a matrix with one row per point and one column per
  layer, named by the layers of \code{z}, as the value columns of
  \code{terra::extract(z, points, method = "bilinear")}.
}
\seealso{
  \code{\link{interp2grid}} for matrices and surface lists;
  \code{terra::resample()} and \code{terra::project()}.
}
\examples{
if (requireNamespace("terra", quietly = TRUE)) {
  r <- terra::rast(nrows = 40, ncols = 50, xmin = 0, xmax = 50, ymin = 0,
                   ymax = 40, crs = "EPSG:32633")
  xy <- terra::xyFromCell(r, seq_len(terra::ncell(r)))
  terra::values(r) <- sin(xy[, 1] / 8) * xy[, 2]
  names(r) <- "field"
  fine <- terra::rast(r)
  terra::res(fine) <- 0.5
  # terra's "cubic": cubic convolution, NURO's "bicubic".
  up <- interp2grid(r, fine, method = "cubic")
  print(up)
  print(interp2points(r, cbind(c(10.2, 30.7), c(5.5, 20.1))))
  # The same result in blocks of rows under a budget of 100 kB, to a file.
  file <- tempfile(fileext = ".tif")
  blocks <- interp2grid(r, fine, method = "cubic", memory = 1e5,
                        filename = file)
  identical(terra::values(blocks), terra::values(up))
}
}
\keyword{spatial}
