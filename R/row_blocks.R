# Row blocks on files: one file per rank, so that no process needs all of A
# (write_row_blocks(), read_row_block(), for lsqr(comm =) in mpi.R). A
# folder holds one set: its index file names the set's token and block
# count, which every block repeats.

write_row_blocks <- function(A, b, dir, blocks) {
  check_folder(dir)
  form <- matrix_form(A)
  m <- form$m
  rhs <- right_hand_sides(b, m)
  rows <- block_rows(blocks, form)
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE)) {
    arg_error("dir", "must be a folder that can be created, not \"%s\".", dir)
  }
  first <- cumsum(c(1, rows))[seq_along(rows)]
  files <- block_file(dir, seq_along(rows))
  # Every block carries the set's token, which the set's index file holds:
  # a block of an earlier split left in the folder is told from the new.
  set <- block_set_token()
  # All blocks are written under temporary names first and renamed once
  # every one is complete: a failed call leaves the folder as it was.
  temps <- vapply(files, function(f) {
    tempfile(paste0(".", basename(f)), tmpdir = dirname(f))
  }, "")
  on.exit(unlink(temps))
  for (k in seq_along(rows)) {
    take <- seq.int(first[k], length.out = rows[k])
    bk <- if (rhs$several) b[take, , drop = FALSE] else b[take]
    saveRDS(list(A = take_rows(A, take), b = bk, first = first[k],
                 rows = rows[k], blocks = length(rows), set = set), temps[k])
  }
  index <- tempfile(".blocks", tmpdir = dir)
  temps <- c(temps, index)
  saveRDS(list(set = set, blocks = length(rows)), index)
  if (!all(file.rename(temps, c(files, block_index(dir))))) {
    stop(sprintf("cannot write the blocks into %s.", dir), call. = FALSE)
  }
  # The blocks of an earlier, larger split go.
  old <- list.files(dir, pattern = "^block-[0-9]+[.]rds$", full.names = TRUE)
  old_k <- as.integer(sub("^block-([0-9]+)[.]rds$", "\\1", basename(old)))
  unlink(old[old_k > length(rows)])
  invisible(data.frame(block = seq_along(rows), first = first, rows = rows,
                       file = files))
}

read_row_block <- function(dir, block) {
  check_folder(dir)
  check_whole(block, "block", lower = 1)
  file <- block_file(dir, as.integer(block))
  if (!file.exists(file)) {
    arg_error("block", "must name a block written to `dir` by write_row_blocks(); there is no %s.",
              file)
  }
  x <- readRDS(file)
  index <- block_index(dir)
  if (file.exists(index)) {
    set <- readRDS(index)
    if (block > set$blocks || !identical(x$set, set$set)) {
      arg_error("block", paste("must name a block of the set last written to",
                               "`dir` (%d blocks); %s belongs to another",
                               "split. Write the blocks again."),
                set$blocks, file)
    }
  }
  x$set <- NULL
  x
}

block_file <- function(dir, k) file.path(dir, sprintf("block-%d.rds", k))
block_index <- function(dir) file.path(dir, "blocks.rds")

# A token that tells one write_row_blocks() call from another (the user's
# random numbers are left alone).
block_sets <- new.env(parent = emptyenv())
block_sets$count <- 0
block_set_token <- function() {
  block_sets$count <- block_sets$count + 1
  paste(format(Sys.time(), "%Y%m%d%H%M%OS6"), Sys.getpid(), block_sets$count)
}

check_folder <- function(dir) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
    arg_error("dir", "must be the path of a folder (one string), not %s.",
              describe(dir))
  }
}

# Rows per block: `blocks` a number of blocks, cut where the stored
# entries are shared most evenly, or the rows of each block.
block_rows <- function(blocks, form) {
  check_numeric(blocks, "blocks")
  m <- form$m
  if (length(blocks) > 1L) {
    check_whole_values(blocks, "blocks", "row counts", 0, m)
    if (sum(blocks) != m) {
      arg_error("blocks", "as row counts must add up to the %d rows of `A`, not %.0f.",
                m, sum(blocks))
    }
    return(as.integer(blocks))
  }
  check_whole(blocks, "blocks", lower = 1, upper = max(1, m))
  entries <- cumsum(as.double(row_entries(form)))
  total <- if (m > 0L) entries[m] else 0
  targets <- total * seq_len(blocks - 1L) / blocks
  cuts <- vapply(targets, function(t) sum(entries <= t), 1)
  diff(c(0L, as.integer(cuts), m))
}

# Stored entries in each row of a matrix form.
row_entries <- function(form) {
  a <- form$a
  switch(form_kind(form),
         columns = tabulate(a[[4L]] + 1L, form$m),
         rows = diff(a[[3L]]),
         packed = a[[4L]][seq_len(form$m)],
         dense = rep(form$n, form$m))
}

# The rows `take` of A, in A's own form (Matrix gives the rows of a
# dgRMatrix in triplets).
take_rows <- function(A, take) {
  if (!(is.list(A) && !is.object(A))) {
    rows <- A[take, , drop = FALSE]
    if (is(A, "RsparseMatrix")) rows <- as(rows, "RsparseMatrix")
    return(rows)
  }
  counts <- A$iw[seq_len(A$m)]
  ends <- cumsum(counts)
  entries <- unlist(lapply(take, function(i) {
    seq.int(ends[i] - counts[i] + 1L, length.out = counts[i])
  }))
  if (is.null(entries)) entries <- integer(0)
  list(m = length(take), n = A$n,
       iw = c(counts[take], A$iw[A$m + entries]), rw = A$rw[entries])
}
