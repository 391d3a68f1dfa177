library(testthat)
library(NURO)

test_check("NURO")
