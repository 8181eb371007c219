"""The scikit-learn estimator: scikit-learn's own checks, and the shell over kvro.fit."""

import doctest
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import kvro
import kvro.sklearn
from kvro.sklearn import PolynomialRegressor


# Their data are often too few rows, or too few distinct values, for a polynomial:
# the estimator then warns, as it should, and still answers.
@pytest.mark.filterwarnings("ignore::kvro.FitWarning")
@parametrize_with_checks([PolynomialRegressor(deg=1), PolynomialRegressor()])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def test_fewer_rows_than_coefficients_give_the_minimum_norm_interpolant_with_a_warning():
    rng = np.random.default_rng(2)
    X, y = rng.uniform(-1.0, 1.0, (8, 4)), rng.normal(size=8)
    with pytest.warns(kvro.FitWarning, match="8 rows are fewer than the 15 coefficients"):
        model = PolynomialRegressor(deg=2).fit(X, y)
    np.testing.assert_allclose(model.predict(X), y, atol=1e-9)
    assert np.isnan(model.fit_.stderr).all()
    # The plain fit still refuses such data.
    with pytest.raises(kvro.DataError, match="too few"):
        kvro.fit(X, y, 2)


def test_sample_weight_and_missing_values_reach_kvro_fit():
    rng = np.random.default_rng(8)
    X = rng.uniform(0.0, 1.0, (60, 1))
    y = 1.0 + 3.0 * X[:, 0] + rng.normal(0.0, 0.1, 60)
    w = rng.uniform(0.5, 2.0, 60)
    model = PolynomialRegressor(deg=1, method="ols").fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(model.coef_, kvro.fit(X, y, 1, weights=w, method="ols").coef)
    y[5] = np.nan
    with pytest.raises(ValueError):
        PolynomialRegressor(deg=1).fit(X, y)
    model = PolynomialRegressor(deg=1, missing="drop").fit(X, y)
    assert not model.inlier_mask_[5] and model.fit_.dropped[5]
    assert np.isnan(model.predict([[np.nan]])).all()


def test_robust_scorer_ignores_the_worst_predicted_half():
    y = np.zeros(6)
    assert kvro.sklearn.trimmed_squared_error(y, [0.1, 0.2, -0.3, 5.0, 9.0, 7.0]) == (
        pytest.approx((0.01 + 0.04 + 0.09) / 3)
    )
    model = PolynomialRegressor(deg=1).fit([[0.0], [1.0], [2.0]], [0.0, 1.0, 2.0])
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    assert kvro.sklearn.robust_scorer(model, X, [0.0, 1.0, 2.0, 30.0]) == pytest.approx(0.0)


def test_planted_outliers_are_caught_and_predictions_are_kvro_fit():
    rng = np.random.default_rng(3)
    X = rng.uniform(-2.0, 2.0, (300, 2))
    y = 1.0 + X[:, 0] ** 2 - X[:, 1] + rng.normal(0.0, 0.05, 300)
    bad = rng.permutation(300)[:60]
    y[bad] += rng.choice([-1.0, 1.0], 60) * rng.uniform(3.0, 10.0, 60)
    model = PolynomialRegressor(deg=2, random_state=7).fit(X, y)
    assert not model.inlier_mask_[bad].any()
    assert model.inlier_mask_.sum() >= 230
    ref = kvro.fit(X, y, 2, seed=7)
    Xt = rng.uniform(-2.0, 2.0, (50, 2))
    np.testing.assert_array_equal(model.predict(Xt), ref.predict(Xt))
    np.testing.assert_array_equal(model.coef_, ref.coef)
    np.testing.assert_array_equal(model.powers_, ref.powers)
    assert model.residual_scale_ == ref.residual_scale


@pytest.mark.parametrize(
    "settings",
    [
        dict(method="mcmc", n_chains=3, n_warmup=20, n_deep=30, n_elite=1, step_size=0.1, H=7),
        dict(method="penalised", basis="tensor", gamma1=0.5, gamma2=0.01),
        dict(deg="auto", max_deg=3, classifier_rows=40),
    ],
)
def test_settings_reach_kvro_fit(settings):
    rng = np.random.default_rng(5)
    X = rng.uniform(0.0, 3.0, (80, 2))
    y = np.sin(X[:, 0]) * X[:, 1] + rng.normal(0.0, 0.1, 80)
    settings = {"deg": 3, **settings}
    model = PolynomialRegressor(**settings, random_state=11).fit(X, y)
    ref = kvro.fit(X, y, settings.pop("deg"), seed=11, **settings)
    assert model.fit_.to_dict() == ref.to_dict()
    np.testing.assert_array_equal(model.inlier_mask_, ref.inliers)


def test_grid_search_in_a_pipeline_chooses_the_degree():
    rng = np.random.default_rng(0)
    x = rng.uniform(-1.0, 1.0, 200)
    y = x**3 - x + rng.normal(0.0, 0.02, 200)
    y[::8] += 4.0
    pipe = make_pipeline(StandardScaler(), PolynomialRegressor())
    search = GridSearchCV(pipe, {"polynomialregressor__deg": [1, 2, 3]}, cv=3)
    search.fit(x[:, None], y)
    assert search.best_params_ == {"polynomialregressor__deg": 3}


def test_import_kvro_leaves_sklearn_out_and_a_missing_extra_is_named(tmp_path):
    script = textwrap.dedent(
        """
        import sys
        import kvro
        assert not [m for m in sys.modules if m.split(".")[0] == "sklearn"], "kvro imported sklearn"
        sys.modules["sklearn"] = None
        try:
            import kvro.sklearn
        except ImportError as exc:
            print(exc)
        """
    )
    # Away from the source tree, whose kvro folder would shadow the installed one.
    run = [sys.executable, "-c", script]
    out = subprocess.run(run, capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "pip install 'kvro[sklearn]'" in out.stdout


def test_docstring_examples():
    result = doctest.testmod(kvro.sklearn, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0
