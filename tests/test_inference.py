"""What a statistician expects of a fit: intervals, summary, weights, missing values,
named columns, and input that would otherwise be read wrongly."""

import json
import pickle
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pytest
import scipy.stats
import statsmodels.api as sm
from numpy.testing import assert_allclose, assert_array_equal

import kvro
from kvro import cli
from kvro._student import t_ppf, t_sf


def light_curve(offset, n=120, seed=0):
    """A cubic over 30 days at `offset` (an MJD near 6e4, say), 15 % gross outliers."""
    rng = np.random.default_rng(seed)
    x = offset + np.sort(rng.uniform(0.0, 30.0, n))
    t = (x - offset) / 30.0
    y = 1.0 + 2.0 * t - 3.0 * t**2 + t**3 + rng.normal(0.0, 0.05, n)
    y[rng.random(n) < 0.15] += rng.uniform(1.0, 3.0)
    return x, y


@pytest.mark.parametrize("offset", [0.0, 6e4])
def test_intervals_are_right_at_any_offset(offset):
    x, y = light_curve(offset)
    f = kvro.fit(x, y, 3, method="ols")
    robust = kvro.fit(x, y, 3)

    def design(xs):  # well conditioned at this offset
        return np.vander((xs - offset) / 30.0, 4, increasing=True)

    xs = offset + np.array([0.0, 7.5, 15.0, 30.0, 40.0])  # the last one outside the data
    # Least squares: statsmodels' OLS.
    ref = sm.OLS(y, design(x)).fit()
    frame = ref.get_prediction(design(xs)).summary_frame(alpha=0.1)
    band = f.predict(xs, interval="confidence", level=0.9)
    assert_allclose(band.fit, frame["mean"], rtol=1e-9)
    assert_allclose(band.lower, frame["mean_ci_lower"], rtol=1e-9)
    assert_allclose(band.upper, frame["mean_ci_upper"], rtol=1e-9)
    pred = f.predict(xs, interval="prediction", level=0.9)
    assert_allclose(pred.upper, frame["obs_ci_upper"], rtol=1e-9)
    assert f.dof == x.size - 4 == ref.df_resid
    # The robust fit: the biweight M-estimate's covariance written out, the rows inside
    # the biweight's support acting as the sample, with its small-sample correction.
    r, s, c = y - robust(x), robust.residual_scale, robust.tuning
    u = r / s
    inside = np.abs(u) < c
    q = (u[inside] / c) ** 2
    psi, dpsi = u[inside] * (1 - q) ** 2, (1 - q) * (1 - 5 * q)
    k, m = int(inside.sum()), 4
    K = 1 + m / k * (1 + dpsi.var() / dpsi.mean() ** 2)
    factor = K**2 * s**2 * (psi @ psi) / (k - m) / dpsi.mean() ** 2
    D = design(x[inside])
    cov = factor * np.linalg.inv(D.T @ D)
    se = np.sqrt(np.einsum("ij,jk,ik->i", design(xs), cov, design(xs)))
    t = scipy.stats.t.ppf(0.95, k - m)
    band = robust.predict(xs, interval="confidence", level=0.9)
    assert robust.dof == k - m
    assert_allclose(band.upper - band.fit, t * se, rtol=1e-6)
    sigma = np.sqrt(r[inside] @ r[inside] / (k - m))
    assert robust.sigma == pytest.approx(sigma, rel=1e-9)
    pred = robust.predict(xs, interval="prediction", level=0.9)
    assert_allclose(pred.upper - pred.fit, t * np.sqrt(se**2 + sigma**2), rtol=1e-6)
    # The covariance in the original units: an affine change of basis of statsmodels'.
    if offset == 0.0:
        ref = sm.OLS(y, np.vander(x, 4, increasing=True)).fit()
        assert_allclose(f.conf_int(0.95), ref.conf_int(0.05), rtol=1e-7)
        assert_allclose(f.stderr, ref.bse, rtol=1e-7)
    else:
        assert np.isfinite(f.stderr).all() and (f.stderr > 0).all()


def test_summary_matches_statsmodels():
    x, y = light_curve(0.0, seed=2)
    f = kvro.fit(x, y, 2, method="ols")
    ref = sm.OLS(y, np.vander(x, 3, increasing=True)).fit()
    table = f.summary(level=0.9).as_frame()
    assert table.index.tolist() == f.terms == ["1", "x", "x^2"]
    assert_allclose(table["t"], ref.tvalues, rtol=1e-6)
    assert_allclose(table["P>|t|"], ref.pvalues, rtol=1e-6, atol=1e-300)
    assert_allclose(table[["[0.05", "0.95]"]], ref.conf_int(0.1), rtol=1e-7)
    text = str(f.summary())
    assert f"degrees of freedom {len(x) - 3}" in text and "P>|t|" in text


def test_student_t_against_scipy():
    for df in [1, 2, 3, 7, 30, 250, 4_000, 99_999, 1e5, 3e6, 1e12]:
        p = np.array([1e-12, 1e-4, 0.025, 0.3, 0.5, 0.8, 0.975, 1 - 1e-9])
        assert_allclose([t_ppf(q, df) for q in p], scipy.stats.t.ppf(p, df), rtol=1e-11)
        t = np.array([-4.0, -0.5, 0.0, 0.7, 2.0, 6.0, 40.0])
        assert_allclose([t_sf(v, df) for v in t], scipy.stats.t.sf(t, df), rtol=1e-11)
    assert np.isnan(t_ppf(0.5, 0)) and np.isnan(t_sf(1.0, -1))


def test_rank_below_the_coefficients_warns_and_gives_nan_uncertainty():
    # Three distinct x values cannot determine a cubic.
    x = np.repeat([1.0, 2.0, 4.0], 10)
    y = np.log(x) + np.random.default_rng(0).normal(0.0, 0.01, 30)
    for method in ("ols", "robust"):
        with pytest.warns(kvro.FitWarning, match="rank 3, below its 4 coefficients"):
            f = kvro.fit(x, y, 3, method=method)
        assert np.isnan(f.cov).all() and np.isnan(f.stderr).all()
        assert np.isnan(f.predict([1.5], interval="confidence").lower).all()
        # The fitted values at the data are least squares': the means at each x (for the
        # robust fit, its weighted means, all near them).
        assert_allclose(f([1.0, 2.0, 4.0]), y.reshape(3, 10).mean(axis=1), atol=5e-3)


def test_weights_are_numpy_polyfits_squared_and_reach_the_robust_steps():
    rng = np.random.default_rng(4)
    x = np.geomspace(0.1, 1000.0, 50)  # a calibration over four decades
    truth = 0.3 + 2.0 * x
    y = truth * (1.0 + rng.normal(0.0, 0.02, 50))  # 2 % proportional noise
    w = 1.0 / (0.02 * truth) ** 2
    coef, cov = np.polyfit(x, y, 1, w=np.sqrt(w), cov="unscaled")
    f = kvro.fit(x, y, 1, weights=w, method="ols")
    assert_allclose(f.coef, coef[::-1], rtol=1e-9)
    # The robust fit's final biweight step weighs clean rows a little below 1.
    r = kvro.fit(x, y, 1, weights=w)
    assert r.inliers.all()
    assert_allclose(r.coef, coef[::-1], rtol=1e-3)
    # A common factor changes nothing but the scale of a point of weight 1.
    for method in ("ols", "robust"):
        f, g = (kvro.fit(x, y, 1, weights=k * w, method=method) for k in (1.0, 4.0))
        assert_allclose(g.cov, f.cov, rtol=1e-9)
        assert g.sigma == pytest.approx(2.0 * f.sigma)
        assert g.residual_scale == pytest.approx(2.0 * f.residual_scale)
    # Unweighted, the large values look like outliers; weighted, none is lost.
    assert (~kvro.fit(x, y, 1).inliers).sum() > 10
    y[[5, 25, 45]] *= 1.5
    f = kvro.fit(x, y, 1, weights=w)
    assert_array_equal(np.flatnonzero(~f.inliers), [5, 25, 45])
    # Weight 0 leaves a row out, as a missing value does.
    w[7] = 0.0
    z = kvro.fit(x, y, 1, weights=w, method="ols")
    assert z.dropped[7] and not z.inliers[7] and z.dropped.sum() == 1


def test_missing_rows_are_named_or_left_out_and_kept_in_place():
    x, y = light_curve(0.0, n=60, seed=5)
    y[[3, 40]] = np.nan
    x = x.copy()
    x[10] = np.nan
    with pytest.raises(kvro.DataError, match="x has a missing value .* at row 10"):
        kvro.fit(x, y, 2)
    frame = pd.DataFrame({"T": x, "P": np.ones(60)}, index=np.arange(100, 160))
    frame.loc[110, "T"] = 1.0
    with pytest.raises(kvro.DataError, match=r"y has a missing value .* at row 3 \(index 103\)"):
        kvro.fit(frame[["T"]], pd.Series(y, index=frame.index, name="y"), 2)
    f = kvro.fit(x, y, 2, missing="drop")
    gone = np.isnan(x) | np.isnan(y)
    assert_array_equal(f.dropped, gone)
    assert f.inliers.size == 60 and not f.inliers[gone].any() and f.weights[gone].sum() == 0
    ref = kvro.fit(x[~gone], y[~gone], 2)
    assert_array_equal(f.coef_unit, ref.coef_unit)
    assert_array_equal(f.inliers[~gone], ref.inliers)
    with pytest.raises(kvro.DataError, match="infinite value at row 2"):
        kvro.fit(np.arange(5.0), [0.0, 1.0, np.inf, 3.0, 4.0], 1, missing="drop")


def test_missing_rows_in_group_and_command_line_outputs(tmp_path, capsys):
    rng = np.random.default_rng(6)
    t = np.tile(np.linspace(0.0, 1.0, 30), 2)
    y = 1.0 + t + rng.normal(0.0, 0.01, 60)
    y[[4, 35]] = np.nan
    data = pd.DataFrame({"k": np.repeat(["a", "b"], 30), "t": t, "y": y})
    res, points = kvro.fit_groups(data, "k", "t", "y", 1, points=True, workers=1)
    assert res["error"].str.contains("column 'y' has a missing value").all()
    data["w"] = 1.0
    data.loc[10, "w"] = np.nan  # a row with y but no weight
    res, points = kvro.fit_groups(
        data, "k", "t", "y", 1, weights="w", missing="drop", points=True, workers=1
    )
    assert res["error"].isna().all() and res["n_inliers"].tolist() == [28, 29]
    assert points.index.equals(data.index)
    gone = [4, 10, 35]
    assert np.isnan(points["residual"].to_numpy()[gone]).all()
    assert not points["inlier"].to_numpy()[gone].any() and points["inlier"].sum() == 57
    assert (res[["se_c0", "se_c1"]] > 0).all().all() and res["dof"].tolist() == [26, 27]
    # The command line: every input row in the per-point table, in order.
    data.loc[8, "y"] = np.nan
    data.loc[10, "w"] = 1.0
    data.loc[20, "w"] = np.nan  # a row with y but no weight
    data.to_csv(tmp_path / "d.csv", index=False)
    argv = ["fit", tmp_path / "d.csv", "--x", "t", "--y", "y", "--deg", "1"]
    argv += ["--weights", "w", "--out", tmp_path / "o.csv"]
    assert cli.main([str(a) for a in argv]) == 1
    assert "line 6, column 'y'" in capsys.readouterr().err
    assert cli.main([str(a) for a in [*argv, "--missing", "drop"]]) == 0
    out = pd.read_csv(tmp_path / "o.csv")
    assert len(out) == 60 and out["t"].equals(data["t"])
    left_out = [4, 8, 20, 35]
    assert out["residual"][left_out].isna().all() and (out["inlier"][left_out] == 0).all()
    assert out["residual"].drop(left_out).notna().all()


def test_frames_keep_their_names_and_predict_picks_columns_by_name():
    rng = np.random.default_rng(7)
    df = pd.DataFrame({"T": rng.uniform(0.0, 1.0, 80), "P": rng.uniform(2.0, 3.0, 80)})
    y = 1.0 + df["T"] * df["P"] + rng.normal(0.0, 0.01, 80)
    f = kvro.fit(df[["T", "P"]], y, 2)
    assert f.x_names == ("T", "P") and "T*P" in f.terms
    assert_allclose(f.predict(df[["P", "T"]]), f.predict(df[["T", "P"]].to_numpy()))
    with pytest.raises(kvro.DataError, match="no column 'P'"):
        f.predict(df[["T"]].assign(Q=1.0))
    with pytest.raises(kvro.DataError, match="3 columns"):
        f.predict(np.ones((2, 3)))
    g = kvro.fit(pl.from_pandas(df[["T", "P"]]), y.to_numpy(), 2)
    assert g.x_names == f.x_names and g == kvro.fit(df[["T", "P"]], y.to_numpy(), 2)
    assert_allclose(f.predict(pl.from_pandas(df[["P", "T"]])), f.predict(df))
    res = kvro.fit_groups(pl.from_pandas(df.assign(k=1, y=y)), "k", ["T", "P"], "y", 2, workers=1)
    assert type(res).__module__.startswith("polars") and res["c1_1"][0] == pytest.approx(1, 1e-2)


@pytest.mark.parametrize(
    ("x", "y", "message"),
    [
        (np.arange(5.0) + 1j, np.arange(5.0), "x is complex"),
        (np.arange(5.0), [10**400, 1, 2, 3, 4], "y holds a number beyond double precision"),
        (np.arange("2024-01-01", "2024-01-06", dtype="datetime64[D]"), np.arange(5.0), "dates"),
        (pd.Series(pd.date_range("2024", periods=5)), np.arange(5.0), "dates"),
        (pd.Series(np.arange(5.0)), pd.Series(np.arange(5.0), index=range(1, 6)), "indexes"),
        (np.ma.masked_array(np.arange(5.0), [0, 0, 1, 0, 0]), np.arange(5.0), "at row 2"),
    ],
)
def test_input_that_would_be_read_wrongly_is_refused(x, y, message):
    with pytest.raises(kvro.DataError, match=message):
        kvro.fit(x, y, 1)


def test_a_masked_value_is_a_missing_value_and_options_never_overflow():
    x = np.ma.masked_array(np.arange(6.0), [0, 0, 1, 0, 0, 0])
    f = kvro.fit(x, 2.0 * np.arange(6.0), 1, missing="drop", method="ols")
    assert_array_equal(f.dropped, np.ma.getmaskarray(x)) and f.coef[1] == pytest.approx(2.0)
    for option in ("gamma1", "gamma2", "step_size"):
        with pytest.raises(ValueError, match=option):
            kvro.fit(np.arange(6.0), np.arange(6.0), 1, **{option: 10**400})
    with pytest.raises(ValueError, match="level"):
        f.conf_int(1.5)


def test_a_fit_is_frozen_equal_by_value_and_survives_dict_json_and_pickle():
    x, y = light_curve(6e4, seed=8)
    y[[2, 9]] = np.nan
    f = kvro.fit(pd.DataFrame({"mjd": x}), y, "auto", max_deg=4, missing="drop")
    for g in (
        pickle.loads(pickle.dumps(f)),
        kvro.PolyFit.from_dict(json.loads(json.dumps(f.to_dict(), allow_nan=False))),
    ):
        assert g == f and hash(g) == hash(f)
        assert g.x_names == ("mjd",) and g.degree_scores == f.degree_scores
        assert_array_equal(g.cov, f.cov) and g.coef.flags.writeable is False
        assert g.x_map.center.flags.writeable is False
    assert f != kvro.fit(x[:-1], y[:-1], f.deg, missing="drop")
    # The same numbers without the column's name: another fit.
    assert f != kvro.fit(x, y, f.deg, missing="drop", max_deg=4)
    with pytest.raises(ValueError):
        f.x_map.half_width[0] = 1.0
    with pytest.raises(ValueError, match="no entry 'coef_unit'"):
        kvro.PolyFit.from_dict({k: v for k, v in f.to_dict().items() if k != "coef_unit"})


def test_pictures_draw_into_the_given_axes():
    figure = pytest.importorskip("matplotlib.figure")
    x, y = light_curve(0.0, n=60)
    f = kvro.fit(x, y, 3)
    axes = figure.Figure().subplots(1, 3)
    for ax, kind in zip(axes, ("fit", "residuals", "qq"), strict=True):
        assert f.plot(x, y, ax=ax, kind=kind) is ax
    # The band is the prediction interval: each corner on its lower or upper bound.
    corners = axes[0].collections[-1].get_paths()[0].vertices
    band = f.predict(corners[:, 0], interval="prediction")
    gap = np.minimum(np.abs(corners[:, 1] - band.lower), np.abs(corners[:, 1] - band.upper))
    assert gap.max() < 1e-9
    # The outliers are marked: red crosses at the rows the fit left out.
    crosses = axes[0].collections[1].get_offsets()
    assert len(crosses) == (~f.inliers).sum()
    with pytest.raises(ValueError, match="needs the data"):
        f.plot(ax=axes[1], kind="residuals")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.plot(ax=axes[0], band=None)  # the curve alone, over the data's range
