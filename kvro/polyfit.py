"""`kvro.fit`: one call from data to a polynomial, robust by default.

The data are brought into canonical units first: every x column mapped onto
[-1, 1], where monomials are well conditioned, and y centred on its median and
divided by its median absolute deviation. Every method fits there, and the scores
(`hit_rate`, `mdl`, `mdl_penalised`) are those of the core's MDL score in these
units, whatever the method; the result maps back to the original units.

Inverse-variance weights enter as weighted least squares: each row of the canonical
design and data is multiplied by the square root of its weight, so that every method,
the robust method's hit test and refits included, works on standardised residuals.
"""

from __future__ import annotations

import dataclasses
import inspect
import math
import numbers
import warnings
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from kvro import _engine, inputs, kvro_core
from kvro import basis as _basis
from kvro.basis import AxisMap, DataError
from kvro.result import PolyFit, term_name

__all__ = [
    "METHODS",
    "SAMPLER_DEFAULTS",
    "FitWarning",
    "PolyFit",
    "check_options",
    "fit",
    "term_name",
]

METHODS = ("robust", "ols", "penalised", "mcmc")

# Resolution of the MDL model term; the sampler's default H_piH.
MDL_H = 20

# Rows the robust method's classifier sees at most; the refits and the final step use
# every row. 500 gave the same fits as 2000 on every data set of the robustness benchmark
# (n = 1000, 10 seeds, one- and two-sided outliers, edge clusters) in 20 % less time.
CLASSIFIER_ROWS = 500

# The robust method's light search (chains, warm-up steps, deep steps, elites): it always
# runs; the full search, with the sampler settings, only where the light search leaves
# the classification open.
LIGHT_SEARCH = (12, 120, 150, 3)

# The sampler's settings per method; for the robust method those of the full search. The
# robust method needs only a classifier: a deep phase of 300 steps per elite gave the same
# refits as 2000 (and as 500) in well under half the time, while fewer chains, a shorter
# warm-up or a single elite lost more edge clusters and half-contaminated samples.
SAMPLER_DEFAULTS = {
    "mcmc": dict(n_chains=25, n_warmup=200, n_deep=2000, n_elite=5, step_size=0.05),
    "robust": dict(n_chains=25, n_warmup=200, n_deep=300, n_elite=5, step_size=0.05),
}

# Median absolute deviation of a normal sample, divided by its standard deviation.
MAD_TO_SIGMA = 1.482602218505602

# Candidate degrees of deg="auto", and the folds of its cross-validation.
AUTO_MAX_DEG = 10
AUTO_FOLDS = 5

Array = NDArray[np.float64]


def fit(
    x: ArrayLike,
    y: ArrayLike,
    deg: int | Literal["auto"],
    *,
    weights: ArrayLike | None = None,
    missing: str = "raise",
    method: str = "robust",
    basis: str = "total",
    gamma1: float = 0.0,
    gamma2: float = 1e-3,
    seed: int = 42,
    n_chains: int | None = None,
    n_warmup: int | None = None,
    n_deep: int | None = None,
    n_elite: int | None = None,
    step_size: float | None = None,
    H: int = MDL_H,
    classifier_rows: int | None = CLASSIFIER_ROWS,
    max_deg: int = AUTO_MAX_DEG,
) -> PolyFit:
    """Fit a polynomial of degree `deg` in x to y, robustly by default.

    Parameters
    ----------
    x : array_like, shape (n,) or (n, d), or a table
        One variable, or d variables as columns. A table (a pandas DataFrame, or a
        polars DataFrame, pyarrow Table or other table with the Arrow stream
        interface, which need pyarrow) gives its column names to the fit
        (`PolyFit.x_names`, `PolyFit.terms`), and `predict` then picks columns by
        name. Dates and times are refused: convert them to numbers in the unit you
        want. The masked entries of a masked array are missing values.
    y : array_like, shape (n,)
        The data to fit. Where x or y is a pandas object, their indexes must be
        equal: rows are paired by position, and unequal indexes raise rather than
        pair the wrong rows.
    deg : int or "auto"
        Degree of the polynomial; ``"auto"`` chooses it from 0 to `max_deg` by
        five-fold cross-validation of the inlier fit (see `PolyFit.degree_scores`).
    weights : array_like, shape (n,), optional
        Inverse-variance weights, ``1 / sigma_i**2`` up to a common factor: a
        weighted least-squares fit, whose robust hit test and refits work on the
        standardised residuals ``sqrt(w) * (y - fit)``. numpy's ``polyfit(w=...)``
        takes the square roots of these: ``weights=w**2`` here is ``w=w`` there.
        Finite and not negative; a row of weight 0 is left out, as by ``"drop"``.
        `residual_scale`, `sigma` and prediction intervals are then those of a
        point of weight 1.
    missing : {"raise", "drop"}
        A NaN (or None, pandas' NA, a masked entry) in x, y or weights: ``"raise"``
        names its row and column; ``"drop"`` leaves the row out of the fit, and the
        fit's per-row arrays mark it (`PolyFit.dropped`, not an inlier). Infinite
        values raise either way.
    method : {"robust", "ols", "penalised", "mcmc"}
        ``"robust"``: inliers and outliers are classified (least squares on the inliers,
        repeated until they stop changing, from several starts: plain least squares,
        the lower and upper halves of the rows, and the sampler's search, whose
        energy counts the points within about one noise sigma of a curve; the
        lowest energy wins), then an adaptive Tukey-biweight step gives the
        efficient estimate and each row's weight. ``"ols"``: least squares.
        ``"penalised"``: least squares with the smoothness penalties. ``"mcmc"``:
        the sampler's own best state.
    basis : {"total", "tensor"}
        For several variables: monomials of total degree at most `deg`, or the tensor
        product of degree `deg` in each variable.
    gamma1, gamma2 : float
        Weights of the first- and second-derivative penalties (canonical units) in the
        penalised fit, the sampler's energy and `mdl_penalised`.
    seed : int
        Seed of the sampler (0 to 2**64 - 1); the same seed gives the same bits.
    n_chains, n_warmup, n_deep, n_elite, step_size : optional
        The sampler's settings; None takes the method's defaults
        (``kvro.polyfit.SAMPLER_DEFAULTS``). For ``"robust"`` those of its full
        search, which runs only where a light search (`LIGHT_SEARCH`) leaves the
        classification open; the step size serves both.
    H : int
        Resolution of the MDL model term.
    classifier_rows : int or None
        The robust method classifies a seeded random subsample of this many rows
        when there are more, then refits and takes the final step on all rows; None
        classifies all rows.
    max_deg : int
        Highest degree that ``deg="auto"`` tries.

    Returns
    -------
    PolyFit

    Raises
    ------
    DataError
        For data that cannot be fitted (shapes, missing or infinite values, complex
        numbers, dates, a constant x, too few rows, a number or spread that
        overflows, pandas indexes that differ); it is a ValueError.

    Warns
    -----
    FitWarning
        When the robust result fits the data clearly worse than plain least
        squares, or when the coefficients are not identifiable from the data (the
        design's rank is below the number of coefficients, e.g. fewer distinct x
        values than the degree needs); then `cov`, `stderr` and the intervals are
        NaN, while the fitted values at the data stay those of least squares.

    Examples
    --------
    >>> import numpy as np, kvro
    >>> rng = np.random.default_rng(0)
    >>> x = np.linspace(-1.0, 1.0, 200)
    >>> y = np.sin(2.5 * x) + rng.normal(0.0, 0.1, x.size)
    >>> y[::10] += 3.0                      # 10 % gross outliers
    >>> f = kvro.fit(x, y, 5)
    >>> int((~f.inliers).sum()), bool(f.inliers[::10].any())
    (20, False)

    Weights of 1 / sigma**2 for the noise's sigma of 0.1, and a missing value left out:
    the scale of a point of weight 1 then comes out near 1, as it should.

    >>> y[5] = np.nan
    >>> g = kvro.fit(x, y, 5, weights=np.full(x.size, 100.0), missing="drop")
    >>> bool(g.dropped[5]), round(g.sigma, 1)
    (True, 1.0)
    """
    opts = _check_options(method, basis, gamma1, gamma2, seed, H, classifier_rows)
    sampler = _sampler_settings(method, n_chains, n_warmup, n_deep, n_elite, step_size)
    data = inputs.prepare(x, y, weights, missing)
    if _checked_degree(deg, max_deg) == "auto":
        return _fit_auto(_canonical(data), max_deg, opts, sampler)
    if opts.method == "robust":
        return _fit_robust(data, int(deg), opts, sampler)
    return _fit_degree(_canonical(data), int(deg), opts, sampler)


def check_options(deg: int | Literal["auto"], **options: Any) -> None:
    """Raise what `fit` would raise for these settings, whatever the data.

    For callers that fit many data sets with one set of options and want a
    mistake in them reported once, before any work.

    Examples
    --------
    >>> from kvro.polyfit import check_options
    >>> check_options(3, method="robust", n_chains=10)
    >>> check_options(3, method="lasso")
    Traceback (most recent call last):
    ...
    ValueError: unknown method 'lasso'; the methods are robust, ols, penalised, mcmc
    """
    _resolve(deg, options)


def batch_settings(deg: int | Literal["auto"], dims: int, **options: Any) -> dict[str, Any] | None:
    """The native engine's settings for many robust fits of `dims` variables at degree
    `deg` with these options of `fit`; None when they are not robust fits of a fixed
    degree, which `fit` makes one by one."""
    opts, sampler = _resolve(deg, options)
    if opts.method != "robust" or deg == "auto":
        return None
    return engine_settings(int(deg), dims, opts, sampler)


def engine_settings(deg: int, dims: int, opts: _Options, sampler: dict[str, Any]) -> dict[str, Any]:
    """The native engine's settings of a robust fit of this basis."""
    R1, R2 = _basis.penalties(deg, dims, opts.basis)
    return {
        "powers": _basis.monomial_powers(deg, dims, opts.basis).astype(np.int32),
        "R1": R1,
        "R2": R2,
        "gamma1": opts.gamma1,
        "gamma2": opts.gamma2,
        "H": opts.H,
        "classifier_rows": opts.classifier_rows or 0,
        "light": list(LIGHT_SEARCH),
        "full": [sampler[k] for k in ("n_chains", "n_warmup", "n_deep", "n_elite")],
        "step_size": sampler["step_size"],
    }


def worse_than_ls(deg: int) -> str:
    """The warning of a robust fit whose classification scores worse than least squares."""
    return (
        "the robust fit keeps fewer points close to its curve than least squares does: "
        f"the data may have no clear majority of inliers at degree {deg}"
    )


def _resolve(deg: Any, options: dict[str, Any]) -> tuple[_Options, dict[str, Any]]:
    bound = inspect.signature(fit).bind(None, None, deg, **options)
    bound.apply_defaults()
    a = bound.arguments
    if a["missing"] not in inputs.MISSING:
        raise ValueError(f"missing must be 'raise' or 'drop' (got {a['missing']!r})")
    opts = _check_options(
        a["method"], a["basis"], a["gamma1"], a["gamma2"], a["seed"], a["H"], a["classifier_rows"]
    )
    sampler = _sampler_settings(
        a["method"], a["n_chains"], a["n_warmup"], a["n_deep"], a["n_elite"], a["step_size"]
    )
    _checked_degree(deg, a["max_deg"])
    return opts, sampler


def _min_norm_fit(x: ArrayLike, y: ArrayLike, deg: Any, **options: Any) -> PolyFit | None:
    """Least squares of minimum norm, with a FitWarning, where the rows that `fit` would
    use are fewer than the coefficients (and `fit` would refuse them); else None.

    For the scikit-learn estimator, whose contract is an answer for any data; the
    polynomial then passes through the data and is not determined by them.
    Its `mdl_penalised` is NaN.
    """
    bound = inspect.signature(fit).bind(x, y, deg, **options)
    bound.apply_defaults()
    a = bound.arguments
    opts = _check_options(
        "ols", a["basis"], a["gamma1"], a["gamma2"], a["seed"], a["H"], a["classifier_rows"]
    )
    if _checked_degree(deg, a["max_deg"]) == "auto":
        return None
    data = inputs.prepare(x, y, a["weights"], a["missing"])
    n, dims = int(data.used.sum()), data.x.shape[1]
    m = _basis.n_terms(int(deg), dims, opts.basis)
    if n >= m or m > _basis.MAX_TERMS:
        return None
    # y centred on its (weighted) mean and not scaled: the minimum-norm polynomial
    # through the data then does not depend on how often a row repeats, only on
    # the rows, as a frequency weight would have it.
    c = _canonical(data)
    ya = data.y[data.used]
    center = float(np.average(ya, weights=None if c.sw is None else c.sw**2))
    c = dataclasses.replace(c, v=ya - center, y_center=center, y_scale=1.0, unit=c.unit / c.y_scale)
    powers = _basis.monomial_powers(int(deg), dims, opts.basis)
    X, v = c.whiten(_basis.design(c.u, powers), c.v)
    # No penalties: their matrices cost O(m^2 d^3), and the fit does not use them.
    none = np.zeros((m, m))
    p = Problem(X, v, none, none, 0.0, 0.0, opts.H)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FitWarning)  # the rank: said below
        f = _result(p, c, int(deg), powers, kvro_core.ols(X, v), np.ones(n, bool), 0, None, opts)
    f = dataclasses.replace(f, mdl_penalised=math.nan)
    warnings.warn(
        f"{n} rows are fewer than the {m} coefficients of degree {deg}: this is the "
        "least-squares polynomial of minimum norm, which passes through the data and is "
        "not determined by them (NaN standard errors); lower the degree",
        FitWarning,
        stacklevel=3,
    )
    return f


def _checked_degree(deg: Any, max_deg: Any) -> int | str:
    if deg == "auto":
        if isinstance(max_deg, bool) or not isinstance(max_deg, numbers.Integral) or max_deg < 0:
            raise ValueError(f"max_deg must be a non-negative int (got {max_deg!r})")
        return "auto"
    if isinstance(deg, bool) or not isinstance(deg, numbers.Integral) or deg < 0:
        raise ValueError(f"deg must be a non-negative int or 'auto' (got {deg!r})")
    return int(deg)


@dataclass(frozen=True)
class _Options:
    method: str
    basis: str
    gamma1: float
    gamma2: float
    seed: int
    H: int
    classifier_rows: int | None


def _check_options(
    method: str,
    basis: str,
    gamma1: float,
    gamma2: float,
    seed: int,
    H: int,
    classifier_rows: int | None,
) -> _Options:
    if method not in METHODS:
        raise ValueError(f"unknown method {method!r}; the methods are {', '.join(METHODS)}")
    if basis not in _basis.BASES:
        raise ValueError(f"unknown basis {basis!r}; the bases are {', '.join(_basis.BASES)}")
    for name, g in (("gamma1", gamma1), ("gamma2", gamma2)):
        if not (isinstance(g, numbers.Real) and _finite(g) and g >= 0):
            raise ValueError(f"{name} must be a finite number >= 0 (got {g!r})")
    if isinstance(seed, bool) or not (isinstance(seed, numbers.Integral) and 0 <= seed < 2**64):
        raise ValueError(f"seed must be an int from 0 to 2**64 - 1 (got {seed!r})")
    if not (isinstance(H, numbers.Integral) and 1 <= H < 2**31):
        raise ValueError(f"H must be a positive int (got {H!r})")
    if classifier_rows is not None and not (
        isinstance(classifier_rows, numbers.Integral) and classifier_rows >= 1
    ):
        raise ValueError(
            f"classifier_rows must be a positive int or None (got {classifier_rows!r})"
        )
    return _Options(method, basis, float(gamma1), float(gamma2), int(seed), int(H), classifier_rows)


def _sampler_settings(method: str, *values: int | float | None) -> dict[str, Any]:
    names = ("n_chains", "n_warmup", "n_deep", "n_elite", "step_size")
    settings = dict(SAMPLER_DEFAULTS.get(method, SAMPLER_DEFAULTS["robust"]))
    for name, value in zip(names, values, strict=True):
        if value is None:
            continue
        if name == "step_size":
            if not (isinstance(value, numbers.Real) and _finite(value) and value > 0):
                raise ValueError(f"step_size must be a finite number > 0 (got {value!r})")
        elif not (isinstance(value, numbers.Integral) and 0 <= value < 2**31):
            raise ValueError(f"{name} must be an int from 0 to 2**31 - 1 (got {value!r})")
        settings[name] = value
    if settings["n_chains"] < 1:
        raise ValueError("n_chains must be at least 1")
    return settings


def _finite(value: numbers.Real) -> bool:
    """math.isfinite, with an int too large for a float counted as not finite."""
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


def _y_scaling(y: Array) -> tuple[float, float]:
    center = float(np.median(y))
    with np.errstate(over="ignore", invalid="ignore"):
        scale = kvro_core.mad(y)
        if not scale > 0:
            # More than half of y is one value: the standard deviation still measures it.
            scale = float(np.std(y)) or 1.0
        spread = np.max(y) - np.min(y)
    if not (math.isfinite(scale) and math.isfinite(spread)):
        raise DataError("the spread of y overflows double precision")
    return center, scale


class FitWarning(UserWarning):
    """A fit that ran but whose result deserves a second look."""


@dataclass
class Problem:
    """A design, the data and the energy's settings, all in canonical units."""

    X: Array
    v: Array
    R1: Array
    R2: Array
    gamma1: float
    gamma2: float
    H: int

    @property
    def eps(self) -> float:
        """The hit tolerance of the MDL score: 0.4 mad(v), or 0.4 when that is 0."""
        mad = kvro_core.mad(self.v)
        return 0.4 * mad if mad > 0 else 0.4

    def scores(self, b: Array) -> tuple[float, float, float]:
        """Hit rate, MDL score and penalised MDL score (the sampler's energy) of b."""
        vp = self.X @ b
        return (
            kvro_core.compute_sr(vp, self.v, self.eps),
            kvro_core.mdl_score(vp, self.v, len(b), self.H),
            kvro_core.mdl_score_reg(
                vp, self.v, len(b), self.H, b, self.R1, self.R2, self.gamma1, self.gamma2
            ),
        )

    def sample(self, sampler: dict[str, Any], seed: int) -> Array:
        """The sampler's best state.

        The chains start near zero with steps of fixed size, so v is divided by the
        size of the least-squares coefficients, which puts the answer at a distance of
        about one. Dividing v by `scale` divides every coefficient by it and leaves the
        hit term of the energy unchanged (its tolerance scales with v); multiplying the
        penalty weights by scale**2 keeps the penalty term, so the sampler minimises
        the same energy.
        """
        scale = max(float(np.max(np.abs(kvro_core.ols(self.X, self.v)))), 1e-3)
        mcmc = kvro_core.TournamentMCMC(**sampler, H_piH=self.H, seed=seed)
        g1, g2 = self.gamma1 * scale**2, self.gamma2 * scale**2
        res = mcmc.fit(self.X, self.v / scale, self.R1, self.R2, g1, g2)
        return np.array(res.beta_mcmc) * scale


def _problem(u: Array, v: Array, deg: int, opts: _Options) -> tuple[Problem, NDArray[np.int64]]:
    powers = _powers(len(v), u.shape[1], deg, opts)
    R1, R2 = _basis.penalties(deg, u.shape[1], opts.basis)
    X = _basis.design(u, powers)
    return Problem(X, v, R1, R2, opts.gamma1, opts.gamma2, opts.H), powers


def _powers(n: int, dims: int, deg: int, opts: _Options) -> NDArray[np.int64]:
    """The monomials of the fit, refused when there are too many or too few rows."""
    m = _basis.check_size(deg, dims, opts.basis)
    if n < m:
        raise DataError(
            f"{n} rows are too few for degree {deg} in {dims} variable(s): "
            f"the model has {m} coefficients"
        )
    return _basis.monomial_powers(deg, dims, opts.basis)


@dataclass(frozen=True)
class _Canonical:
    """The rows a fit uses, in canonical units, and how to map back."""

    data: inputs.Data
    u: Array
    v: Array
    # Square roots of the weights divided by their median, or None without weights.
    sw: Array | None
    # Converts a scale of the standardised canonical residuals to one in units of y
    # for a point of weight 1: y_scale * sqrt(median weight).
    unit: float
    x_map: AxisMap
    y_center: float
    y_scale: float
    used: NDArray[np.bool_]
    x_names: tuple[str, ...] | None

    def whiten(self, X: Array, v: Array) -> tuple[Array, Array]:
        """Rows multiplied by the square roots of their weights."""
        if self.sw is None:
            return X, v
        return X * self.sw[:, None], v * self.sw


def _canonical(data: inputs.Data) -> _Canonical:
    xa, ya = data.x[data.used], data.y[data.used]
    if data.x_names is not None:
        names = [f"column {n!r} of x" for n in data.x_names]
    else:
        names = ["x"] if xa.shape[1] == 1 else [f"column {j} of x" for j in range(xa.shape[1])]
    x_map = AxisMap.of(xa, names)
    y_center, y_scale = _y_scaling(ya)
    unit, sw = y_scale, None
    if data.weights is not None:
        w = data.weights[data.used]
        # Relative to the median: only ratios of weights change the fit, and rows of
        # order one keep the products far from overflow.
        typical = float(np.median(w))
        sw = np.sqrt(w / typical)
        unit = y_scale * math.sqrt(typical)
        if not (np.isfinite(sw).all() and sw.min() > 0 and math.isfinite(unit) and unit > 0):
            raise DataError("the weights span more than double precision can hold")
    return _Canonical(
        data,
        x_map.to_unit(xa),
        (ya - y_center) / y_scale,
        sw,
        unit,
        x_map,
        y_center,
        y_scale,
        data.used,
        data.x_names,
    )


def _fit_degree(c: _Canonical, deg: int, opts: _Options, sampler: dict[str, Any]) -> PolyFit:
    if opts.method == "robust":
        return _fit_robust(c.data, deg, opts, sampler)
    p, powers = _problem(c.u, c.v, deg, opts)
    X, v = c.whiten(p.X, p.v)
    p = dataclasses.replace(p, X=X, v=v)
    b, inliers, n_refits, clip = _solve(p, opts, sampler)
    return _result(p, c, deg, powers, b, inliers, n_refits, clip, opts)


def _result(
    p: Problem,
    c: _Canonical,
    deg: int,
    powers: NDArray[np.int64],
    b: Array,
    inliers: NDArray[np.bool_],
    n_refits: int,
    clip: float | None,
    opts: _Options,
) -> PolyFit:
    """The PolyFit of coefficients b, in canonical units, with these inliers."""
    hit_rate, mdl, mdl_pen = p.scores(b)
    r = p.v - p.X @ b
    cov_unit, s2, dof = _inlier_cov(p.X[inliers], r[inliers], deg)
    scale = _inlier_sigma(r[inliers], len(b))
    sigma = math.sqrt(s2)
    if clip is not None and sigma > 0 and 0 < scale < math.inf:
        sigma = _untruncated_sigma(sigma, clip * scale)
    rows = np.zeros(c.used.size, dtype=bool)
    rows[c.used] = inliers
    return PolyFit(
        coef_unit=b,
        cov_unit=cov_unit,
        powers=powers,
        inliers=rows,
        weights=rows.astype(np.float64),
        dropped=~c.used,
        residual_scale=scale * c.unit if math.isfinite(scale) else math.nan,
        sigma=sigma * c.unit,
        dof=dof,
        hit_rate=float(hit_rate),
        mdl=float(mdl),
        mdl_penalised=float(mdl_pen),
        method=opts.method,
        deg=deg,
        basis=opts.basis if c.u.shape[1] > 1 else "total",
        seed=opts.seed,
        n_refits=int(n_refits),
        clip=clip,
        tuning=None,
        degree_scores=None,
        x_map=c.x_map,
        y_center=c.y_center,
        y_scale=c.y_scale,
        x_names=c.x_names,
    )


def _solve(
    p: Problem, opts: _Options, sampler: dict[str, Any]
) -> tuple[Array, NDArray[np.bool_], int, float | None]:
    """Coefficients in canonical units, the inlier mask, the refits and their clip."""
    everyone = np.ones(len(p.v), dtype=bool)
    if opts.method == "ols":
        return kvro_core.ols(p.X, p.v), everyone, 0, None
    if opts.method == "penalised":
        b = kvro_core.fit_regularized_linear(p.X, p.v, p.R1, p.R2, opts.gamma1, opts.gamma2)
        return b, everyone, 0, None
    b = p.sample(sampler, opts.seed)
    return b, np.abs(p.X @ b - p.v) < p.eps, 0, None


def _fit_robust(data: inputs.Data, deg: int, opts: _Options, sampler: dict[str, Any]) -> PolyFit:
    """The robust method, all of it in the native engine, on the rows as given: the
    engine brings them into canonical units itself."""
    used = data.used
    every = bool(used.all())
    dims = data.x.shape[1]
    _powers(int(used.sum()), dims, deg, opts)
    settings = engine_settings(deg, dims, opts, sampler)
    rows = slice(None) if every else used  # a view, not a copy, of complete data
    w = None if data.weights is None else data.weights[rows]
    r = _engine.fit(np.asfortranarray(data.x[rows]), data.y[rows], w, seed=opts.seed, **settings)
    if r["error"] is not None:
        _canonical(data)  # raises where it can name the column
        raise DataError(r["error"])
    if r["worse_than_ls"]:
        warnings.warn(worse_than_ls(deg), FitWarning, stacklevel=4)
    m = len(settings["powers"])
    if r["rank"] < m:
        _rank_warning(r["rank"], m, deg, stacklevel=4)
    inliers, weights = r["inliers"], r["weights"]
    if not every:  # the rows left out: not inliers, weight 0
        inliers, weights = np.zeros(used.size, dtype=bool), np.zeros(used.size)
        inliers[used], weights[used] = r["inliers"], r["weights"]
    return PolyFit(
        coef_unit=r["coef_unit"],
        cov_unit=r["cov_unit"],
        powers=settings["powers"].astype(np.int64),
        inliers=inliers,
        weights=weights,
        dropped=~used,
        residual_scale=r["scale"] * r["y_scale"],
        sigma=r["sigma"] * r["y_scale"],
        dof=int(r["dof"]),
        hit_rate=r["hit_rate"],
        mdl=r["mdl"],
        mdl_penalised=r["mdl_penalised"],
        method=opts.method,
        deg=deg,
        basis=opts.basis if dims > 1 else "total",
        seed=opts.seed,
        n_refits=r["n_refits"],
        clip=r["clip"],
        tuning=r["tuning"] if math.isfinite(r["tuning"]) else None,
        degree_scores=None,
        x_map=AxisMap(r["x_center"], r["x_half"]),
        y_center=r["y_center"],
        y_scale=r["y_scale"],
        x_names=data.x_names,
    )


def _inlier_sigma(r: Array, m: int) -> float:
    """1.4826 mad of the residuals of a least-squares fit of m coefficients, times
    sqrt(n / (n - m)) for the degrees of freedom the fit spent."""
    n = r.size
    if n <= m:
        return math.inf
    return MAD_TO_SIGMA * kvro_core.mad(r) * math.sqrt(n / (n - m))


def _untruncated_sigma(s: float, T: float) -> float:
    """The sigma of normal noise whose part within +-T has standard deviation s.

    The robust method's inliers are the points within T of the curve, so their
    residuals miss the normal tails beyond T; a new observation does not. The
    variance of a normal cut at +-T is sigma^2 kappa(T / sigma), which grows with
    sigma towards T^2 / 3; where s is beyond it (not normal noise), s stands.
    """

    def cut_variance(sigma: float) -> float:
        c = T / sigma
        inside = math.erf(c / math.sqrt(2.0))
        density = math.exp(-c * c / 2) / math.sqrt(2.0 * math.pi)
        return sigma * sigma * (1.0 - 2.0 * c * density / inside)

    lo, hi = s, 2.0 * s
    while cut_variance(hi) < s * s:
        if hi > 100.0 * s:
            return s
        lo, hi = hi, 2.0 * hi
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if cut_variance(mid) < s * s else (lo, mid)
    return 0.5 * (lo + hi)


def _inlier_cov(X: Array, r: Array, deg: int) -> tuple[Array, float, int]:
    """Least-squares covariance sigma^2 (X^T X)^-1, sigma^2 = RSS / dof, and dof.

    NaN throughout when X has lower rank than its columns: the coefficients are then
    not identifiable, and a FitWarning says so.
    """
    n, m = X.shape
    dof = n - m
    s2 = float(r @ r) / dof if dof > 0 else math.nan
    # Through the singular values of X itself, not of the worse conditioned X^T X.
    _, sv, Vt = np.linalg.svd(X, full_matrices=False)
    rank = int(np.sum(sv > sv[0] * max(n, m) * np.finfo(float).eps)) if sv.size else 0
    if rank < m:
        _rank_warning(rank, m, deg, stacklevel=5)
        return np.full((m, m), math.nan), s2, dof
    return s2 * (Vt.T / sv**2) @ Vt, s2, dof


def _rank_warning(rank: int, m: int, deg: int, stacklevel: int) -> None:
    warnings.warn(
        f"the design of the fit has rank {rank}, below its {m} coefficients: they are "
        f"not identifiable from these data (too few distinct x values for degree "
        f"{deg}?), so their standard errors and intervals are NaN; the fitted values "
        "at the data are least squares'. Lower the degree or add distinct points.",
        FitWarning,
        stacklevel=stacklevel + 1,
    )


def _fit_auto(c: _Canonical, max_deg: int, opts: _Options, sampler: dict[str, Any]) -> PolyFit:
    """The degree whose inlier fit predicts held-out rows best.

    Each candidate degree gets its robust fit; its inlier mask is then refitted on
    four fifths of the rows and scored on the rest with Tukey's bounded loss at a
    common scale, so outliers weigh the same for every degree and cannot favour one.
    The warnings of the chosen degree's fit are passed on.
    """
    n, dims = c.u.shape
    # Degrees whose basis fits in half the rows; found from the rows, so a huge
    # max_deg costs nothing.
    top = min(max_deg, _basis.max_degree(dims, opts.basis, min(_basis.MAX_TERMS, n // 2)))
    candidates = list(range(top + 1))
    if not candidates:
        raise DataError(f"{n} rows are too few to choose a degree")
    fits, caught = {}, {}
    for d in candidates:
        with warnings.catch_warnings(record=True) as caught[d]:
            warnings.simplefilter("always", FitWarning)
            fits[d] = _fit_degree(c, d, opts, sampler)
    # The common scale: the median over the candidates, so that neither underfitting
    # degrees (large scales) nor a broken fit (a tiny one) sets it.
    scales = [f.residual_scale / c.unit for f in fits.values()]
    scale = max(float(np.nanmedian(scales)), 1e-12) if not np.isnan(scales).all() else 1.0
    folds = np.random.default_rng(opts.seed).permutation(n) % AUTO_FOLDS
    losses = {}
    for d, f in fits.items():
        X, v = c.whiten(_basis.design(c.u, f.powers), c.v)
        inliers = f.inliers[c.used]
        loss = np.empty(n)
        for k in range(AUTO_FOLDS):
            train, test = inliers & (folds != k), folds == k
            b = kvro_core.ols(X[train], v[train])
            r = (v[test] - X[test] @ b) / (4.685 * scale)
            loss[test] = np.where(np.abs(r) < 1, 1 - (1 - r**2) ** 3, 1.0)
        losses[d] = loss
    scores = {d: float(loss.mean()) for d, loss in losses.items()}
    # The lowest degree within one standard error of the best score: a higher degree
    # that wins by less than the noise of cross-validation is not worth its terms.
    # The standard error is that of the paired differences, point by point.
    best = min(scores, key=lambda d: (scores[d], d))

    def close(d: int) -> bool:
        diff = losses[d] - losses[best]
        return float(diff.mean()) <= float(diff.std()) / math.sqrt(n)

    chosen = min(d for d in scores if close(d))
    for w in caught[chosen]:
        warnings.warn(w.message, stacklevel=3)
    return dataclasses.replace(fits[chosen], degree_scores=scores)
