"""
Detrending light curves by groups
=================================

A photometric survey measures the brightness of many stars over a night. Each light
curve drifts slowly (airmass, detector temperature), and a few points are wrecked
by cosmic-ray hits and passing satellites. A transit or flare search needs the
drift removed without letting those points bend it. :func:`kvro.fit_groups` fits
one polynomial per star of a pandas DataFrame, on all cores, and the per-point
table gives each point's detrended value and whether it was an outlier.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import kvro

rng = np.random.default_rng(3)
stars = [f"star-{i:03d}" for i in range(200)]
frames = []
for i, star in enumerate(stars):
    t = np.sort(rng.uniform(0.0, 8.0, 150))  # hours
    drift = np.polynomial.polynomial.polyval(t / 8, rng.normal(0.0, 0.02, 4))
    flux = 1.0 + drift + rng.normal(0.0, 0.002, t.size)
    hits = rng.random(t.size) < 0.05
    flux[hits] += rng.uniform(0.01, 0.2, hits.sum())  # cosmic rays brighten
    if i == 7:  # one star has a transit: a dip of 1 % for an hour
        flux[(t > 4.0) & (t < 5.0)] -= 0.01
    frames.append(pd.DataFrame({"star": star, "hours": t, "flux": flux}))
data = pd.concat(frames, ignore_index=True)
print(data.head())

# %%
# One cubic per star. ``points=True`` also gives the fitted value, residual and
# inlier flag of every row, in the input's order.

fits, points = kvro.fit_groups(data, "star", "hours", "flux", 3, points=True)
print(fits[["star", "n", "n_inliers", "c0", "c1", "residual_scale", "error"]].head())
print(f"{len(fits)} stars, {int(fits['error'].notna().sum())} failed")
print(f"median residual scale {fits['residual_scale'].median():.5f} (noise 0.002)")

# %%
# The detrended flux is the residual; the outliers are the rows with
# ``inlier == False``. The transit of star 7 survives the detrending: its points lie
# five noise sigmas below the drift, so the fit leaves them out with the cosmic-ray
# hits, follows the drift beneath them, and the dip stays whole in the residuals.

data = data.join(points)
star = data[data["star"] == "star-007"]
fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 6), sharex=True, layout="constrained")
good = star["inlier"]
top.plot(star["hours"][good], star["flux"][good], ".", color="0.3", label="flux")
top.plot(star["hours"][~good], star["flux"][~good], "x", color="tab:red", label="left out")
top.plot(star["hours"], star["fitted"], color="tab:blue", label="cubic drift")
top.set_ylim(0.95, 1.08)
top.set_ylabel("relative flux")
top.legend()
bottom.plot(star["hours"][good], star["residual"][good], ".", color="0.3")
bottom.plot(star["hours"][~good], star["residual"][~good], "x", color="tab:red")
bottom.axvspan(4.0, 5.0, color="tab:green", alpha=0.15, label="transit")
bottom.set_ylim(-0.02, 0.01)
bottom.set_xlabel("hours")
bottom.set_ylabel("detrended flux")
bottom.legend()
plt.show()

# %%
# Across the survey: the residual scale of every star, an estimate of its noise,
# and the share of points left out.

fig, (left, right) = plt.subplots(1, 2, figsize=(8, 3), layout="constrained")
left.hist(fits["residual_scale"], bins=30, color="tab:blue")
left.set_xlabel("residual scale")
left.set_ylabel("stars")
right.hist(1 - fits["n_inliers"] / fits["n"], bins=20, color="tab:red")
right.set_xlabel("share of points left out")
plt.show()
