"""The site's own Sphinx pieces: benchmark results rendered from their JSON files,
the summary table of the kvro namespace, and links to re-exported names.

``.. benchmark:: NAME`` renders ``benchmarks/results/NAME.json`` (written by
``benchmarks/collect.py``): where and when it ran, its tables, and the full output
as printed. Before the sources are read, the benchmark figures are drawn from the
same files into ``benchmarks/figures/``.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

RESULTS = "benchmarks/results"
FIGURES = "benchmarks/figures"


def load(srcdir: Path, name: str) -> dict[str, Any]:
    path = srcdir / RESULTS / f"{name}.json"
    return json.loads(path.read_text())


def table_node(title: str, header: list[str], rows: list[list[str]]) -> nodes.table:
    width = len(header)
    table = nodes.table(classes=["benchmark-table"])
    table += nodes.title(text=title)
    group = nodes.tgroup(cols=width)
    table += group
    group.extend(nodes.colspec(colwidth=1) for _ in range(width))

    def row(cells: list[str]) -> nodes.row:
        r = nodes.row()
        for c in cells + [""] * (width - len(cells)):
            r += nodes.entry("", nodes.paragraph(text=c))
        return r

    head = nodes.thead()
    head += row(header)
    body = nodes.tbody()
    body.extend(row(r) for r in rows)
    group += head
    group += body
    return table


class Benchmark(SphinxDirective):
    """Where and when a benchmark ran, its tables and its full output."""

    required_arguments = 1
    option_spec = {"no-output": directives.flag}

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        path = Path(self.env.srcdir) / RESULTS / f"{name}.json"
        self.env.note_dependency(str(path))
        rec = load(Path(self.env.srcdir), name)
        out: list[nodes.Node] = []
        facts = (
            f"Ran {rec['date']} on {rec['machine']} (load average {rec['load_average']}), "
            f"kvro at {rec['commit']}, in {rec['seconds']:.0f} s: "
        )
        para = nodes.paragraph(text=facts)
        para += nodes.literal(text=rec["command"])
        para += nodes.Text(".")
        out.append(para)
        if rec["quick"]:
            note = nodes.note()
            note += nodes.paragraph(
                text="These figures come from the short form of the benchmark (fewer seeds, "
                "sizes or groups), run for a first look; the full run gives the figures "
                "to quote."
            )
            out.append(note)
        if rec.get("notes"):
            items = nodes.bullet_list()
            for note in rec["notes"]:
                items += nodes.list_item("", nodes.paragraph(text=note))
            out.append(items)
        for t in rec["tables"]:
            out.append(table_node(t["title"], t["header"], t["rows"]))
        if "no-output" not in self.options:
            out.append(nodes.rubric(text="Full output"))
            block = nodes.literal_block(rec["stdout"], rec["stdout"])
            block["language"] = "text"
            out.append(block)
        return out


def draw_figures(app: Sphinx) -> None:
    """The benchmark figures, from the results files, before any page is read."""
    import matplotlib

    matplotlib.use("Agg")
    src = Path(app.srcdir)
    figures = src / FIGURES
    figures.mkdir(exist_ok=True)
    for name, draw in (
        ("run", _draw_run),
        ("robustness", _draw_robustness),
        ("coverage", _draw_coverage),
        ("groups", _draw_groups),
    ):
        draw(load(src, name)["series"], figures)


def _save(fig: Any, path: Path) -> None:
    import matplotlib.pyplot as plt

    fig.savefig(path, dpi=110)
    plt.close(fig)


def _draw_run(run: dict[str, Any], figures: Path) -> None:
    import matplotlib.pyplot as plt

    # Rows without a ratio (notes on the row above) have no bar to draw.
    keep = [i for i in range(len(run["cases"])) if any(r[i] for r in run["ratios"].values())]
    cases = [run["cases"][i] for i in keep]
    fig, ax = plt.subplots(figsize=(8.0, 0.28 * len(cases) + 1.2), layout="constrained")
    height = 0.8 / len(run["ratios"])
    for k, (label, ratios) in enumerate(run["ratios"].items()):
        ys = [i + k * height for i in range(len(cases))]
        ax.barh(ys, [ratios[i] or 0.0 for i in keep], height=height, label=label)
    ax.axvline(1.0, color="k", lw=0.8)
    ax.set_xscale("log")
    ax.set_yticks([i + 0.4 - height / 2 for i in range(len(cases))], cases, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("reference time / kvro time (above 1: kvro is faster)")
    ax.legend()
    _save(fig, figures / "core_ratios.png")


def _draw_robustness(rob: dict[str, Any], figures: Path) -> None:
    import matplotlib.pyplot as plt

    t = rob["timing"]
    fig, ax = plt.subplots(figsize=(6.4, 4.0), layout="constrained")
    ax.loglog(t["n"], t["kvro_best"], "o-", color="tab:blue", label="kvro.fit (robust)")
    ax.loglog(t["n"], t["rlm_best"], "s-", color="tab:orange", label="statsmodels RLM (Tukey)")
    ax.loglog(t["n"], t["kvro_median"], "o:", color="tab:blue", alpha=0.5, label="(medians)")
    ax.loglog(t["n"], t["rlm_median"], "s:", color="tab:orange", alpha=0.5)
    ax.set_xlabel("rows n")
    ax.set_ylabel("seconds per fit (best of the turns)")
    ax.set_title("Robust fit of degree 5, 10 % outliers, one thread")
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    _save(fig, figures / "robust_time.png")

    scenarios = [s for s in rob["scenarios"] if s["well_posed"]]
    methods = list(scenarios[0]["ratio"]) if scenarios else []
    fig, ax = plt.subplots(figsize=(11.0, 4.6), layout="constrained")
    xs = range(len(scenarios))
    for m in methods:
        mine = m == "kvro"
        points = [(x, s["ratio"].get(m)) for x, s in zip(xs, scenarios, strict=True)]
        points = [(x, r) for x, r in points if r is not None]
        ax.plot(
            [x for x, _ in points],
            [r for _, r in points],
            "o" if mine else ".",
            color="tab:blue" if mine else "0.6",
            markersize=6 if mine else 4,
            label="kvro" if mine else None,
            zorder=3 if mine else 2,
        )
    ax.plot([], [], ".", color="0.6", label="each peer")
    ax.axhline(1.0, color="k", lw=0.8)
    ax.axhline(1.1, color="k", lw=0.6, ls="--")
    ax.set_yscale("log")
    labels = [
        f"{s['dims']}D {s['curve']} n={s['n']} {s['noise']} {s['kind']} {s['share']:.0%}"
        for s in scenarios
    ]
    ax.set_xticks(list(xs), labels, rotation=90, fontsize=5.5)
    ax.set_xlim(-0.7, len(scenarios) - 0.3)
    ax.set_ylabel("median error / best other peer's")
    ax.set_title("Error ratio per well-posed scenario (dashed: 1.1)")
    ax.legend(loc="upper left")
    _save(fig, figures / "robust_error_ratio.png")

    fig, ax = plt.subplots(figsize=(6.4, 4.0), layout="constrained")
    for m in methods:
        rs = sorted(s["ratio"][m] for s in scenarios if s["ratio"].get(m) is not None)
        if not rs:
            continue
        share = [(i + 1) / len(scenarios) for i in range(len(rs))]
        mine = m == "kvro"
        ax.step(
            rs,
            share,
            where="post",
            lw=2.5 if mine else 1.0,
            color="tab:blue" if mine else None,
            alpha=1.0 if mine else 0.7,
            label=m,
            zorder=3 if mine else 2,
        )
    ax.axvline(1.1, color="k", lw=0.6, ls="--")
    ax.set_xscale("log")
    ax.set_xlim(0.5, 10.0)
    ax.set_xlabel("error ratio to the best other peer")
    ax.set_ylabel("share of well-posed scenarios at or below it")
    ax.legend(fontsize=7, ncol=2)
    ax.grid(True, which="both", alpha=0.3)
    _save(fig, figures / "robust_ratio_share.png")


def _draw_coverage(cov: dict[str, Any], figures: Path) -> None:
    import matplotlib.pyplot as plt

    xs = range(len(cov["cells"]))
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(10.0, 6.0), sharex=True, height_ratios=[3, 2], layout="constrained"
    )
    for ax in (top, bottom):
        ax.axhspan(0.93, 0.97, color="tab:green", alpha=0.15, lw=0)
        ax.axhline(0.95, color="k", lw=0.6)
    for key, marker, label in (
        ("coef", "o", "coefficients"),
        ("curve", "s", "curve (confidence band)"),
        ("new", "^", "new observation (prediction band)"),
    ):
        top.plot(xs, cov[key], marker, ms=4, ls="none", label=label)
    top.set_ylim(0.8, 1.0)
    top.set_ylabel("kvro's coverage")
    top.set_title("Coverage of nominal 95 % intervals per cell (green: 93 to 97 %)")
    top.legend(fontsize=8, loc="lower left")
    bottom.plot(xs, cov["rlm_coef"], "o", ms=4, color="0.4", label="RLM coefficients")
    bottom.plot(xs, cov["rlm_curve"], "s", ms=4, color="0.7", label="RLM curve")
    bottom.set_ylim(0.0, 1.02)
    bottom.set_ylabel("statsmodels RLM")
    bottom.legend(fontsize=8, loc="lower left")
    bottom.set_xticks(list(xs), cov["cells"], rotation=90, fontsize=6)
    _save(fig, figures / "coverage.png")


def _draw_groups(groups: dict[str, Any], figures: Path) -> None:
    import matplotlib.pyplot as plt

    per = groups["per_1000"]
    fig, ax = plt.subplots(figsize=(6.4, 1.0 + 0.9 * len(groups["groups"])), layout="constrained")
    height = 0.8 / len(per)
    for k, (label, values) in enumerate(per.items()):
        ys = [i + k * height for i in range(len(values))]
        ax.barh(ys, values, height=height, label=label)
    ticks = [i + 0.4 - height / 2 for i in range(len(groups["groups"]))]
    ax.set_yticks(ticks, [f"{g} groups" for g in groups["groups"]])
    ax.invert_yaxis()
    ax.set_xlabel("seconds per 1000 groups of 200 points (lower is faster)")
    ax.legend(fontsize=8)
    _save(fig, figures / "groups_time.png")


def namespace_table(app: Sphinx, docname: str, source: list[str]) -> None:
    """Expand ``.. kvro-namespace::`` into a summary table of ``kvro.__all__``, so
    that the reference's first page lists every name of the namespace as it is."""
    marker = ".. kvro-namespace::"
    if marker not in source[0]:
        return
    import kvro

    # Functions and classes; the constants (METHODS, __version__) have no docstring.
    names = [n for n in kvro.__all__ if callable(getattr(kvro, n))]
    table = ".. autosummary::\n   :nosignatures:\n\n" + "".join(f"   kvro.{n}\n" for n in names)
    source[0] = source[0].replace(marker, table)


def resolve_reexport(app: Sphinx, env: Any, node: Any, contnode: Any) -> Any:
    """Link a name of a kvro module to its documented home in the kvro namespace.

    A docstring of ``kvro.polyfit`` that says `fit` means ``kvro.fit``, which is
    where the reference documents it.
    """
    if node.get("refdomain") != "py":
        return None
    import importlib

    import kvro

    target = node["reftarget"]
    module = node.get("py:module") or ""
    for name in (target, f"{module}.{target}"):
        if not name.startswith("kvro."):
            continue
        path, _, attr = name.rpartition(".")
        try:
            obj = getattr(importlib.import_module(path), attr)
        except (ImportError, AttributeError, ValueError):
            continue
        public = getattr(obj, "__name__", None)
        if public in kvro.__all__ and getattr(kvro, public) is obj and name != f"kvro.{public}":
            domain = env.get_domain("py")
            return domain.resolve_xref(
                env, node["refdoc"], app.builder, node["reftype"], f"kvro.{public}", node, contnode
            )
    return None


def skip_routing(app: Sphinx, what: str, name: str, obj: Any, skip: bool, options: Any) -> Any:
    """Leave out scikit-learn's metadata-routing methods (set_fit_request, ...), which
    scikit-learn adds to every estimator and documents itself."""
    if name.startswith("set_") and name.endswith("_request"):
        return True
    return None


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("benchmark", Benchmark)
    app.connect("builder-inited", draw_figures)
    app.connect("source-read", namespace_table)
    app.connect("missing-reference", resolve_reexport)
    app.connect("autodoc-skip-member", skip_routing)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
