"""Benchmarks of kvro against the NumPy/SciPy route, measured side by side in one run.

Usage: ``python benchmarks/run.py [--markdown] [--threads 1 2]``.

Every ``bench_*.py`` module beside this script defines ``cases()``, which returns a
list of ``Case`` records; this script times each pair and prints one table of ratios
(reference time / kvro time, so a ratio above 1 means kvro is faster). Each thread
count runs all cases in a child process with OMP_NUM_THREADS and the BLAS thread
counts set, so kvro and NumPy/SciPy get the same number of threads. Below the table,
one PASS or MISS line per goal: a case's ratio on one thread against its ``min_ratio``,
and the figures a module measured itself (``Goal`` records of a case).
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import json
import os
import platform
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path


@dataclass
class Goal:
    """A figure against its target: at least ``target`` or, with ``at_most``, at most."""

    text: str
    value: float
    target: float
    unit: str = "x"
    at_most: bool = False

    def line(self) -> str:
        met = self.value <= self.target if self.at_most else self.value >= self.target
        goal = f"goal {'<=' if self.at_most else '>='} {self.target}{self.unit}"
        value = f"{self.value:.2f}{self.unit}"
        return f"{'PASS' if met else 'MISS'}  {self.text}: {value} ({goal})"


@dataclass
class Case:
    name: str
    # None for a figure measured elsewhere (in a subprocess), given as kvro_s.
    kvro: Callable[[], object] | None
    reference: Callable[[], object] | None = None
    reference_name: str = "NumPy"
    note: str = ""
    repeat: int = 5
    # Goal on the ratio with one thread (reference time / kvro time), if any.
    min_ratio: float | None = None
    # Goals the module measured itself.
    goals: list[Goal] = field(default_factory=list)
    # Best wall time over the repeats, in seconds, filled in by the run.
    kvro_s: float = field(default=float("nan"))
    reference_s: float = field(default=float("nan"))


def best_time(fn: Callable[[], object], repeat: int) -> float:
    """Best of `repeat` wall-clock timings, after one warm-up call."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, Python {platform.python_version()}"


def commit() -> str:
    """The checkout's short commit, and whether kvro/ differs from it."""
    repo = Path(__file__).resolve().parent.parent

    def git(*args: str) -> str:
        cmd = ["git", "-C", str(repo), *args]
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.strip()

    try:
        text = git("rev-parse", "--short", "HEAD")
        if git("status", "--porcelain", "kvro"):
            text += " with uncommitted changes in kvro/"
        return text
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def fmt_time(s: float) -> str:
    if s != s:
        return "-"
    return f"{s * 1e3:.3f} ms" if s < 1 else f"{s:.2f} s"


def run_cases() -> list[dict]:
    """Times every case of every bench_*.py module in this process."""
    here = Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    rows = []
    for mod_name in sorted(p.stem for p in here.glob("bench_*.py")):
        for case in importlib.import_module(mod_name).cases():
            if case.kvro is not None:
                case.kvro_s = best_time(case.kvro, case.repeat)
            if case.reference is not None:
                case.reference_s = best_time(case.reference, case.repeat)
            rows.append(
                dict(
                    name=case.name,
                    kvro_s=case.kvro_s,
                    reference=case.reference is not None,
                    reference_name=case.reference_name,
                    reference_s=case.reference_s,
                    note=case.note,
                    min_ratio=case.min_ratio,
                    goals=[vars(g) for g in case.goals],
                )
            )
            print("  done:", case.name, file=sys.stderr)
    return rows


def run_with_threads(threads: int) -> list[dict]:
    """run_cases() in a child process whose OpenMP and BLAS thread counts are `threads`."""
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    print(f"-- {threads} thread(s)", file=sys.stderr)
    out = subprocess.run(
        [sys.executable, __file__, "--worker"], env=env, stdout=subprocess.PIPE, check=True
    ).stdout
    return json.loads(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    parser.add_argument(
        "--threads", type=int, nargs="+", default=[1, 2], help="thread counts (default: 1 2)"
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_cases()))
        return

    runs = {t: run_with_threads(t) for t in args.threads}
    first = runs[args.threads[0]]
    t0 = args.threads[0]
    print(f"kvro benchmarks, {datetime.date.today().isoformat()}, {machine()}")
    print(
        "ratio = reference time / kvro time (above 1: kvro is faster), with the OpenMP and BLAS "
        "thread counts shown; times and notes from the first thread count\n"
    )
    header = (
        "case",
        f"kvro, {t0} thr",
        f"reference, {t0} thr",
        *(f"ratio, {t} thr" for t in args.threads),
        "note",
    )
    rows = []
    for i, r in enumerate(first):
        ratios = []
        for t in args.threads:
            other = runs[t][i]
            ratios.append(
                f"{other['reference_s'] / other['kvro_s']:.2f}x" if other["reference"] else "-"
            )
        ref = f"{r['reference_name']} {fmt_time(r['reference_s'])}" if r["reference"] else "-"
        rows.append((r["name"], fmt_time(r["kvro_s"]), ref, *ratios, r["note"]))

    if args.markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for r in rows:
            # A bar inside a cell (|d beta|) would end the cell.
            print("| " + " | ".join(c.replace("|", "\\|") for c in r) + " |")
    else:
        widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
        for r in [header, *rows]:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths, strict=True)).rstrip())
    print("\nGoals" + ("" if args.markdown else ":"))
    for line in goal_lines(runs):
        print(f"- {line}" if args.markdown else f"  {line}")


def goal_lines(runs: dict[int, list[dict]]) -> list[str]:
    """PASS/MISS lines: the modules' own goals (from the first run), then the cases'
    ratios on one thread, which need a run with one thread."""
    first = next(iter(runs.values()))
    lines = [Goal(**g).line() for r in first for g in r["goals"]]
    for i, r in enumerate(first):
        if r["min_ratio"] is None:
            continue
        text = f"{r['name']} vs {r['reference_name']}, 1 thread"
        if 1 not in runs:
            lines.append(f"----  {text}: not measured (run with --threads 1)")
            continue
        one = runs[1][i]
        lines.append(Goal(text, one["reference_s"] / one["kvro_s"], r["min_ratio"]).line())
    return lines


if __name__ == "__main__":
    main()
