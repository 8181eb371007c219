"""kvro's robust engine: the whole robust fit of one data set or of many groups."""

from collections.abc import Sequence
from typing import Any

from numpy.typing import ArrayLike

def fit(
    x: ArrayLike,
    y: ArrayLike,
    w: ArrayLike | None,
    powers: ArrayLike,
    R1: ArrayLike,
    R2: ArrayLike,
    gamma1: float,
    gamma2: float,
    H: int,
    classifier_rows: int,
    seed: int,
    light: Sequence[int],
    full: Sequence[int],
    step_size: float,
) -> dict[str, Any]: ...
def fit_batch(
    x: ArrayLike,
    y: ArrayLike,
    w: ArrayLike | None,
    offsets: Sequence[int] | ArrayLike,
    seeds: Sequence[int],
    powers: ArrayLike,
    R1: ArrayLike,
    R2: ArrayLike,
    gamma1: float,
    gamma2: float,
    H: int,
    classifier_rows: int,
    light: Sequence[int],
    full: Sequence[int],
    step_size: float,
    threads: int,
    canonical_order: bool = False,
) -> dict[str, Any]: ...
