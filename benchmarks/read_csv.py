"""Reading CSV: `kvro.tables.read_table` against `pandas.read_csv` on the same file,
and ``kvro fit`` end to end against a script of `pandas.read_csv` and `numpy.polyfit`.

Usage: ``python benchmarks/read_csv.py [--rows 1000000] [--repeats 9] [--fit-repeats 5]``

The file has a group key column of strings and three float columns, written three
ways to a temporary folder: plain CSV, the same gzip-compressed, and with semicolons
and a comment line every 1000 rows (read by pandas with ``sep=";", comment="#"``).
The machine may be shared and busy, so the two readers take turns on each file and
each turn gives a ratio; printed per file are the median times and the median ratio
(kvro time / pandas time: below 1.5 meets the goal).

End to end, each turn runs ``kvro fit big.csv --x t --y v --deg 5 --method ols`` and
a script that reads the same file with pandas and fits numpy.polyfit, each in a
fresh process (imports included), in alternating order; the goal line gives the
median ratio of the turns (kvro / script: at most 1.5 passes) and the two must find
the same coefficients. The import times of the modules either side needs are the
medians of fresh processes that import only them.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from kvro.tables import read_table


def write_files(folder: str, rows: int) -> dict[str, tuple[str, dict[str, str]]]:
    """The files by label, each with the arguments pandas needs to read it."""
    rng = np.random.default_rng(0)
    keys = np.array([f"station-{i:05d}" for i in range(5000)])
    table = pd.DataFrame(
        {
            "key": keys[rng.integers(0, keys.size, rows)],
            "x": rng.uniform(0.0, 10.0, rows),
            "y": rng.normal(0.0, 1e3, rows),
            "z": rng.standard_exponential(rows),
        }
    )
    plain = os.path.join(folder, "plain.csv")
    table.to_csv(plain, index=False)
    with open(plain, "rb") as f:
        text = f.read()
    with gzip.open(plain + ".gz", "wb", compresslevel=6) as f:
        f.write(text)
    lines = text.decode().replace(",", ";").splitlines()
    semicolon = os.path.join(folder, "semicolon.csv")
    with open(semicolon, "w") as f:
        f.write("# exported by the logger\n# units: x in h, y in mV\n")
        for i, line in enumerate(lines):
            if i and i % 1000 == 0:
                f.write(f"# row {i}\n")
            f.write(line + "\n")
    return {
        "comma": (plain, {}),
        "gzip": (plain + ".gz", {}),
        "semicolon, comments": (semicolon, {"sep": ";", "comment": "#"}),
    }


def seconds(read: object, *args: object, **kwargs: object) -> tuple[float, pd.DataFrame]:
    start = time.perf_counter()
    result = read(*args, **kwargs)  # type: ignore[operator]
    return time.perf_counter() - start, result


# The peer of `kvro fit`: a script as a pandas user would write it.
PEER = (
    "import sys, json, numpy as np, pandas as pd; d = pd.read_csv(sys.argv[1]); "
    "print(json.dumps(np.polyfit(d['t'].to_numpy(), d['v'].to_numpy(), 5)[::-1].tolist()))"
)
GOAL = 1.5


def run(command: list[str]) -> tuple[float, str]:
    """Wall time of a fresh process and its output; it must succeed. It starts beside this
    script, so that the installed kvro is imported, not the source folder of a checkout."""
    start = time.perf_counter()
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run(command, capture_output=True, text=True, check=True, cwd=here)
    return time.perf_counter() - start, out.stdout


def end_to_end(folder: str, rows: int, repeats: int) -> None:
    rng = np.random.default_rng(1)
    t = rng.uniform(0.0, 10.0, rows)
    v = np.sin(t) + 0.01 * t**3 + rng.normal(0.0, 0.1, rows)
    path = os.path.join(folder, "big.csv")
    pd.DataFrame({"t": t, "v": v}).to_csv(path, index=False)
    ours = [sys.executable, "-m", "kvro", "fit", path, "--x", "t", "--y", "v"]
    ours += ["--deg", "5", "--method", "ols", "--json"]
    theirs = [sys.executable, "-c", PEER, path]
    print(f"\nkvro fit end to end, {rows} rows (t, v), degree 5, ols; fresh processes, "
          f"{repeats} turns")  # fmt: skip
    print(f"{'':42s} {'median s':>9s}")
    for module in ["", "numpy", "pyarrow.csv", "pandas", "kvro.cli"]:
        code = f"import {module}" if module else "pass"
        times = [run([sys.executable, "-c", code])[0] for _ in range(repeats)]
        print(f"{'python -c ' + repr(code):42s} {statistics.median(times):9.3f}")
    run(ours)  # the page cache holds the file from here on
    mine, peer, ratios = [], [], []
    for turn in range(repeats):
        if turn % 2:
            t_peer, out_peer = run(theirs)
            t_mine, out_mine = run(ours)
        else:
            t_mine, out_mine = run(ours)
            t_peer, out_peer = run(theirs)
        mine.append(t_mine)
        peer.append(t_peer)
        ratios.append(t_mine / t_peer)
    coef = json.loads(out_mine)["fits"][0]["coef"]
    np.testing.assert_allclose(coef, json.loads(out_peer), rtol=1e-6, atol=1e-9)
    print(f"{'kvro fit ... --method ols':42s} {statistics.median(mine):9.3f}")
    print(f"{'pandas.read_csv + numpy.polyfit':42s} {statistics.median(peer):9.3f}")
    ratio = statistics.median(ratios)
    verdict = "PASS" if ratio <= GOAL else "MISS"
    print(f"goal: kvro fit within {GOAL}x of pandas.read_csv + numpy.polyfit: "
          f"{ratio:.2f}x (turns {min(ratios):.2f} to {max(ratios):.2f}) {verdict}")  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--fit-repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"CSV reading, {args.rows} rows (a string key and 3 float columns), "
          f"{args.repeats} turns each; ratio = kvro / pandas")  # fmt: skip
    print(f"{'file':20s} {'MB':>6s} {'kvro s':>8s} {'pandas s':>9s} {'ratio':>6s}")
    with tempfile.TemporaryDirectory() as folder:
        for label, (path, pandas_args) in write_files(folder, args.rows).items():
            ours, theirs, ratios = [], [], []
            read_table(path)  # a first read warms the page cache and pyarrow's memory pool
            for turn in range(args.repeats):
                # Alternate who goes first, so that neither always finds a warm cache.
                if turn % 2:
                    t_theirs, expected = seconds(pd.read_csv, path, **pandas_args)
                    t_ours, got = seconds(read_table, path)
                else:
                    t_ours, got = seconds(read_table, path)
                    t_theirs, expected = seconds(pd.read_csv, path, **pandas_args)
                ours.append(t_ours)
                theirs.append(t_theirs)
                ratios.append(t_ours / t_theirs)
            pd.testing.assert_frame_equal(got, expected)
            size = os.path.getsize(path) / 1e6
            print(
                f"{label:20s} {size:6.1f} {statistics.median(ours):8.3f} "
                f"{statistics.median(theirs):9.3f} {statistics.median(ratios):6.2f}"
            )
        end_to_end(folder, args.rows, args.fit_repeats)


if __name__ == "__main__":
    main()
