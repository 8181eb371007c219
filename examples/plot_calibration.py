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
# The robust fit and least squares, both quadratics. The summary gives each
# coefficient with its standard error, t statistic, p value and 95 % interval:

robust = kvro.fit(temp, mv, 2)
ols = kvro.fit(temp, mv, 2, method="ols")
print(robust.summary())
print("left out:", np.flatnonzero(~robust.inliers))

# %%
# The robust fit leaves out exactly the six bad readings, and its residual scale
# estimates the amplifier's noise (0.02 mV). Its confidence intervals hold the true
# coefficients, 0.041 mV/°C and 1.2e-5 mV/°C²; those of least squares are far off,
# with standard errors about a hundred times wider:

for name, f in (("robust", robust), ("least squares", ols)):
    c, se = f.coef, f.stderr
    print(
        f"{name:14s} slope {c[1]:.5f} +/- {se[1]:.5f}, "
        f"curvature {c[2]:.3e} +/- {se[2]:.1e}, residual scale {f.residual_scale:.4f} mV"
    )
(s_lo, s_hi), (c_lo, c_hi) = robust.conf_int()[1:]
print(f"robust, 95 %: slope {s_lo:.5f} to {s_hi:.5f}, curvature {c_lo:.3e} to {c_hi:.3e}")

# %%
# Inverting the calibration: the temperature that reads 6 mV, from each fit, against
# the truth; and from the robust fit's 95 % prediction band, the temperatures at
# which a single new reading of 6 mV is plausible.

for name, f in (("robust", robust), ("least squares", ols)):
    p = f.polynomial() - 6.0
    root = [r.real for r in p.roots() if abs(r.imag) < 1e-9 and 0 <= r.real <= 300]
    print(f"{name:14s} 6 mV at {root[0]:.2f} °C")
truth = np.polynomial.Polynomial([-6.0, 0.041, 1.2e-5]).roots()
print(f"{'truth':14s} 6 mV at {max(truth.real):.2f} °C")
fine = np.linspace(0.0, 300.0, 30001)
band = robust.predict(fine, interval="prediction")
inside = fine[(band.lower <= 6.0) & (6.0 <= band.upper)]
print(f"a new reading of 6 mV: {inside.min():.2f} to {inside.max():.2f} °C (95 %)")

# %%
# The picture: :meth:`kvro.PolyFit.plot` draws the readings, those the robust fit
# left out, its curve and its 95 % prediction band, with least squares beside it.
# At this scale the band is thinner than the line, so the lower panel shows the
# robust fit's residuals, with its 95 % bands drawn about the curve: the prediction
# band, where a new reading falls, and inside it the confidence band, where the
# curve itself lies. The bad readings are off this scale.

fig, (top, bottom) = plt.subplots(
    2, 1, figsize=(7, 6), sharex=True, height_ratios=[3, 2], layout="constrained"
)
ols.plot(ax=top, band=None, color="tab:orange", label="least squares")
robust.plot(temp, mv, ax=top, label="kvro.fit (robust)")
top.set_xlabel("")
top.set_ylabel("amplifier output (mV)")
top.legend()
grid = np.linspace(0.0, 300.0, 301)
for kind, alpha in (("prediction", 0.15), ("confidence", 0.35)):
    b = robust.predict(grid, interval=kind)
    bottom.fill_between(
        grid, b.lower - b.fit, b.upper - b.fit, color="tab:blue", alpha=alpha, lw=0,
        label=f"95 % {kind} band",
    )  # fmt: skip
kept = robust.inliers
bottom.plot(temp[kept], (mv - robust(temp))[kept], "o", ms=4, color="0.3", label="readings")
bottom.axhline(0.0, color="tab:blue", lw=1)
bottom.set_ylim(-0.1, 0.1)
bottom.set_xlabel("reference temperature (°C)")
bottom.set_ylabel("residual (mV)")
bottom.legend(ncol=3, fontsize=8, loc="lower center")
plt.show()
