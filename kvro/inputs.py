"""What callers pass as x, y and weights, turned into float arrays, and the missing-value policy.

Tables come in two ways: a pandas DataFrame is read column by column, and any other
table that offers the Arrow stream interface (polars, pyarrow, DuckDB, ...) goes
through ``pyarrow.table``, the one route all of them share; both keep the column
names. Anything else goes through ``numpy.asarray``. Every route refuses what would
otherwise be read wrongly: complex numbers (the imaginary part would be lost), dates
and times (they would become nanoseconds), and pandas objects whose indexes do not
match (rows would be paired by position). The masked entries of a masked array are
missing values.
"""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from kvro.basis import DataError

MISSING = ("raise", "drop")
MISSING_ARROW = "reading this table needs pyarrow: pip install 'kvro[tables]'"

Array = NDArray[np.float64]
Mask = NDArray[np.bool_]


@dataclass(frozen=True)
class Columns:
    """x as an (n, d) float array, its column names when it had any, its pandas index,
    and whether it was a table."""

    values: Array
    names: tuple[str, ...] | None
    index: Any
    table: bool


@dataclass(frozen=True)
class Data:
    """The rows of a fit: all of them, and which ones the fit uses."""

    x: Array
    y: Array
    weights: Array | None
    used: Mask
    x_names: tuple[str, ...] | None


def prepare(x: Any, y: Any, weights: Any, missing: str) -> Data:
    """x, y and weights checked against each other and the missing-value policy.

    With ``missing="raise"`` a NaN anywhere raises, naming its row and column; with
    ``"drop"`` its row is left out (`Data.used` is False there), as is a row of weight
    0. Infinite values and negative weights raise either way.

    Examples
    --------
    >>> import numpy as np
    >>> from kvro.inputs import prepare
    >>> prepare([0.0, 1.0, 2.0], [1.0, np.nan, 3.0], None, "drop").used.tolist()
    [True, False, True]
    >>> prepare([0.0, 1.0, 2.0], [1.0, np.nan, 3.0], None, "raise")
    Traceback (most recent call last):
    ...
    kvro.basis.DataError: y has a missing value (NaN) at row 1; missing='drop' leaves such rows out
    """
    if missing not in MISSING:
        raise ValueError(f"missing must be 'raise' or 'drop' (got {missing!r})")
    xc = columns(x, "x")
    n, d = xc.values.shape
    if n == 0 or d == 0:
        raise DataError(f"x is empty (shape {xc.values.shape})")
    ya, y_index = vector(y, "y")
    if ya.ndim != 1 or ya.shape[0] != n:
        raise DataError(
            "y must be one-dimensional with one value per row of x "
            f"(x has {n} rows, y has shape {ya.shape})"
        )
    _same_index(xc.index, y_index, "y")
    wa = None
    if weights is not None:
        wa, w_index = vector(weights, "weights")
        if wa.shape != (n,):
            raise DataError(
                f"weights must hold one value per row of x (x has {n} rows, "
                f"weights have shape {wa.shape})"
            )
        _same_index(xc.index, w_index, "weights")
    parts = [(xc.values, _column_names(xc), xc.index), (ya[:, None], ["y"], y_index)]
    if wa is not None:
        parts.append((wa[:, None], ["weights"], None))
    used = np.ones(n, dtype=bool)
    for values, names, index in parts:
        if np.isfinite(values).all():  # the common case, in one pass
            continue
        nan = np.isnan(values)
        infinite = np.isinf(values)
        if infinite.any():
            row, col = np.argwhere(infinite)[0]
            raise DataError(f"{names[col]} has an infinite value {_at(row, index)}")
        if missing == "raise" and nan.any():
            row, col = np.argwhere(nan)[0]
            raise DataError(
                f"{names[col]} has a missing value (NaN) {_at(row, index)}; "
                "missing='drop' leaves such rows out"
            )
        used &= ~nan.any(axis=1)
    if wa is not None:
        bad = used & ~(wa >= 0)
        if bad.any():
            row = int(np.argmax(bad))
            raise DataError(f"weights must not be negative: {wa[row]!r} {_at(row, xc.index)}")
        used &= wa != 0
    if not used.any():
        raise DataError("no row is left once the rows with missing values or weight 0 are dropped")
    return Data(xc.values, ya, wa, used, xc.names)


def columns(
    x: Any, what: str, names: tuple[str, ...] | None = None, dims: int | None = None
) -> Columns:
    """x as an (n, d) float array; a one-dimensional x is one variable.

    A table's columns are taken by `names` when they are given (a fit's own, in
    `predict`), else in their order; `dims`, when given, is the width x must have.
    NaN stays, for the caller's policy.

    Examples
    --------
    >>> import pandas as pd
    >>> from kvro.inputs import columns
    >>> c = columns(pd.DataFrame({"T": [1.0, 2.0], "P": [3.0, 4.0]}), "x", ("P", "T"))
    >>> c.names, c.values.tolist()
    (('P', 'T'), [[3.0, 1.0], [4.0, 2.0]])
    """
    c = _columns(x, what, names, dims)
    if dims is not None and c.values.shape[1] != dims:
        raise DataError(f"{what} has {c.values.shape[1]} columns; the fit has {dims} variables")
    return c


def _columns(x: Any, what: str, names: tuple[str, ...] | None, dims: int | None) -> Columns:
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(x, pd.DataFrame):
        labels = [str(c) for c in x.columns]
        _unique(labels, what)
        order = _order(labels, names, what)
        cols = [_pandas_floats(x.iloc[:, j], f"column {labels[j]!r} of {what}") for j in order]
        return Columns(_stack(cols, len(x)), tuple(labels[j] for j in order), x.index, True)
    if hasattr(x, "__arrow_c_stream__") and (hasattr(x, "columns") or hasattr(x, "column_names")):
        return _arrow_columns(x, names, what)
    values = _floats(x, what)
    if values.ndim == 0 and dims == 1:
        values = values.reshape(1)
    if values.ndim == 1:
        values = values[:, None]
    if values.ndim != 2:
        raise DataError(f"{what} must be one- or two-dimensional (got shape {np.shape(x)})")
    name = getattr(x, "name", None)
    own = (name,) if isinstance(name, str) and name and values.shape[1] == 1 else None
    return Columns(values, own, _pandas_index(x), False)


def vector(a: Any, what: str) -> tuple[Array, Any]:
    """An input of one value per row as floats, and its pandas index if it has one
    (any shape is returned, for the caller to check).

    Examples
    --------
    >>> import numpy as np
    >>> from kvro.inputs import vector
    >>> vector(np.ma.masked_array([1, 2, 3], [0, 1, 0]), "y")[0].tolist()
    [1.0, nan, 3.0]
    """
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(a, pd.Series):
        return _pandas_floats(a, what), a.index
    return _floats(a, what), _pandas_index(a)


def _floats(a: Any, what: str) -> Array:
    if isinstance(a, np.ma.MaskedArray):
        values = _floats(np.ma.getdata(a), what).copy()
        values[np.ma.getmaskarray(a)] = np.nan
        return values
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(a, pd.Series):
        return _pandas_floats(a, what)
    try:
        arr = np.asarray(a)
    except (TypeError, ValueError) as e:
        raise DataError(f"{what} must be numeric: {e}") from None
    _check_kind(arr.dtype, what)
    try:
        return arr.astype(np.float64, copy=False)
    except OverflowError:
        raise DataError(f"{what} holds a number beyond double precision (about 1.8e308)") from None
    except (TypeError, ValueError) as e:
        raise DataError(f"{what} must be numeric: {e}") from None


def _pandas_floats(s: Any, what: str) -> Array:
    _check_kind(s.dtype, what)
    try:
        return np.asarray(s.to_numpy(dtype=np.float64, na_value=np.nan))
    except OverflowError:
        raise DataError(f"{what} holds a number beyond double precision (about 1.8e308)") from None
    except (TypeError, ValueError):
        raise DataError(f"{what} must be numeric (its type is {s.dtype})") from None


def _arrow_columns(x: Any, names: tuple[str, ...] | None, what: str) -> Columns:
    try:
        import pyarrow as pa  # type: ignore[import-untyped]
        import pyarrow.compute as pc  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError(MISSING_ARROW) from None
    table = pa.table(x)
    labels = [str(c) for c in table.column_names]
    _unique(labels, what)
    order = _order(labels, names, what)
    values = []
    for j in order:
        column, label = table.column(j), f"column {labels[j]!r} of {what}"
        kind = column.type
        if pa.types.is_temporal(kind):
            raise DataError(dates_message(label))
        numeric = (pa.types.is_integer, pa.types.is_floating, pa.types.is_boolean)
        if not (any(is_kind(kind) for is_kind in numeric) or pa.types.is_null(kind)):
            raise DataError(f"{label} must be numeric (its type is {kind})")
        floats = pc.cast(column, pa.float64()).fill_null(math.nan)
        values.append(floats.to_numpy())
    return Columns(_stack(values, table.num_rows), tuple(labels[j] for j in order), None, True)


def _check_kind(dtype: Any, what: str) -> None:
    kind = getattr(dtype, "kind", "")
    if kind == "c":
        raise DataError(
            f"{what} is complex; kvro fits real numbers: pass its real part (numpy.real) "
            "or its modulus (numpy.abs) explicitly"
        )
    if kind in "Mm":
        raise DataError(dates_message(what))


def dates_message(what: str) -> str:
    """What to say of dates or times where numbers are needed.

    Examples
    --------
    >>> from kvro.inputs import dates_message
    >>> dates_message("x").split(";")[0]
    'x holds dates or times'
    """
    return (
        f"{what} holds dates or times; convert them to numbers in the unit you want, "
        "e.g. days since the first: (t - t.min()) / numpy.timedelta64(1, 'D')"
    )


def _stack(values: list[Array], n: int) -> Array:
    out = np.empty((n, len(values)))
    for j, v in enumerate(values):
        out[:, j] = v
    return out


def _unique(labels: list[str], what: str) -> None:
    seen = set()
    for label in labels:
        if label in seen:
            raise DataError(f"{what} has the column {label!r} twice")
        seen.add(label)


def _order(labels: list[str], names: tuple[str, ...] | None, what: str) -> list[int]:
    if names is None:
        return list(range(len(labels)))
    missing = [n for n in names if n not in labels]
    if missing:
        raise DataError(
            f"{what} has no column {missing[0]!r}; the fit's variables are {', '.join(names)}"
        )
    return [labels.index(n) for n in names]


def _column_names(c: Columns) -> list[str]:
    d = c.values.shape[1]
    if c.names is not None:
        return [f"column {n!r} of x" for n in c.names]
    return ["x"] if d == 1 else [f"column {j} of x" for j in range(d)]


def _pandas_index(a: Any) -> Any:
    pd = sys.modules.get("pandas")
    return a.index if pd is not None and isinstance(a, pd.Series | pd.DataFrame) else None


def _same_index(x_index: Any, other: Any, what: str) -> None:
    if x_index is not None and other is not None and not x_index.equals(other):
        raise DataError(
            f"x and {what} have different pandas indexes, and kvro pairs rows by position: "
            f"align them first (e.g. {what} = {what}.reindex(x.index)) or pass .to_numpy()"
        )


def _at(row: int, index: Any) -> str:
    where = f"at row {row}"
    if index is not None:
        label = index[row]
        label = label.item() if isinstance(label, np.generic) else label
        if not (isinstance(label, int | np.integer) and label == row):
            where += f" (index {label!r})"
    return where
