"""Monomial bases in fitting units, their smoothness penalties, and the maps onto [-1, 1].

A fit works on x mapped column by column onto [-1, 1], where monomials are well
conditioned. Its basis is either the tensor product of one degree per variable
(``"tensor"``) or the monomials of total degree at most ``deg`` (``"total"``, the
usual meaning of a polynomial of degree ``deg`` in several variables). Both list
their exponents in the order of the core's multi-indices, last variable fastest, so
a total-degree basis is a subset of the tensor basis of the same degree and its
penalties are the matching rows and columns of the tensor penalties.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from kvro import kvro_core

BASES = ("total", "tensor")

# The most coefficients a fit has: the penalty matrices grow with the square of the
# basis (2000 terms: 32 MB each).
MAX_TERMS = 2000

# Grid points per axis of the penalties in several variables. The tensor builder
# works through a grid-by-basis matrix, so its grid is made coarser when that would
# exceed MAX_GRID_ENTRIES; the total-degree penalties factor over the axes and keep
# the full grid.
GRID_PER_AXIS = 30
MAX_GRID_ENTRIES = 20_000_000

# Grid of the one-variable penalties, the core's default.
GRID_1D = 600

Array = NDArray[np.float64]


class DataError(ValueError):
    """Input that cannot be fitted; the message is meant for the user as it stands."""


def n_terms(deg: int, dims: int, basis: str) -> int:
    """Number of monomials of the basis, without building it."""
    if basis == "tensor":
        return int((deg + 1) ** dims)
    return math.comb(deg + dims, dims)


def check_size(deg: int, dims: int, basis: str) -> int:
    """Number of monomials of the basis; DataError if it is more than `MAX_TERMS`.

    Examples
    --------
    >>> from kvro.basis import check_size
    >>> check_size(2, 3, "total"), check_size(2, 3, "tensor")
    (10, 27)
    >>> check_size(10**9, 1, "total")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    kvro.basis.DataError: degree 1000000000 in 1 variable(s) gives 1000000001 coefficients, ...
    """
    m = n_terms(deg, dims, basis)
    if m > MAX_TERMS:
        count = str(m) if m < 10**15 else f"about 10**{len(str(m)) - 1}"
        raise DataError(
            f"degree {deg} in {dims} variable(s) gives {count} coefficients, "
            f"more than the {MAX_TERMS} kvro fits"
        )
    return m


def max_degree(dims: int, basis: str, terms: int = MAX_TERMS) -> int:
    """The highest degree whose basis has at most `terms` monomials; -1 if none has.

    Examples
    --------
    >>> from kvro.basis import max_degree
    >>> max_degree(1, "total", 10), max_degree(2, "total", 10), max_degree(40, "total", 10)
    (9, 3, 0)
    """
    deg = -1
    while n_terms(deg + 1, dims, basis) <= terms:
        deg += 1
    return deg


def monomial_powers(deg: int, dims: int, basis: str) -> NDArray[np.int64]:
    """Exponents of each basis monomial, shape (terms, dims), last variable fastest.

    The total-degree basis is the tensor basis of the same degree without the
    monomials of total degree above `deg`, in the same order; it is built directly,
    one variable at a time, so its cost follows its own size. Either basis is
    refused (DataError) beyond `MAX_TERMS` monomials.
    """
    if basis not in BASES:
        raise ValueError(f"unknown basis {basis!r}; the bases are {', '.join(BASES)}")
    check_size(deg, dims, basis)
    if basis == "tensor":
        return np.indices((deg + 1,) * dims).reshape(dims, -1).T.astype(np.int64)
    # Exponents of the last variables, in order; each pass puts one more variable in
    # front, its exponent a increasing, with the rows that leave room for it.
    rows = np.arange(deg + 1, dtype=np.int64).reshape(-1, 1)
    for _ in range(dims - 1):
        room = deg - rows.sum(axis=1)
        rows = np.concatenate([np.insert(rows[room >= a], 0, a, axis=1) for a in range(deg + 1)])
    return rows


@dataclass(frozen=True)
class AxisMap:
    """The affine map of each x column onto [-1, 1]: u = (x - center) / half_width."""

    center: Array
    half_width: Array

    @classmethod
    def of(cls, x: Array, names: list[str]) -> AxisMap:
        lo, hi = x.min(axis=0), x.max(axis=0)
        with np.errstate(over="ignore"):
            half = (hi - lo) / 2
        for j, name in enumerate(names):
            if not half[j] > 0:
                raise DataError(f"{name} is constant: it cannot be mapped onto [-1, 1]")
            if not math.isfinite(half[j]):
                raise DataError(f"the spread of {name} overflows double precision")
        return cls(lo + half, half)

    def to_unit(self, x: Array) -> Array:
        return (x - self.center) / self.half_width


def design(u: Array, powers: NDArray[np.int64]) -> Array:
    """Design matrix of the monomials `powers` at the rows of `u` (shape (n, dims))."""
    if u.shape[1] == 1:
        return kvro_core.design_matrix_1d(int(powers[-1, 0]), u[:, 0])
    return kvro_core.design_matrix_nd(powers.tolist(), list(u.T))


@functools.lru_cache(maxsize=64)
def penalties(deg: int, dims: int, basis: str) -> tuple[Array, Array]:
    """Gradient and Hessian penalties (R1, R2) of the basis on [-1, 1]^dims, read-only.

    They depend on the basis alone, so each is built once and kept: group fits and
    repeated fits of one degree share them.
    """
    if dims == 1:
        R1, R2 = kvro_core.smoothness_penalty_matrices_1d(deg, -1.0, 1.0, GRID_1D)
    elif basis == "tensor":
        grid = GRID_PER_AXIS
        while grid > 2 and grid**dims * n_terms(deg, dims, basis) > MAX_GRID_ENTRIES:
            grid -= 1
        R1, R2, _ = kvro_core.build_penalty_matrices_nd([deg] * dims, [(-1.0, 1.0)] * dims, grid)
    else:
        R1, R2 = total_degree_penalties(deg, monomial_powers(deg, dims, basis), GRID_PER_AXIS)
    R1.setflags(write=False)
    R2.setflags(write=False)
    return R1, R2


def total_degree_penalties(deg: int, powers: NDArray[np.int64], grid: int) -> tuple[Array, Array]:
    """The tensor-product grid penalties restricted to the monomials `powers`.

    On a product grid the sum over grid points of a product of per-axis factors is the
    product of per-axis sums, so entry (a, b) of a derivative's Gram matrix is a
    product of small per-axis Gram matrices: no grid-sized array is formed, and a
    basis of many variables (whose tensor basis would be astronomically large) costs
    O(terms^2 * dims^3).
    """
    dims = powers.shape[1]
    t = np.linspace(-1.0, 1.0, grid)
    step = 2.0 / (grid - 1)
    p = np.arange(deg + 1)
    # tables[o][k, j]: the o-th derivative of t^j at grid point k.
    tables = []
    for order in range(3):
        coeff = np.ones(deg + 1)
        for i in range(order):
            coeff *= np.maximum(p - i, 0)
        with np.errstate(divide="ignore"):
            tables.append(coeff * t[:, None] ** np.maximum(p - order, 0))
    # gram[o][d]: per-axis Gram matrix of order o picked at the exponents of each term.
    gram = [
        [(tab.T @ tab)[np.ix_(powers[:, d], powers[:, d])] for d in range(dims)] for tab in tables
    ]

    def term(orders: list[int]) -> Array:
        out = np.ones((len(powers), len(powers)))
        for d, o in enumerate(orders):
            out *= gram[o][d]
        return out

    dV = step**dims
    R1 = sum(term([int(d == i) for d in range(dims)]) for i in range(dims))
    R2 = sum(
        term([int(d == i) + int(d == j) for d in range(dims)])
        for i in range(dims)
        for j in range(dims)
    )
    return dV * R1, dV * R2


def to_original_units(powers: NDArray[np.int64], axes: AxisMap) -> Array:
    """Matrix A with coef = A @ coef_unit for monomials of x instead of u = (x - c) / h.

    Entry (b, a) is the coefficient of x^b in prod_d ((x_d - c_d) / h_d)^a_d, that is
    prod_d binom(a_d, b_d) (-c_d)^(a_d - b_d) / h_d^a_d. Far from zero these overflow
    to inf, which is the truth about monomials there; predictions never use them.
    """
    deg = int(powers.max(initial=0))
    m = len(powers)
    A = np.ones((m, m))
    below = np.ones((m, m), dtype=bool)  # b <= a in every variable
    # Per-axis factors T[a, b] = binom(a, b) (-c)^(a - b) / h^a, by the recurrence
    # row a = row (a - 1) times (x / h - c / h), which never forms a huge power first.
    with np.errstate(over="ignore", invalid="ignore"):
        for d, (c, h) in enumerate(
            zip(axes.center.tolist(), axes.half_width.tolist(), strict=True)
        ):
            T = np.zeros((deg + 1, deg + 1))
            T[0, 0] = 1.0
            for a in range(1, deg + 1):
                T[a, 1:] = T[a - 1, :-1] / h
                T[a] -= T[a - 1] * (c / h)
            a_d, b_d = powers[None, :, d], powers[:, None, d]
            A *= T[a_d, b_d]
            below &= b_d <= a_d
    # Outside the triangle a factor is exactly 0 and another may be inf.
    A[~below] = 0.0
    return A
