"""The robust engine against a plain NumPy reference of each of its steps, its batch of
groups, and what the seed and the search budget may and may not change."""

import math
import warnings

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import kvro
from kvro import _engine, basis

MAD_TO_SIGMA = 1.482602218505602
TUNINGS = (4.685, 6.0, 8.0, 12.0)


def settings(deg, dims=1, **over):
    powers = basis.monomial_powers(deg, dims, "total")
    R1, R2 = basis.penalties(deg, dims, "total")
    s = dict(
        powers=powers.astype(np.int32), R1=R1, R2=R2, gamma1=0.0, gamma2=1e-3, H=20,
        classifier_rows=2000, light=[12, 120, 150, 3], full=[25, 200, 300, 5], step_size=0.05,
    )  # fmt: skip
    return s | over


def data(n=300, share=0.25, seed=0, noise=0.05):
    rng = np.random.default_rng(seed)
    x = rng.uniform(2.0, 6.0, n)
    y = 1.0 + 0.5 * x - 0.2 * x**2 + 0.01 * x**3 + rng.normal(0.0, noise, n)
    bad = rng.random(n) < share
    y[bad] += rng.uniform(1.0, 4.0, bad.sum())
    return x, y, bad


def canonical(r, x, y, powers):
    u = (x[:, None] - r["x_center"]) / r["x_half"]
    return basis.design(u, powers), (y - r["y_center"]) / r["y_scale"]


def inlier_sigma(res, m):
    k = res.size
    return MAD_TO_SIGMA * np.median(np.abs(res - np.median(res))) * math.sqrt(k / (k - m))


def biweight(u, c):
    return np.where(np.abs(u) < c, (1 - (u / c) ** 2) ** 2, 0.0)


def wls(X, v, w):
    sw = np.sqrt(w)
    return np.linalg.lstsq(X * sw[:, None], v * sw, rcond=None)[0]


def tau(X, v, b, s, c):
    """The estimated variance factor by which the final step chooses its tuning constant."""
    n, m = X.shape
    u = (v - X @ b) / s
    t = (u / c) ** 2
    inside = t < 1
    psi2 = np.where(inside, (u * (1 - t) ** 2) ** 2, 0.0)
    d = np.where(inside, (1 - t) * (1 - 5 * t), 0.0)
    K = 1 + m / n * d.var() / d.mean() ** 2
    return K**2 * s**2 * psi2.mean() / d.mean() ** 2 * n / (n - m)


@pytest.mark.parametrize("seed", [0, 1])
def test_each_step_against_a_plain_reference(seed):
    x, y, bad = data(seed=seed)
    s = settings(3)
    r = _engine.fit(x[:, None], y, None, seed=seed, **s)
    X, v = canonical(r, x, y, s["powers"])
    m = X.shape[1]
    # The classifier's fit is the fixed point of its refits: least squares on its inliers,
    # which are the rows within clip sigmas of it, sigma measured on them.
    b0, inl = r["classifier_coef_unit"], r["classifier_inliers"]
    assert_allclose(b0, np.linalg.lstsq(X[inl], v[inl], rcond=None)[0], rtol=1e-9, atol=1e-12)
    res = v - X @ b0
    sigma = inlier_sigma(res[inl], m)
    assert r["clip"] in (2.0, 3.0, 4.0)
    assert_array_equal(inl, np.abs(res) < r["clip"] * sigma)
    assert r["scale"] == pytest.approx(sigma, rel=1e-12)
    assert (inl == ~bad).mean() > 0.97
    # The final step's tuning constant: the smallest variance after three steps from b0.
    trial = {}
    for c in TUNINGS:
        b = b0
        for _ in range(3):
            b = wls(X, v, biweight((v - X @ b) / sigma, c))
        trial[c] = tau(X, v, b, sigma, c)
    assert r["tuning"] == min(trial, key=trial.get)
    # The result is a fixed point of the biweight at that constant and scale, its weights
    # those of its residuals, its inliers those within min(clip, tuning) scales.
    b = r["coef_unit"]
    u = (v - X @ b) / sigma
    assert_allclose(r["weights"], biweight(u, r["tuning"]), atol=1e-9)
    assert_allclose(b, wls(X, v, r["weights"]), rtol=1e-7, atol=1e-10)
    assert_array_equal(r["inliers"], np.abs(u) < min(r["clip"], r["tuning"]))
    # The coefficients in original units are the same polynomial.
    assert_allclose(np.polynomial.polynomial.polyval(x, r["coef"]), r["fitted"], rtol=1e-9)


def test_the_final_step_keeps_a_cluster_the_classifier_left_out():
    # A curve of degree 7 with a cluster 15 noise sd above its top over the last tenth of
    # x. The classifier leaves the cluster out; the widest biweight, smallest in variance
    # after the trial steps, converges from Huber's start (which the cluster pulls) to a
    # curve bent into the cluster, 0.27 from the truth. The final step must not take it.
    rng = np.random.default_rng(12)
    shift = rng.uniform(-0.25, 0.25)
    c = np.polynomial.chebyshev.chebinterpolate(lambda t: np.tanh(3 * (t - shift)), 7)

    def truth(x):
        return np.polynomial.chebyshev.chebval(x / 5 - 1, c)

    x = rng.uniform(0.0, 10.0, 100)
    x[:10] = rng.uniform(9.0, 10.0, 10)
    y = truth(x) + rng.normal(0.0, 0.1, 100)
    y[:10] = truth(x[:10]).max() + 1.5 + rng.normal(0.0, 0.1, 10)
    r = _engine.fit(x[:, None], y, None, seed=0, **settings(7))
    assert not r["classifier_inliers"][:10].any() and r["classifier_inliers"][10:].all()
    assert not r["inliers"][:10].any() and (r["weights"][:10] == 0).all()
    grid = np.linspace(0.0, 10.0, 201)
    error = np.polynomial.polynomial.polyval(grid, r["coef"]) - truth(grid)
    assert np.sqrt(np.mean(error**2)) < 0.05


def test_weights_are_inverse_variances():
    # Weighting a row by w is scaling it by sqrt(w); w = 4 on a row counts like the row's
    # residual at twice its size, and a weight of 0 leaves the row out of the fit.
    x, y, _ = data(n=120, share=0.1, seed=3)
    w = np.random.default_rng(4).uniform(0.5, 2.0, x.size)
    s = settings(2)
    r = _engine.fit(x[:, None], y, w, seed=1, **s)
    X, v = canonical(r, x, y, s["powers"])
    sw = np.sqrt(w)
    fitted = wls(X * sw[:, None], v * sw, r["weights"])
    assert_allclose(r["coef_unit"], fitted, rtol=1e-7, atol=1e-10)
    w0 = w.copy()
    w0[:10] = 0.0
    out = _engine.fit(x[:, None], y, w0, seed=1, **s)
    rest = _engine.fit(x[10:, None], y[10:], w[10:], seed=1, **s)
    assert out["coef_unit"].tobytes() == rest["coef_unit"].tobytes()
    assert not out["inliers"][:10].any() and (out["weights"][:10] == 0).all()
    assert "weights" in _engine.fit(x[:, None], y, -w, seed=1, **s)["error"]


def test_the_full_search_runs_only_on_an_open_question():
    # Clean data: the light search agrees with least squares, so the full search's
    # settings cannot matter.
    x, y, _ = data(n=200, share=0.0, seed=5)
    a = _engine.fit(x[:, None], y, None, seed=3, **settings(3))
    b = _engine.fit(x[:, None], y, None, seed=3, **settings(3, full=[3, 5, 5, 1]))
    assert not a["escalated"] and a["coef_unit"].tobytes() == b["coef_unit"].tobytes()
    # Half of the rows scattered widely about a curve: the light search lands on a set of
    # inliers none of the other candidates share, at no worse an energy; the full search
    # then runs, and its settings reach the result.
    rng = np.random.default_rng(0)
    x = rng.uniform(-1.0, 1.0, 60)
    y = np.cos(3 * x) + rng.normal(0.0, 0.05, 60)
    k = rng.integers(15, 30)
    y[:k] += rng.uniform(-2.0, 2.0, k)
    c = _engine.fit(x[:, None], y, None, seed=3, **settings(4))
    d = _engine.fit(x[:, None], y, None, seed=3, **settings(4, full=[10, 50, 50, 2]))
    assert c["escalated"] and d["escalated"]
    assert c["coef_unit"].tobytes() != d["coef_unit"].tobytes()


def test_the_seed_reaches_the_search_and_nothing_else_varies():
    # A steep curve at degree 7 on 80 rows, 30 of them scattered: the searches decide.
    rng = np.random.default_rng(1)
    x = rng.uniform(0.0, 10.0, 80)
    y = np.tanh(0.6 * (x - 5.0)) + rng.normal(0.0, 0.1, x.size)
    y[:30] += rng.uniform(-3.0, 3.0, 30)
    fits = [kvro.fit(x, y, 7, seed=s) for s in range(6)]
    assert len({f.coef.tobytes() for f in fits}) > 1
    again = kvro.fit(x, y, 7, seed=3)
    assert again.coef.tobytes() == fits[3].coef.tobytes()
    assert again.weights.tobytes() == fits[3].weights.tobytes()


def test_a_batch_keeps_going_past_failing_groups():
    x, y, _ = data(n=90, share=0.1, seed=6)
    parts = [
        (x[:40], y[:40]),
        (np.full(5, 3.0), y[:5]),  # a constant x
        (x[:3], y[:3]),  # fewer rows than coefficients
        (x[40:], np.where(np.arange(50) == 7, np.nan, y[40:])),  # a missing value
        (x[40:], y[40:]),
    ]
    xs = np.concatenate([p[0] for p in parts])
    ys = np.concatenate([p[1] for p in parts])
    offsets = np.cumsum([0] + [len(p[1]) for p in parts])
    s = settings(3)
    batch = _engine.fit_batch(xs[:, None], ys, None, offsets, [1, 2, 3, 4, 5], threads=2, **s)
    err = batch["error"]
    assert err[0] is None and err[4] is None
    assert "constant" in err[1] and "too few" in err[2] and "finite" in err[3]
    assert np.isnan(batch["coef"][1:4]).all() and not batch["inliers"][40:98].any()
    for g in (0, 4):
        rows = slice(offsets[g], offsets[g + 1])
        one = _engine.fit(xs[rows, None], ys[rows], None, seed=g + 1, **s)
        assert one["coef"].tobytes() == batch["coef"][g].tobytes()
        assert_array_equal(one["inliers"], batch["inliers"][rows])


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"offsets": [0, 5]}, "offsets"),
        ({"offsets": [0, 60, 40, 90], "seeds": [1, 2, 3]}, "decrease"),
        ({"seeds": [1]}, "seed"),
        ({"powers": np.array([[1], [0]], dtype=np.int32)}, "constant"),
        ({"R1": np.eye(3)}, "R1"),
        ({"light": [0, 1, 1, 1]}, "chain"),
        ({"x": np.zeros((90, 2))}, "x must be"),
    ],
)
def test_the_batch_refuses_inconsistent_arguments(change, message):
    x, y, _ = data(n=90, seed=7)
    args = dict(x=x[:, None], y=y, w=None, offsets=[0, 40, 90], seeds=[1, 2], threads=1)
    args |= settings(1) | change
    with pytest.raises(ValueError, match=message):
        _engine.fit_batch(**args)


def test_the_options_of_fit_reach_the_engine(monkeypatch):
    seen = {}
    real = _engine.fit

    def spy(*args, **kwargs):
        seen.update(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(_engine, "fit", spy)
    x, y, _ = data(n=80, seed=9)
    opts = dict(gamma1=0.01, gamma2=0.02, H=7, classifier_rows=50, seed=5, n_chains=9)
    kvro.fit(x, y, 2, n_warmup=11, n_deep=13, n_elite=2, step_size=0.1, **opts)
    assert (seen["gamma1"], seen["gamma2"], seen["H"]) == (0.01, 0.02, 7)
    assert (seen["classifier_rows"], seen["seed"]) == (50, 5)
    assert seen["full"] == [9, 11, 13, 2] and seen["step_size"] == 0.1
    R1, R2 = basis.penalties(2, 1, "total")
    assert seen["R1"] is R1 and seen["R2"] is R2
    kvro.fit(x, y, 2, classifier_rows=None)
    assert seen["classifier_rows"] == 0  # every row


def test_a_classification_worse_than_least_squares_warns():
    # Twenty rows of pure noise at degree 3: no set of inliers stands out.
    rng = np.random.default_rng(141)
    rng.integers(8, 40, size=2)
    x, y = rng.normal(size=20), rng.normal(size=20)
    with pytest.warns(kvro.FitWarning, match="fewer points close to its curve than least squares"):
        kvro.fit(x, y, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kvro.fit(*data(n=100, seed=1)[:2], 3)


def test_groups_get_the_fit_of_their_rows_with_weights_and_standard_errors():
    pd = pytest.importorskip("pandas")
    x, y, _ = data(n=120, share=0.15, seed=12)
    w = np.random.default_rng(13).uniform(0.5, 2.0, x.size)
    frame = pd.DataFrame({"k": np.repeat(["a", "b"], 60), "t": x, "y": y, "w": w})
    res = kvro.fit_groups(frame, "k", "t", "y", 2, weights="w", workers=2)
    for i, key in enumerate("ab"):
        g = frame[frame["k"] == key].sort_values(["t", "y", "w"])
        f = kvro.fit(g["t"].to_numpy(), g["y"].to_numpy(), 2, weights=g["w"].to_numpy(),
                     seed=kvro.groups._seed(42, (key,)))  # fmt: skip
        row = res.iloc[i]
        assert_allclose(row[["c0", "c1", "c2"]].to_numpy(float), f.coef, rtol=1e-9)
        assert_allclose(row[["se_c0", "se_c1", "se_c2"]].to_numpy(float), f.stderr, rtol=1e-6)
        assert row["dof"] == f.dof and row["n_inliers"] == f.inliers.sum()
        assert row["residual_scale"] == pytest.approx(f.residual_scale, rel=1e-12)
