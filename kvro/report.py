"""The report of one or several fits of the same data: text, JSON and the picture.

Several fits share a column each in the text tables, so methods can be compared at a
glance. The picture needs matplotlib (the ``plot`` extra), imported only when drawing.
"""

from __future__ import annotations

import json
import math
import time
from collections.abc import Mapping, Sequence
from statistics import NormalDist
from typing import Any, TextIO

import numpy as np
from numpy.typing import NDArray

import kvro
from kvro import inputs
from kvro._student import t_ppf
from kvro.basis import DataError
from kvro.result import INTERVALS, PER_POINT, PolyFit, term_name, text_table
from kvro.tables import InputError

Array = NDArray[np.float64]

MISSING_MATPLOTLIB = "drawing needs matplotlib: pip install 'kvro[plot]'"
COLORS = {"robust": "tab:blue", "ols": "tab:orange", "penalised": "tab:green", "mcmc": "tab:purple"}
PLOT_KINDS = ("fit", "residuals", "qq")


def text_report(
    fits: Sequence[PolyFit],
    x_names: Sequence[str],
    y_name: str,
    title: str,
    extra: Mapping[str, Sequence[float]] | None = None,
) -> str:
    """A table of the fits' scores and a table of their coefficients, as text.

    Parameters
    ----------
    fits : sequence of PolyFit
        Fits of the same data, one column each.
    x_names, y_name : str
        Names of the x variables and of y, used in the terms and the heading.
    title : str
        The first line.
    extra : mapping of str to sequence of float, optional
        More columns of the score table, one value per fit.

    Examples
    --------
    >>> import numpy as np, kvro
    >>> from kvro.report import text_report
    >>> t = np.arange(6.0)
    >>> f = kvro.fit(t, [1.1, 2.9, 5.1, 6.9, 9.1, 10.9], 1, method="ols")
    >>> print(text_report([f], ["t"], "y", "a line"))
    a line
    method  deg  inliers  residual scale  hit rate   MDL  MDL+pen
    ols       1      6/6           0.166     1.000  2.46     2.46
    <BLANKLINE>
    coefficients in the original units of t and y (+/- standard error)
    term                ols
    1     1.04286 +/- 0.085
    t     1.98286 +/- 0.028
    """
    header = ["method", "deg", "inliers", "residual scale", "hit rate", "MDL", "MDL+pen"]
    header += list(extra or {})
    rows = [
        [
            f.method,
            str(f.deg),
            f"{int(f.inliers.sum())}/{f.inliers.size}",
            _number(f.residual_scale, ".4g"),
            _number(f.hit_rate, ".3f"),
            _number(f.mdl, ".2f"),
            _number(f.mdl_penalised, ".2f"),
        ]
        + [_number(col[i], ".4f") for col in (extra or {}).values()]
        for i, f in enumerate(fits)
    ]
    lines = [title, *text_table(header, rows)]
    for f in fits:
        if f.degree_scores is not None:
            scores = ", ".join(f"{d}: {s:.4f}" for d, s in f.degree_scores.items())
            lines.append(
                f"{f.method}: degree {f.deg} chosen by cross-validation (lower is better; {scores})"
            )
    # Degrees may differ between fits (deg="auto"): the rows are the union of their
    # terms, in the common order of the bases (lexicographic in the exponents).
    powers = sorted({tuple(int(p) for p in row) for f in fits for row in f.powers})
    cells = []
    for p in powers:
        row = [term_name(p, x_names)]
        for f in fits:
            where = [i for i, q in enumerate(f.powers.tolist()) if tuple(q) == p]
            row.append(_coef_cell(f.coef[where[0]], f.stderr[where[0]]) if where else "")
        cells.append(row)
    lines += [
        "",
        f"coefficients in the original units of {', '.join(x_names)} and {y_name} "
        "(+/- standard error)",
        *text_table(["term", *(f.method for f in fits)], cells),
    ]
    if any(not np.isfinite(f.coef).all() for f in fits):
        lines.append(
            "overflow: the coefficient exceeds double precision in the original units "
            "(x far from 0); the fit is exact in its scaled form (coef_unit and scaling in JSON)"
        )
    return "\n".join(lines)


def json_report(
    fits: Sequence[PolyFit],
    x_names: Sequence[str],
    fields: Mapping[str, Any],
    fit_fields: Mapping[str, Sequence[float]] | None = None,
) -> str:
    """The fits as one JSON object: `fields`, the kvro version, and each fit's `to_dict()`.

    Each fit's entries are those of `PolyFit.to_dict` but the per-row lists (the
    per-point table holds them), with ``terms`` named in `x_names` and one value of
    each entry of `fit_fields`. Strict JSON: a number that is not finite is null.

    Parameters
    ----------
    fits : sequence of PolyFit
        Fits of the same data.
    x_names : sequence of str
        Names of the x variables.
    fields : mapping
        JSON-ready entries of the object (where the data came from, and so on).
    fit_fields : mapping of str to sequence of float, optional
        More entries of each fit, one value per fit.

    Examples
    --------
    >>> import json, numpy as np, kvro
    >>> from kvro.report import json_report
    >>> f = kvro.fit(np.arange(6.0), np.arange(6.0), 1, method="ols")
    >>> d = json.loads(json_report([f], ["t"], {"command": "fit"}))
    >>> d["command"], d["version"] == kvro.__version__, d["fits"][0]["terms"]
    ('fit', True, ['1', 't'])
    """
    out = {
        **fields,
        "version": kvro.__version__,
        "fits": [
            {
                **{k: v for k, v in f.to_dict().items() if k not in PER_POINT},
                "terms": [term_name(p, x_names) for p in f.powers.tolist()],
                **{key: _finite(col[i]) for key, col in (fit_fields or {}).items()},
            }
            for i, f in enumerate(fits)
        ],
    }
    return json.dumps(out, indent=2, allow_nan=False)


def group_summary(groups: Any, title: str) -> str:
    """A few lines on a table of group fits: how many fitted, failed and warned.

    Examples
    --------
    >>> import pandas as pd
    >>> from kvro.report import group_summary
    >>> res = pd.DataFrame({"n": [50, 2], "n_inliers": [45, None],
    ...                     "error": [None, "2 rows are too few"], "warning": [None, None]})
    >>> print(group_summary(res, "kvro fit d.csv"))
    kvro fit d.csv: 2 groups, 52 rows
      fitted 1 (inliers 45 of 50 rows), failed 1, warned 0
      failed: 2 rows are too few (1 group)
    """
    failed, warned = groups["error"].notna(), groups["warning"].notna()
    inliers = int(groups.loc[~failed, "n_inliers"].sum())
    fitted_rows = int(groups.loc[~failed, "n"].sum())
    lines = [
        f"{title}: {len(groups)} groups, {int(groups['n'].sum())} rows",
        f"  fitted {int((~failed).sum())} (inliers {inliers} of {fitted_rows} rows), "
        f"failed {int(failed.sum())}, warned {int(warned.sum())}",
    ]
    # The commonest messages, each once: thousands of groups often fail alike.
    for what, column in (("failed", "error"), ("warned", "warning")):
        counts = groups[column].dropna().value_counts()
        for message, count in counts.head(3).items():
            lines.append(f"  {what}: {message} ({count} group{'s' if count > 1 else ''})")
        if len(counts) > 3:
            lines.append(f"  {what}: {len(counts) - 3} other messages")
    return "\n".join(lines)


class ProgressBar:
    """``progress(done, total)`` drawn as one self-erasing line on a terminal.

    Nothing is drawn when `stream` is not a terminal, so logs and pipes stay clean;
    the line is redrawn at most ten times a second.

    Examples
    --------
    >>> import io
    >>> from kvro.report import ProgressBar
    >>> bar = ProgressBar(io.StringIO())       # not a terminal: draws nothing
    >>> bar(5, 10); bar.close()
    """

    def __init__(self, stream: TextIO, what: str = "groups") -> None:
        self.stream, self.what = stream, what
        self.on = stream.isatty()
        self.start = self.last = time.monotonic()
        self.drawn = False

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if not self.on or (now - self.last < 0.1 and done < total):
            return
        self.last = now
        width = 30
        filled = width * done // max(total, 1)
        rate = done / max(now - self.start, 1e-9)
        left = f", {(total - done) / rate:.0f} s left" if 0 < done < total else ""
        self.stream.write(
            f"\r[{'#' * filled}{'.' * (width - filled)}] {done:,} of {total:,} {self.what}{left}  "
        )
        self.stream.flush()
        self.drawn = True

    def close(self) -> None:
        """End the line, if one was drawn."""
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()


def has_matplotlib() -> bool:
    """Whether matplotlib, which `plot` needs, can be imported.

    Examples
    --------
    >>> from kvro.report import has_matplotlib
    >>> isinstance(has_matplotlib(), bool)
    True
    """
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def plot(
    path: str,
    fits: Sequence[PolyFit],
    x: Sequence[Array],
    y: Array,
    x_names: Sequence[str],
    y_name: str,
    title: str,
    outliers: NDArray[np.bool_] | None = None,
    truth: Any = None,
    residuals: bool = False,
) -> None:
    """Draw the data and the fits into the picture file `path` (PNG, SVG, PDF, ...).

    For one x column: the points, the outliers marked, each fit's curve (drawn by
    `PolyFit.plot`) and the first fit's 95 % prediction band. The outliers are
    `outliers` when given (planted ones), else the points left out by the first fit
    that leaves any out. `truth`, a function of x, adds the true curve. For several
    x columns: observed against fitted y for each fit.

    Parameters
    ----------
    path : str
        The picture file; its extension chooses the format.
    fits : sequence of PolyFit
        Fits of the data, one curve each.
    x : sequence of ndarray
        The x columns the fits were made from.
    y : ndarray
        The data fitted.
    x_names, y_name : str
        Axis labels.
    title : str
        Title of the picture.
    outliers : ndarray of bool, optional
        Points to mark as outliers.
    truth : callable, optional
        The true curve, drawn dashed.
    residuals : bool
        Add a panel below with the first fit's residuals.

    Raises
    ------
    InputError
        Without matplotlib, or if the file cannot be written.

    Examples
    --------
    >>> import pathlib, tempfile, numpy as np, kvro
    >>> from kvro.report import plot
    >>> x = np.linspace(0.0, 1.0, 20)
    >>> f = kvro.fit(x, x**2, 2, method="ols")
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "fit.png"
    >>> plot(str(path), [f], [x], x**2, ["x"], "y", "a parabola", residuals=True)
    >>> path.read_bytes()[:4]
    b'\\x89PNG'
    """
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise InputError(MISSING_MATPLOTLIB) from None

    fig = Figure(figsize=(8, 7 if residuals else 5), layout="constrained")
    if residuals:
        ax, below = fig.subplots(2, sharex=len(x) == 1, height_ratios=[3, 1])
    else:
        ax = fig.subplots()
    ax.set_title(title)
    if len(x) == 1:
        x0 = x[0]
        label = "planted outliers"
        if outliers is None:
            left_out = [f for f in fits if not f.inliers.all()]
            label = f"outliers of the {left_out[0].method} fit" if left_out else ""
            outliers = ~left_out[0].inliers if left_out else np.zeros(len(y), dtype=bool)
        ax.scatter(x0[~outliers], y[~outliers], s=12, color="0.45", label="data")
        if outliers.any():
            ax.scatter(x0[outliers], y[outliers], s=30, marker="x", color="tab:red", label=label)
        if truth is not None:
            grid = np.linspace(x0.min(), x0.max(), 400)
            ax.plot(grid, truth(grid), "k--", lw=1, label="true curve", zorder=10)
        # The first fit (robust, when there) is drawn last, on top, with its band.
        for i in reversed(range(len(fits))):
            f = fits[i]
            f.plot(ax=ax, band="prediction" if i == 0 else None, color=COLORS[f.method])
        ax.set_xlabel(x_names[0])
        ax.set_ylabel(y_name)
    else:
        columns = np.column_stack(x)
        for f in fits:
            ax.scatter(f(columns), y, s=12, color=COLORS[f.method], alpha=0.6, label=f.method)
        lo, hi = float(y.min()), float(y.max())
        ax.plot([lo, hi], [lo, hi], "k--", lw=1, label="fitted = observed")
        ax.set_xlabel(f"fitted {y_name}")
        ax.set_ylabel(f"observed {y_name}")
    ax.legend()
    if residuals:
        xs = x[0] if len(x) == 1 else np.column_stack(x)
        fits[0].plot(xs, y, ax=below, kind="residuals", color=COLORS[fits[0].method])
        below.set_ylabel(f"residual of {fits[0].method}")
    try:
        fig.savefig(path, dpi=120)
    except OSError as e:
        raise InputError(f"cannot write {path}: {e.strerror or e}") from None
    except ValueError as e:  # a file name extension matplotlib has no format for
        raise InputError(f"cannot write {path}: {e}") from None


def draw(
    fit: PolyFit,
    x: Any,
    y: Any,
    ax: Any,
    kind: str,
    band: str | None,
    level: float,
    color: str | None,
    label: str | None,
) -> Any:
    """`PolyFit.plot`: the picture of one fit in a matplotlib axes."""
    if kind not in PLOT_KINDS:
        raise ValueError(f"kind must be one of {', '.join(PLOT_KINDS)} (got {kind!r})")
    if band is not None and band not in INTERVALS:
        raise ValueError(f"band must be 'prediction', 'confidence' or None (got {band!r})")
    if (x is None) != (y is None):
        raise ValueError("give both x and y, or neither")
    one = fit.n_features == 1
    if x is None and (kind != "fit" or not one):
        what = "residuals" if kind != "fit" else "a fit of several variables"
        raise ValueError(f"drawing {what} needs the data: pass x and y")
    if ax is None:
        try:
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError(MISSING_MATPLOTLIB) from None
        ax = plt.gca()
    color = color or COLORS.get(fit.method, "tab:blue")
    x_name = (fit.x_names or ("x",))[0] if one else "fitted y"
    if x is not None:
        xa = inputs.columns(x, "x", fit.x_names, fit.n_features).values
        ya, _ = inputs.vector(y, "y")
        n = fit.inliers.size
        if xa.shape[0] != n or ya.shape != (n,):
            raise DataError(f"x and y must be the {n} rows the fit was made from")
        fitted = fit(xa).reshape(n)
        out = ~fit.inliers & ~fit.dropped
        at = xa[:, 0] if one else fitted
    if kind == "fit" and one:
        c, h = float(fit.x_map.center[0]), float(fit.x_map.half_width[0])
        grid = np.linspace(c - h, c + h, 400)
        if x is not None:
            ax.scatter(at[fit.inliers], ya[fit.inliers], s=12, color="0.45", label="inliers")
            if out.any():
                ax.scatter(at[out], ya[out], s=30, marker="x", color="tab:red", label="outliers")
        if band is not None:
            b = fit.predict(grid, interval=band, level=level)
            ax.fill_between(
                grid, b.lower, b.upper, color=color, alpha=0.2, lw=0,
                label=f"{level:.0%} {band} band",
            )  # fmt: skip
        ax.plot(grid, fit(grid), lw=2, color=color, label=label or fit.method)
        ax.set_xlabel(x_name)
        ax.set_ylabel("y")
    elif kind == "fit":
        ax.scatter(fitted[fit.inliers], ya[fit.inliers], s=12, color=color, label="inliers")
        if out.any():
            ax.scatter(fitted[out], ya[out], s=30, marker="x", color="tab:red", label="outliers")
        lo, hi = float(np.nanmin(fitted)), float(np.nanmax(fitted))
        ax.plot([lo, hi], [lo, hi], "k--", lw=1, label=label or "fitted = observed")
        ax.set_xlabel("fitted y")
        ax.set_ylabel("observed y")
    elif kind == "residuals":
        r = ya - fitted
        ax.scatter(at[fit.inliers], r[fit.inliers], s=12, color="0.45", label="inliers")
        if out.any():
            ax.scatter(at[out], r[out], s=30, marker="x", color="tab:red", label="outliers")
        ax.axhline(0.0, color=color, lw=1)
        if band is not None:
            # The scatter of the inliers about the curve, at the level of the band.
            half = _spread(fit, level)
            for sign in (-1, 1):
                ax.axhline(sign * half, color=color, lw=1, ls="--")
        ax.set_xlabel(x_name)
        ax.set_ylabel("residual")
    else:
        r = np.sort((ya - fitted)[fit.inliers]) / fit.sigma
        normal = NormalDist()
        q = np.array([normal.inv_cdf((i + 0.5) / r.size) for i in range(r.size)])
        ax.scatter(q, r, s=12, color="0.45", label=label or "inliers")
        ax.axline((0.0, 0.0), slope=1.0, color=color, lw=1)
        ax.set_xlabel("normal quantile")
        ax.set_ylabel("residual / sigma")
    return ax


def _spread(fit: PolyFit, level: float) -> float:
    return float(t_ppf(0.5 + level / 2, fit.dof) * fit.sigma) if fit.dof > 0 else math.nan


def _number(value: float, spec: str) -> str:
    return format(value, spec) if math.isfinite(value) else "-"


def _coef_cell(c: float, se: float) -> str:
    if not math.isfinite(c):
        return "overflow"
    return f"{c:.6g} +/- {_number(se, '.2g')}"


def _finite(value: float) -> float | None:
    return float(value) if math.isfinite(value) else None
