"""Many fits at once: `fit_groups` fits one polynomial per group of a table.

The rows of each group are put in a canonical order (by x, then y) and each group's
seed is derived from the base seed and the group's key, so a group's fit depends on
its rows and key alone: not on the order of the table, the number of workers, how
the groups are split into chunks, or which machine of a Dask cluster fits it.

Robust fits of a fixed degree run in the native engine, a chunk of groups at a time, one
group per thread on all cores by default, with the interpreter lock released. In a table
written group by group, memory beyond the input and the result does not grow with the
table. Other methods and ``deg="auto"`` fit group by group through `kvro.fit`.
"""

from __future__ import annotations

import decimal
import hashlib
import inspect
import math
import numbers
import os
import sys
import time
import warnings
from collections.abc import Callable, Hashable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

from kvro import _engine, inputs, polyfit, tables
from kvro import basis as _basis
from kvro.polyfit import check_options, fit

__all__ = ["fit_groups"]

MISSING_TABLES = "group fits need pandas and pyarrow: pip install 'kvro[tables]'"
MISSING_DASK = "group fits on a Dask DataFrame need dask and distributed: pip install 'kvro[dask]'"

# The columns of the result after the keys and before the coefficients; then come
# the coefficients, their standard errors (named "se_" and the coefficient's name),
# then SCORE_COLUMNS.
COUNT_COLUMNS = ("n", "n_inliers", "deg", "dof")
SCORE_COLUMNS = ("residual_scale", "hit_rate", "mdl", "mdl_penalised", "seconds")
TEXT_COLUMNS = ("error", "warning")

# Rows of a chunk of groups, the unit of work of one batch on the threads: big enough that
# the threads stay busy, small enough that progress is reported often and memory beyond
# the input and the results does not grow with the table.
CHUNK_ROWS = 100_000

Progress = Callable[[int, int], None]


def fit_groups(
    data: Any,
    by: str | Sequence[str],
    x: str | Sequence[str],
    y: str,
    deg: int | Literal["auto"],
    *,
    weights: str | None = None,
    missing: str = "raise",
    points: bool = False,
    workers: int | None = None,
    progress: Progress | None = None,
    **fit_options: Any,
) -> Any:
    """Fit one polynomial per group of rows: y in x, grouped by the key columns `by`.

    Each group gets its own `kvro.fit` with `fit_options`. A group that cannot be
    fitted (too few rows, a constant x, missing values under ``missing="raise"``,
    infinite values) gets its message in the ``error`` column and does not stop the
    others; every distinct key, missing keys included, has exactly one row.

    Parameters
    ----------
    data : pandas, polars or Dask DataFrame, pyarrow Table, or another table
        The table: any table with the Arrow stream interface goes through pyarrow,
        and the results come back as polars DataFrames for a polars input, pyarrow
        Tables for the others. A Dask DataFrame is fitted as a Dask computation, on
        whatever cluster the current ``dask.distributed`` client connects to (or
        Dask's default scheduler), and the result is a Dask DataFrame.
    by : column name or sequence of them
        The key column(s) that define the groups. Keys are grouped as pandas groups
        equal values (1 and 1.0 are one key, 0.0 and -0.0 another), except that a
        boolean is never a number (True and 1 are two keys). A group's seed comes
        from its key's canonical form (a whole number as an int, -0.0 as 0, any
        missing value as None), and a key written several ways is shown in that
        form (as a float in a float column), so neither depends on which of its
        rows comes first.
    x : column name or sequence of them
        The x column, or several for a polynomial in several variables.
    y : column name
        The y column.
    deg : int or "auto"
        As in `kvro.fit`.
    weights : column name, optional
        A column of inverse-variance weights (`kvro.fit`'s ``weights``).
    missing : {"raise", "drop"}
        A missing value in x, y or the weights: the group fails, naming the column
        (``"raise"``), or its row is left out of the group's fit (``"drop"``), and
        then in the per-point table too (NaN fitted value and residual, not an
        inlier).
    points : bool
        Also return the per-point table: for every input row its ``fitted`` value,
        ``residual`` (y - fitted) and ``inlier`` flag, with the input's row order
        and index (NaN and False in the rows of failed groups). For a Dask
        DataFrame its rows keep the input's index but come grouped by partition.
    workers : int, optional
        Threads for robust fits of a fixed degree, each fitting one group at a time;
        default, and at most: one per core available to this process. Other methods and
        ``deg="auto"`` fit one group after another. A Dask DataFrame's partitions
        are fitted on one thread each, the cluster running them side by side. The
        results do not depend on it.
    progress : callable, optional
        Called as ``progress(done, total)`` with counts of groups as chunks of
        them finish (not for a Dask DataFrame, which has its own dashboards).
    **fit_options
        Options of `kvro.fit` (``method``, ``basis``, ``seed``, sampler settings,
        ...), checked once before any fit. Each group's seed is derived from
        ``seed`` (default 42) and the group's key values.

    Returns
    -------
    groups : table of the input's kind
        One row per group: the key columns; ``n`` (rows), ``n_inliers``, ``deg``
        (the degree fitted, as chosen by ``deg="auto"``), ``dof`` (the degrees of
        freedom of the standard errors); one column per monomial, named ``c`` and
        its powers (``c0``, ``c1``, ... for one x; ``c2_1`` for x0**2 * x1 with
        several), then their standard errors (``se_c0``, ...; NaN where the
        coefficients are not identifiable); ``residual_scale``, ``hit_rate``, ``mdl``,
        ``mdl_penalised``, ``seconds`` (the fit's wall time); ``error`` and
        ``warning`` (strings, missing when there is none). Coefficients are in the original
        units; those of monomials above a group's chosen degree are 0, and all are
        NaN in a failed group. Local results are sorted by key; a Dask result comes
        in the order of its partitions.
    points : table of the input's kind
        Only with ``points=True``; then the function returns ``(groups, points)``.

    Raises
    ------
    ValueError
        For a missing or repeated column, a column the table has twice, a column of
        the result that would clash with a key column, non-numeric x, y or weights
        (naming a cell; dates included), or options that `kvro.fit` refuses (a basis
        beyond ``kvro.basis.MAX_TERMS`` among them).
    TypeError
        For column names that are not names (a list for `y`).
    ImportError
        When the extra the input needs is not installed; the message names it.

    Examples
    --------
    >>> import numpy as np, pandas as pd, kvro
    >>> rng = np.random.default_rng(0)
    >>> t = np.tile(np.linspace(0.0, 1.0, 50), 3)
    >>> sensor = np.repeat(["a", "b", "c"], 50)
    >>> drift = 1.0 + np.repeat([0.5, 1.0, 2.0], 50) * t + rng.normal(0.0, 0.01, 150)
    >>> drift[::10] += 5.0                  # gross outliers
    >>> df = pd.DataFrame({"sensor": sensor, "t": t, "v": drift})
    >>> res = kvro.fit_groups(df, "sensor", "t", "v", 1, workers=1)
    >>> res[["sensor", "n", "n_inliers"]].to_string(index=False)
    'sensor  n  n_inliers\\n     a 50         45\\n     b 50         45\\n     c 50         45'
    >>> np.round(res["c1"].to_numpy(), 1).tolist()
    [0.5, 1.0, 2.0]
    """
    keys, xs = _names(by, "by"), _names(x, "x")
    if not keys or not xs:
        raise ValueError("by and x must each name at least one column")
    for name, value in (("y", y), ("weights", weights)):
        if not isinstance(value, Hashable):
            raise TypeError(f"{name} must be one column name (got {value!r})")
    check_options(deg, missing=missing, **fit_options)
    spec = _Spec.of(keys, xs, y, weights, missing, deg, fit_options)
    kind = _kind(data)
    if kind == "dask":
        return _dask_fit(data, spec, points)
    _pandas()
    frame = data
    if kind in ("arrow", "stream"):
        import pyarrow as pa  # type: ignore[import-untyped]

        table = pa.table(data)
        _check_columns(table.column_names, spec)
        frame = tables.arrow_to_pandas(table.select(spec.columns))
    _check_columns(list(frame.columns), spec)
    if workers is not None and (
        isinstance(workers, bool) or not isinstance(workers, int) or workers < 1
    ):
        raise ValueError(f"workers must be a positive int (got {workers!r})")
    cores = _default_workers()
    threads = cores if workers is None else min(workers, cores)
    result, point_table = _fit_frame(frame, spec, points, threads, progress)
    if kind in ("arrow", "stream"):
        result = _from_pandas(result, data)
        if points:
            point_table = _from_pandas(point_table, data)
    return (result, point_table) if points else result


def _from_pandas(frame: Any, like: Any) -> Any:
    """A result as a pyarrow Table, or a polars DataFrame for a polars input."""
    import pyarrow as pa

    table = pa.Table.from_pandas(frame, preserve_index=False)
    if type(like).__module__.split(".")[0] == "polars":
        return sys.modules["polars"].from_arrow(table)
    return table


@dataclass(frozen=True)
class _Spec:
    """What to fit: the columns, the degree, the options and the coefficient columns."""

    keys: list[str]
    xs: list[str]
    y: str
    weights: str | None
    missing: str
    deg: int | str
    options: dict[str, Any]
    powers: list[tuple[int, ...]]
    seed: int  # the base seed of the groups' seeds
    batch: dict[str, Any] | None  # the engine's settings when the fits run as a batch

    @classmethod
    def of(
        cls,
        keys: list[str],
        xs: list[str],
        y: str,
        weights: str | None,
        missing: str,
        deg: int | str,
        options: dict[str, Any],
    ) -> _Spec:
        given = {**{k: p.default for k, p in inspect.signature(fit).parameters.items()}, **options}
        top = deg
        if deg == "auto":
            # No fit has more than MAX_TERMS coefficients, so the columns stop there.
            top = min(given["max_deg"], _basis.max_degree(len(xs), given["basis"]))
        powers = _basis.monomial_powers(int(top), len(xs), given["basis"])
        seed = int(given["seed"])
        batch = polyfit.batch_settings(deg, len(xs), **options)  # type: ignore[arg-type]
        return cls(
            keys, xs, y, weights, missing, deg, dict(options),
            [tuple(p) for p in powers.tolist()], seed, batch,
        )  # fmt: skip

    @property
    def values(self) -> list[str]:
        """The columns fitted: x, y and the weights, in the order of a chunk's values."""
        return [*self.xs, self.y, *([self.weights] if self.weights is not None else [])]

    @property
    def columns(self) -> list[str]:
        return [*self.keys, *self.values]

    @property
    def coef_columns(self) -> list[str]:
        return ["c" + "_".join(map(str, p)) for p in self.powers]


def _kind(data: Any) -> str:
    # Only a library already imported can have made `data`: look there, import nothing.
    for kind, module, name in (
        ("pandas", "pandas", "DataFrame"),
        ("arrow", "pyarrow", "Table"),
        ("dask", "dask.dataframe", "DataFrame"),
    ):
        cls = getattr(sys.modules.get(module), name, None)
        if isinstance(cls, type) and isinstance(data, cls):
            return kind
    if hasattr(data, "__arrow_c_stream__") and hasattr(data, "columns"):
        return "stream"  # polars and other tables that pyarrow reads
    raise TypeError(
        "data must be a pandas, polars or Dask DataFrame, a pyarrow Table, or another "
        f"table with the Arrow stream interface (got {type(data).__name__})"
    )


def _pandas() -> Any:
    try:
        import pandas  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError(MISSING_TABLES) from None
    return pandas


def _default_workers() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _names(names: Any, what: str) -> list[Any]:
    """The column names of `by` or `x`: one name, or a list or other iterable of them."""
    given = [names] if isinstance(names, str) or not isinstance(names, Iterable) else names
    out: list[Any] = list(given)
    for name in out:
        if not isinstance(name, Hashable):
            raise TypeError(f"{what} must be a column name or a list of them (got {name!r})")
    return out


def _check_columns(columns: list[Any], spec: _Spec) -> None:
    needed = spec.columns
    for name in needed:
        if name not in columns:
            raise ValueError(f"the table has no column {name!r}")
        if columns.count(name) > 1:
            raise ValueError(f"the table has more than one column named {name!r}")
    if len(set(needed)) < len(needed):
        raise ValueError("each column may appear only once among by, x, y and weights")
    produced = {*COUNT_COLUMNS, *spec.coef_columns, *SCORE_COLUMNS, *TEXT_COLUMNS}
    produced |= {"se_" + c for c in spec.coef_columns}
    clash = sorted(produced.intersection(spec.keys))
    if clash:
        raise ValueError(f"the key column {clash[0]!r} has the name of a result column; rename it")


def _numbers(frame: Any, names: list[str]) -> list[NDArray[np.float64]]:
    """The named columns as float64, without a copy where they are so already;
    missing cells become NaN (their group then fails)."""
    out = []
    for name in names:
        col = frame[name]
        if getattr(col.dtype, "kind", "") in "Mm":
            raise ValueError(inputs.dates_message(f"column {name!r}"))
        try:
            if col.dtype == np.float64:
                out.append(col.to_numpy())
            else:
                out.append(col.to_numpy(dtype=np.float64, na_value=np.nan))
        except (TypeError, ValueError):
            pd = _pandas()
            bad = pd.to_numeric(col, errors="coerce").isna() & col.notna()
            at = bad.idxmax() if bad.any() else None
            where = "" if at is None else f": {col[at]!r} at index {at}"
            raise ValueError(f"column {name!r} is not numeric{where}") from None
    return out


# Columns of Python objects whose kinds pandas already groups as kvro does.
_PLAIN_OBJECTS = {"string", "bytes", "integer", "boolean", "empty", "datetime", "date", "time",
                  "timedelta", "period"}  # fmt: skip


def _group_codes(frame: Any, keys: list[str]) -> tuple[NDArray[np.intp], Any]:
    """A group number per row, and the keys of each group, sorted by key.

    Keys are grouped by pandas' rules for equal values (1 and 1.0 are one key, and
    0.0 and -0.0), except that a boolean is never a number (True and 1 are two keys)
    and missing keys form one group (pandas' groupby would drop them). Each group's
    key is shown in a form that does not depend on which of its rows comes first.
    """
    pd = _pandas()
    codes, uniques = [], []
    for name in keys:
        col = frame[name]
        if col.dtype == object and pd.api.types.infer_dtype(col) not in _PLAIN_OBJECTS:
            c, u = _object_codes(pd, col)
        else:
            c, u = pd.factorize(col, sort=True, use_na_sentinel=False)
            if u.dtype.kind == "f":
                u = u + 0.0  # -0.0 is 0.0
        codes.append(c)
        uniques.append(u)
    if len(keys) == 1:
        table = pd.DataFrame({keys[0]: uniques[0]})
        return codes[0].astype(np.intp, copy=False), table
    rows, inverse = np.unique(np.stack(codes, axis=1), axis=0, return_inverse=True)
    table = pd.DataFrame(
        {k: u.take(rows[:, j]) for j, (k, u) in enumerate(zip(keys, uniques, strict=True))}
    )
    return inverse.reshape(-1).astype(np.intp, copy=False), table


def _object_codes(pd: Any, col: Any) -> tuple[NDArray[np.intp], Any]:
    """`pandas.factorize` of a column of Python objects of several kinds, by their
    canonical forms, booleans apart from numbers; the keys sorted by `_sort_key`."""
    plain = [_plain(v) for v in col]
    tagged = pd.Series([(isinstance(v, bool), v) for v in plain], dtype=object)
    codes, uniques = pd.factorize(tagged, use_na_sentinel=False)
    values = [v for _, v in uniques]
    try:
        order = sorted(range(len(values)), key=lambda i: _sort_key(values[i]))
    except TypeError:  # values of one kind without an order: their text decides
        order = sorted(
            range(len(values)), key=lambda i: (*_sort_key(values[i])[:2], repr(values[i]))
        )
    rank = np.empty(len(order), dtype=np.intp)
    rank[order] = np.arange(len(order))
    return rank[codes], pd.Index([values[i] for i in order], dtype=object)


def _sort_key(value: Any) -> tuple[bool, str, Any]:
    """Missing last; numbers first, then the other kinds by name; each kind by value."""
    number = isinstance(value, numbers.Number | decimal.Decimal) and not isinstance(value, bool)
    return value is None, "" if number else type(value).__name__, value


def _seed(base: int, key: tuple[Any, ...]) -> int:
    """The group's seed: a hash of the base seed and the key's canonical form
    (`_plain`), not of any position."""
    text = repr((base, tuple(_plain(v) for v in key)))
    return int.from_bytes(hashlib.blake2b(text.encode(), digest_size=8).digest(), "little")


def _plain(value: Any) -> Any:
    """A key value in its canonical form, whichever library held it.

    Missing values (None, NaN, NA, NaT) are None; booleans stay booleans; a whole
    number is an int (1, 1.0 and numpy's 1 are one key, -0.0 is 0), another number
    a float where a float holds it exactly; dates and times are their ISO text.
    """
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or type(value).__name__ in ("NAType", "NaTType"):
        return None
    if isinstance(value, bool):
        return value
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real | decimal.Decimal):
        if math.isnan(value):
            return None
        if math.isfinite(value) and value == math.floor(value):
            return math.floor(value)
        return float(value) if float(value) == value else value
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return value


@dataclass
class _Chunk:
    """Consecutive groups: their rows group by group, bounds and seeds."""

    rows: NDArray[np.intp]
    bounds: NDArray[np.intp]
    seeds: list[int]
    first: int

    def values(self, columns: list[NDArray[np.float64]]) -> NDArray[np.float64]:
        """The chunk's rows of the x columns and y, side by side."""
        return np.column_stack([c[self.rows] for c in columns])


@dataclass
class _Layout:
    """Group g's rows: `order[firsts[g] : firsts[g] + counts[g]]`, or without `order`
    the rows from `firsts[g]` on."""

    firsts: NDArray[np.intp]
    counts: NDArray[np.intp]
    order: NDArray[np.intp] | None

    def rows(self, g: int, end: int) -> NDArray[np.intp]:
        """The rows of groups g to end - 1, group by group."""
        counts = self.counts[g:end]
        starts = np.cumsum(counts) - counts
        at = np.repeat(self.firsts[g:end] - starts, counts)
        at += np.arange(len(at), dtype=np.intp)
        return at if self.order is None else self.order[at]


def _layout(frame: Any, keys: list[str]) -> tuple[_Layout, Any]:
    """Where each group's rows are, and the keys of each group, sorted by key.

    A table written group by group has each group's rows one after another; that is
    found a chunk of rows at a time, so that no array as long as the table is made.
    Otherwise the rows are ordered by a group number per row.
    """
    spans = _consecutive_groups(frame, keys)
    if spans is not None:
        return spans
    codes, key_table = _group_codes(frame, keys)
    counts = np.bincount(codes, minlength=len(key_table))
    firsts = np.zeros(len(counts), dtype=np.intp)
    np.cumsum(counts[:-1], out=firsts[1:])
    return _Layout(firsts, counts, np.argsort(codes, kind="stable")), key_table


def _consecutive_groups(frame: Any, keys: list[str]) -> tuple[_Layout, Any] | None:
    """The layout of a table whose groups' rows are consecutive, else None."""
    n = len(frame)
    starts = []  # the first row of each run of equal keys, and of each chunk
    for lo in range(0, n, CHUNK_ROWS):
        part = {k: frame[k].iloc[lo : lo + CHUNK_ROWS] for k in keys}
        codes, key_table = _group_codes(part, keys)
        first = np.flatnonzero(np.diff(codes, prepend=-1))
        if len(first) > len(key_table):  # a key in two runs: rows apart
            return None
        starts.append(lo + first)
    if not starts:
        return None
    first = np.concatenate(starts)
    codes, key_table = _group_codes({k: frame[k].iloc[first] for k in keys}, keys)
    new_run = np.diff(codes, prepend=-1) != 0  # runs across chunk bounds joined
    first, codes = first[new_run], codes[new_run]
    if len(codes) != len(key_table):
        return None
    counts = np.diff(first, append=n)
    order = np.argsort(codes)
    return _Layout(first[order], counts[order], None), key_table


def _chunks(
    layout: _Layout,
    columns: list[NDArray[np.float64]],
    seeds: list[int],
    target: int,
    sort: bool,
) -> Iterator[_Chunk]:
    """Consecutive groups of about `target` rows at a time. With `sort`, each group's rows
    come in canonical order, by x, then y (then the weight); else in their given order,
    for the native batch, which puts them in that order itself, on its threads."""
    ends = np.cumsum(layout.counts)
    g = 0
    while g < len(seeds):
        # At least one group; then as many as fit in `target` rows.
        end = max(g + 1, int(np.searchsorted(ends, ends[g] - layout.counts[g] + target, "right")))
        rows = layout.rows(g, end)
        bounds = np.zeros(end - g + 1, dtype=np.intp)
        np.cumsum(layout.counts[g:end], out=bounds[1:])
        if sort:  # the last key of lexsort first
            keys = [c[rows] for c in reversed(columns)]
            group = np.repeat(np.arange(end - g), layout.counts[g:end])
            rows = rows[np.lexsort((*keys, group))]
        yield _Chunk(rows, bounds, seeds[g:end], g)
        g = end


def _no_results(ngroups: int, ncoef: int, rows: int | None) -> dict[str, Any]:
    """Room for the results of `ngroups` fits, as if each had failed; and of their
    `rows` points when they are asked for."""
    out: dict[str, Any] = {
        "counts": np.zeros((ngroups, len(COUNT_COLUMNS)), dtype=np.int64),
        "coef": np.full((ngroups, ncoef), np.nan),
        "se": np.full((ngroups, ncoef), np.nan),
        "scores": np.full((ngroups, len(SCORE_COLUMNS)), np.nan),
        "error": [None] * ngroups,
        "warning": [None] * ngroups,
    }
    if rows is not None:
        out["fitted"] = np.full(rows, np.nan)
        out["inlier"] = np.zeros(rows, dtype=bool)
    return out


def _fit_chunk(
    values: NDArray[np.float64],
    bounds: NDArray[np.intp],
    seeds: list[int],
    spec: _Spec,
    points: bool,
    threads: int,
) -> dict[str, Any]:
    """Fit each group of a chunk; `values` holds the columns `spec.values`, group after
    group.

    The robust method at a fixed degree runs as one batch of the native engine on
    `threads` threads; anything else group by group through `kvro.fit`.
    """
    if spec.batch is not None:
        return _fit_batch(values, bounds, seeds, spec, spec.batch, points, threads)
    where = {p: i for i, p in enumerate(spec.powers)}
    out = _no_results(len(seeds), len(spec.powers), len(values) if points else None)
    nx = len(spec.xs)
    for i, seed in enumerate(seeds):
        a, b = bounds[i], bounds[i + 1]
        xg, yg = values[a:b, :nx], values[a:b, nx]
        wg = values[a:b, nx + 1] if spec.weights is not None else None
        xg = xg[:, 0] if nx == 1 else xg
        out["counts"][i, 0] = b - a
        start = time.perf_counter()
        try:
            error = _gap(values[a:b], spec)
            if error is not None:
                raise ValueError(error)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                options = {**spec.options, "seed": seed, "weights": wg, "missing": spec.missing}
                f = fit(xg, yg, spec.deg, **options)  # type: ignore[arg-type]
        except MemoryError:
            raise
        except Exception as e:  # noqa: BLE001 - a group's failure is its row's error
            out["error"][i] = str(e) if isinstance(e, ValueError) else f"{type(e).__name__}: {e}"
            continue
        seconds = time.perf_counter() - start
        out["counts"][i, 1:] = int(f.inliers.sum()), f.deg, f.dof
        out["coef"][i] = out["se"][i] = 0.0
        terms = [where[tuple(p)] for p in f.powers.tolist()]
        out["coef"][i, terms] = f.coef
        out["se"][i, terms] = f.stderr
        out["scores"][i] = f.residual_scale, f.hit_rate, f.mdl, f.mdl_penalised, seconds
        if caught:
            out["warning"][i] = "; ".join(" ".join(str(w.message).split()) for w in caught)
        if points:
            out["fitted"][a:b] = np.where(f.dropped, np.nan, f.predict(xg))
            out["inlier"][a:b] = f.inliers
    return out


def _gap(values: NDArray[np.float64], spec: _Spec) -> str | None:
    """The error of a group with a missing value under missing="raise", else None. The
    rows of a group are in canonical order: name the column, not the row."""
    if spec.missing != "raise":
        return None
    gap = np.isnan(values).any(axis=0)
    if not gap.any():
        return None
    return (
        f"column {spec.values[int(np.argmax(gap))]!r} has a missing value; "
        "missing='drop' leaves such rows out"
    )


def _fit_batch(
    values: NDArray[np.float64],
    bounds: NDArray[np.intp],
    seeds: list[int],
    spec: _Spec,
    settings: dict[str, Any],
    points: bool,
    threads: int,
) -> dict[str, Any]:
    """The robust fits of a chunk's groups in one call of the native engine.

    A row left out (a missing value under missing="drop", or weight 0) goes to the
    engine with weight 0, which leaves it out of the fit.
    """
    nx = len(spec.xs)
    w = values[:, nx + 1] if spec.weights is not None else None
    gaps = np.isnan(values).any(axis=1)
    if spec.missing == "drop" and gaps.any():
        w = np.where(gaps, 0.0, 1.0 if w is None else w)
    r = _engine.fit_batch(
        np.asfortranarray(values[:, :nx]), values[:, nx], w, bounds, seeds, threads=threads,
        canonical_order=True, **settings,
    )  # fmt: skip
    out = _no_results(len(seeds), len(settings["powers"]), len(values) if points else None)
    errors = list(r["error"])
    if spec.missing == "raise" and gaps.any():
        for g in np.unique(np.searchsorted(bounds, np.flatnonzero(gaps), side="right") - 1):
            errors[g] = _gap(values[bounds[g] : bounds[g + 1]], spec)
    ok = np.array([e is None for e in errors], dtype=bool)
    out["counts"][:, 0] = np.diff(bounds)
    out["counts"][ok, 1] = r["n_inliers"][ok]
    out["counts"][ok, 2] = int(spec.deg)
    out["counts"][ok, 3] = r["dof"][ok]
    out["coef"][ok] = r["coef"][ok]
    out["se"][ok] = r["stderr"][ok]
    scores = np.column_stack(
        [r["scale"], r["hit_rate"], r["mdl"], r["mdl_penalised"], r["seconds"]]
    )
    out["scores"][ok] = scores[ok]
    out["error"] = errors
    warning = polyfit.worse_than_ls(int(spec.deg))
    worse = r["worse_than_ls"].tolist()
    out["warning"] = [
        warning if flag and e is None else None for flag, e in zip(worse, errors, strict=True)
    ]
    if points:
        left_out = gaps if w is None else gaps | (w == 0)
        rows = np.repeat(ok, np.diff(bounds))
        out["fitted"] = np.where(rows & ~left_out, r["fitted"], np.nan)
        out["inlier"] = r["inliers"] & rows
    return out


def _fit_frame(
    frame: Any, spec: _Spec, points: bool, workers: int, progress: Progress | None
) -> tuple[Any, Any]:
    """Group fits of a pandas DataFrame, chunk by chunk, in this process."""
    pd = _pandas()
    layout, key_table = _layout(frame, spec.keys)
    columns = _numbers(frame, spec.values)
    key_rows = key_table.itertuples(index=False, name=None)
    seeds = [_seed(spec.seed, key) for key in key_rows]
    ngroups = len(seeds)
    results = _no_results(ngroups, len(spec.powers), len(frame) if points else None)
    done = 0
    for chunk in _chunks(layout, columns, seeds, CHUNK_ROWS, sort=spec.batch is None):
        threads = min(workers, len(chunk.seeds))
        out = _fit_chunk(chunk.values(columns), chunk.bounds, chunk.seeds, spec, points, threads)
        span = slice(chunk.first, chunk.first + len(chunk.seeds))
        for name in ("counts", "coef", "se", "scores", "error", "warning"):
            results[name][span] = out[name]
        if points:
            results["fitted"][chunk.rows] = out["fitted"]
            results["inlier"][chunk.rows] = out["inlier"]
        done += len(chunk.seeds)
        if progress is not None:
            progress(done, ngroups)
    table = _result_table(pd, key_table, spec, results)
    point_table = None
    if points:
        fitted = results["fitted"]
        point_table = pd.DataFrame(
            {
                "fitted": fitted,
                "residual": columns[len(spec.xs)] - fitted,
                "inlier": results["inlier"],
            },
            index=frame.index,
        )
    return table, point_table


def _result_table(pd: Any, key_table: Any, spec: _Spec, results: dict[str, Any]) -> Any:
    counts = results["counts"]
    failed = np.array([e is not None for e in results["error"]], dtype=bool)
    columns: dict[str, Any] = {k: key_table[k].array for k in spec.keys}
    columns["n"] = counts[:, 0]
    for j, name in enumerate(COUNT_COLUMNS[1:], start=1):
        columns[name] = pd.array(np.where(failed, 0, counts[:, j]), dtype="Int64")
        columns[name][failed] = pd.NA
    columns |= dict(zip(spec.coef_columns, results["coef"].T, strict=True))
    se_columns = ["se_" + c for c in spec.coef_columns]
    columns |= dict(zip(se_columns, results["se"].T, strict=True))
    columns |= dict(zip(SCORE_COLUMNS, results["scores"].T, strict=True))
    for name in TEXT_COLUMNS:
        columns[name] = pd.array(results[name], dtype="string")
    return pd.DataFrame(columns)


def _dask_fit(ddf: Any, spec: _Spec, points: bool) -> Any:
    """Shuffle so that each group lies in one partition, then fit partition by partition."""
    try:
        import dask.dataframe as dd
        from dask.delayed import delayed
    except ImportError:
        raise ImportError(MISSING_DASK) from None
    _check_columns(list(ddf.columns), spec)
    columns = spec.columns
    meta_groups, meta_points = _fit_frame(ddf._meta[columns], spec, points, 1, None)
    shuffled = ddf[columns].shuffle(on=spec.keys)
    parts = [
        delayed(_fit_frame, nout=2, pure=True)(part, spec, points, 1, None)
        for part in shuffled.to_delayed()
    ]
    groups = dd.from_delayed([g for g, _ in parts], meta=meta_groups, verify_meta=False)
    if not points:
        return groups
    return groups, dd.from_delayed([p for _, p in parts], meta=meta_points, verify_meta=False)
