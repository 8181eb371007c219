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
Record = dict[str, object]


class OutputChanged(Exception):
    """A script printed something its reader does not know."""


# ---------------------------------------------------------------- generic readers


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
    if not body:
        raise OutputChanged(f"no rows under the header {header.strip()!r}")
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


def sections(out: str) -> dict[str, list[str]]:
    """The output's lines by section: a line ``== TITLE`` starts one (``header``
    before the first); each section's first line is its title line."""
    found: dict[str, list[str]] = {}
    name = "header"
    for line in out.splitlines():
        if line.startswith("== "):
            name = line[3:].strip()
        found.setdefault(name, []).append(line)
    return found


def section(found: dict[str, list[str]], prefix: str) -> list[str]:
    for name, lines in found.items():
        if name.startswith(prefix):
            return lines
    raise OutputChanged(f"no section starting '== {prefix}'")


def goal_rows(lines: list[str]) -> list[list[str]]:
    """``PASS  text`` and ``MISS  text`` lines as rows of a goals table."""
    rows = []
    for line in lines:
        m = re.match(r"\s*(PASS|MISS)\s+(.*)", line)
        if m:
            rows.append([m.group(1), m.group(2)])
    return rows


def _ratio(text: str) -> float | None:
    m = re.fullmatch(r"([\d.]+)x", text.strip())
    return float(m.group(1)) if m else None


def _json_lines(lines: list[str], key: str) -> list[dict[str, object]]:
    out = []
    for line in lines:
        if line.startswith("{"):
            obj = json.loads(line)
            if key in obj:
                out.append(obj)
    return out


# ---------------------------------------------------------------- run.py


def read_run(out: str) -> Record:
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


# ---------------------------------------------------------------- robustness.py


def read_robustness(out: str) -> Record:
    found = sections(out)
    tables: list[Table] = []
    # The versions and the peers; the folder kvro was imported from is of no interest.
    notes = [
        re.sub(r" from \S+;", ";", line.strip())
        for line in found["header"]
        if line.startswith(("R peers:", "kvro's fit:", "kvro ")) and "benchmark" not in line
    ]
    series: dict[str, object] = {}

    summary = section(found, "Summary over")
    tables.append(_robust_summary(summary))
    tables.append(_by_kind(summary))
    clean = next((line.strip() for line in summary if "with no outliers" in line), None)
    if clean:
        notes.append(clean)
    methods = _json_lines(section(found, "Summary, one JSON"), "method")
    scenarios = _json_lines(section(found, "Per scenario"), "scenario")
    if not methods or not scenarios:
        raise OutputChanged("no JSON lines of the methods or of the scenarios")
    series["methods"] = methods
    series["scenarios"] = scenarios

    tables.append(_real_data(section(found, "Real data")))
    tables.append(_auto(section(found, "deg='auto'")))
    timing_table, series["timing"] = _timing(section(found, "Time of a robust fit"))
    tables.append(timing_table)
    goals = goal_rows(section(found, "Goals")[1:])
    if not goals:
        raise OutputChanged("no PASS or MISS lines under '== Goals'")
    tables.insert(0, {"title": "Goals", "header": ["", "goal"], "rows": goals})
    return {"tables": tables, "series": series, "notes": notes}


def _robust_summary(lines: list[str]) -> Table:
    head = next((i for i, line in enumerate(lines) if line.split()[:1] == ["method"]), None)
    if head is None:
        raise OutputChanged("no header row in the summary")
    body, absent = [], []
    for line in lines[head + 1 :]:
        if not line.startswith("   ") or line.strip().startswith("("):
            break
        if line.split()[-1] == "absent":
            absent.append(line.split("absent")[0].strip())
        else:
            body.append(line)
    header, rows = fixed_width(lines[head], body)
    rows += [[m] + ["absent"] + [""] * (len(header) - 2) for m in absent]
    return {"title": lines[0][3:].strip(), "header": header, "rows": rows}


def _by_kind(lines: list[str]) -> Table:
    title = next((i for i, line in enumerate(lines) if "By kind of data" in line), None)
    if title is None:
        raise OutputChanged("no 'By kind of data' table in the summary")
    body = []
    for line in lines[title + 2 :]:
        if not line.strip():
            break
        body.append(line)
    header, rows = fixed_width(lines[title + 1], body)
    header[0] = "kind of data"
    return {"title": lines[title].strip(), "header": header, "rows": rows}


_REAL_TITLE = re.compile(r"-- (.+?) \(")
_REAL_KVRO = re.compile(r"\s+kvro \(seed (\d+)\)\s+([\d.]+)")
_REAL_SEEDS = re.compile(
    r"\s+kvro over seeds (.+?): median ([\d.]+), worst ([\d.]+); best peer (.+) ([\d.]+)$"
)


def _real_data(lines: list[str]) -> Table:
    rows, current, seed42 = [], None, None
    for line in lines:
        if m := _REAL_TITLE.match(line):
            current = m.group(1)
        elif m := _REAL_KVRO.match(line):
            seed42 = m.group(2)
        elif (m := _REAL_SEEDS.match(line)) and current:
            rows.append([current, seed42 or "", m.group(2), m.group(3), m.group(4), m.group(5)])
    if not rows:
        raise OutputChanged("no data sets in the real data section")
    return {
        "title": "Real data: penalised energy of each fit's polynomial (lower is better)",
        "header": ["data set", "kvro, seed 42", "kvro median", "kvro worst", "best peer", "its"],
        "rows": rows,
    }


def _auto(lines: list[str]) -> Table:
    head = next((i for i, line in enumerate(lines) if line.split()[:2] == ["curve", "n"]), None)
    if head is None:
        raise OutputChanged("no header row in the deg='auto' section")
    body = [line for line in lines[head + 1 :] if line.strip() and "within" not in line]
    header, rows = fixed_width(lines[head], body)
    summary = next((line.strip() for line in lines if line.strip().startswith("within")), "")
    return {"title": f"{lines[0][3:].strip()}; {summary}", "header": header, "rows": rows}


_TIMING_ROW = re.compile(
    r"\s+(\d+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)x\s+([\d.]+)\s+([\d.]+)"
)


def _timing(lines: list[str]) -> tuple[Table, dict[str, list[float]]]:
    head = next((i for i, line in enumerate(lines) if line.split()[:2] == ["n", "repeats"]), None)
    if head is None:
        raise OutputChanged("no header row in the timing section")
    body = [line for line in lines[head + 1 :] if _TIMING_ROW.match(line)]
    header, rows = fixed_width(lines[head], body)
    parsed = [_TIMING_ROW.match(line).groups() for line in body]  # type: ignore[union-attr]
    series = {
        "n": [int(p[0]) for p in parsed],
        "kvro_median": [float(p[2]) for p in parsed],
        "rlm_median": [float(p[3]) for p in parsed],
        "kvro_best": [float(p[5]) for p in parsed],
        "rlm_best": [float(p[6]) for p in parsed],
    }
    return {"title": lines[0][3:].strip(), "header": header, "rows": rows}, series


# ---------------------------------------------------------------- coverage.py

_COVERAGE_ROW = re.compile(
    r"\s*(\d+)%\s+(\d+)\s+(\d+)\s+(\d+)\s+\|\s+([\d.]+)%\s+([\d.]+)%\s+([\d.]+)%\s+\|"
    r"\s+([\d.]+)%\s+([\d.]+)%\s+\|\s+([\d.]+)%\s+([\d.]+ m?s)(\s+outside.*)?"
)


def read_coverage(out: str) -> Record:
    lines = out.splitlines()
    cells = [m.groups() for line in lines if (m := _COVERAGE_ROW.fullmatch(line))]
    if not cells:
        raise OutputChanged("no rows in the coverage table")
    header = [
        "outliers", "n", "vars", "x near", "coef", "curve", "new y",
        "RLM coef", "RLM curve", "lost", "fit time", "93-97 %",
    ]  # fmt: skip
    rows = [
        [f"{c[0]}%", c[1], c[2], c[3], *(f"{v}%" for v in c[4:10]), c[10], "no" if c[11] else ""]
        for c in cells
    ]
    goal = next((line for line in lines if line.startswith("goal:")), None)
    if goal is None:
        raise OutputChanged("no goal line")
    verdict = "PASS" if "(met)" in goal else "MISS"
    per_cell = next((line.rsplit(";", 1)[-1].strip() for line in lines if "per cell" in line), "")
    series = {
        "cells": [f"{c[0]}% n={c[1]} {c[2]}-D x~{c[3]}" for c in cells],
        **{
            key: [float(c[i]) / 100 for c in cells]
            for i, key in enumerate(["coef", "curve", "new", "rlm_coef", "rlm_curve"], start=4)
        },
    }
    tables = [
        {"title": "Goal", "header": ["", "goal"], "rows": [[verdict, goal[5:].strip()]]},
        {
            "title": f"Coverage of nominal 95 % intervals; {per_cell}",
            "header": header,
            "rows": rows,
        },
    ]
    return {"tables": tables, "series": series}


# ---------------------------------------------------------------- groups.py and read_csv.py

_CSV_ROW = re.compile(r"(\S.*?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)")
_E2E_ROW = re.compile(r"(\S.*?)\s{2,}([\d.]+)")


def read_groups(out: str) -> Record:
    lines = out.splitlines()
    tables = markdown_tables(lines)
    if len(tables) != 1:
        raise OutputChanged(f"expected one Markdown table, found {len(tables)}")
    group_table = tables[0]
    goals = goal_rows(lines[lines.index("Goals:") + 1 :] if "Goals:" in lines else [])
    start = next((i for i, line in enumerate(lines) if line.startswith("CSV reading")), None)
    if start is None:
        raise OutputChanged("no 'CSV reading' table")
    body = []
    for line in lines[start + 2 :]:
        if not _CSV_ROW.fullmatch(line):
            break
        body.append(line)
    header, rows = fixed_width(lines[start + 1], body)
    csv_table = {"title": lines[start], "header": header, "rows": rows}
    end = next((i for i, line in enumerate(lines) if line.startswith("kvro fit end to end")), None)
    if end is None:
        raise OutputChanged("no 'kvro fit end to end' section")
    e2e = [m.groups() for line in lines[end + 2 :] if (m := _E2E_ROW.fullmatch(line))]
    if not e2e:
        raise OutputChanged("no rows in the end-to-end section")
    e2e_table = {
        "title": lines[end],
        "header": ["command (fresh process)", "median s"],
        "rows": [list(r) for r in e2e],
    }
    verdict = next((line for line in lines[end:] if line.startswith("goal:")), None)
    if verdict is None:
        raise OutputChanged("no goal line after the end-to-end section")
    goals.append([verdict.split()[-1], verdict[5:].rsplit(" ", 1)[0].strip()])
    series = {
        "groups": [r[0] for r in group_table["rows"]],
        "per_1000": {
            label: [float(r[j]) for r in group_table["rows"]]
            for j, label in ((1, "RLM (Tukey)"), (2, "kvro, 1 thread"), (3, "kvro, 2 threads"))
        },
    }
    tables = [
        {"title": "Goals", "header": ["", "goal"], "rows": goals},
        group_table,
        csv_table,
        e2e_table,
    ]
    return {"tables": tables, "series": series}


# ---------------------------------------------------------------- running them

# name: (script and its arguments, the arguments of its short form, reader); a script
# without a short form runs in full under --quick too.
BENCHMARKS: dict[str, tuple[list[str], list[str], Callable[[str], Record]]] = {
    "run": (["benchmarks/run.py", "--markdown"], [], read_run),
    "robustness": (["benchmarks/robustness.py"], ["--quick"], read_robustness),
    "coverage": (["benchmarks/coverage.py"], ["--quick"], read_coverage),
    "groups": (["benchmarks/groups.py"], ["--groups", "2000", "--peer-groups", "500"], read_groups),
}


def checkout() -> tuple[str, str]:
    """The machine and the commit, as the benchmarks themselves describe them."""
    sys.path.insert(0, str(ROOT / "benchmarks"))
    import run

    return run.machine(), run.commit()


def parse(name: str, stdout: str, script: str) -> Record:
    try:
        return BENCHMARKS[name][2](stdout)
    except OutputChanged as e:
        raise SystemExit(
            f"{script}: its output changed ({e}); update read_{name} in {Path(__file__).name}"
        ) from None


def collect(name: str, quick: bool) -> Path:
    command, quick_args, _ = BENCHMARKS[name]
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
    parsed = parse(name, done.stdout, args[0])
    machine, commit = checkout()
    record = {
        "name": name,
        "command": "python " + " ".join(args),
        "quick": quick and bool(quick_args),
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine,
        "load_average": round(os.getloadavg()[0], 1),
        "commit": commit,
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
    for key in ("tables", "series", "notes"):
        record.pop(key, None)
    record.update(parse(name, record["stdout"], path.name))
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
