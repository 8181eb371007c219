"""
A scikit-learn pipeline and a grid search over the degree
=========================================================

An assay's response grows with the logarithm of the concentration, bending at both
ends. :class:`kvro.sklearn.PolynomialRegressor` sits in a scikit-learn pipeline
after a log transform, and a grid search chooses its degree by cross-validation.

The score matters. The default score of a regressor, R², averages squared errors
over the held-out folds, and those folds hold outliers too: a fit that follows
the good points scores as badly on them as one that does not, and the choice of
degree becomes noise. A robust score, here the median absolute error, looks at the
good points only.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.metrics import make_scorer, median_absolute_error
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

from kvro.sklearn import PolynomialRegressor

rng = np.random.default_rng(8)
conc = np.geomspace(0.01, 100.0, 160).reshape(-1, 1)  # µM
u = np.log10(conc[:, 0])
response = 0.5 + 1.1 * np.tanh(0.9 * u) + rng.normal(0.0, 0.03, u.size)
bad = rng.random(u.size) < 0.12
response[bad] += rng.choice([-1.0, 1.0], bad.sum()) * rng.uniform(0.5, 2.0, bad.sum())

model = make_pipeline(FunctionTransformer(np.log10), PolynomialRegressor())
print(model)

# %%
# The grid search, once with the robust score and once with R². The folds are
# shuffled, so that every fold spans the whole range of concentrations.

robust_score = make_scorer(median_absolute_error, greater_is_better=False)
grid = {"polynomialregressor__deg": list(range(1, 10))}
folds = KFold(5, shuffle=True, random_state=0)
searches = {
    "median absolute error": GridSearchCV(model, grid, scoring=robust_score, cv=folds),
    "R²": GridSearchCV(model, grid, cv=folds),
}
for name, search in searches.items():
    search.fit(conc, response)
    print(f"{name:22s} chooses degree {search.best_params_['polynomialregressor__deg']}")

# %%
# The scores of every degree. The median absolute error falls until the curve is
# followed and then stays flat. R² hardly moves: the squared errors of the outliers
# in each held-out fold outweigh everything else, whatever the fit, so the degree
# it picks is not one the data ask for.

mae = -searches["median absolute error"].cv_results_["mean_test_score"]
r2 = searches["R²"].cv_results_["mean_test_score"]
degrees = grid["polynomialregressor__deg"]
print("degree  median abs. error      R²")
for d, a, b in zip(degrees, mae, r2, strict=True):
    print(f"{d:6d}  {a:17.4f}  {b:6.3f}")

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), layout="constrained")
left.plot(degrees, mae, "o-", color="tab:blue")
left.set_xlabel("degree")
left.set_ylabel("median absolute error", color="tab:blue")
twin = left.twinx()
twin.plot(degrees, r2, "s--", color="tab:orange")
twin.set_ylabel("R²", color="tab:orange")

best = searches["median absolute error"].best_estimator_
fit = best[-1].fit_
grid_c = np.geomspace(0.01, 100.0, 400).reshape(-1, 1)
right.semilogx(conc[fit.inliers], response[fit.inliers], ".", color="0.3", label="data")
right.semilogx(conc[~fit.inliers], response[~fit.inliers], "x", color="tab:red", label="left out")
right.semilogx(grid_c, best.predict(grid_c), color="tab:blue", label=f"degree {fit.deg}")
right.set_xlabel("concentration (µM)")
right.set_ylabel("response")
right.legend()
plt.show()

# %%
# The chosen model is a :class:`kvro.PolyFit` inside the pipeline's last step:

print(fit)
