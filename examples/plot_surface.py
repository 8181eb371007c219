"""
A surface in two variables
==========================

The efficiency of a pump, measured over a grid of speeds and heads, is a smooth
surface; some measurements are wrong (a flow meter that stuck, a sensor that
dropped out). Two variables go into :func:`kvro.fit` as the columns of a table,
whose names name the terms; the basis is every monomial of total degree at most
``deg``.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import kvro

rng = np.random.default_rng(5)
speed, head = np.meshgrid(np.linspace(1000, 3000, 25), np.linspace(5, 40, 20))
speed, head = speed.ravel(), head.ravel()


def efficiency(s, h):
    """The true surface: a ridge of best efficiency along a line of speed and head."""
    u, v = (s - 2000) / 1000, (h - 22.5) / 17.5
    return 0.78 - 0.12 * u**2 - 0.10 * v**2 + 0.08 * u * v + 0.02 * u - 0.03 * u**2 * v


eta = efficiency(speed, head) + rng.normal(0.0, 0.004, speed.size)
bad = rng.choice(speed.size, 40, replace=False)
eta[bad] = rng.uniform(0.2, 0.6, bad.size)  # stuck and dropped-out readings

# %%
# A cubic surface: C(3 + 2, 2) = 10 coefficients.

X = pd.DataFrame({"speed": speed, "head": head})
f = kvro.fit(X, eta, 3)
print(f.summary())
caught = np.isin(np.flatnonzero(~f.inliers), bad)
print(f"left out {int((~f.inliers).sum())} readings, {int(caught.sum())} of them the 40 bad ones")

# %%
# The fitted surface as contours, with the readings it left out; and how far it lies
# from the true surface.

gs, gh = np.meshgrid(np.linspace(1000, 3000, 101), np.linspace(5, 40, 101))
grid = pd.DataFrame({"speed": gs.ravel(), "head": gh.ravel()})
fitted = f.predict(grid).reshape(gs.shape)
error = fitted - efficiency(gs, gh)
print(f"RMS distance from the true surface: {np.sqrt(np.mean(error**2)):.4f}")
ols = kvro.fit(X, eta, 3, method="ols")
ols_error = ols.predict(grid).reshape(gs.shape) - efficiency(gs, gh)
print(f"least squares: {np.sqrt(np.mean(ols_error**2)):.4f}")

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), layout="constrained")
cs = left.contourf(gs, gh, fitted, levels=15, cmap="viridis")
fig.colorbar(cs, ax=left, label="efficiency")
left.plot(speed[~f.inliers], head[~f.inliers], "x", color="tab:red", label="left out")
left.set_xlabel("speed (rpm)")
left.set_ylabel("head (m)")
left.set_title("kvro.fit, total degree 3")
left.legend(loc="upper left")
lim = np.abs(ols_error).max()
cs = right.contourf(gs, gh, ols_error, levels=15, cmap="RdBu_r", vmin=-lim, vmax=lim)
fig.colorbar(cs, ax=right, label="least squares minus truth")
right.set_xlabel("speed (rpm)")
right.set_title("least squares, pulled by the bad readings")
plt.show()
