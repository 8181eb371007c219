"""Ctrl-C stops long calls: a child process starts a call that would run for minutes,
the test sends it SIGINT, and the call must end in KeyboardInterrupt soon after,
leaving the interpreter (and the OpenMP team) fit for the next call.
"""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Far above the 10 ms polling period, for a loaded machine or a sanitizer build.
BOUND_S = 2.0

# A child started from a background job of a shell without job control inherits SIGINT
# ignored, and Python then leaves it ignored: the child must take the default handler
# itself, or the test would depend on how the suite was started.
PRELUDE = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
from kvro import _engine, basis
from kvro import kvro_core as kc

def robust(deg, **over):
    powers = basis.monomial_powers(deg, 1, "total")
    R1, R2 = basis.penalties(deg, 1, "total")
    return dict(powers=powers.astype(np.int32), R1=R1, R2=R2, gamma1=0.0, gamma2=1e-3, H=20,
                classifier_rows=2000, light=[12, 120, 150, 3], full=[25, 200, 300, 5],
                step_size=0.05) | over
"""

CALLS = {
    # 10^6 warm-up steps of 8 chains on two threads: the workers must stop too.
    "sampler": """
        X = kc.design_matrix_1d(7, np.linspace(-1, 1, 2000))
        y = np.sin(3 * np.linspace(-1, 1, 2000))
        call = lambda: kc.TournamentMCMC(n_chains=8, n_warmup=10**6).fit(X, y)
    """,
    # 10^5 x 200 entries of 200 powers each
    "design_matrix_nd": """
        cols = [np.linspace(0.5, 1.5, 10**5)] * 200
        call = lambda: kc.design_matrix_nd([[2] * 200] * 200, cols)
    """,
    # 10^5 groups of 200 rows on two threads, and one robust fit whose search is endless:
    # the engine releases the interpreter lock, so the signal reaches it through its poll.
    "robust batch": """
        x = np.tile(np.linspace(-1, 1, 200), 10**5)[:, None]
        y = np.sin(3 * x[:, 0]) + 0.01 * np.cos(x[:, 0] * 10**4)
        args = (np.asfortranarray(x), y, None, np.arange(10**5 + 1) * 200, list(range(10**5)))
        call = lambda: _engine.fit_batch(*args, threads=2, **robust(3))
    """,
    "robust fit": """
        x = np.linspace(-1, 1, 2000)
        s = robust(5, light=[8, 10**6, 10, 2])
        call = lambda: _engine.fit(x[:, None], np.cos(4 * x), None, seed=1, **s)
    """,
    "smoothness_penalty_matrices_1d": """
        call = lambda: kc.smoothness_penalty_matrices_1d(3, 0.0, 1.0, 2**31 - 1)
    """,
    # 2^19 pairs of basis functions, each a sum of about 100 products over 1000 axes
    "build_penalty_matrices_nd": """
        call = lambda: kc.build_penalty_matrices_nd([1] * 10 + [0] * 990, [(0.0, 1.0)] * 1000, 2)
    """,
}

AFTER = """
print("ready", flush=True)
try:
    call()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
r = kc.TournamentMCMC(n_chains=4, n_warmup=5, n_deep=5).fit(np.eye(3), [1.0, 2.0, 3.0])
print("fit after", r.n_chains, flush=True)
"""


@pytest.mark.parametrize("name", CALLS)
def test_sigint_stops_a_long_call(name, tmp_path):
    script = PRELUDE + textwrap.dedent(CALLS[name]) + AFTER
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = subprocess.Popen(
        [sys.executable, "-c", script],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Nothing follows "ready" before the signal, so readline's buffer holds no more.
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        time.sleep(0.5)  # well inside the call
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        ready, _, _ = select.select([proc.stdout], [], [], BOUND_S)
        assert ready, f"still running {BOUND_S} s after SIGINT"
        assert time.monotonic() - sent < BOUND_S
        # From here on only communicate reads the pipe: a line that readline's buffer
        # took would be missed by it.
        out, err = proc.communicate(timeout=60)
        assert (out, proc.returncode) == ("KeyboardInterrupt\nfit after 4\n", 0), (
            f"the child printed {out!r}, exited with {proc.returncode}, stderr: {err!r}"
        )
    finally:
        proc.kill()
        proc.wait()


def test_any_number_of_dimensions(tmp_path):
    # A recursion per dimension used to overflow the stack here.
    script = PRELUDE + textwrap.dedent("""
        R1, R2, mi = kc.build_penalty_matrices_nd([0] * 300000, [(0.0, 1.0)] * 300000, 2)
        print(R1.shape, R2.shape, len(mi), len(mi[0]))
    """)
    proc = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert proc.stdout == "(1, 1) (1, 1) 1 300000\n", proc.stderr
