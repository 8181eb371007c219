"""
kvro beside the usual fitters
=============================

One data set, seven fitters: :func:`numpy.polyfit` (least squares), statsmodels
:class:`~statsmodels.robust.robust_linear_model.RLM` with Huber's and Tukey's norms,
scikit-learn's :class:`~sklearn.linear_model.HuberRegressor`,
:class:`~sklearn.linear_model.RANSACRegressor` and
:class:`~sklearn.linear_model.TheilSenRegressor`, and :func:`kvro.fit`. The data:
a curve of degree 4 with noise of standard deviation 0.1 and 30 % outliers, all
above the curve (a contaminating process that only adds, such as cosmic-ray hits
or a second source).

Every fitter gets the same model: the monomials of x mapped onto [-1, 1], where
they are well conditioned. Each is judged by its distance from the true curve,
which none of them sees. The benchmarks page measures the same over many
scenarios and seeds.
"""

import time
import warnings

import matplotlib.pyplot as plt
import numpy as np
import statsmodels.api as sm
from sklearn.linear_model import (
    HuberRegressor,
    LinearRegression,
    RANSACRegressor,
    TheilSenRegressor,
)

import kvro

rng = np.random.default_rng(21)
n, deg = 300, 4
x = np.sort(rng.uniform(0.0, 10.0, n))
u = x / 5.0 - 1.0  # x on [-1, 1]


def truth(u):
    return 1.0 + 0.8 * u - 1.5 * u**2 - 0.4 * u**3 + 0.9 * u**4


y = truth(u) + rng.normal(0.0, 0.1, n)
bad = rng.random(n) < 0.3
y[bad] += rng.uniform(0.5, 3.0, bad.sum())
U = np.polynomial.polynomial.polyvander(u, deg)  # 1, u, ..., u^4


def rlm(norm):
    return lambda: sm.RLM(y, U, M=norm).fit().params


def sk(estimator):
    # scikit-learn fits its own intercept: give it the non-constant columns.
    def run():
        m = estimator.fit(U[:, 1:], y)
        inner = getattr(m, "estimator_", m)
        return np.r_[inner.intercept_, inner.coef_]

    return run


fitters = {
    "numpy.polyfit": lambda: np.polynomial.polynomial.polyfit(u, y, deg),
    "RLM Huber": rlm(sm.robust.norms.HuberT()),
    "RLM Tukey": rlm(sm.robust.norms.TukeyBiweight()),
    "sklearn Huber": sk(HuberRegressor(max_iter=1000)),
    "RANSAC": sk(RANSACRegressor(LinearRegression(), random_state=0)),
    "Theil-Sen": sk(TheilSenRegressor(random_state=0)),
    "kvro.fit": lambda: kvro.fit(u, y, deg).polynomial().convert().coef,
}

# %%
# Each fitter's coefficients of 1, u, ..., u⁴, its root-mean-square distance from
# the true curve over the range, and its time (best of three):

grid = np.linspace(-1.0, 1.0, 501)
coefs, errors = {}, {}
print(f"{'fitter':14s} {'RMS error':>10s} {'ms':>8s}")
for name, run in fitters.items():
    best = np.inf
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence notes of the iterative fitters
        for _ in range(3):
            start = time.perf_counter()
            c = run()
            best = min(best, time.perf_counter() - start)
    coefs[name] = c
    miss = np.polynomial.polynomial.polyval(grid, c) - truth(grid)
    errors[name] = float(np.sqrt(np.mean(miss**2)))
    print(f"{name:14s} {errors[name]:10.4f} {1000 * best:8.1f}")

# %%
# With a third of the points pushed one way, the fitters that down-weight large
# residuals smoothly (Huber's norm) are still pulled towards them; those that
# reject them (Tukey's biweight, RANSAC, kvro) follow the curve when they find it.

fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4), layout="constrained")
xs = 5.0 * (grid + 1.0)
left.plot(x[~bad], y[~bad], ".", ms=3, color="0.4", label="data")
left.plot(x[bad], y[bad], ".", ms=3, color="tab:red", label="outliers (planted)")
left.plot(xs, truth(grid), "k:", lw=2, label="true curve")
for name in ("numpy.polyfit", "RLM Huber", "RANSAC", "kvro.fit"):
    left.plot(xs, np.polynomial.polynomial.polyval(grid, coefs[name]), label=name)
left.set_xlabel("x")
left.set_ylabel("y")
left.legend(fontsize=8)
names = sorted(errors, key=errors.get)
colors = ["tab:blue" if k == "kvro.fit" else "0.6" for k in names]
right.barh(names, [errors[k] for k in names], color=colors)
right.set_xscale("log")
right.set_xlabel("RMS distance from the true curve")
right.invert_yaxis()
plt.show()
