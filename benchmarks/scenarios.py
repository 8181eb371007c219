"""The simulated data sets of the robustness benchmark.

Two sets of scenarios:

standard (the default)
    1-D: two curves (a sin/polynomial mix at degree 3 for n < 1000 and 5 at n = 1000;
    tanh(3 (t - s)) at degree 7, steep in the middle), n = 100, 300, 1000, normal and
    Student-t(3) noise, contamination none, 10 % and 30 % symmetric, 40 % one-sided,
    10 % cluster at one end: 60 scenarios. 2-D: the mix in two variables at n = 300
    (degree 2) and 1000 (degree 3), both noises, the same contaminations: 20 more.
classic
    The earlier set: the mix in one and two variables, n = 100, 1000, 10^4, 0 to 50 %
    one-sided, symmetric and edge-cluster outliers, normal noise.

Decisions the figures rest on:

- The true curves are polynomials of the scenario's degree (the Chebyshev
  interpolant, or in two variables the least-squares projection, of the curve, with a
  random phase or shift per seed), so no method pays an approximation error and the
  ratios measure the handling of outliers and noise alone. The curves span about 2.
- Noise: normal with sd 0.1, or Student-t with 3 degrees of freedom scaled to the same
  sd (t / sqrt(3) * 0.1; t(3) has variance 3), so that the breakdown threshold (3 sd)
  and the well-posedness band (2 sd) mean the same for both. Its median absolute
  deviation is then 0.044 against the normal's 0.067: a narrower core, heavy tails.
- Outliers: ``one-sided`` adds U(5, 30) noise sd to y; ``symmetric`` the same with a
  random sign; ``edge-cluster`` moves the bad points to the outer tenth of the first
  column's range and sets their y to a level 15 noise sd above the curve's highest
  value among them, with a normal spread of one noise sd.
- Well-posed: in more than half of the scenario's seeds the true curve holds more
  points within 2 noise sd than every competing curve that lies more than 3 noise sd
  (RMS) from it, so that choosing the competitor is a breakdown. The competitors are
  every method's fit and the curve the bad points pull towards (least squares on them,
  then on the points within 2 noise sd, to a fixed point).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import peers

Array = np.ndarray
# Bump when the data of any scenario changes: cached peer outcomes are keyed by it.
GENERATOR = "2"
SIGMA = 0.1
BAND = 2 * SIGMA  # a point within this of a curve is held by it
FAR = 3 * SIGMA  # RMS error of a breakdown
RANGES = [(0.0, 10.0), (-5.0, 5.0)]
CURVES = ("mix", "tanh")
NOISES = ("normal", "t3")
KINDS = ("none", "one-sided", "symmetric", "edge-cluster")
SHORT_KIND = {"none": "none", "one-sided": "one", "symmetric": "sym", "edge-cluster": "edge"}
CONTAMINATIONS = [
    (0.0, "none"),
    (0.1, "symmetric"),
    (0.3, "symmetric"),
    (0.4, "one-sided"),
    (0.1, "edge-cluster"),
]


@dataclass(frozen=True)
class Scenario:
    curve: str
    dims: int
    n: int
    deg: int
    noise: str
    share: float
    kind: str

    @property
    def contamination(self) -> str:
        return "none" if self.kind == "none" else f"{SHORT_KIND[self.kind]} {self.share:.0%}"

    @property
    def key(self) -> str:
        """A name for files and machine-readable output."""
        pct = "" if self.kind == "none" else f"{round(100 * self.share)}"
        return f"{self.dims}d-{self.curve}-n{self.n}-deg{self.deg}-{self.noise}-{self.kind}{pct}"

    @property
    def label(self) -> str:
        return (
            f"{self.dims}-D {self.curve} n={self.n} deg {self.deg}, {self.noise} noise, "
            f"{self.contamination}"
        )

    @property
    def short(self) -> str:
        return f"{self.dims}D {self.curve:4s} n={self.n:<5d} {self.noise:6s} {self.contamination}"


def standard_set() -> list[Scenario]:
    out = []
    for curve in CURVES:
        for n in (100, 300, 1000):
            deg = 7 if curve == "tanh" else (3 if n < 1000 else 5)
            for noise in NOISES:
                out += [Scenario(curve, 1, n, deg, noise, s, k) for s, k in CONTAMINATIONS]
    for n in (300, 1000):
        for noise in NOISES:
            deg = 2 if n < 1000 else 3
            out += [Scenario("mix", 2, n, deg, noise, s, k) for s, k in CONTAMINATIONS]
    return out


def classic_set(sizes: list[int], shares: list[float]) -> list[Scenario]:
    out = []
    for dims in (1, 2):
        for n in sizes:
            # Lower degrees at n = 100, where 50 % outliers leave 50 inliers.
            deg = (3 if n < 1000 else 5) if dims == 1 else (2 if n < 1000 else 3)
            for share in shares:
                for kind in KINDS[1:] if share > 0 else ("none",):
                    out.append(Scenario("mix", dims, n, deg, "normal", share, kind))
    return out


def unit(x: Array) -> Array:
    """The true curves' argument: x mapped from RANGES onto [-1, 1]."""
    lo = np.array([r[0] for r in RANGES[: x.shape[1]]])
    hi = np.array([r[1] for r in RANGES[: x.shape[1]]])
    return (x - (lo + hi) / 2) / ((hi - lo) / 2)


def as_2d(x: Array) -> Array:
    return x[:, None] if x.ndim == 1 else x


def true_curve(sc: Scenario, rng: np.random.Generator) -> Callable[[Array], Array]:
    """The scenario's curve as a polynomial of total degree `sc.deg`; takes x (n, dims)."""
    if sc.dims == 1:
        if sc.curve == "tanh":
            shift = rng.uniform(-0.25, 0.25)

            def g(t: Array) -> Array:
                return np.tanh(3 * (t - shift))
        else:
            phase = rng.uniform(0, 2 * np.pi)

            def g(t: Array) -> Array:
                return np.sin(2.2 * t + phase) + 0.4 * t**2

        c = np.polynomial.chebyshev.chebinterpolate(g, sc.deg)
        return lambda x: np.polynomial.chebyshev.chebval(unit(x)[:, 0], c)
    phase = rng.uniform(0, 2 * np.pi)
    t = np.cos(np.pi * (np.arange(40) + 0.5) / 40)
    tt = np.array(np.meshgrid(t, t)).reshape(2, -1).T
    basis = peers.Design(
        np.array([-1.0, -1.0]), np.array([1.0, 1.0]), peers.Design.of(tt, sc.deg).powers
    )
    v = np.sin(1.5 * tt[:, 0] + phase) * np.cos(tt[:, 1]) + 0.5 * tt[:, 0] * tt[:, 1]
    c = np.linalg.lstsq(basis.matrix(tt), v, rcond=None)[0]
    return lambda x: basis.matrix(unit(x)) @ c


def dense_grid(dims: int) -> Array:
    if dims == 1:
        return np.linspace(*RANGES[0], 1001)[:, None]
    a, b = np.linspace(*RANGES[0], 51), np.linspace(*RANGES[1], 51)
    return np.array(np.meshgrid(a, b)).reshape(2, -1).T


@dataclass
class Data:
    x: Array  # (n,) in 1-D, else (n, dims)
    y: Array
    bad: Array  # the planted outliers
    truth: Callable[[Array], Array]


def simulate(sc: Scenario, seed: int) -> Data:
    key = [
        seed,
        sc.dims,
        sc.n,
        sc.deg,
        round(100 * sc.share),
        KINDS.index(sc.kind),
        CURVES.index(sc.curve),
        NOISES.index(sc.noise),
    ]
    rng = np.random.default_rng(key)
    truth = true_curve(sc, rng)
    x = np.column_stack([rng.uniform(lo, hi, sc.n) for lo, hi in RANGES[: sc.dims]])
    n_bad = round(sc.share * sc.n)
    bad = np.zeros(sc.n, dtype=bool)
    bad[:n_bad] = True
    if sc.kind == "edge-cluster":
        lo, hi = RANGES[0]
        x[:n_bad, 0] = rng.uniform(hi - 0.1 * (hi - lo), hi, n_bad)
    if sc.noise == "t3":
        noise = rng.standard_t(3, sc.n) * (SIGMA / np.sqrt(3.0))
    else:
        noise = rng.normal(0, SIGMA, sc.n)
    y = truth(x) + noise
    offset = rng.uniform(5 * SIGMA, 30 * SIGMA, n_bad)
    if sc.kind == "one-sided":
        y[:n_bad] += offset
    elif sc.kind == "symmetric":
        y[:n_bad] += offset * rng.choice([-1.0, 1.0], n_bad)
    elif sc.kind == "edge-cluster" and n_bad:
        y[:n_bad] = truth(x[:n_bad]).max() + 15 * SIGMA + rng.normal(0, SIGMA, n_bad)
    return Data(x if sc.dims > 1 else x[:, 0], y, bad, truth)


def is_rival(y: Array, truth: Array, curve: Array) -> bool:
    """Whether `curve` (values at x) is a breakdown that holds as many points as the truth."""
    far = np.sqrt(np.mean((curve - truth) ** 2)) > FAR
    return bool(far and (np.abs(y - curve) < BAND).sum() >= (np.abs(y - truth) < BAND).sum())


def pull_curves(sc: Scenario, d: Data) -> list[Array]:
    """Values at x of the polynomials the bad points pull towards.

    Least squares on the bad points (for an edge cluster, also with the inliers away
    from the edge), then on the points within 2 noise sd of it, to a fixed point.
    """
    X = peers.Design.of(d.x, sc.deg).matrix(d.x)
    first = as_2d(d.x)[:, 0]
    starts = [d.bad]
    if sc.kind == "edge-cluster":
        lo, hi = RANGES[0]
        starts.append(d.bad | (first < hi - 0.1 * (hi - lo)))
    curves = []
    for keep in starts:
        if keep.sum() < X.shape[1]:
            continue
        for _ in range(100):
            b = np.linalg.lstsq(X[keep], d.y[keep], rcond=None)[0]
            new = np.abs(d.y - X @ b) < BAND
            if new.sum() < X.shape[1] or np.array_equal(new, keep):
                break
            keep = new
        curves.append(X @ b)
    return curves
