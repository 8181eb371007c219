"""
A calibration curve with outliers
=================================

A thermocouple amplifier is calibrated against a reference thermometer at 60
temperatures from 0 to 300 °C. Its response is slightly non-linear (a quadratic),
and a few readings are wrong: two were taken before the bath had settled, one was
written down with a slipped digit, and three came from a loose connector that read
far too low. Least squares bends towards them; the robust fit keeps the good
readings and says which it left out.
"""

import matplotlib.pyplot as plt
import numpy as np

import kvro

rng = np.random.default_rng(11)
temp = np.linspace(0.0, 300.0, 60)
true_mv = 0.041 * temp + 1.2e-5 * temp**2
mv = true_mv + rng.normal(0.0, 0.02, temp.size)
mv[[3, 4]] += [0.9, 0.6]  # the bath had not settled
mv[31] += 2.0  # a slipped digit
mv[[45, 46, 47]] = [2.1, 2.4, 1.9]  # a loose connector

# %%
# The robust fit and least squares, both quadratics:

robust = kvro.fit(temp, mv, 2)
ols = kvro.fit(temp, mv, 2, method="ols")
print(robust)
print("left out:", np.flatnonzero(~robust.inliers))

# %%
# The robust fit leaves out exactly the six bad readings, and its residual scale
# estimates the amplifier's noise (0.02 mV). Its coefficients lie within two
# standard errors of the true ones, 0.041 mV/°C and 1.2e-5 mV/°C²; those of least
# squares are far off, with standard errors about a hundred times wider:

for name, f in (("robust", robust), ("least squares", ols)):
    c, se = f.coef, f.stderr
    print(
        f"{name:14s} slope {c[1]:.5f} +/- {se[1]:.5f}, "
        f"curvature {c[2]:.3e} +/- {se[2]:.1e}, residual scale {f.residual_scale:.4f} mV"
    )

# %%
# Inverting the calibration: the temperature that reads 6 mV, from each fit, against
# the truth.

for name, f in (("robust", robust), ("least squares", ols)):
    p = f.polynomial() - 6.0
    root = [r.real for r in p.roots() if abs(r.imag) < 1e-9 and 0 <= r.real <= 300]
    print(f"{name:14s} 6 mV at {root[0]:.2f} °C")
truth = np.polynomial.Polynomial([-6.0, 0.041, 1.2e-5]).roots()
print(f"{'truth':14s} 6 mV at {max(truth.real):.2f} °C")

# %%
# The picture: the readings, those the robust fit left out, and both curves. The
# lower panel shows the residuals of the robust fit, with the band of
# ``clip * residual_scale`` inside which its inliers lie.

fig, (top, bottom) = plt.subplots(
    2, 1, figsize=(7, 6), sharex=True, height_ratios=[3, 2], layout="constrained"
)
grid = np.linspace(0.0, 300.0, 301)
top.plot(temp[robust.inliers], mv[robust.inliers], "o", ms=4, color="0.3", label="readings")
top.plot(temp[~robust.inliers], mv[~robust.inliers], "x", ms=8, color="tab:red", label="left out")
top.plot(grid, robust(grid), color="tab:blue", label="kvro.fit (robust)")
top.plot(grid, ols(grid), "--", color="tab:orange", label="least squares")
top.set_ylabel("amplifier output (mV)")
top.legend()
resid = mv - robust(temp)
band = robust.clip * robust.residual_scale
bottom.axhspan(-band, band, color="tab:blue", alpha=0.15)
bottom.plot(temp, resid, "o", ms=4, color="0.3")
bottom.plot(temp[~robust.inliers], resid[~robust.inliers], "x", ms=8, color="tab:red")
bottom.set_ylim(-0.3, 0.3)
bottom.set_xlabel("reference temperature (°C)")
bottom.set_ylabel("residual (mV)")
plt.show()
