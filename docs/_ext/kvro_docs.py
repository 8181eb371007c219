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
    import matplotlib.pyplot as plt

    src = Path(app.srcdir)
    figures = src / FIGURES
    figures.mkdir(exist_ok=True)

    rob = load(src, "robustness")
    t = rob["series"]["timing"]
    fig, ax = plt.subplots(figsize=(6.4, 4.0), layout="constrained")
    ax.loglog(t["n"], t["kvro_s"], "o-", label="kvro.fit (robust)")
    ax.loglog(t["n"], t["rlm_s"], "s--", label="statsmodels RLM (Tukey)")
    ax.set_xlabel("rows n")
    ax.set_ylabel("seconds per fit (median)")
    ax.set_title("Robust fit of degree 5, 10 % outliers")
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    fig.savefig(figures / "robust_time.png", dpi=110)
    plt.close(fig)

    scenarios = [s for s in rob["series"]["scenarios"] if s["well_posed"]]
    methods = list(scenarios[0]["x_best"]) if scenarios else []
    fig, ax = plt.subplots(figsize=(8.0, 4.4), layout="constrained")
    xs = range(len(scenarios))
    for m in methods:
        ys = [s["x_best"].get(m) for s in scenarios]
        kvro = m == "kvro"
        ax.plot(
            [x for x, y in zip(xs, ys, strict=True) if y is not None],
            [y for y in ys if y is not None],
            "o" if kvro else ".",
            color="tab:blue" if kvro else "0.6",
            markersize=8 if kvro else 5,
            label="kvro" if kvro else None,
            zorder=3 if kvro else 2,
        )
    ax.plot([], [], ".", color="0.6", label="the other methods")
    ax.axhline(1.0, color="k", lw=0.8)
    ax.set_yscale("log")
    ax.set_xticks(list(xs), [s["label"] for s in scenarios], rotation=60, ha="right", fontsize=7)
    ax.set_ylabel("median error / best method's")
    ax.set_title("Error ratio per well-posed scenario")
    ax.legend()
    fig.savefig(figures / "robust_error_ratio.png", dpi=110)
    plt.close(fig)

    run = load(src, "run")["series"]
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
    fig.savefig(figures / "core_ratios.png", dpi=110)
    plt.close(fig)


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
