"""kvro's robust fit beside the standard robust fitters, on simulated and real data.

Usage: ``python benchmarks/robustness.py [--quick] [--section NAME] [--set NAME]
[--seeds N] [--kvro MODULE:FUNCTION] [--cache DIR | --no-cache] [--only TOKEN ...]
[--n N ...] [--jobs N]``

Sections:

scenarios
    Simulated curves with planted outliers (the sets are described in
    ``scenarios.py``; ``--set classic`` for the earlier one). Per scenario and method:
    the median over seeds of the RMS error to the true curve on a dense grid of the x
    range, its ratio to the best method, breakdowns (error above 3 noise sd), the
    mean inlier precision and recall against the planted outliers, and the median
    time. Then a summary over the scenarios, the median ratios by kind of data, the
    goal lines, and one JSON object a line per scenario.
real
    Engel and stackloss (bundled with statsmodels): each method's penalised energy,
    the score kvro's sampler minimises, of the method's polynomial.
auto
    ``deg="auto"`` against the best fixed degree, on curves of varying complexity.
timing
    kvro's robust fit against statsmodels RLM (Tukey), n = 100 to 10^6, degree 5, in a
    child process with OpenMP and BLAS on one thread.

Every method fits the same model: total-degree monomials of x mapped onto [-1, 1]
(see ``peers.py``). Timings are measured side by side in one run; the machine may be
shared, so they are medians and the comparisons are ratios.

For trying variants of the robust fit:

- ``--kvro MODULE:FUNCTION`` replaces ``kvro.fit`` in the scenarios, real and timing
  sections: a function of ``(x, y, deg, seed)`` returning an object with
  ``predict(x)`` and ``inliers``. MODULE is an importable name or a ``.py`` file. The
  default is ``kvro.fit(x, y, deg, seed=seed)``.
- Every peer's outcome per scenario and seed is cached on disk (``--cache DIR``,
  default ``$XDG_CACHE_HOME/kvro-robustness`` or ``~/.cache/kvro-robustness``), keyed
  by the scenario, the seed, the data generator's version and each peer's settings
  and library versions; a rerun fits only kvro. The peers' times in the tables are
  those of the run that filled the cache.
- ``--only`` keeps the scenarios matching every kind of token given (contamination
  kind, noise, curve, ``1d``/``2d``; e.g. ``--only tanh edge-cluster``), ``--n`` the
  sizes given; ``--jobs 2`` runs scenarios in two processes (each on one thread).

Decisions the figures rest on (see also ``scenarios.py``):

- Inlier masks: kvro's ``inliers``, RANSAC's ``inlier_mask_``, sigma clipping's kept
  set; statsmodels RLM and R's lmrob: IRLS weight > 0.5; R's ltsReg: the weights of
  its reweighted fit; the other fitters (and least squares): |residual| < 3 robust
  sigma (1.4826 mad) of their own residuals.
- Peers are the eight Python robust fitters and, when R and robustbase are installed,
  lmrob (MM, setting KS2014) and ltsReg (FAST-LTS), with R's own time per fit; least
  squares is a reference, not a peer. A fit that fails counts as a breakdown of its
  method on that seed.
- A method's ratio in a scenario: its median error over the seeds against that of the
  best peer other than itself.
- Real data: kvro runs with its default seed and with seeds 0 to ``--seeds`` - 1; the
  goal is judged on the worst of them.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import importlib.util
import json
import math
import multiprocessing
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings
from collections.abc import Callable, Iterable
from concurrent.futures import ProcessPoolExecutor
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import scipy
import sklearn
import statsmodels
import statsmodels.api as sm

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
import run  # noqa: E402
from scenarios import (  # noqa: E402
    CURVES,
    FAR,
    GENERATOR,
    KINDS,
    NOISES,
    RANGES,
    SIGMA,
    Data,
    Scenario,
    as_2d,
    classic_set,
    dense_grid,
    is_rival,
    pull_curves,
    simulate,
    standard_set,
    unit,
)

import kvro  # noqa: E402

Array = np.ndarray
KVRO = "kvro"
OLS = "least squares"
PEERS = [*peers.PEERS, *peers.R_PEERS]
METHODS = [KVRO, *PEERS, OLS]
SHORT = {
    KVRO: "kvro",
    "RLM Huber": "RLM-H",
    "RLM Tukey": "RLM-T",
    "sk Huber": "skHub",
    "RANSAC": "RANSAC",
    "Theil-Sen": "T-Sen",
    "lsq soft_l1": "soft_l1",
    "lsq cauchy": "cauchy",
    "3-sigma clip": "3sclip",
    "R lmrob": "lmrob",
    "R ltsReg": "ltsReg",
    OLS: "LS",
}
# Theil-Sen takes about 2 s per fit at n = 10^4 (0.2 s at 100): fewer seeds there.
SLOW_PEER = "Theil-Sen"
SLOW = (10_000, 3)
ONE_THREAD = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


# ---------------------------------------------------------------- output and goals


@dataclass
class Goal:
    text: str
    passed: bool
    detail: str


GOALS: list[Goal] = []


def goal(text: str, passed: bool, detail: str) -> None:
    GOALS.append(Goal(text, passed, detail))


def header(kvro_name: str | None, cache: Path | None) -> None:
    now = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")
    print(f"kvro robustness benchmark, {now}")
    print(
        f"machine: {run.machine()}, {platform.system()} {platform.release()}; "
        f"load average {os.getloadavg()[0]:.1f} (a shared machine slows every method alike)"
    )
    print(
        f"kvro {kvro.__version__} at {run.commit()} from {Path(kvro.__file__).parent}; "
        f"NumPy {np.__version__}, SciPy {scipy.__version__}, scikit-learn "
        f"{sklearn.__version__}, statsmodels {statsmodels.__version__}"
    )
    print(f"kvro's fit: {kvro_name or 'kvro.fit(x, y, deg, seed=seed)'}")
    r = peers.r_version()
    if r:
        print(f"R peers: lmrob (KS2014) and ltsReg from {r}")
    else:
        print(f"R peers: absent (Rscript or robustbase missing); to add them: {peers.R_INSTALL}")
    print(f"peer cache: {cache or 'off'}")


def fmt_err(e: float) -> str:
    return "   fail" if not math.isfinite(e) else f"{e:7.4f}"


def fmt_ratio(r: float) -> str:
    return "  fail" if not math.isfinite(r) else f"{r:6.2f}"


def num(v: float, digits: int = 5) -> float | None:
    """A float for JSON: rounded, None where it is not finite."""
    return round(v, digits) if math.isfinite(v) else None


# ---------------------------------------------------------------- kvro's fit


KvroFit = Callable[[Array, Array, int, int], Any]


def default_kvro(x: Array, y: Array, deg: int, seed: int) -> kvro.PolyFit:
    return kvro.fit(x, y, deg, seed=seed)


def load_callable(target: str | None) -> KvroFit:
    """The function named by MODULE:FUNCTION (MODULE a module name or a .py file)."""
    if not target:
        return default_kvro
    module, _, name = target.rpartition(":")
    if not module or not name:
        raise ValueError(f"--kvro takes MODULE:FUNCTION, got {target!r}")
    if module.endswith(".py") or os.sep in module:
        path = Path(module).resolve()
        loader = importlib.util.spec_from_file_location(path.stem, path)
        if loader is None or loader.loader is None:
            raise ValueError(f"--kvro: cannot load {path}")
        mod = importlib.util.module_from_spec(loader)
        sys.modules[path.stem] = mod
        loader.loader.exec_module(mod)
    else:
        mod = importlib.import_module(module)
    fn = getattr(mod, name, None)
    if not callable(fn):
        raise ValueError(f"--kvro: {module} has no function {name!r}")
    return fn


def fit_kvro(fit: KvroFit, x: Array, y: Array, deg: int, seed: int) -> tuple[Any, float, bool]:
    """The fit, its time, and whether it raised a kvro.FitWarning."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t0 = time.perf_counter()
        f = fit(x, y, deg, seed)
        seconds = time.perf_counter() - t0
    warned = any(issubclass(w.category, kvro.FitWarning) for w in caught)
    return f, seconds, warned


# ---------------------------------------------------------------- outcomes and their cache


@dataclass
class Outcome:
    seed: int
    err: float  # RMS error to the truth on the grid; inf when the method failed
    precision: float
    recall: float
    seconds: float
    warned: bool = False
    # The fit is a breakdown that holds as many points as the truth (see scenarios.py).
    rival: bool = False

    @property
    def broke(self) -> bool:
        return not self.err <= FAR


def failed(seed: int) -> Outcome:
    return Outcome(seed, math.inf, 0.0, 0.0, math.nan)


def precision_recall(mask: Array, bad: Array) -> tuple[float, float]:
    good = ~bad
    hits = int((mask & good).sum())
    precision = hits / int(mask.sum()) if mask.any() else 0.0
    return precision, hits / int(good.sum())


@dataclass
class Trial:
    """One seed's data set, its design and the truth, for scoring fits."""

    seed: int
    d: Data
    X: Array  # the canonical design at x
    G: Array  # ... and on the grid
    truth_x: Array
    truth_grid: Array

    @classmethod
    def of(cls, sc: Scenario, seed: int, grid: Array) -> Trial:
        d = simulate(sc, seed)
        design = peers.Design.of(d.x, sc.deg)
        return cls(
            seed, d, design.matrix(d.x), design.matrix(grid), d.truth(as_2d(d.x)), d.truth(grid)
        )

    def score(
        self, at_grid: Array, at_x: Array, mask: Array, seconds: float, warned: bool
    ) -> Outcome:
        """The outcome of a fit from its values on the grid and at x."""
        err = float(np.sqrt(np.mean((at_grid - self.truth_grid) ** 2)))
        prec, rec = precision_recall(np.asarray(mask, dtype=bool), self.d.bad)
        rival = is_rival(self.d.y, self.truth_x, at_x)
        return Outcome(self.seed, err, prec, rec, float(seconds), bool(warned), rival)

    def score_peer(self, pf: peers.PeerFit | None) -> Outcome:
        if pf is None:
            return failed(self.seed)
        return self.score(self.G @ pf.coef, self.X @ pf.coef, pf.inliers, pf.seconds, pf.warned)


def default_cache() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "kvro-robustness"


class Cache:
    """The peers' outcomes per scenario and seed, one JSON file each, under `root`.

    An outcome is used only while the peer's version string (its settings and the
    libraries it runs on) is the current one; the data generator's version is part of
    the path. kvro's outcomes are never cached.
    """

    def __init__(self, root: Path | None) -> None:
        self.root = root

    def path(self, sc: Scenario, seed: int) -> Path:
        assert self.root is not None
        return self.root / f"generator-{GENERATOR}" / sc.key / f"seed-{seed}.json"

    def _raw(self, sc: Scenario, seed: int) -> dict[str, Any]:
        if self.root is None:
            return {}
        try:
            return json.loads(self.path(sc, seed).read_text())
        except (OSError, ValueError):
            return {}

    def load(self, sc: Scenario, seed: int) -> dict[str, Outcome]:
        out = {}
        for name, v in self._raw(sc, seed).items():
            if name in PEERS + [OLS] and v.pop("version", None) == peers.version(name):
                try:
                    out[name] = Outcome(**{k: math.inf if x is None else x for k, x in v.items()})
                except TypeError:  # written by another layout: fit again
                    continue
        return out

    def save(self, sc: Scenario, seed: int, new: dict[str, Outcome]) -> None:
        if self.root is None or not new:
            return
        raw = self._raw(sc, seed)
        for name, o in new.items():
            # JSON has no infinity: a failed fit's error is stored as null.
            v = {
                k: (None if isinstance(x, float) and math.isinf(x) else x)
                for k, x in asdict(o).items()
            }
            raw[name] = {"version": peers.version(name), **v}
        path = self.path(sc, seed)
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(f".{os.getpid()}.tmp")
        tmp.write_text(json.dumps(raw, indent=1))
        tmp.replace(path)


# ---------------------------------------------------------------- one scenario


@dataclass
class Row:
    """One method in one scenario, over the seeds."""

    outcomes: list[Outcome] = field(default_factory=list)

    @property
    def err(self) -> float:
        return statistics.median(o.err for o in self.outcomes)

    @property
    def seeds(self) -> set[int]:
        return {o.seed for o in self.outcomes}

    def err_over(self, seeds: set[int]) -> float:
        return statistics.median(o.err for o in self.outcomes if o.seed in seeds)

    @property
    def breakdowns(self) -> int:
        return sum(o.broke for o in self.outcomes)

    @property
    def precision(self) -> float:
        return statistics.fmean(o.precision for o in self.outcomes)

    @property
    def recall(self) -> float:
        return statistics.fmean(o.recall for o in self.outcomes)

    @property
    def seconds(self) -> float:
        t = [o.seconds for o in self.outcomes if math.isfinite(o.seconds)]
        return statistics.median(t) if t else math.nan


@dataclass
class Result:
    """One scenario: the rows of the methods that ran and the seeds where the truth
    holds most."""

    rows: dict[str, Row]
    identifiable: int  # seeds where no competing curve holds as many points
    seeds: int
    notes: list[str]
    cached: int  # peer fits taken from the cache
    fitted: int  # peer fits made in this run

    @property
    def well_posed(self) -> bool:
        return 2 * self.identifiable > self.seeds


@dataclass(frozen=True)
class Job:
    sc: Scenario
    seeds: int
    kvro_name: str | None
    cache: Path | None
    slow: tuple[int, int]
    use_r: bool


def run_scenario(job: Job) -> Result:
    """Every method on every seed of one scenario; R's peers in one batch."""
    sc, fit = job.sc, load_callable(job.kvro_name)
    cache = Cache(job.cache)
    grid = dense_grid(sc.dims)
    slow_n, slow_seeds = job.slow
    trials = [Trial.of(sc, seed, grid) for seed in range(job.seeds)]
    outs: list[dict[str, Outcome]] = []  # per seed, every method's
    new: list[dict[str, Outcome]] = []  # per seed, the peers' fitted in this run
    notes, cached = [], 0
    for t in trials:
        have = cache.load(sc, t.seed)
        cached += len(have)
        fresh = {
            p: t.score_peer(peers.run_peer(p, t.X, t.d.y, t.seed))
            for p in [*peers.PEERS, OLS]
            if p not in have and not (p == SLOW_PEER and sc.n >= slow_n and t.seed >= slow_seeds)
        }
        try:
            f, seconds, warned = fit_kvro(fit, t.d.x, t.d.y, sc.deg, t.seed)
            at_grid = f.predict(grid if sc.dims > 1 else grid[:, 0])
            mine = t.score(
                np.asarray(at_grid, dtype=float),
                np.asarray(f.predict(t.d.x), dtype=float),
                f.inliers,
                seconds,
                warned,
            )
        except Exception as exc:  # a crash of kvro is a finding, not the end of the run
            notes.append(f"kvro failed (seed {t.seed}): {type(exc).__name__}: {exc}")
            mine = failed(t.seed)
        outs.append({KVRO: mine, **have, **fresh})
        new.append(fresh)
    r_due = [t for t, o in zip(trials, outs, strict=True) if any(p not in o for p in peers.R_PEERS)]
    if job.use_r and r_due:
        fits = peers.run_r([(t.X, t.d.y, t.seed) for t in r_due])
        for t, by_peer in zip(r_due, fits, strict=True):
            for p, pf in by_peer.items():
                new[t.seed][p] = outs[t.seed][p] = t.score_peer(pf)
    rows: dict[str, Row] = {}
    identifiable = 0
    for t in trials:
        cache.save(sc, t.seed, new[t.seed])
        o = outs[t.seed]
        rivals = any(v.rival for v in o.values()) or any(
            is_rival(t.d.y, t.truth_x, c) for c in pull_curves(sc, t.d)
        )
        identifiable += not rivals
        for m in METHODS:
            if m in o:
                rows.setdefault(m, Row()).outcomes.append(o[m])
    return Result(rows, identifiable, job.seeds, notes, cached, sum(len(n) for n in new))


# ---------------------------------------------------------------- scenario tables


@dataclass
class Versus:
    """m's median error against the best peer's, on the seeds both ran."""

    ratio: float
    peer: str
    err: float
    peer_err: float
    seeds: int
    paired: float  # median over those seeds of the ratio of the two errors


def ratio_to_best_peer(rows: dict[str, Row], m: str) -> Versus:
    """The largest ratio of m's median error to a peer's (not m) on the seeds both ran.

    It is the ratio to the best peer when every method ran on every seed; a peer run
    on fewer seeds is compared on those seeds only.
    """
    worst = Versus(0.0, "", math.nan, math.nan, 0, math.nan)
    for p in PEERS:
        if p == m or p not in rows:
            continue
        common = rows[m].seeds & rows[p].seeds
        a, b = rows[m].err_over(common), rows[p].err_over(common)
        r = 1.0 if a == b else a / b  # equal covers both failing (inf)
        if r > worst.ratio:
            mine = {o.seed: o.err for o in rows[m].outcomes}
            paired = statistics.median(
                mine[o.seed] / o.err for o in rows[p].outcomes if o.seed in common
            )
            worst = Versus(r, p, a, b, len(common), paired)
    return worst


def print_scenario(sc: Scenario, res: Result) -> None:
    rows = res.rows
    best = min(r.err for r in rows.values())
    tag = "well-posed" if res.well_posed else "ill-posed"
    print(
        f"\n-- {sc.label} ({tag}: the truth holds most in {res.identifiable} of {res.seeds} seeds)"
    )
    for note in res.notes:
        print(f"   {note}")
    print(
        f"   {'method':14s} {'error':>7s} {'x best':>6s} {'brk':>5s} {'prec':>5s} "
        f"{'recall':>6s} {'ms':>8s}"
    )
    for m in METHODS:
        if m not in rows:
            print(f"   {m:14s} absent")
            continue
        r = rows[m]
        warned = sum(o.warned for o in r.outcomes)
        note = ""
        if warned:
            note = f"  {'FitWarning' if m == KVRO else 'warned'} on {warned} seeds"
        print(
            f"   {m:14s} {fmt_err(r.err)} {fmt_ratio(r.err / best)} "
            f"{r.breakdowns:2d}/{len(r.outcomes):<2d} {r.precision:5.2f} {r.recall:6.2f} "
            f"{1000 * r.seconds:8.1f}{note}"
        )


def scenario_json(sc: Scenario, res: Result) -> str:
    rows = res.rows
    obj = {
        "scenario": sc.key,
        "curve": sc.curve,
        "dims": sc.dims,
        "n": sc.n,
        "deg": sc.deg,
        "noise": sc.noise,
        "kind": sc.kind,
        "share": sc.share,
        "well_posed": res.well_posed,
        "ratio": {m: num(ratio_to_best_peer(rows, m).ratio, 4) for m in rows if m != OLS},
        "err": {m: num(r.err) for m, r in rows.items()},
        "breakdowns": {m: r.breakdowns for m, r in rows.items()},
        "seeds": res.seeds,
    }
    return json.dumps(obj, separators=(",", ":"))


# ---------------------------------------------------------------- summary


def survivor_breakdowns(res: Result, m: str) -> int:
    """m's breakdowns on seeds where some other peer did not break down."""
    alive = {
        o.seed
        for p in PEERS
        if p != m and p in res.rows
        for o in res.rows[p].outcomes
        if not o.broke
    }
    return sum(o.broke and o.seed in alive for o in res.rows[m].outcomes)


def summarise(table: dict[Scenario, Result]) -> None:
    posed = [sc for sc, res in table.items() if res.well_posed]
    if not posed:
        print("\n== No well-posed scenario among those run: no summary")
        return
    rows = {sc: res.rows for sc, res in table.items()}
    present = [m for m in METHODS if all(m in rows[sc] for sc in table)]
    print(
        f"\n== Summary over {len(posed)} well-posed scenarios (of {len(table)}); peers = "
        f"{sum(p in present for p in PEERS)} robust fitters"
    )
    print(
        "   ratio = median error / that of the best peer other than the method itself;"
        " brk = breakdowns, in % of the fits;"
    )
    print(
        "   brk/surv = breakdowns on a seed where some other peer did not break down"
        " (all scenarios), in fits"
    )
    print(
        f"   {'method':14s} {'<=1.0x':>7s} {'<=1.1x':>7s} {'median':>7s} {'worst':>7s} "
        f"{'brk posed':>9s} {'brk all':>8s} {'brk/surv':>8s} {'prec':>5s} {'recall':>6s}"
    )
    heavy = [sc for sc in table if sc.share >= 0.3]

    def rate(m: str, scs: list[Scenario]) -> float:
        fits = sum(len(rows[sc][m].outcomes) for sc in scs)
        return sum(rows[sc][m].breakdowns for sc in scs) / fits

    ratios: dict[str, list[float]] = {}
    summary: dict[str, dict[str, Any]] = {}
    for m in METHODS:
        if m not in present:
            print(f"   {m:14s} absent")
            continue
        ratios[m] = [ratio_to_best_peer(rows[sc], m).ratio for sc in posed]
        prec = statistics.fmean(rows[sc][m].precision for sc in heavy) if heavy else math.nan
        rec = statistics.fmean(rows[sc][m].recall for sc in heavy) if heavy else math.nan
        surv = sum(survivor_breakdowns(table[sc], m) for sc in table)
        rs = ratios[m]
        s = {
            "le1.00": sum(r <= 1.0 for r in rs) / len(rs),
            "le1.10": sum(r <= 1.1 for r in rs) / len(rs),
            "median": statistics.median(rs),
            "worst": max(rs),
            "brk_posed": rate(m, posed),
            "brk_all": rate(m, list(table)),
            "brk_surv": surv,
        }
        summary[m] = s
        print(
            f"   {m:14s} {s['le1.00']:7.0%} {s['le1.10']:7.0%} {fmt_ratio(s['median']):>7s} "
            f"{fmt_ratio(s['worst']):>7s} {s['brk_posed']:9.1%} {s['brk_all']:8.1%} "
            f"{surv:8d} {prec:5.2f} {rec:6.2f}"
        )
    print("   (prec/recall: mean over the scenarios with 30 % outliers or more)")
    by_kind(table, posed, present)

    rs = ratios[KVRO]
    lost = sorted(
        ((r, sc) for r, sc in zip(rs, posed, strict=True) if r > 1.0), key=lambda t: -t[0]
    )
    print(
        f"\n   kvro behind the best peer ({len(lost)} of {len(posed)} well-posed scenarios;"
        " seed by seed: the median of the ratio of the two errors on each seed):"
    )
    for r, sc in lost:
        v = ratio_to_best_peer(rows[sc], KVRO)
        over = "" if v.seeds == len(rows[sc][KVRO].outcomes) else f" over {v.seeds} seed(s)"
        print(
            f"     {sc.short:42s} {r:5.2f}x  (best {v.peer} {v.peer_err:.4f}, "
            f"kvro {fmt_err(v.err).strip()}{over}; seed by seed {v.paired:.2f}x; "
            f"kvro breakdowns {rows[sc][KVRO].breakdowns})"
        )
    broke = [sc for sc in table if rows[sc][KVRO].breakdowns]
    print(
        f"   kvro breakdowns: {sum(rows[sc][KVRO].breakdowns for sc in table)} in "
        f"{len(broke)} scenarios"
    )
    for sc in broke:
        errs = sorted(o.err for o in rows[sc][KVRO].outcomes)
        tag = "" if table[sc].well_posed else "  (ill-posed)"
        here = [p for p in PEERS if p in rows[sc]]
        p = min(here, key=lambda p: rows[sc][p].breakdowns / len(rows[sc][p].outcomes))
        print(
            f"     {sc.short:42s} {rows[sc][KVRO].breakdowns} of {len(errs)} "
            f"({survivor_breakdowns(table[sc], KVRO)} where a peer survived), worst error "
            f"{errs[-1]:.3f}; fewest of the peers: {p} "
            f"{rows[sc][p].breakdowns} of {len(rows[sc][p].outcomes)}{tag}"
        )

    # Least squares is the efficient fit only for normal noise.
    clean = [sc for sc in table if sc.kind == "none" and sc.noise == "normal"]
    to_ols = [rows[sc][KVRO].err / rows[sc][OLS].err for sc in clean]
    if clean:
        print(
            "\n   kvro / least squares with no outliers, normal noise: "
            + ", ".join(
                f"{sc.dims}-D {sc.curve} n={sc.n}: {r:.2f}"
                for sc, r in zip(clean, to_ols, strict=True)
            )
        )
    s = summary[KVRO]
    goal(
        "median error <= 1.10x the best peer in >= 95 % of well-posed scenarios",
        s["le1.10"] >= 0.95,
        f"{s['le1.10']:.0%} of {len(rs)} (<= 1.00x in {s['le1.00']:.0%})",
    )
    goal("median ratio <= 1.00x (well-posed)", s["median"] <= 1.0, f"{s['median']:.3f}x")
    goal("ratio never above 1.5x (well-posed)", s["worst"] <= 1.5, f"max {s['worst']:.2f}x")
    goal(
        "no breakdown where any peer survives (all scenarios)",
        s["brk_surv"] == 0,
        f"{s['brk_surv']} fits; {sum(rows[sc][KVRO].breakdowns for sc in table)} breakdowns",
    )
    if clean:
        goal(
            "with no outliers (normal noise) within 1.2x of least squares",
            max(to_ols) <= 1.2,
            f"max {max(to_ols):.2f}x",
        )
    print("\n== Summary, one JSON object a line per method")
    for m, s in summary.items():
        print(json.dumps({"method": m, **{k: num(v, 4) for k, v in s.items()}}))


def by_kind(table: dict[Scenario, Result], posed: list[Scenario], present: list[str]) -> None:
    """Median ratio of each method over the well-posed scenarios of each kind of data."""
    groups: dict[str, list[Scenario]] = {}

    def add(name: str, sc: Scenario) -> None:
        groups.setdefault(name, []).append(sc)

    order = {c: i for i, c in enumerate(KINDS)}
    for sc in sorted(posed, key=lambda s: (order[s.kind], s.share)):
        add(sc.contamination, sc)
    for sc in posed:
        add(f"noise {sc.noise}", sc)
    for sc in posed:
        add(f"curve {sc.curve}", sc)
    for sc in sorted(posed, key=lambda s: s.dims):
        add(f"{sc.dims}-D", sc)
    for sc in sorted(posed, key=lambda s: s.n):
        add(f"n = {sc.n}", sc)
    cols = [m for m in present if m != OLS]
    print(
        "\n   By kind of data: median ratio over the well-posed scenarios of each kind;"
        " kvro<=1.1: kvro's share within 1.10x"
    )
    print(f"   {'':12s} {'#':>3s} {'kvro<=1.1':>9s} " + " ".join(f"{SHORT[m]:>7s}" for m in cols))
    for name, scs in groups.items():
        rs = {m: [ratio_to_best_peer(table[sc].rows, m).ratio for sc in scs] for m in cols}
        within = sum(r <= 1.1 for r in rs[KVRO]) / len(scs)
        print(
            f"   {name:12s} {len(scs):3d} {within:9.0%} "
            + " ".join(f"{fmt_ratio(statistics.median(rs[m])):>7s}" for m in cols)
        )


def select(scs: list[Scenario], only: list[str] | None, sizes: list[int] | None) -> list[Scenario]:
    """The scenarios matching `only` (every kind of token given) and `sizes`."""
    tokens = {
        "kind": set(KINDS),
        "noise": set(NOISES),
        "curve": set(CURVES),
        "dims": {"1d", "2d"},
    }
    wanted: dict[str, set[str]] = {}
    for t in only or []:
        kind = next((k for k, v in tokens.items() if t in v), None)
        if kind is None:
            known = ", ".join(sorted(set().union(*tokens.values())))
            raise ValueError(f"--only: unknown token {t!r} (known: {known})")
        wanted.setdefault(kind, set()).add(t)

    def keep(sc: Scenario) -> bool:
        have = {"kind": sc.kind, "noise": sc.noise, "curve": sc.curve, "dims": f"{sc.dims}d"}
        return all(have[k] in v for k, v in wanted.items()) and (not sizes or sc.n in sizes)

    return [sc for sc in scs if keep(sc)]


def section_scenarios(
    scs: list[Scenario],
    n_seeds: int,
    slow: tuple[int, int],
    kvro_name: str | None,
    cache: Path | None,
    jobs: int,
) -> None:
    """`slow`: (n, seeds): from that n on, the slow peer runs on that many seeds only."""
    slow_n, slow_seeds = slow
    print("\n== Scenarios: error to the true curve (RMS on a dense grid), noise sd 0.1")
    print(
        f"   {len(scs)} scenarios, {n_seeds} seeds; breakdown = error above {FAR:g} (3 noise"
        " sd); precision/recall of the inlier mask against the planted outliers (mean)"
    )
    print(
        "   well-posed: the true curve holds more points within 2 noise sd than every"
        " competing curve, in more than half the seeds"
    )
    if any(sc.n >= slow_n for sc in scs) and n_seeds > slow_seeds:
        print(
            f"   {SLOW_PEER} runs on the first {slow_seeds} seeds at n >= {slow_n}"
            " (it is the slowest peer); its figures there are over those seeds"
        )
    print(
        "   peers with their libraries' defaults, but: scikit-learn Huber max_iter 1000;"
        " RANSAC on LinearRegression with intercept (threshold: its default, mad(y));"
        " least_squares f_scale = robust sigma of the least-squares residuals;"
        " R: set.seed(seed) before each fit"
    )
    use_r = peers.r_version() is not None
    work = [Job(sc, n_seeds, kvro_name, cache, slow, use_r) for sc in scs]
    table: dict[Scenario, Result] = {}
    t_start = time.perf_counter()
    for sc, res in zip(scs, map_jobs(work, jobs), strict=True):
        table[sc] = res
        print_scenario(sc, res)
    cached = sum(r.cached for r in table.values())
    fitted = sum(r.fitted for r in table.values())
    print(
        f"\n   (scenarios took {time.perf_counter() - t_start:.0f} s; peer fits: {cached} from"
        f" the cache, {fitted} made now)"
    )
    summarise(table)
    print("\n== Per scenario, one JSON object a line")
    for sc, res in table.items():
        print(scenario_json(sc, res))


def map_jobs(work: list[Job], jobs: int) -> Iterable[Result]:
    """The scenarios' results in order; with jobs > 1 from that many processes, each
    on one thread."""
    if jobs <= 1:
        yield from map(run_scenario, work)
        return
    # The children read the thread counts when they start.
    saved = {k: os.environ.get(k) for k in ONE_THREAD}
    os.environ.update(ONE_THREAD)
    try:
        ctx = multiprocessing.get_context("spawn")
        with ProcessPoolExecutor(jobs, mp_context=ctx) as pool:
            yield from pool.map(run_scenario, work)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


# ---------------------------------------------------------------- real data


def section_real(n_seeds: int, kvro_name: str | None) -> None:
    print(
        "\n== Real data: penalised energy (kvro's mdl_penalised, gamma2 = 1e-3) of each"
        " method's polynomial; lower is better"
    )
    fit = load_callable(kvro_name)
    engel = sm.datasets.engel.load_pandas().data
    stack = sm.datasets.stackloss.load_pandas().data
    cases = [
        ("Engel", engel[["income"]].to_numpy()[:, 0], engel["foodexp"].to_numpy(), 1),
        ("Engel", engel[["income"]].to_numpy()[:, 0], engel["foodexp"].to_numpy(), 2),
        (
            "stackloss",
            stack[["AIRFLOW", "WATERTEMP", "ACIDCONC"]].to_numpy(),
            stack["STACKLOSS"].to_numpy(),
            1,
        ),
    ]
    designs = [peers.Design.of(x, deg) for _, x, _, deg in cases]
    r_fits = (
        peers.run_r([(d.matrix(x), y, 0) for d, (_, x, y, _) in zip(designs, cases, strict=True)])
        if peers.r_version()
        else [{} for _ in cases]
    )
    for (name, x, y, deg), design, r_fit in zip(cases, designs, r_fits, strict=True):
        X = design.matrix(x)
        print(f"\n-- {name}, degree {deg} ({len(y)} rows, {X.shape[1]} coefficients)")
        energies = {}
        flagged = {}
        for p in [*peers.PEERS, *peers.R_PEERS, OLS]:
            pf = r_fit.get(p) if p in peers.R_PEERS else peers.run_peer(p, X, y, 0)
            if pf is None:
                print(
                    f"   {p:14s} {'failed' if p in r_fit or p not in peers.R_PEERS else 'absent'}"
                )
                continue
            energies[p] = peers.energy(design, x, y, X @ pf.coef)
            flagged[p] = np.flatnonzero(~pf.inliers) + 1
        seeds = [42, *range(n_seeds)]
        kv, first, warned = [], None, False
        for s in seeds:
            f, _, w = fit_kvro(fit, x, y, deg, s)
            if first is None:
                first, warned = f, w
            kv.append(peers.energy(design, x, y, np.asarray(f.predict(x), dtype=float)))
        if hasattr(first, "mdl_penalised"):
            agree = math.isclose(kv[0], first.mdl_penalised, rel_tol=1e-6, abs_tol=1e-9)
            print(
                f"   check: energy recomputed here {kv[0]:.6f}, kvro's mdl_penalised "
                f"{first.mdl_penalised:.6f} ({'agree' if agree else 'DIFFER'})"
            )
        best_p = min(energies, key=lambda p: energies[p] if p != OLS else math.inf)
        for p, e in sorted(energies.items(), key=lambda t: t[1]):
            rows = "" if name != "stackloss" else f"  outlier rows {flagged[p].tolist()}"
            print(f"   {p:14s} {e:9.3f}{rows}")
        rows = (
            ""
            if name != "stackloss"
            else f"  outlier rows {(np.flatnonzero(~np.asarray(first.inliers)) + 1).tolist()}"
        )
        print(f"   {'kvro (seed 42)':14s} {kv[0]:9.3f}{rows}" + ("  FitWarning" if warned else ""))
        print(
            f"   kvro over seeds 42, 0..{n_seeds - 1}: median "
            f"{statistics.median(kv):.3f}, worst {max(kv):.3f}; best peer {best_p} "
            f"{energies[best_p]:.3f}"
        )
        goal(
            f"{name} degree {deg}: energy no worse than any peer's (every seed)",
            max(kv) <= energies[best_p] + 1e-9,
            f"kvro worst {max(kv):.3f}, best peer {energies[best_p]:.3f}",
        )


# ---------------------------------------------------------------- deg="auto"


AUTO_CURVES: dict[str, Callable[[Array], Array]] = {
    "line": lambda t: 0.3 + 0.8 * t,
    "cubic": lambda t: t**3 - 0.6 * t + 0.2,
    "sin(2t)": lambda t: np.sin(2 * t + 0.3),
    "sin(3t)+t/3": lambda t: np.sin(3 * t + 0.3) + t / 3,
    "exp(-3t^2)": lambda t: 1.5 * np.exp(-3 * t**2),
    "sin(4t)": lambda t: np.sin(4 * t + 0.5),
}
AUTO_DEGREES = range(0, 11)


def section_auto(sizes: list[int], n_seeds: int) -> None:
    print(
        "\n== deg='auto' against the best fixed degree (kvro robust, degrees "
        f"{AUTO_DEGREES.start}..{AUTO_DEGREES.stop - 1}); 1-D, noise sd 0.1, {n_seeds} seeds"
    )
    print(
        "   error = median over seeds of the RMS error to the curve; the best fixed degree"
        " is the one with the lowest median error"
    )
    print(
        f"   {'curve':12s} {'n':>5s} {'outliers':>14s} {'best deg':>8s} {'error':>7s} "
        f"{'auto':>7s} {'ratio':>6s}  chosen degrees"
    )
    ratios = []
    for ci, (curve, g) in enumerate(AUTO_CURVES.items()):
        for n in sizes:
            for share, kind in ((0.0, "one-sided"), (0.2, "symmetric")):
                errs: dict[int, list[float]] = {d: [] for d in AUTO_DEGREES}
                auto, chosen = [], []
                for seed in range(n_seeds):
                    rng = np.random.default_rng([seed, n, int(share * 100), ci])
                    x = rng.uniform(*RANGES[0], n)
                    y = g(unit(x[:, None])[:, 0]) + rng.normal(0, SIGMA, n)
                    k = round(share * n)
                    y[:k] += rng.uniform(5 * SIGMA, 30 * SIGMA, k) * rng.choice([-1.0, 1.0], k)
                    grid = dense_grid(1)[:, 0]
                    ref = g(unit(grid[:, None])[:, 0])
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", kvro.FitWarning)
                        for d in AUTO_DEGREES:
                            errs[d].append(
                                float(
                                    np.sqrt(np.mean((kvro.fit(x, y, d).predict(grid) - ref) ** 2))
                                )
                            )
                        f = kvro.fit(x, y, "auto")
                    auto.append(float(np.sqrt(np.mean((f.predict(grid) - ref) ** 2))))
                    chosen.append(f.deg)
                med = {d: statistics.median(e) for d, e in errs.items()}
                best = min(med, key=med.get)
                r = statistics.median(auto) / med[best]
                ratios.append(r)
                label = f"{share:.0%} {kind}" if share else "none"
                print(
                    f"   {curve:12s} {n:5d} {label:>14s} {best:8d} {med[best]:7.4f} "
                    f"{statistics.median(auto):7.4f} {r:6.2f}  {chosen}"
                )
    within = sum(r <= 1.2 for r in ratios) / len(ratios)
    print(f"   within 1.2x: {within:.0%} of {len(ratios)} scenarios; max ratio {max(ratios):.2f}")
    goal(
        "deg='auto' within 1.2x of the best fixed degree in >= 80 % of scenarios",
        within >= 0.8,
        f"{within:.0%} of {len(ratios)}",
    )


# ---------------------------------------------------------------- timing


def repeats_for(n: int) -> int:
    return 50 if n <= 200 else 20 if n <= 1000 else 7 if n <= 10_000 else 5 if n <= 100_000 else 3


def time_sizes(sizes: list[int], kvro_name: str | None, scale: float) -> list[dict[str, float]]:
    """Median times of kvro's fit and of RLM (Tukey) per size, interleaved so that both
    see the same load; `scale` multiplies the number of repeats."""
    fit = load_callable(kvro_name)
    rlm = peers.PEERS["RLM Tukey"]
    out = []
    for n in sizes:
        rng = np.random.default_rng(n)
        x = rng.uniform(*RANGES[0], n)
        y = np.sin(x / 2) + rng.normal(0, SIGMA, n)
        k = n // 10
        y[:k] += rng.uniform(5 * SIGMA, 30 * SIGMA, k)
        repeats = max(3, round(scale * repeats_for(n)))
        fit_kvro(fit, x, y, 5, 42)  # warm-up: first calls load code and fill caches
        rlm(peers.Design.of(x, 5).matrix(x), y, 0)
        tk, tr = [], []
        for _ in range(repeats):
            tk.append(fit_kvro(fit, x, y, 5, 42)[1])
            t0 = time.perf_counter()
            rlm(peers.Design.of(x, 5).matrix(x), y, 0)
            tr.append(time.perf_counter() - t0)
        out.append(
            {
                "n": n,
                "repeats": repeats,
                "kvro": statistics.median(tk),
                "rlm": statistics.median(tr),
                "kvro_best": min(tk),
                "rlm_best": min(tr),
            }
        )
    return out


def section_timing(sizes: list[int], kvro_name: str | None, scale: float) -> None:
    print(
        "\n== Time of a robust fit: kvro against statsmodels RLM (Tukey) on the canonical"
        " design (its construction included); 1-D, degree 5, 10 % one-sided outliers;"
        " one thread (a child process with OpenMP and BLAS on one thread)"
    )
    print(
        "   the two take turns; medians, and the best of the turns, which a shared and busy"
        " machine disturbs least: the goals are judged on the best"
    )
    cmd = [sys.executable, __file__, "--timing-child", json.dumps([sizes, kvro_name, scale])]
    done = subprocess.run(
        cmd, env=os.environ | ONE_THREAD, capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        print(f"   the timing child failed: {done.stderr.strip()[-2000:]}")
        goal("timing", False, "the child process failed")
        return
    print(
        f"   {'n':>8s} {'repeats':>7s} {'kvro s':>9s} {'RLM s':>9s} {'RLM/kvro':>9s} "
        f"{'kvro best':>9s} {'RLM best':>9s} {'RLM/kvro':>9s}  goal"
    )
    for t in json.loads(done.stdout.splitlines()[-1]):
        n, a, b = t["n"], t["kvro_best"], t["rlm_best"]
        need = 4.0 if n <= 1000 else 5.0
        print(
            f"   {n:8d} {t['repeats']:7d} {t['kvro']:9.5f} {t['rlm']:9.5f} "
            f"{t['rlm'] / t['kvro']:8.2f}x {a:9.5f} {b:9.5f} {b / a:8.2f}x  >= {need:g}x"
        )
        goal(
            f"n = {n}: at least {need:g}x RLM (Tukey), one thread",
            b / a >= need,
            f"{b / a:.2f}x (medians {t['rlm'] / t['kvro']:.2f}x)",
        )
        if n == 1_000_000:
            goal(
                "n = 10^6, degree 5: under 1 s, one thread",
                a < 1.0,
                f"{a:.2f} s (median {t['kvro']:.2f} s)",
            )


# ---------------------------------------------------------------- main


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--quick", action="store_true", help="few seeds and small n, for a first look")
    ap.add_argument(
        "--section", choices=("scenarios", "real", "auto", "timing"), help="run only this section"
    )
    ap.add_argument(
        "--set", choices=("standard", "classic"), default="standard", help="scenario set"
    )
    ap.add_argument("--seeds", type=int, help="seeds per scenario (default 10, quick 3)")
    ap.add_argument(
        "--kvro", metavar="MODULE:FUNCTION", help="kvro's fit: f(x, y, deg, seed) -> fit object"
    )
    ap.add_argument("--cache", type=Path, help=f"peer cache directory (default {default_cache()})")
    ap.add_argument("--no-cache", action="store_true", help="fit every peer again, store nothing")
    ap.add_argument(
        "--only",
        nargs="+",
        metavar="TOKEN",
        help="scenarios of these kinds: " + ", ".join([*KINDS, *NOISES, *CURVES, "1d", "2d"]),
    )
    ap.add_argument("--n", type=int, nargs="+", help="scenarios of these sizes")
    ap.add_argument("--jobs", type=int, default=1, help="processes for the scenarios")
    ap.add_argument("--timing-child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.timing_child:
        sizes, target, scale = json.loads(args.timing_child)
        print(json.dumps(time_sizes(sizes, target, scale)))
        return 0
    n_seeds = args.seeds or (3 if args.quick else 10)
    if n_seeds < 1:
        ap.error("--seeds must be at least 1")
    if args.jobs < 1:
        ap.error("--jobs must be at least 1")
    try:
        load_callable(args.kvro)
        if args.set == "classic":
            shares = [0.0, 0.3, 0.5] if args.quick else [0.0, 0.1, 0.3, 0.5]
            scs = classic_set([100, 1000] if args.quick else [100, 1000, 10_000], shares)
        else:
            scs = standard_set()
            if args.quick:
                smallest = {d: min(sc.n for sc in scs if sc.dims == d) for d in (1, 2)}
                scs = [sc for sc in scs if sc.n == smallest[sc.dims]]
        scs = select(scs, args.only, args.n)
    except (ValueError, ImportError, OSError) as exc:
        ap.error(str(exc))
    if not scs:
        ap.error("no scenario matches --only and --n")
    cache = None if args.no_cache else (args.cache or default_cache())
    header(args.kvro, cache)
    t0 = time.perf_counter()
    sections = {args.section} if args.section else {"scenarios", "real", "auto", "timing"}
    if "scenarios" in sections:
        slow = (100, 1) if args.quick and args.set == "classic" else SLOW
        section_scenarios(scs, n_seeds, slow, args.kvro, cache, args.jobs)
    if "real" in sections:
        section_real(n_seeds, args.kvro)
    if "auto" in sections:
        section_auto([200] if args.quick else [200, 1000], n_seeds)
    if "timing" in sections:
        sizes = [100, 200, 1000, 10**4, 10**5] + ([] if args.quick else [10**6])
        section_timing(sizes, args.kvro, 0.3 if args.quick else 1.0)
    print("\n== Goals")
    for g in GOALS:
        print(f"   {'PASS' if g.passed else 'MISS'}  {g.text}: {g.detail}")
    print(
        f"\n(run took {time.perf_counter() - t0:.0f} s; load average at the end "
        f"{os.getloadavg()[0]:.1f})"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
