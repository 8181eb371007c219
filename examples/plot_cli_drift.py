"""
The command line on a drifting sensor
=====================================

``examples/drift.csv`` is three days of a drifting strain-gauge bridge logged every
10 minutes: 432 rows of ``hours``, the room's ``temp_c`` and ``signal_mv``. The log
has the faults of real logs: spikes of either sign from a nearby motor, a dropout
where the logger read 0, and readings stuck at the amplifier's limit, 45 rows in all
(``examples/make_drift.py`` made it). ``kvro fit`` fits it from the shell and writes
the per-point table; this script runs the command as a user would and draws what it
wrote.
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import pandas as pd

# The commands run in a scratch folder holding a copy of drift.csv (this script runs
# from the examples folder, where it lies), so that their output stays out of the
# repository.
kvro_command = Path(sys.executable).with_name("kvro")
work = Path(tempfile.mkdtemp())
shutil.copy("drift.csv", work)


def shell(*args):
    """Run a kvro command and show it with what it printed, as a terminal would."""
    print("$ kvro " + " ".join(args))
    done = subprocess.run([kvro_command, *args], capture_output=True, text=True, cwd=work)
    print(done.stdout + done.stderr, end="")
    done.check_returncode()


# %%
# A cubic in time:

shell(
    "fit", "drift.csv", "--x", "hours", "--y", "signal_mv", "--deg", "3", "--out", "drift-fit.csv"
)

# %%
# The 45 rows it leaves out are the faulty ones. The residual scale is mostly the
# room's daily temperature cycle; with the temperature as a second variable it falls
# towards the sensor's noise of 0.02 mV:

shell("fit", "drift.csv", "--x", "hours", "--x", "temp_c", "--y", "signal_mv", "--deg", "2")

# %%
# The per-point table has one row per input row, in the input's order: the x and y
# columns, then ``fitted``, ``residual`` and ``inlier``.

points = pd.read_csv(work / "drift-fit.csv")
print(points.head())
print(f"{int((points['inlier'] == 0).sum())} rows left out")

fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
kept = points["inlier"] == 1
ax.plot(points["hours"][kept], points["signal_mv"][kept], ".", ms=3, color="0.3", label="kept")
ax.plot(points["hours"][~kept], points["signal_mv"][~kept], "x", color="tab:red", label="left out")
ax.plot(points["hours"], points["fitted"], color="tab:blue", label="cubic in time")
ax.set_ylim(-0.5, 5.5)
ax.set_xlabel("hours")
ax.set_ylabel("signal (mV)")
ax.legend(loc="upper left")
plt.show()

# %%
# ``--json`` prints the same as one JSON object, for scripts; ``--plot`` draws a
# picture like this one; ``--method all`` fits every method side by side. The
# :doc:`command line guide </user_guide/cli>` has every option.
