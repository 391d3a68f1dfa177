\name{write_row_blocks}
\alias{write_row_blocks}
\alias{read_row_block}
\title{Row Blocks of a Matrix on Files, One per MPI Rank}
\description{
  \code{write_row_blocks()} cuts a matrix and its right-hand sides into
  contiguous blocks of rows and writes each block to a file of its own;
  \code{read_row_block()} reads one block, so that each rank of an MPI
  run holds only its own rows for \code{\link{lsqr}(A, b, comm = 0)}.
}
\usage{
write_row_blocks(A, b, dir, blocks)
read_row_block(dir, block)
}
\arguments{
  \item{A}{the matrix, in any form that \code{\link{lsqr}} accepts (a base
    matrix, a matrix of the \pkg{Matrix} package, a row-packed list); each
    block keeps that form.}
  \item{b}{the right-hand sides: a vector with one value per row of
    \code{A}, or a matrix with one row per row of \code{A}.}
  \item{dir}{the folder of the files (created when missing); the blocks
    are its files \file{block-1.rds}, \file{block-2.rds}, \dots}
  \item{blocks}{the number of blocks, cut where the stored entries of
    \code{A} are shared most evenly between them, or the number of rows of
    each block (whole numbers adding up to \code{nrow(A)}; zeros allowed).}
  \item{block}{the block to read, from 1: rank \eqn{r}{r} reads block
    \eqn{r + 1}{r + 1}.}
}
\details{
  Each file is an ordinary \code{\link{saveRDS}} file of the list
  described under Value, so a program that builds its rows a block at a
  time may write the same files itself.
}
\value{
  \code{write_row_blocks()} returns invisibly a data frame with one row per
  block: \code{block}, \code{first} (its first row in \code{A}),
  \code{rows} and \code{file}.

  \code{read_row_block()} returns the block as a list: \code{A} (its rows
  of the matrix, in the matrix's form), \code{b} (their right-hand sides),
  \code{first}, \code{rows} and \code{blocks} (how many blocks there are).
}
\seealso{\code{\link{lsqr}}, whose section \sQuote{Across MPI ranks} tells
  how the ranks solve together.}
\examples{
S <- Matrix::rsparsematrix(100, 20, density = 0.1)
y <- rnorm(100)
dir <- file.path(tempdir(), "blocks")
write_row_blocks(S, y, dir, blocks = 4)
first <- read_row_block(dir, 1)
dim(first$A)
unlink(dir, recursive = TRUE)
}
