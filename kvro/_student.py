"""Student's t distribution: the tail probability and the quantile, for intervals and p values.

SciPy is not a dependency of kvro, so both are computed here: the tail through the
regularized incomplete beta function (its continued fraction), the quantile by
Newton's method on the logarithm of the tail, started from the Cornish-Fisher
expansion. Both are accurate to about 1e-13 relative for any degrees of freedom.
"""

from __future__ import annotations

import math
from statistics import NormalDist

# Terms of the continued fraction at most; it needs about sqrt(df) of them.
MAX_TERMS = 1_000_000
TINY = 1e-300

# From this many degrees of freedom on, the Cornish-Fisher expansion relates t to the
# normal quantile exactly in double precision (its first omitted term is of order
# df**-5) wherever the tail is above the smallest double.
CORNISH_FISHER_DF = 1e5


def t_sf(t: float, df: float) -> float:
    """P(T > t) for Student's t with `df` degrees of freedom (NaN for df <= 0)."""
    if not df > 0 or math.isnan(t):
        return math.nan
    if math.isinf(t):
        return 0.0 if t > 0 else 1.0
    if df >= CORNISH_FISHER_DF:
        # The continued fraction loses digits for a huge df; the expansion does not.
        # z with _cornish_fisher(z) = t, by fixed-point steps (they shrink by ~z^2/df).
        z = t
        for _ in range(6):
            z = t - (_cornish_fisher(z, df) - z)
        return 0.5 * math.erfc(z / math.sqrt(2.0))
    # P(|T| > |t|) = I_x(df / 2, 1 / 2) with x = df / (df + t^2).
    t2 = t * t
    if t2 == 0.0:
        return 0.5
    # log x and log(1 - x) from t^2 / df directly: x itself may round to 1.
    logs = -math.log1p(t2 / df), -math.log1p(df / t2)
    tail = 0.5 * _beta_inc_half(df / 2, df / (df + t2), t2 / (df + t2), *logs)
    return tail if t > 0 else 1.0 - tail


def t_ppf(p: float, df: float) -> float:
    """The quantile of Student's t: the t with P(T <= t) = p (NaN for df <= 0)."""
    if not (df > 0 and 0.0 <= p <= 1.0):
        return math.nan
    if p in (0.0, 1.0):
        return math.copysign(math.inf, p - 0.5)
    if p == 0.5:
        return 0.0
    q = min(p, 1.0 - p)  # the upper tail probability of |t|
    if df == 1:
        t = 1.0 / math.tan(math.pi * q)
    elif df == 2:
        t = math.sqrt(2.0) * (1.0 - 2.0 * q) / math.sqrt(4.0 * q * (1.0 - q))
    else:
        t = _cornish_fisher(-NormalDist().inv_cdf(q), df)
        if df < CORNISH_FISHER_DF:
            t = _newton(q, df, t)
    return t if p > 0.5 else -t


def _cornish_fisher(z: float, df: float) -> float:
    """The t quantile from the normal one z, to order df**-4 (Abramowitz and Stegun 26.7.5)."""
    z2 = z * z
    g = (
        z * (z2 + 1) / 4,
        z * ((5 * z2 + 16) * z2 + 3) / 96,
        z * (((3 * z2 + 19) * z2 + 17) * z2 - 15) / 384,
        z * ((((79 * z2 + 776) * z2 + 1482) * z2 - 1920) * z2 - 945) / 92160,
    )
    return z + sum(gk / df ** (k + 1) for k, gk in enumerate(g))


def _newton(q: float, df: float, t: float) -> float:
    """The t > 0 with P(T > t) = q, by Newton's method on log P(T > t)."""
    t = max(t, 1e-3)
    for _ in range(200):
        sf = t_sf(t, df)
        if sf > 0.0:
            log_sf = math.log(sf)
            t_new = t + (log_sf - math.log(q)) * math.exp(log_sf - _t_log_pdf(t, df))
        else:  # beyond the smallest double: far too far out
            t_new = t / 2
        # Where the step would cross zero the root lies between: halve instead.
        t_new = t_new if t_new > 0 else t / 2
        if abs(t_new - t) <= 1e-15 * t:
            return t_new
        t = t_new
    return t


def _t_log_pdf(t: float, df: float) -> float:
    return -_log_beta_half(df / 2) - 0.5 * math.log(df) - (df + 1) / 2 * math.log1p(t * t / df)


def _log_beta_half(a: float) -> float:
    """log B(a, 1/2), without the cancellation of log-gammas of a large a."""
    if a < 50:
        return math.lgamma(a) + math.lgamma(0.5) - math.lgamma(a + 0.5)

    # log Gamma(a + 1/2) - log Gamma(a) by Stirling's series, each part small.
    def series(z: float) -> float:
        z2 = z * z
        return (1 / 12 - (1 / 360 - (1 / 1260 - 1 / (1680 * z2)) / z2) / z2) / z

    d = a * math.log1p(0.5 / a) - 0.5 + 0.5 * math.log(a) + series(a + 0.5) - series(a)
    return 0.5 * math.log(math.pi) - d


def _beta_inc_half(a: float, x: float, y: float, log_x: float, log_y: float) -> float:
    """The regularized incomplete beta I_x(a, 1/2), given x, y = 1 - x and their logarithms."""
    b = 0.5
    log_front = a * log_x + b * log_y - _log_beta_half(a)
    # The continued fraction converges fast below (a + 1) / (a + b + 2); above, the
    # symmetry I_x(a, b) = 1 - I_y(b, a) takes its place.
    if x < (a + 1) / (a + b + 2):
        return math.exp(log_front) * _beta_cf(a, b, x) / a
    return 1.0 - math.exp(log_front) * _beta_cf(b, a, y) / b


def _beta_cf(a: float, b: float, x: float) -> float:
    """The continued fraction of the incomplete beta function (modified Lentz)."""
    qab, qap, qam = a + b, a + 1.0, a - 1.0
    c, d = 1.0, 1.0 - qab * x / qap
    d = 1.0 / (d if abs(d) > TINY else TINY)
    h = d
    for m in range(1, MAX_TERMS):
        m2 = 2 * m
        even = m * (b - m) * x / ((qam + m2) * (a + m2))
        odd = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2))
        for aa in (even, odd):
            d = 1.0 + aa * d
            d = 1.0 / (d if abs(d) > TINY else TINY)
            c = 1.0 + aa / c
            c = c if abs(c) > TINY else TINY
            delta = d * c
            h *= delta
        if abs(delta - 1.0) < 1e-16:
            break
    return h
