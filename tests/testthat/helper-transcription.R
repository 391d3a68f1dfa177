# The one table of problems on which lsqr() and lsmr() are checked against
# their literal transcriptions (helper-lsqr.R, helper-lsmr.R), on every
# form of A and thread count.
transcription_cases <- list(
  list(m = 14, n = 6),
  list(m = 14, n = 6, damp = 0.7),
  list(m = 5, n = 9, consistent = TRUE),
  list(m = 12, n = 5, itnlim = 3),
  list(m = 30, n = 8, conlim = 3),
  list(m = 9, n = 4, zero_rows = TRUE),
  list(m = 11, n = 70, itnlim = 8),  # long rows: summed two at a time
  # a long solve with many more rows than columns: by column on one
  # thread for 32 iterations, then by row
  list(m = 60, n = 25, itnlim = 45L, spread = 6)
)

# Calls check(opt, D, b, label) for each case of the table: opt the case
# with its defaults, D a sparse-ish dense matrix (columns spread over
# `spread` decades), b a right-hand side, from the seed given.
for_transcription_cases <- function(seed, check) {
  set.seed(seed)
  for (case in transcription_cases) {
    opt <- modifyList(list(damp = 0, itnlim = 40L, conlim = 1e8,
                           consistent = FALSE, zero_rows = FALSE, spread = 0),
                      case)
    D <- matrix(round(rnorm(opt$m * opt$n), 2) * (runif(opt$m * opt$n) < 0.6),
                opt$m)
    D <- D * rep(10^(-opt$spread * (seq_len(opt$n) - 1) / opt$n),
                 each = opt$m)
    if (opt$zero_rows) D[c(2, 5), ] <- 0
    b <- if (opt$consistent) drop(D %*% rnorm(opt$n)) else rnorm(opt$m)
    check(opt, D, b, deparse(case))
  }
}
