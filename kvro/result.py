"""`PolyFit`, the result of `kvro.fit`: a fitted polynomial that you call like a function.

A fit keeps its state in canonical units (x mapped onto [-1, 1], y centred and
scaled), where the coefficients and their covariance are well conditioned; the
monomial coefficients in the original units, their covariance and every interval
are computed from that state, so they are right at any offset of x.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, fields
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from kvro import basis as _basis
from kvro import inputs
from kvro._student import t_ppf, t_sf
from kvro.basis import AxisMap

Array = NDArray[np.float64]

INTERVALS = ("confidence", "prediction")

# The entries of `to_dict` that hold one value per input row.
PER_POINT = ("inlier_mask", "weights", "dropped_mask")


class Prediction(NamedTuple):
    """The fitted values and the bounds of an interval around them, in units of y: what
    `kvro.PolyFit.predict` gives when an interval is asked for.

    Examples
    --------
    >>> import numpy as np, kvro
    >>> x = np.linspace(0.0, 1.0, 20)
    >>> f = kvro.fit(x, 1.0 + x + 0.01 * np.cos(7.0 * x), 1, method="ols")
    >>> p = f.predict([0.5], interval="confidence")
    >>> bool(p.lower[0] < p.fit[0] < p.upper[0])
    True
    """

    fit: Array
    lower: Array
    upper: Array


Prediction.fit.__doc__ = "The fitted values."
Prediction.lower.__doc__ = "The lower bounds of the interval."
Prediction.upper.__doc__ = "The upper bounds of the interval."


@dataclass(frozen=True, repr=False, eq=False)
class PolyFit:
    """A fitted polynomial, its inliers and its uncertainty (the result of `kvro.fit`).

    Fits compare equal when every attribute is equal (NaN equal to NaN), survive
    pickling and ``PolyFit.from_dict(f.to_dict())`` unchanged, and hold read-only
    arrays.

    Attributes
    ----------
    coef : ndarray, shape (m,)
        Coefficients of the monomials ``prod_d x_d ** powers[i, d]`` in the original
        units of x and y. Far from x = 0 they are large and cancel; `predict` does
        not use them.
    powers : ndarray of int, shape (m, d)
        Exponents of each coefficient's monomial.
    terms : list of str
        The monomials by name, ``"1"``, ``"T"``, ``"T^2*P"``, ... (see `x_names`).
    x_names : tuple of str or None
        The column names of x when it was a table (or a named pandas Series); then
        `predict` picks its columns from a table by these names. None otherwise, and
        the terms call the variables x (one) or x0, x1, ... (several).
    inliers : ndarray of bool, shape (n,)
        For ``"robust"``: True for the rows within ``min(clip, tuning)`` residual scales
        of the curve, the rows the classifier keeps and the final step weighs. All rows
        for ``"ols"`` and ``"penalised"``, the hits of the sampler's state for
        ``"mcmc"``. False for rows left out (`dropped`).
    weights : ndarray, shape (n,)
        Robustness weight of each row in [0, 1]: how much the row counts in the fit.
        For ``"robust"``, its weight in the final biweight step, whose coefficients are
        weighted least squares with these weights (times the inverse-variance
        ``weights`` given to `kvro.fit`, if any); for the other methods the inlier mask
        as 1.0 and 0.0.
    dropped : ndarray of bool, shape (n,)
        True for the rows left out: missing values (``missing="drop"``) or weight 0.
    residual_scale : float
        Robust standard deviation of the inlier residuals, in units of y: 1.4826 times
        their median absolute deviation, times sqrt(n / (n - m)) for the m degrees of
        freedom the fit spent on n inliers. For ``"robust"``, of the classifier's
        inliers, the rows within ``clip * residual_scale`` of its curve; the final
        step's biweight is scaled by it. NaN when no degree of freedom is left. With
        weights, that of the standardised residuals ``sqrt(w) * (y - fit)``: the scale
        of a point of weight 1.
    sigma : float
        Standard deviation of the noise about the curve, in units of y (of a point
        of weight 1, with weights), which prediction intervals add to the curve's
        uncertainty. For ``"robust"``: sqrt(RSS / dof) of the rows inside the
        biweight's support (within ``tuning * residual_scale`` of the curve); for the
        other methods of the inliers, the covariance's own estimate.
    dof : int
        Degrees of freedom of the covariance and the intervals: the rows inside the
        biweight's support (``"robust"``) or the inliers, minus the coefficients.
    cov : ndarray, shape (m, m)
        Covariance of `coef`. For ``"robust"``, that of the biweight M-estimate: the
        rows inside its support act as the sample, and the variance factor
        ``s**2 sum(psi**2) / dof / mean(psi')**2`` gets a small-sample correction
        ``K**2``, ``K = 1 + (m / k) (1 + var(psi') / mean(psi')**2)`` on k rows. For the other
        methods from least squares on the inliers (for ``"mcmc"``, on its hits). NaN
        throughout when the coefficients are not identifiable: fewer distinct points
        than coefficients (a `FitWarning` says so), or no degree of freedom left.
    stderr : ndarray, shape (m,)
        Standard errors of `coef`.
    hit_rate, mdl, mdl_penalised : float
        The core's hit rate, MDL score and penalised MDL score (the sampler's energy)
        of the polynomial in canonical units (of the standardised rows, with
        weights); lower MDL is better.
    method, deg, basis, seed :
        The settings the fit ran with (`deg` resolved when ``"auto"`` was asked).
    n_refits, clip, tuning :
        For ``"robust"``: the rounds of least squares; the classifier's threshold of the
        inliers in residual scales; and the tuning constant of the final biweight step,
        in residual scales (the one of smallest estimated variance among 4.685, 6, 8
        and 12). None for the other methods.
    degree_scores : dict or None
        For ``deg="auto"``, the cross-validation score of each candidate degree
        (lower is better).
    coef_unit, cov_unit, x_map, y_center, y_scale :
        The canonical state: coefficients and their covariance for u = (x -
        x_map.center) / x_map.half_width and (y - y_center) / y_scale.

    Examples
    --------
    >>> import numpy as np, kvro
    >>> x = np.linspace(0.0, 2.0, 50)
    >>> f = kvro.fit(x, 1.0 + 2.0 * x - x**2, 2, method="ols")
    >>> np.round(f.coef, 6).tolist()
    [1.0, 2.0, -1.0]
    >>> float(np.round(f(1.5), 6))
    1.75
    """

    coef_unit: Array
    cov_unit: Array
    powers: NDArray[np.int64]
    inliers: NDArray[np.bool_]
    weights: Array
    dropped: NDArray[np.bool_]
    residual_scale: float
    sigma: float
    dof: int
    hit_rate: float
    mdl: float
    mdl_penalised: float
    method: str
    deg: int
    basis: str
    seed: int
    n_refits: int
    clip: float | None
    tuning: float | None
    degree_scores: dict[int, float] | None
    x_map: AxisMap
    y_center: float
    y_scale: float
    x_names: tuple[str, ...] | None

    def __post_init__(self) -> None:
        for name in ("coef_unit", "cov_unit", "powers", "inliers", "weights", "dropped"):
            _set(self, name, _frozen_copy(getattr(self, name)))
        _set(
            self,
            "x_map",
            AxisMap(_frozen_copy(self.x_map.center), _frozen_copy(self.x_map.half_width)),
        )
        if self.x_names is not None:
            _set(self, "x_names", tuple(self.x_names))

    # The original units are worked out when first asked for: most fits are only
    # evaluated, which needs the canonical state alone.
    @functools.cached_property
    def _to_original(self) -> Array:
        return _basis.to_original_units(self.powers, self.x_map) * self.y_scale

    @functools.cached_property
    def _root(self) -> Array:
        """A root of cov_unit, which keeps every variance >= 0 however it rounds."""
        root: Array = _frozen_copy(_psd_root(self.cov_unit))
        return root

    @functools.cached_property
    def coef(self) -> Array:
        """Coefficients of the monomials in the original units of x and y."""
        with np.errstate(over="ignore", invalid="ignore"):
            coef = self._to_original @ self.coef_unit
        coef[0] += self.y_center
        out: Array = _frozen_copy(coef)
        return out

    @functools.cached_property
    def cov(self) -> Array:
        """Covariance of `coef`."""
        with np.errstate(over="ignore", invalid="ignore"):
            B = self._to_original @ self._root
            out: Array = _frozen_copy(B @ B.T)
        return out

    @property
    def n_features(self) -> int:
        """Number of x variables."""
        return int(self.powers.shape[1])

    @property
    def terms(self) -> list[str]:
        """Names of the coefficients' monomials, in the order of `coef`."""
        names = self.x_names or _default_names(self.n_features)
        return [term_name(p, names) for p in self.powers.tolist()]

    @property
    def stderr(self) -> Array:
        """Standard errors of `coef`: the square roots of the diagonal of `cov`."""
        # A covariance that overflowed in the original units gives nan, not a warning.
        with np.errstate(invalid="ignore"):
            return np.sqrt(np.diag(self.cov))

    def predict(self, x: ArrayLike, interval: str | None = None, level: float = 0.95) -> Any:
        """The fitted polynomial at `x`, in units of y; with `interval`, also its bounds.

        Evaluated through the fit's own map onto [-1, 1], so it stays accurate where
        the monomial coefficients `coef` would cancel catastrophically, and so do
        the intervals.

        Parameters
        ----------
        x : array_like or table
            Points shaped like the `x` of the fit (one variable: any shape, and the
            result has that shape). A table's columns are picked by `x_names` when
            the fit has them, else taken in order.
        interval : {None, "confidence", "prediction"}
            None: the fitted values alone. ``"confidence"``: bounds for the curve
            itself. ``"prediction"``: bounds for a new observation (of weight 1,
            with weights), which adds `sigma` to the curve's uncertainty.
        level : float
            Coverage of the interval, from Student's t with `dof` degrees of freedom.

        Returns
        -------
        ndarray, or Prediction
            The fitted values; with `interval`, the named tuple ``(fit, lower,
            upper)`` of arrays of that shape.

        Raises
        ------
        DataError
            For x of the wrong width, a table without one of the fit's columns, or
            values that are not real numbers.

        Examples
        --------
        >>> import numpy as np, kvro
        >>> f = kvro.fit([0.0, 1.0, 2.0, 3.0], [1.0, 3.1, 4.9, 7.0], 1, method="ols")
        >>> f.predict([10.0]).round(3).tolist()
        [20.83]
        >>> band = f.predict([1.5, 10.0], interval="prediction", level=0.9)
        >>> bool((band.lower < band.fit).all() and (band.fit < band.upper).all())
        True
        """
        if interval is not None and interval not in INTERVALS:
            raise ValueError(
                f"interval must be None, 'confidence' or 'prediction' (got {interval!r})"
            )
        q = _quantile(level, self.dof) if interval is not None else math.nan
        c = inputs.columns(x, "x", self.x_names, self.n_features)
        J = _basis.design(self.x_map.to_unit(c.values), self.powers)
        fit = self.y_center + self.y_scale * (J @ self.coef_unit)
        # One variable: shaped like x, so a scalar in gives a scalar array out.
        shape = np.shape(x) if self.n_features == 1 and not c.table else fit.shape
        if interval is None:
            return fit.reshape(shape)
        with np.errstate(over="ignore", invalid="ignore"):
            var = np.sum((J @ self._root) ** 2, axis=1)
            if interval == "prediction":
                var += (self.sigma / self.y_scale) ** 2
            half = q * self.y_scale * np.sqrt(var)
        lower, upper = fit - half, fit + half
        return Prediction(fit.reshape(shape), lower.reshape(shape), upper.reshape(shape))

    def __call__(self, x: ArrayLike) -> Array:
        return self.predict(x)  # type: ignore[no-any-return]

    def conf_int(self, level: float = 0.95) -> Array:
        """Confidence intervals of `coef`: one row per coefficient, lower and upper bound.

        From Student's t with `dof` degrees of freedom and `stderr`; NaN where the
        coefficients are not identifiable.

        Examples
        --------
        >>> import numpy as np, kvro
        >>> x = np.arange(20.0)
        >>> y = 1.0 + 0.5 * x + np.random.default_rng(0).normal(0.0, 0.1, 20)
        >>> ci = kvro.fit(x, y, 1, method="ols").conf_int(0.95)
        >>> ci.shape, bool(ci[1, 0] < 0.5 < ci[1, 1])
        ((2, 2), True)
        """
        half = _quantile(level, self.dof) * self.stderr
        with np.errstate(invalid="ignore"):
            return np.column_stack([self.coef - half, self.coef + half])

    def summary(self, level: float = 0.95) -> Summary:
        """A table a statistician recognises: coefficients, standard errors, t, p, intervals.

        Printing it gives plain text; ``summary().as_frame()`` gives the coefficient
        table as a pandas DataFrame.

        Parameters
        ----------
        level : float
            Coverage of the confidence intervals.

        Examples
        --------
        >>> import numpy as np, kvro
        >>> x = np.linspace(0.0, 1.0, 30)
        >>> y = 2.0 + 3.0 * x + np.random.default_rng(1).normal(0.0, 0.1, 30)
        >>> y[::10] += 5.0
        >>> s = kvro.fit(x, y, 1).summary()
        >>> print(s)
        kvro fit: robust, degree 1, seed 42
        rows 30, inliers 26, degrees of freedom 25
        residual scale 0.06117, sigma 0.08892, clip 4, biweight 4.685
        hit rate 0.900, MDL 3.65 (penalised 3.65)
        <BLANKLINE>
        term   coef  std err       t   P>|t|  [0.025  0.975]
        1     2.029  0.03195  63.509  <1e-08   1.963   2.095
        x     2.954  0.05365  55.057  <1e-08   2.843   3.064
        >>> s.as_frame().columns.tolist()
        ['coef', 'std err', 't', 'P>|t|', '[0.025', '0.975]']
        """
        return Summary(self, level)

    def plot(
        self,
        x: ArrayLike | None = None,
        y: ArrayLike | None = None,
        *,
        ax: Any = None,
        kind: str = "fit",
        band: str | None = "prediction",
        level: float = 0.95,
        color: str | None = None,
        label: str | None = None,
    ) -> Any:
        """Draw the fit into a matplotlib axes, and return the axes.

        ``kind="fit"`` draws the curve over the range of the data with its band,
        and, given the data, the inliers and the outliers; for several variables,
        observed y against fitted. ``kind="residuals"`` draws the residuals (against
        x, or against the fitted values for several variables) with the outliers
        marked and the band of the inliers' scatter; ``kind="qq"``, the inliers'
        residuals against the quantiles of a normal distribution. Needs matplotlib
        (``pip install 'kvro[plot]'``).

        Parameters
        ----------
        x, y : array_like, optional
            The data of the fit (every row, in order); ``kind="fit"`` of one
            variable may go without them.
        ax : matplotlib Axes, optional
            Where to draw; default: the current axes of pyplot.
        kind : {"fit", "residuals", "qq"}
            What to draw.
        band : {"prediction", "confidence", None}
            The interval drawn around the curve (``kind="fit"``).
        level : float
            Coverage of the band.
        color, label : str, optional
            Colour and legend label of the curve.

        Returns
        -------
        matplotlib Axes

        Examples
        --------
        >>> import numpy as np, kvro
        >>> from matplotlib.figure import Figure
        >>> x = np.linspace(0.0, 1.0, 40)
        >>> y = x**2 + np.random.default_rng(2).normal(0.0, 0.02, 40)
        >>> y[::8] += 1.0
        >>> f = kvro.fit(x, y, 2)
        >>> top, bottom = Figure().subplots(2, sharex=True)
        >>> f.plot(x, y, ax=top) is top, f.plot(x, y, ax=bottom, kind="residuals") is bottom
        (True, True)
        """
        from kvro import report

        return report.draw(self, x, y, ax, kind, band, level, color, label)

    def polynomial(self) -> np.polynomial.Polynomial:
        """The fit of one variable as a `numpy.polynomial.Polynomial`.

        Its `domain` is the x range of the data and its `window` [-1, 1], so it is
        evaluated as accurately as `predict`; ``.convert()`` gives plain coefficients.

        Examples
        --------
        >>> import numpy as np, kvro
        >>> x = np.linspace(10.0, 12.0, 20)
        >>> p = kvro.fit(x, 3.0 * x, 1, method="ols").polynomial()
        >>> np.round(p.convert().coef, 6).tolist()
        [0.0, 3.0]
        """
        if self.n_features != 1:
            raise ValueError("polynomial() needs a fit of one variable")
        c, h = float(self.x_map.center[0]), float(self.x_map.half_width[0])
        coef = self.y_scale * self.coef_unit
        coef[0] += self.y_center
        return np.polynomial.Polynomial(coef, domain=[c - h, c + h], window=[-1.0, 1.0])

    def to_dict(self) -> dict[str, Any]:
        """Everything about the fit, JSON-ready: every float finite or None, every array a list.

        ``PolyFit.from_dict`` turns it back into an equal fit. Besides the state it
        holds the derived ``coef``, ``stderr`` and ``cov`` for readers, and counts:
        ``rows`` (all), ``inliers`` and ``dropped``; the per-row entries are
        ``inlier_mask``, ``weights`` and ``dropped_mask``.

        Examples
        --------
        >>> import json, numpy as np, kvro
        >>> f = kvro.fit(np.arange(10.0), np.arange(10.0), 1, method="ols")
        >>> d = json.loads(json.dumps(f.to_dict()))
        >>> d["method"], d["rows"], d["inliers"], d["powers"], d["terms"]
        ('ols', 10, 10, [[0], [1]], ['1', 'x'])
        """
        return {
            "method": self.method,
            "deg": self.deg,
            "basis": self.basis,
            "seed": self.seed,
            "n_features": self.n_features,
            "x_names": None if self.x_names is None else list(self.x_names),
            "terms": self.terms,
            "powers": self.powers.tolist(),
            "coef": _finite_list(self.coef),
            "stderr": _finite_list(self.stderr),
            "cov": [_finite_list(row) for row in self.cov],
            "rows": int(self.inliers.size),
            "inliers": int(self.inliers.sum()),
            "dropped": int(self.dropped.sum()),
            "residual_scale": _finite(self.residual_scale),
            "sigma": _finite(self.sigma),
            "dof": self.dof,
            "hit_rate": _finite(self.hit_rate),
            "mdl": _finite(self.mdl),
            "mdl_penalised": _finite(self.mdl_penalised),
            "n_refits": self.n_refits,
            "clip": self.clip,
            "tuning": self.tuning,
            "degree_scores": None
            if self.degree_scores is None
            else {str(d): _finite(s) for d, s in self.degree_scores.items()},
            "coef_unit": _finite_list(self.coef_unit),
            "cov_unit": [_finite_list(row) for row in self.cov_unit],
            "scaling": {
                "x_center": self.x_map.center.tolist(),
                "x_half_width": self.x_map.half_width.tolist(),
                "y_center": self.y_center,
                "y_scale": self.y_scale,
            },
            "inlier_mask": self.inliers.tolist(),
            "weights": self.weights.tolist(),
            "dropped_mask": self.dropped.tolist(),
        }

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> PolyFit:
        """The fit that `to_dict` described: equal to the one it came from.

        The derived entries (``coef``, ``stderr``, ``cov``, the counts) are
        recomputed, not read; None stands for NaN.

        Raises
        ------
        ValueError
            If `d` lacks an entry of `to_dict` or its shapes do not agree.

        Examples
        --------
        >>> import json, numpy as np, kvro
        >>> f = kvro.fit(np.arange(10.0), np.arange(10.0) ** 2, 2)
        >>> kvro.PolyFit.from_dict(json.loads(json.dumps(f.to_dict()))) == f
        True
        """
        try:
            scaling = d["scaling"]
            m, nf = len(d["powers"]), int(d["n_features"])
            scores = d["degree_scores"]
            fit = cls(
                coef_unit=_floats(d["coef_unit"], (m,)),
                cov_unit=_floats(d["cov_unit"], (m, m)),
                powers=np.array(d["powers"], dtype=np.int64).reshape(m, nf),
                inliers=np.array(d["inlier_mask"], dtype=bool),
                weights=_floats(d["weights"], (len(d["inlier_mask"]),)),
                dropped=np.array(d["dropped_mask"], dtype=bool).reshape(len(d["inlier_mask"])),
                residual_scale=_float(d["residual_scale"]),
                sigma=_float(d["sigma"]),
                dof=int(d["dof"]),
                hit_rate=_float(d["hit_rate"]),
                mdl=_float(d["mdl"]),
                mdl_penalised=_float(d["mdl_penalised"]),
                method=str(d["method"]),
                deg=int(d["deg"]),
                basis=str(d["basis"]),
                seed=int(d["seed"]),
                n_refits=int(d["n_refits"]),
                clip=None if d["clip"] is None else float(d["clip"]),
                tuning=None if d["tuning"] is None else float(d["tuning"]),
                degree_scores=None
                if scores is None
                else {int(k): _float(v) for k, v in scores.items()},
                x_map=AxisMap(
                    _floats(scaling["x_center"], (nf,)), _floats(scaling["x_half_width"], (nf,))
                ),
                y_center=float(scaling["y_center"]),
                y_scale=float(scaling["y_scale"]),
                x_names=None if d["x_names"] is None else tuple(map(str, d["x_names"])),
            )
        except KeyError as e:
            raise ValueError(f"not a PolyFit dictionary: it has no entry {e}") from None
        except (TypeError, ValueError) as e:
            raise ValueError(f"not a PolyFit dictionary: {e}") from None
        return fit

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PolyFit):
            return NotImplemented
        return all(_same(getattr(self, f.name), getattr(other, f.name)) for f in _state())

    def __hash__(self) -> int:
        return hash((self.method, self.deg, self.coef_unit.tobytes()))

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt through __init__, so that the arrays come back read-only.
        return (type(self), tuple(getattr(self, f.name) for f in _state()))

    def __repr__(self) -> str:
        n = self.inliers.size
        lines = [
            f"PolyFit(method={self.method!r}, deg={self.deg}, basis={self.basis!r}, "
            f"n_features={self.n_features}, seed={self.seed})",
            f"  inliers {int(self.inliers.sum())} of {n}, residual scale "
            f"{self.residual_scale:.4g}, hit rate {self.hit_rate:.3f}, "
            f"MDL {self.mdl:.2f} (penalised {self.mdl_penalised:.2f})",
        ]
        terms = self.terms
        shown = min(len(self.coef), 12)
        for i in range(shown):
            lines.append(f"  {terms[i]:>12s}  {self.coef[i]: .6g}  +/- {self.stderr[i]:.2g}")
        if shown < len(self.coef):
            lines.append(f"  ... {len(self.coef) - shown} more terms")
        return "\n".join(lines)


class Summary:
    """The summary of a fit: prints as a text table; `as_frame` gives a pandas DataFrame.

    Examples
    --------
    >>> import numpy as np, kvro
    >>> f = kvro.fit(np.arange(8.0), [0.1, 1.1, 1.9, 3.2, 3.9, 5.1, 6.0, 6.9], 1, method="ols")
    >>> print(f.summary(level=0.9))
    kvro fit: ols, degree 1, seed 42
    rows 8, inliers 8, degrees of freedom 6
    residual scale 0.1386, sigma 0.1153
    hit rate 1.000, MDL 1.84 (penalised 1.84)
    <BLANKLINE>
    term     coef  std err       t   P>|t|     [0.05   0.95]
    1     0.09167  0.07442   1.232   0.264  -0.05295  0.2363
    x       0.981  0.01779  55.138  <1e-08    0.9464   1.016
    """

    def __init__(self, fit: PolyFit, level: float) -> None:
        self.fit = fit
        self.level = level
        se = fit.stderr
        with np.errstate(divide="ignore", invalid="ignore"):
            self.t = fit.coef / se
        self.p = np.array([2.0 * t_sf(abs(float(t)), fit.dof) for t in self.t])
        self.bounds = fit.conf_int(level)
        tail = (1.0 - level) / 2
        self.columns = ["coef", "std err", "t", "P>|t|", f"[{_level(tail)}", f"{_level(1 - tail)}]"]

    def as_frame(self) -> Any:
        """The coefficient table as a pandas DataFrame, one row per term.

        Examples
        --------
        >>> import numpy as np, kvro
        >>> f = kvro.fit(np.arange(6.0), [0.0, 1.1, 1.9, 3.0, 4.1, 5.0], 1, method="ols")
        >>> f.summary().as_frame().index.tolist()
        ['1', 'x']
        """
        try:
            import pandas as pd  # type: ignore[import-untyped]
        except ImportError:
            raise ImportError("as_frame needs pandas: pip install 'kvro[tables]'") from None
        f = self.fit
        data = [f.coef, f.stderr, self.t, self.p, self.bounds[:, 0], self.bounds[:, 1]]
        frame = pd.DataFrame(dict(zip(self.columns, data, strict=True)), index=f.terms)
        frame.index.name = "term"
        return frame

    def __str__(self) -> str:
        f = self.fit
        deg = f"degree {f.deg}" + (f", {f.basis} basis" if f.n_features > 1 else "")
        counts = f"rows {f.inliers.size}"
        if f.dropped.any():
            counts += f", dropped {int(f.dropped.sum())}"
        counts += f", inliers {int(f.inliers.sum())}, degrees of freedom {f.dof}"
        scales = f"residual scale {f.residual_scale:.4g}, sigma {f.sigma:.4g}"
        if f.clip is not None:
            scales += f", clip {f.clip:g}"
        if f.tuning is not None:
            scales += f", biweight {f.tuning:g}"
        lines = [
            f"kvro fit: {f.method}, {deg}, seed {f.seed}",
            counts,
            scales,
            f"hit rate {f.hit_rate:.3f}, MDL {f.mdl:.2f} (penalised {f.mdl_penalised:.2f})",
            "",
        ]
        rows = [
            [
                term,
                _g(c),
                _g(s),
                _fixed(t, 3),
                _p_value(p),
                _g(lo),
                _g(hi),
            ]
            for term, c, s, t, p, lo, hi in zip(
                f.terms, f.coef, f.stderr, self.t, self.p, *self.bounds.T, strict=True
            )
        ]
        lines += text_table(["term", *self.columns], rows)
        if np.isnan(f.cov_unit).all():
            lines.append(
                "standard errors, t, p and intervals are NaN: the coefficients are not "
                "identifiable from these data"
            )
        return "\n".join(lines)

    def __repr__(self) -> str:
        return str(self)


def term_name(powers: Sequence[int], names: Sequence[str]) -> str:
    """``"x^2*z"`` for the exponents (2, 1) of the variables x and z; ``"1"`` for none."""
    parts = [n if p == 1 else f"{n}^{p}" for n, p in zip(names, powers, strict=True) if p > 0]
    return "*".join(parts) or "1"


def frozen(a: np.ndarray) -> Any:
    """The array, made read-only, so that a frozen result stays frozen."""
    a.setflags(write=False)
    return a


def _state() -> list[Any]:
    return [f for f in fields(PolyFit) if f.init]


def _set(obj: Any, name: str, value: Any) -> None:
    object.__setattr__(obj, name, value)


def _frozen_copy(a: Any) -> Any:
    return frozen(np.array(a, copy=True))


def _psd_root(C: Array) -> Array:
    """R with R @ R.T = C for a symmetric positive semi-definite C (NaN stays NaN)."""
    if not np.isfinite(C).all():
        return np.full_like(C, np.nan)
    lam, V = np.linalg.eigh((C + C.T) / 2)
    return V * np.sqrt(np.maximum(lam, 0.0))


def _quantile(level: float, dof: int) -> float:
    if not (isinstance(level, int | float | np.floating) and 0.0 < level < 1.0):
        raise ValueError(f"level must be a number between 0 and 1 (got {level!r})")
    return t_ppf(0.5 + float(level) / 2, dof) if dof > 0 else math.nan


def _default_names(d: int) -> list[str]:
    return ["x"] if d == 1 else [f"x{j}" for j in range(d)]


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and bool(
            np.array_equal(a, b, equal_nan=a.dtype.kind == "f" and b.dtype.kind == "f")
        )
    if isinstance(a, AxisMap) and isinstance(b, AxisMap):
        return _same(a.center, b.center) and _same(a.half_width, b.half_width)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return bool(a == b)


def _floats(values: Any, shape: tuple[int, ...]) -> Array:
    a = np.array(values, dtype=object)
    a[a == None] = math.nan  # noqa: E711 - elementwise, for the None of a NaN
    return a.astype(np.float64).reshape(shape)


def _float(value: Any) -> float:
    return math.nan if value is None else float(value)


def _finite(value: float) -> float | None:
    return float(value) if math.isfinite(value) else None


def _finite_list(a: Array) -> list[float | None]:
    return [_finite(c) for c in a.tolist()]


def _level(p: float) -> str:
    return f"{p:.3f}".rstrip("0")


def _g(value: float) -> str:
    return f"{value:.4g}" if math.isfinite(value) else "nan"


def _fixed(value: float, digits: int) -> str:
    return f"{value:.{digits}f}" if math.isfinite(value) else "nan"


def _p_value(p: float) -> str:
    if not math.isfinite(p):
        return "nan"
    return "<1e-08" if p < 1e-8 else f"{p:.3g}"


def text_table(header: list[str], rows: list[list[str]]) -> list[str]:
    """Rows of text columns: the first left-aligned, the others right-aligned."""
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    return [
        "  ".join(
            [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:], strict=True)]
        )
        for r in [header, *rows]
    ]
