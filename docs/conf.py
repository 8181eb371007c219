"""Sphinx configuration of the kvro documentation site.

Build it with ``.ci/docs`` (HTML with warnings as errors, the gallery, the guide's
doctests and the browser check) or by hand::

    .venv/bin/sphinx-build -W --keep-going -n -b html docs docs/_build/html

The API pages are generated from the docstrings of the installed package, so
install it first (``pip install '.[docs]'``).
"""

import sys
from pathlib import Path

import kvro

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "kvro"
author = "the kvro developers"
copyright = "2026, the kvro developers"
version = release = kvro.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "kvro_docs",
]

exclude_patterns = ["_build", "**/GALLERY_HEADER.rst", "benchmarks/results"]
templates_path = ["_templates"]
# `name` in a docstring links to the object when it can be imported, and is
# emphasised otherwise: the numpydoc convention for parameters and objects alike.
default_role = "autolink"
nitpicky = True
# Names in prose that are not Python objects of any inventory.
nitpick_ignore = [
    # Modules of the implementation that docstrings name but the reference does not
    # document.
    ("py:obj", "kvro.report"),
    ("py:obj", "kvro.demo"),
    # A parameter of kvro.tables.read_table that shares its name with a module of the
    # standard library; it is no reference to that module.
    ("py:obj", "numbers"),
]

# -- API pages -----------------------------------------------------------------

autosummary_generate = True
autosummary_ignore_module_all = False
# Types are in the docstrings' Parameters sections; the annotations would repeat them
# with the typing aliases (ArrayLike, NDArray) that a reader does not need.
autodoc_typehints = "none"
autodoc_default_options = {"member-order": "bysource"}

numpydoc_show_class_members = False
numpydoc_xref_param_type = True
numpydoc_xref_ignore = "all"
numpydoc_xref_aliases = {
    "ndarray": "numpy.ndarray",
    "array_like": ":term:`numpy:array_like`",
    "DataFrame": "pandas.DataFrame",
    "PolyFit": "kvro.PolyFit",
    "Prediction": "kvro.result.Prediction",
    "DataError": "kvro.DataError",
    "FitWarning": "kvro.FitWarning",
    "InputError": "kvro.tables.InputError",
    "RandomState": "numpy.random.RandomState",
    "path-like": ":term:`python:path-like object`",
}

# -- Gallery -------------------------------------------------------------------

sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "auto_examples",
    # Every script is executed; make_drift.py only writes the committed data file.
    "filename_pattern": r"/plot_",
    "ignore_pattern": r"make_drift\.py",
    "abort_on_example_error": True,
    "reference_url": {"kvro": None},
    "doc_module": ("kvro",),
    "backreferences_dir": None,
    "remove_config_comments": True,
    "show_memory": False,
    "matplotlib_animations": False,
}

# -- Links to other projects ---------------------------------------------------
# The build machine reaches no documentation host, so the inventories are made
# in the repository by _inv/make_inventories.py and read from there.

_INV = HERE / "_inv"
intersphinx_mapping = {
    "python": ("https://docs.python.org/3/", str(_INV / "python.inv")),
    "numpy": ("https://numpy.org/doc/stable/", str(_INV / "numpy.inv")),
    "scipy": ("https://docs.scipy.org/doc/scipy/", str(_INV / "scipy.inv")),
    "pandas": ("https://pandas.pydata.org/docs/", str(_INV / "pandas.inv")),
    "pyarrow": ("https://arrow.apache.org/docs/", str(_INV / "pyarrow.inv")),
    "sklearn": ("https://scikit-learn.org/stable/", str(_INV / "sklearn.inv")),
    "statsmodels": ("https://www.statsmodels.org/stable/", str(_INV / "statsmodels.inv")),
    "dask": ("https://docs.dask.org/en/stable/", str(_INV / "dask.inv")),
}

# -- Doctests of the guide -------------------------------------------------------

doctest_global_setup = """
import numpy as np
import kvro
"""

# -- HTML ------------------------------------------------------------------------

html_theme = "pydata_sphinx_theme"
html_title = f"kvro {release}"
html_static_path = ["_static"]
html_favicon = "_static/favicon.png"
# The theme's colour mode before a reader picks one.
html_context = {"default_mode": "auto"}
html_css_files = ["kvro.css"]
html_theme_options = {
    "navbar_align": "left",
    "header_links_before_dropdown": 7,
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
    "secondary_sidebar_items": ["page-toc"],
}
html_sidebars = {p: [] for p in ("index", "getting_started", "benchmarks/index", "changelog")}
html_show_sourcelink = False
html_copy_source = False
