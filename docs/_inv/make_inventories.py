"""Write the intersphinx inventories that the site links other projects through.

The machine that builds the site reaches no documentation host, so the inventories
(``objects.inv`` files) of NumPy, SciPy, pandas, pyarrow, scikit-learn, statsmodels,
Dask and Python cannot be downloaded at build time, and their packages do not ship
them. This script writes small ones instead, holding only the names this site
refers to, each with its page in that project's stable documentation (the layout
those sites use: ``reference/generated/NAME.html`` for NumPy and SciPy,
``reference/api/NAME.html`` for pandas, and so on). The links point at the real
pages; only the inventories are local.

Run it after adding a reference to a name of another project that is not listed
below (the nitpicky build names any that is missing), and commit its output::

    python docs/_inv/make_inventories.py
"""

from __future__ import annotations

import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Short forms of the page layouts; "$" stands for the name itself, as in the format.
NP = "reference/generated/$.html#$"
SP = "reference/generated/$.html#$"
PD = "reference/api/$.html#$"
PA = "python/generated/$.html#$"
SK = "modules/generated/$.html#$"
SM = "generated/$.html#$"
DK = "generated/$.html#$"

# project: (title, [(name, role, page)])
INVENTORIES: dict[str, tuple[str, list[tuple[str, str, str]]]] = {
    "python": (
        "Python",
        [
            *(
                (name, "py:exception", "library/exceptions.html#$")
                for name in (
                    "Exception", "ValueError", "TypeError", "RuntimeError", "MemoryError",
                    "ImportError", "KeyboardInterrupt", "UserWarning", "Warning",
                    "BrokenPipeError", "OverflowError",
                )
            ),
            ("int", "py:class", "library/functions.html#$"),
            ("float", "py:class", "library/functions.html#$"),
            ("bool", "py:class", "library/functions.html#$"),
            ("str", "py:class", "library/stdtypes.html#$"),
            ("list", "py:class", "library/stdtypes.html#$"),
            ("tuple", "py:class", "library/stdtypes.html#$"),
            ("dict", "py:class", "library/stdtypes.html#$"),
            ("None", "py:data", "library/constants.html#$"),
            ("warnings", "py:module", "library/warnings.html#module-$"),
            ("warnings.filterwarnings", "py:function", "library/warnings.html#$"),
            ("warnings.catch_warnings", "py:class", "library/warnings.html#$"),
            ("signal", "py:module", "library/signal.html#module-$"),
            ("pickle", "py:module", "library/pickle.html#module-$"),
            ("callable", "py:function", "library/functions.html#$"),
            ("True", "py:data", "library/constants.html#$"),
            ("False", "py:data", "library/constants.html#$"),
            ("path-like object", "std:term", "glossary.html#term-path-like-object"),
            ("sequence", "std:term", "glossary.html#term-sequence"),
            ("iterable", "std:term", "glossary.html#term-iterable"),
            ("mapping", "std:term", "glossary.html#term-mapping"),
            # numpydoc links the type "bool" here.
            ("bltin-boolean-values", "std:label", "library/stdtypes.html#$"),
        ],
    ),
    "numpy": (
        "NumPy",
        [
            ("numpy.ndarray", "py:class", NP),
            ("numpy.float64", "py:class", "reference/arrays.scalars.html#$"),
            ("numpy.polyfit", "py:function", NP),
            ("numpy.polyval", "py:function", NP),
            ("numpy.linalg.lstsq", "py:function", NP),
            ("numpy.polynomial.polynomial.polyvander", "py:function", NP),
            ("numpy.polynomial.polynomial.polyfit", "py:function", NP),
            ("numpy.polynomial.polynomial.Polynomial", "py:class", NP),
            # The name NumPy's own pages use for the same class.
            (
                "numpy.polynomial.Polynomial",
                "py:class",
                "reference/generated/numpy.polynomial.polynomial.Polynomial.html"
                "#numpy.polynomial.polynomial.Polynomial",
            ),
            ("numpy.random.default_rng", "py:function", "reference/random/generator.html#$"),
            ("numpy.random.Generator", "py:class", "reference/random/generator.html#$"),
            ("numpy.random.RandomState", "py:class", "reference/random/legacy.html#$"),
            ("array_like", "std:term", "glossary.html#term-array_like"),
        ],
    ),
    "scipy": (
        "SciPy",
        [
            ("scipy.optimize.least_squares", "py:function", SP),
            ("scipy.linalg.lstsq", "py:function", SP),
            ("scipy.linalg.solve", "py:function", SP),
        ],
    ),
    "pandas": (
        "pandas",
        [
            ("pandas.DataFrame", "py:class", PD),
            ("pandas.DataFrame.groupby", "py:method", PD),
            ("pandas.read_csv", "py:function", PD),
            ("pandas.read_parquet", "py:function", PD),
            ("pandas.core.groupby.DataFrameGroupBy.apply", "py:method", PD),
        ],
    ),
    "pyarrow": (
        "Apache Arrow",
        [
            ("pyarrow.Table", "py:class", PA),
            ("pyarrow.csv.read_csv", "py:function", PA),
        ],
    ),
    "sklearn": (
        "scikit-learn",
        [
            ("sklearn.linear_model.HuberRegressor", "py:class", SK),
            ("sklearn.linear_model.RANSACRegressor", "py:class", SK),
            ("sklearn.linear_model.TheilSenRegressor", "py:class", SK),
            ("sklearn.linear_model.LinearRegression", "py:class", SK),
            ("sklearn.pipeline.Pipeline", "py:class", SK),
            ("sklearn.pipeline.make_pipeline", "py:function", SK),
            ("sklearn.preprocessing.PolynomialFeatures", "py:class", SK),
            ("sklearn.preprocessing.StandardScaler", "py:class", SK),
            ("sklearn.model_selection.GridSearchCV", "py:class", SK),
            ("sklearn.model_selection.cross_val_score", "py:function", SK),
            ("sklearn.model_selection.KFold", "py:class", SK),
            ("sklearn.metrics.make_scorer", "py:function", SK),
            ("sklearn.metrics.median_absolute_error", "py:function", SK),
            ("sklearn.base.BaseEstimator", "py:class", SK),
            ("sklearn.base.RegressorMixin", "py:class", SK),
            ("sklearn.utils.estimator_checks.check_estimator", "py:function", SK),
        ],
    ),
    "statsmodels": (
        "statsmodels",
        [
            ("statsmodels.robust.robust_linear_model.RLM", "py:class", SM),
            ("statsmodels.robust.norms.TukeyBiweight", "py:class", SM),
            ("statsmodels.robust.norms.HuberT", "py:class", SM),
        ],
    ),
    "dask": (
        "Dask",
        [
            ("dask.dataframe.DataFrame", "py:class", DK),
            ("dask.dataframe.from_pandas", "py:function", DK),
            ("dask.dataframe.read_parquet", "py:function", DK),
        ],
    ),
}  # fmt: skip


def inventory(title: str, entries: list[tuple[str, str, str]]) -> bytes:
    """The bytes of an objects.inv file (format version 2) for `entries`."""
    head = (
        "# Sphinx inventory version 2\n"
        f"# Project: {title}\n"
        "# Version: stable\n"
        "# The remainder of this file is compressed using zlib.\n"
    )
    lines = []
    for name, role, page in sorted(entries):
        uri = page.replace("$.html", f"{name}.html") if "$.html" in page else page
        # A uri ending in "$" means "the name itself" in this format.
        if uri.endswith("#" + name):
            uri = uri[: -len(name)] + "$"
        priority = "-1" if role.startswith("std:") else "1"
        lines.append(f"{name} {role} {priority} {uri} -\n")
    return head.encode() + zlib.compress("".join(lines).encode(), 9)


def main() -> None:
    for project, (title, entries) in INVENTORIES.items():
        (HERE / f"{project}.inv").write_bytes(inventory(title, entries))


if __name__ == "__main__":
    main()
