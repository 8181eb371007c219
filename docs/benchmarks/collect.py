"""Run the benchmark scripts and keep what they print for the Benchmarks page.

Usage (from the repository root, in the environment of ``pip install '.[bench]'``)::

    python docs/benchmarks/collect.py [--quick] [NAME ...]

NAME is one or more of the benchmarks below (default: all). Each script runs once,
as a user would run it; its output is stored verbatim in ``results/NAME.json``
beside this file, with the command, the date, the machine, the commit and the
tables and series read from the output. The page renders these files, so every
figure on it is one the script printed. ``--quick`` runs the short forms, for a
first look; the page says when a result came from one. ``--reread`` applies the
readers again to the stored outputs, after a change to a reader, and runs nothing.

The readers below know the layout of each script's output. When a script changes
what it prints, its reader fails here with the line it could not read, rather
than the page showing a stale or half-read table.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
RESULTS = HERE / "results"

Table = dict[str, object]


class OutputChanged(Exception):
    """A script printed something its reader does not know."""


def markdown_tables(lines: list[str]) -> list[Table]:
    """Every Markdown table in the output, titled by the line above it."""
    tables: list[Table] = []
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and lines[i + 1].startswith("|---"):
            title = next((t for t in reversed(lines[:i]) if t.strip()), "").lstrip("# ").strip()
            header = _cells(lines[i])
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(_cells(lines[i]))
                i += 1
            tables.append({"title": title, "header": header, "rows": rows})
        else:
            i += 1
    return tables


def _cells(line: str) -> list[str]:
    # A bar escaped as \| belongs to the cell.
    parts = re.split(r"(?<!\\)\|", line.strip())[1:-1]
    return [p.strip().replace("\\|", "|") for p in parts]


def fixed_width(header: str, body: list[str]) -> tuple[list[str], list[list[str]]]:
    """A table printed in aligned columns: its column names and cells.

    Cells are separated by two spaces or more (a name such as ``RLM Huber`` keeps
    its one space); each word of the header belongs to the first column whose
    cells end at or after it, as right-aligned labels do.
    """
    rows = [[(m.end(), m.group()) for m in re.finditer(r"\S+(?: \S+)*", line)] for line in body]
    width = len(rows[0])
    if any(len(r) != width for r in rows):
        raise OutputChanged(f"rows of unequal width under the header {header.strip()!r}")
    edges = [max(r[j][0] for r in rows) for j in range(width)]
    names: list[list[str]] = [[] for _ in range(width)]
    for word in re.finditer(r"\S+", header):
        j = next((j for j, e in enumerate(edges) if e >= word.end()), width - 1)
        names[j].append(word.group())
    return [" ".join(n) for n in names], [[cell for _, cell in r] for r in rows]


def _ratio(text: str) -> float | None:
    m = re.fullmatch(r"([\d.]+)x", text.strip())
    return float(m.group(1)) if m else None


def read_run(out: str) -> dict[str, object]:
    lines = out.splitlines()
    tables = markdown_tables(lines)
    if len(tables) != 1:
        raise OutputChanged(f"expected one Markdown table, found {len(tables)}")
    table = tables[0]
    table["title"] = lines[0]
    ratio_columns = [j for j, h in enumerate(table["header"]) if h.startswith("ratio, ")]
    if not ratio_columns:
        raise OutputChanged(f"no ratio columns in the header {table['header']}")
    series = {
        "cases": [row[0] for row in table["rows"]],
        "ratios": {
            table["header"][j]: [_ratio(row[j]) for row in table["rows"]] for j in ratio_columns
        },
    }
    return {"tables": tables, "series": series}


_TIMING_ROW = re.compile(r"\s+(\d+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)")
_METHOD_ROW = re.compile(r"   (\S.{0,13}?)\s+(fail|[\d.]+)\s+(\S+)\s+(\d+)/(\d+)\s")


def read_robustness(out: str) -> dict[str, object]:
    lines = out.splitlines()
    sections: dict[str, list[str]] = {}
    name = "header"
    for line in lines:
        if line.startswith("== "):
            name = line[3:].strip()
        sections.setdefault(name, []).append(line)

    def section(prefix: str) -> list[str]:
        found = [v for k, v in sections.items() if k.startswith(prefix)]
        if not found:
            raise OutputChanged(f"no section starting '== {prefix}'")
        return found[0]

    tables: list[Table] = []
    # Time against n.
    timing = section("Time of a robust fit")
    start = next((i for i, line in enumerate(timing) if line.split()[:1] == ["n"]), None)
    if start is None:
        raise OutputChanged("no header row in the timing section")
    body = [line for line in timing[start + 1 :] if _TIMING_ROW.fullmatch(line)]
    if not body:
        raise OutputChanged("no rows in the timing section")
    header, rows = fixed_width(timing[start], body)
    tables.append({"title": timing[0][3:].strip(), "header": header, "rows": rows})
    timing_series = {
        "n": [int(r[0]) for r in rows],
        "kvro_s": [float(r[2]) for r in rows],
        "rlm_s": [float(r[3]) for r in rows],
    }
    # Error ratio to the best method, per scenario and method.
    scenarios: list[dict[str, object]] = []
    for line in section("Scenarios"):
        if line.startswith("-- "):
            label = line[3:].split(" (")[0]
            scenarios.append({"label": label, "well_posed": "(well-posed" in line, "x_best": {}})
        elif scenarios and (m := _METHOD_ROW.match(line)):
            method, _, x_best = m.group(1).strip(), m.group(2), m.group(3)
            scenarios[-1]["x_best"][method] = (
                None if x_best in ("-", "fail") else float(x_best.rstrip("x"))
            )
    if not scenarios or not all(s["x_best"] for s in scenarios):
        raise OutputChanged("no scenarios, or a scenario without method rows")
    # The summary over the scenarios.
    summary = section("Summary")
    head = next((i for i, line in enumerate(summary) if line.strip().startswith("method")), None)
    if head is None:
        raise OutputChanged("no header row in the summary")
    body = []
    for line in summary[head + 1 :]:
        if not line.startswith("   ") or line.strip().startswith("("):
            break
        body.append(line)
    header, rows = fixed_width(summary[head], body)
    tables.append({"title": summary[0][3:].strip(), "header": header, "rows": rows})
    goals = [line.strip() for line in section("Goals")[1:] if line.strip()]
    goals = [g for g in goals if g.startswith(("PASS", "MISS"))]
    tables.append(
        {
            "title": "Goals",
            "header": ["", "goal"],
            "rows": [[g[:4], g[4:].strip()] for g in goals],
        }
    )
    return {"tables": tables, "series": {"timing": timing_series, "scenarios": scenarios}}


_CSV_ROW = re.compile(r"(\S.*?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)")


def read_groups(out: str) -> dict[str, object]:
    lines = out.splitlines()
    tables = markdown_tables(lines)
    if len(tables) != 1:
        raise OutputChanged(f"expected one Markdown table, found {len(tables)}")
    start = next((i for i, line in enumerate(lines) if line.startswith("CSV reading")), None)
    if start is None:
        raise OutputChanged("no 'CSV reading' table")
    body = [line for line in lines[start + 2 :] if _CSV_ROW.fullmatch(line)]
    if not body:
        raise OutputChanged("no rows in the CSV reading table")
    header, rows = fixed_width(lines[start + 1], body)
    tables.append({"title": lines[start], "header": header, "rows": rows})
    return {"tables": tables, "series": {}}


# name: (script and its arguments, the arguments of its short form, reader); a script
# without a short form runs in full under --quick too.
BENCHMARKS: dict[str, tuple[list[str], list[str], Callable[[str], dict[str, object]]]] = {
    "run": (["benchmarks/run.py", "--markdown"], [], read_run),
    "robustness": (["benchmarks/robustness.py"], ["--quick"], read_robustness),
    "groups": (["benchmarks/groups.py"], ["--groups", "2000", "--peer-groups", "500"], read_groups),
}


def machine() -> str:
    sys.path.insert(0, str(ROOT / "benchmarks"))
    import run  # the benchmarks' own description of the machine

    return run.machine()


def commit() -> str:
    def git(*args: str) -> str:
        cmd = ["git", "-C", str(ROOT), *args]
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.strip()

    try:
        text = git("rev-parse", "--short", "HEAD")
        if git("status", "--porcelain", "kvro"):
            text += " with uncommitted changes in kvro/"
        return text
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def collect(name: str, quick: bool) -> Path:
    command, quick_args, reader = BENCHMARKS[name]
    args = command + (quick_args if quick else [])
    print(f"-- {name}: python {' '.join(args)}", file=sys.stderr, flush=True)
    start = time.perf_counter()
    # Away from the source tree, whose kvro/ has no compiled core: the scripts and the
    # children they start import the installed package.
    with tempfile.TemporaryDirectory() as away:
        done = subprocess.run(
            [sys.executable, *(str(ROOT / a) if a.endswith(".py") else a for a in args)],
            cwd=away,
            capture_output=True,
            text=True,
            check=False,
        )
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"{args[0]} failed with exit code {done.returncode}")
    try:
        parsed = reader(done.stdout)
    except OutputChanged as e:
        raise SystemExit(
            f"{args[0]}: its output changed ({e}); update read_{name} in {Path(__file__).name}"
        ) from None
    record = {
        "name": name,
        "command": "python " + " ".join(args),
        "quick": quick and bool(quick_args),
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine(),
        "load_average": round(os.getloadavg()[0], 1),
        "commit": commit(),
        "seconds": round(seconds, 1),
        "stdout": done.stdout,
        **parsed,
    }
    RESULTS.mkdir(exist_ok=True)
    path = RESULTS / f"{name}.json"
    path.write_text(json.dumps(record, indent=1, ensure_ascii=False) + "\n")
    print(f"   {seconds:.0f} s; wrote {path.relative_to(ROOT)}", file=sys.stderr)
    return path


def reread(name: str) -> None:
    """Read the stored output again, after a change to its reader; nothing is run."""
    path = RESULTS / f"{name}.json"
    record = json.loads(path.read_text())
    try:
        record.update(BENCHMARKS[name][2](record["stdout"]))
    except OutputChanged as e:
        raise SystemExit(f"{path.name}: {e}") from None
    path.write_text(json.dumps(record, indent=1, ensure_ascii=False) + "\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", metavar="NAME", help=", ".join(BENCHMARKS))
    parser.add_argument("--quick", action="store_true", help="the scripts' short forms")
    parser.add_argument(
        "--reread", action="store_true", help="read the stored outputs again; run nothing"
    )
    args = parser.parse_args()
    for name in args.names:
        if name not in BENCHMARKS:
            parser.error(f"unknown benchmark {name!r}; the benchmarks are {', '.join(BENCHMARKS)}")
    for name in args.names or BENCHMARKS:
        if args.reread:
            reread(name)
        else:
            collect(name, args.quick)


if __name__ == "__main__":
    main()
