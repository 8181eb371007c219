"""Robust fits that must not change by a single bit: one data set at a time on 1 and 2
threads, and the same data sets as groups of one batch on 1 and 2 threads.

golden_robust.json holds a digest of each fit (coefficients, covariance, weights, inlier
mask, scale, tuning constant, the classifier's fit), recorded from a reference build
with `python tests/test_golden_robust.py --record`. A faster kernel, another thread
count, another grouping or another instruction set must reproduce them exactly; a
change of the method changes them, and the file is then recorded anew. The inputs are
built from NumPy's uniform stream and arithmetic only, so they are the same on every
machine.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
from test_golden import digest

from kvro import _engine, basis

GOLDEN = Path(__file__).with_name("golden_robust.json")
THREADS = ("1", "2")
KEYS = ("coef_unit", "cov_unit", "weights", "inliers", "scale", "tuning", "clip")


def case(n, dims, deg, share, kind, seed, weighted=False, basis_name="total"):
    """x (n, dims), y with planted outliers, weights or None, and the engine's settings."""
    rng = np.random.default_rng(seed)
    x = 10.0 * rng.random((n, dims)) - 3.0
    t = (x[:, 0] - 2.0) / 5.0
    y = 1.0 + t - 2.0 * t**3 + 0.1 * (rng.random(n) - 0.5)
    if dims > 1:
        y += 0.5 * t * x[:, 1]
    bad = rng.random(n) < share
    if kind == "one-sided":
        y[bad] += 1.0 + 3.0 * rng.random(np.count_nonzero(bad))
    elif kind == "edge":
        bad = x[:, 0] > 6.0 - 10.0 * share
        y[bad] = 4.0 + 0.1 * rng.random(np.count_nonzero(bad))
    else:
        y[bad] += 6.0 * (rng.random(np.count_nonzero(bad)) - 0.5)
    w = 0.5 + rng.random(n) if weighted else None
    powers = basis.monomial_powers(deg, dims, basis_name)
    R1, R2 = basis.penalties(deg, dims, basis_name)
    settings = dict(
        powers=powers.astype(np.int32), R1=R1, R2=R2, gamma1=0.0, gamma2=1e-3, H=20,
        classifier_rows=500, light=[12, 120, 150, 3], full=[25, 200, 300, 5], step_size=0.05,
    )  # fmt: skip
    return x, y, w, settings


CASES = {
    "line_n20": (20, 1, 1, 0.1, "symmetric", 1),
    "cubic_n200_sym10": (200, 1, 3, 0.1, "symmetric", 2),
    "cubic_n200_one40": (200, 1, 3, 0.4, "one-sided", 3),
    "quintic_n300_edge10": (300, 1, 5, 0.1, "edge", 4),
    "deg7_n120_one30": (120, 1, 7, 0.3, "one-sided", 5),
    "cubic_n3000_subsample": (3000, 1, 3, 0.2, "one-sided", 6),
    "surface_n400": (400, 2, 2, 0.15, "symmetric", 7),
    "clean_n100": (100, 1, 4, 0.0, "symmetric", 8),
}


def single_digests():
    out = {}
    for name, args in CASES.items():
        for weighted in (False, True):
            x, y, w, s = case(*args, weighted=weighted)
            r = _engine.fit(np.asfortranarray(x), y, w, seed=args[-1], **s)
            parts = [r[k] for k in KEYS] + [r["classifier_coef_unit"], r["classifier_inliers"]]
            out[f"{name}{'_w' if weighted else ''}"] = digest(*parts)
    return out


def batch_digests(threads):
    """The same data sets (unweighted) as the groups of one batch per basis: the digest of
    each group must equal that of its single fit."""
    out = {}
    by_settings = {}
    for name, args in CASES.items():
        x, y, w, s = case(*args)
        key = (x.shape[1], args[2])
        by_settings.setdefault(key, []).append((name, x, y, s, args[-1]))
    for group in by_settings.values():
        x = np.vstack([g[1] for g in group])
        y = np.concatenate([g[2] for g in group])
        offsets = np.cumsum([0] + [len(g[2]) for g in group])
        r = _engine.fit_batch(
            np.asfortranarray(x), y, None, offsets, [g[4] for g in group], threads=threads,
            **group[0][3],
        )  # fmt: skip
        for i, g in enumerate(group):
            rows = slice(offsets[i], offsets[i + 1])
            out[g[0]] = digest(r["coef"][i], r["weights"][rows], r["inliers"][rows])
    return out


def run_on(threads, cwd, what):
    # A child per thread count, away from the source tree so the installed package is used.
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    proc = subprocess.run(
        [sys.executable, __file__, what], env=env, cwd=cwd, capture_output=True, text=True
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_robust_bits_on_every_thread_count(tmp_path):
    golden = json.loads(GOLDEN.read_text())["single"]
    for threads in THREADS:
        got = run_on(threads, tmp_path, "--single")
        changed = sorted(k for k in golden if got.get(k) != golden[k])
        assert got.keys() == golden.keys() and not changed, f"{threads} threads: {changed}"


def test_a_batch_gives_each_group_the_bits_of_its_single_fit(tmp_path):
    golden = json.loads(GOLDEN.read_text())["batch"]
    for threads in (1, 2):
        assert batch_digests(threads) == golden
    # The batch's per-group digest covers the original-units coefficients: check they are
    # those of the single fits.
    for name, args in CASES.items():
        x, y, w, s = case(*args)
        single = _engine.fit(np.asfortranarray(x), y, None, seed=args[-1], **s)
        group = _engine.fit_batch(
            np.asfortranarray(x), y, None, [0, len(y)], [args[-1]], threads=1, **s
        )
        assert single["coef"].tobytes() == group["coef"][0].tobytes(), name


if __name__ == "__main__":
    if sys.argv[1:] == ["--single"]:
        print(json.dumps(single_digests()))
    elif sys.argv[1:] == ["--record"]:
        build = Path(__file__).parent.parent / "build"
        runs = [run_on(t, build, "--single") for t in THREADS]
        assert all(r == runs[0] for r in runs), "thread counts disagree"
        batches = [batch_digests(t) for t in (1, 2)]
        assert batches[0] == batches[1], "batch thread counts disagree"
        record = {"single": runs[0], "batch": batches[0]}
        GOLDEN.write_text(json.dumps(record, indent=1, sort_keys=True) + "\n")
    else:
        sys.exit("usage: test_golden_robust.py --record | --single")
