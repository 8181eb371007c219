# Fits R robustbase's lmrob (MM, setting KS2014) and ltsReg (FAST-LTS) to a batch of
# data sets in one process, so that R's start-up is paid once per batch.
#
# Usage: Rscript robustbase_fit.R IN OUT
#
# IN, little-endian float64: the number of data sets, then per data set: seed, n, p,
# the n x p design without its constant column (column-major), then y. R adds the
# intercept itself, so the coefficients are those of the full design, constant first.
#
# OUT, little-endian float64, per data set for lmrob and then ltsReg: ok (1 or 0),
# R's elapsed seconds for the fit, warned (1 when R warned, e.g. lmrob's M-step did
# not converge), the p + 1 coefficients and the n inlier flags. Inliers: lmrob's
# robustness weight > 0.5; ltsReg's lts.wt, the 0/1 weights of its reweighted fit
# (the coefficients it returns). A fit that stops with an error, or whose
# coefficients are not all finite, has ok = 0 and NaN in the other fields.

suppressPackageStartupMessages(library(robustbase))

fit_one <- function(method, Z, y) {
  warned <- FALSE
  fit <- withCallingHandlers(
    tryCatch(
      if (method == "lmrob") lmrob(y ~ Z, setting = "KS2014") else ltsReg(y ~ Z),
      error = function(e) NULL
    ),
    warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }
  )
  if (is.null(fit)) return(NULL)
  coef <- unname(coef(fit))
  mask <- if (method == "lmrob") fit$rweights > 0.5 else fit$lts.wt > 0.5
  if (length(coef) != ncol(Z) + 1 || !all(is.finite(coef)) || length(mask) != length(y)) {
    return(NULL)
  }
  list(coef = coef, mask = as.numeric(mask), warned = as.numeric(warned))
}

args <- commandArgs(trailingOnly = TRUE)
inp <- file(args[1], "rb")
out <- file(args[2], "wb")
count <- readBin(inp, "double", 1, endian = "little")
for (i in seq_len(count)) {
  head <- readBin(inp, "double", 3, endian = "little")
  seed <- head[1]
  n <- head[2]
  p <- head[3]
  Z <- matrix(readBin(inp, "double", n * p, endian = "little"), n, p)
  y <- readBin(inp, "double", n, endian = "little")
  for (method in c("lmrob", "ltsReg")) {
    set.seed(seed)
    t0 <- Sys.time()
    res <- fit_one(method, Z, y)
    elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    row <- if (is.null(res)) {
      c(0, elapsed, NaN, rep(NaN, p + 1), rep(NaN, n))
    } else {
      c(1, elapsed, res$warned, res$coef, res$mask)
    }
    writeBin(as.double(row), out, endian = "little")
  }
}
close(out)
close(inp)
