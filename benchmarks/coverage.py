"""Do kvro's 95 % intervals cover 95 %? Empirical coverage over simulated data sets.

Usage: ``python benchmarks/coverage.py [--reps N] [--quick]``

Each cell of the grid (share of outliers 0, 10, 30 %; n = 50, 200, 1000; one or two
variables; x near 0 or near 6e4) draws ``--reps`` data sets (default 400) and fits
each with kvro's robust method (default settings, seed = the data set's number).
Per cell it prints the share of true values that the 95 % intervals cover:

coef
    `PolyFit.conf_int` of every coefficient, in the original units of x: the true
    monomial coefficients are worked out exactly (rational arithmetic), so at x near
    6e4 this checks the intervals of coefficients of size 1e10 and more.
curve
    ``predict(interval="confidence")`` at five points spread over the data: the true
    curve.
new y
    ``predict(interval="prediction")`` at the same points: a new observation drawn
    from the clean model.

Then ``lost``, the share of the clean rows that kvro's fit left out of its inliers,
and kvro's median fit time.

Beside them, statsmodels RLM (its default Huber norm) fitted to the same rows with
the same monomials of x mapped onto [-1, 1], as a scientist would fit it there: its
``conf_int`` of the coefficients (of the mapped x) and the band of its covariance
at the five points, both with the normal quantile statsmodels uses. RLM has no
prediction interval.

Decisions the figures rest on:

- The model: a cubic in one variable, the full quadratic in two; x uniform over a
  range of 50 (days, say), starting at 0 or at 60,000; noise normal, sd 0.1; the
  curve spans about 2.
- Outliers: a share of the rows, chosen at random, gets U(1, 5) added to y (10 to
  50 noise sd, one-sided, as contamination often is).
- A cell is within the goal when every one of kvro's three coverages lies between
  93 % and 97 %. The Monte Carlo standard error of a coverage near 95 % over 400 data
  sets is about 1.1 % for one value per data set (less for the averages over
  coefficients and points, which are correlated), so a correct interval can miss the
  band by chance now and then.
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import sys
import time
import warnings
from fractions import Fraction
from math import comb
from pathlib import Path

import numpy as np
import statsmodels
import statsmodels.api as sm

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run  # noqa: E402

import kvro  # noqa: E402
from kvro import basis as kbasis  # noqa: E402

SIGMA = 0.1
SPAN = 50.0
LEVEL = 0.95
Z = 1.959963984540054  # the normal quantile of 0.975
GOAL = (0.93, 0.97)
# The true curves in t = (x - offset) / SPAN, on [0, 1]: monomial coefficients.
TRUTH = {
    1: {(0,): 1.0, (1,): 2.0, (2,): -3.0, (3,): 1.5},
    2: {(0, 0): 1.0, (0, 1): -1.0, (1, 0): 0.5, (1, 1): 1.2, (0, 2): 0.8, (2, 0): -1.0},
}
DEGREE = {1: 3, 2: 2}
# Where the curve and new observations are checked, in t.
POINTS = {
    1: np.array([[0.05], [0.25], [0.5], [0.75], [0.95]]),
    2: np.array([[0.1, 0.1], [0.1, 0.9], [0.5, 0.5], [0.9, 0.1], [0.8, 0.7]]),
}


def true_coef(powers: np.ndarray, dims: int, offset: float) -> np.ndarray:
    """Coefficients of x^powers of the true curve, exactly: t_d = (x_d - offset) / SPAN."""
    out = {tuple(p): Fraction(0) for p in powers.tolist()}
    off, span = Fraction(offset), Fraction(SPAN)
    for a, c in TRUTH[dims].items():
        # prod_d ((x_d - off) / span)^a_d = prod_d sum_b binom(a_d, b_d) x^b_d (-off)^(a_d-b_d)
        terms = {(): Fraction(c)}
        for ad in a:
            terms = {
                key + (b,): v * comb(ad, b) * (-off) ** (ad - b) / span**ad
                for key, v in terms.items()
                for b in range(ad + 1)
            }
        for key, v in terms.items():
            out[key] += v
    return np.array([float(out[tuple(p)]) for p in powers.tolist()])


def truth_at(t: np.ndarray, dims: int) -> np.ndarray:
    return sum(c * np.prod(t ** np.array(a), axis=1) for a, c in TRUTH[dims].items())


def cell(share: float, n: int, dims: int, offset: float, reps: int) -> dict[str, float]:
    kvro_coef, kvro_curve, kvro_new, rlm_coef, rlm_curve, seconds = [], [], [], [], [], []
    lost = []
    tp = POINTS[dims]
    xp = offset + SPAN * tp
    curve = truth_at(tp, dims)
    coef_true = None
    for rep in range(reps):
        rng = np.random.default_rng([rep, n, dims, int(share * 100), int(offset)])
        t = rng.uniform(0.0, 1.0, (n, dims))
        y = truth_at(t, dims) + rng.normal(0.0, SIGMA, n)
        bad = rng.random(n) < share
        y[bad] += rng.uniform(1.0, 5.0, bad.sum())
        x = offset + SPAN * t
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", kvro.FitWarning)
            f = kvro.fit(x[:, 0] if dims == 1 else x, y, DEGREE[dims], seed=rep)
        seconds.append(time.perf_counter() - start)
        lost.append(np.mean(~f.inliers[~bad]))
        if coef_true is None:
            coef_true = true_coef(f.powers, dims, offset)
        ci = f.conf_int(LEVEL)
        kvro_coef.append(np.mean((ci[:, 0] <= coef_true) & (coef_true <= ci[:, 1])))
        xq = xp[:, 0] if dims == 1 else xp
        band = f.predict(xq, interval="confidence", level=LEVEL)
        kvro_curve.append(np.mean((band.lower <= curve) & (curve <= band.upper)))
        new = curve + rng.normal(0.0, SIGMA, len(curve))
        pred = f.predict(xq, interval="prediction", level=LEVEL)
        kvro_new.append(np.mean((pred.lower <= new) & (new <= pred.upper)))
        # RLM on the monomials of t mapped onto [-1, 1], as kvro's own design.
        u = 2.0 * t - 1.0
        X = kbasis.design(u, f.powers)
        r = sm.RLM(y, X).fit()
        # The true coefficients of u: t = (u + 1) / 2.
        b_true = np.linalg.lstsq(X, truth_at(t, dims), rcond=None)[0]
        lo, hi = r.conf_int(1 - LEVEL).T
        rlm_coef.append(np.mean((lo <= b_true) & (b_true <= hi)))
        J = kbasis.design(2.0 * tp - 1.0, f.powers)
        se = np.sqrt(np.einsum("ij,jk,ik->i", J, r.cov_params(), J))
        rlm_curve.append(np.mean(np.abs(J @ r.params - curve) <= Z * se))
    return {
        "coef": float(np.mean(kvro_coef)),
        "curve": float(np.mean(kvro_curve)),
        "new": float(np.mean(kvro_new)),
        "rlm_coef": float(np.mean(rlm_coef)),
        "rlm_curve": float(np.mean(rlm_curve)),
        "seconds": float(np.median(seconds)),
        "lost": float(np.mean(lost)),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=400, help="data sets per cell")
    parser.add_argument("--quick", action="store_true", help="40 data sets per cell")
    args = parser.parse_args()
    reps = 40 if args.quick else args.reps
    now = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")
    print(f"kvro interval coverage benchmark, {now}")
    print(
        f"machine: {run.machine()}, {platform.system()} {platform.release()}; "
        f"load average {os.getloadavg()[0]:.1f}"
    )
    print(
        f"kvro {kvro.__version__} from {Path(kvro.__file__).parent}; NumPy {np.__version__}, "
        f"statsmodels {statsmodels.__version__}; {reps} data sets per cell, nominal 95 %"
    )
    print()
    head = (
        f"{'outliers':>8} {'n':>5} {'vars':>4} {'x near':>6} | {'coef':>6} {'curve':>6} "
        f"{'new y':>6} | {'RLM coef':>8} {'RLM curve':>9} | {'lost':>5} {'fit time':>9}"
    )
    print(head)
    print("-" * len(head))
    within, total, worst = 0, 0, []
    start = time.perf_counter()
    for share in (0.0, 0.1, 0.3):
        for n in (50, 200, 1000):
            for dims in (1, 2):
                for offset in (0.0, 6e4):
                    c = cell(share, n, dims, offset, reps)
                    kv = (c["coef"], c["curve"], c["new"])
                    ok = all(GOAL[0] <= v <= GOAL[1] for v in kv)
                    within += ok
                    total += 1
                    worst.append(min(kv, key=lambda v: -abs(v - LEVEL)))
                    print(
                        f"{share:>8.0%} {n:>5} {dims:>4} {offset:>6g} | "
                        + " ".join(f"{v:>6.1%}" for v in kv)
                        + f" | {c['rlm_coef']:>8.1%} {c['rlm_curve']:>9.1%} | "
                        + f"{c['lost']:>5.1%} {run.fmt_time(c['seconds']):>9}"
                        + ("" if ok else "  outside 93-97 %"),
                        flush=True,
                    )
    print()
    far = max(worst, key=lambda v: abs(v - LEVEL))
    print(
        f"goal: every kvro coverage between 93 % and 97 %: {within} of {total} cells "
        f"({'met' if within == total else 'missed'}); the farthest from 95 % is {far:.1%}; "
        f"{time.perf_counter() - start:.0f} s in all"
    )


if __name__ == "__main__":
    main()
