"""
A scikit-learn pipeline and a grid search over the degree
=========================================================

An assay's response grows with the logarithm of the concentration, bending at both
ends. :class:`kvro.sklearn.PolynomialRegressor` sits in a scikit-learn pipeline
after a log transform, and a grid search chooses its degree by cross-validation.

The score matters. The default score of a regressor, R², averages squared errors
over the held-out folds, and those folds hold outliers too: a fit that follows
the good points scores as badly on them as one that does not, and the choice of
degree becomes noise. :data:`kvro.sklearn.robust_scorer` scores the held-out rows
by the mean of the smallest half of their squared errors, which the outliers cannot
drive up.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

from kvro.sklearn import PolynomialRegressor, robust_scorer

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

grid = {"polynomialregressor__deg": list(range(1, 10))}
folds = KFold(5, shuffle=True, random_state=0)
searches = {
    "robust_scorer": GridSearchCV(model, grid, scoring=robust_scorer, cv=folds),
    "R²": GridSearchCV(model, grid, cv=folds),
}
for name, search in searches.items():
    search.fit(conc, response)
    print(f"{name:22s} chooses degree {search.best_params_['polynomialregressor__deg']}")

# %%
# The scores of every degree. The trimmed squared error falls until the curve is
# followed and then stays flat. R² barely tells the degrees apart, and where it
# does, it is not for the curve's sake: the squared errors of the outliers in each
# held-out fold outweigh everything else, whatever the fit, so the degree it picks
# is not one the data ask for.

trimmed = -searches["robust_scorer"].cv_results_["mean_test_score"]
r2 = searches["R²"].cv_results_["mean_test_score"]
degrees = grid["polynomialregressor__deg"]
print("degree  trimmed squared error      R²")
for d, a, b in zip(degrees, trimmed, r2, strict=True):
    print(f"{d:6d}  {a:21.2e}  {b:6.3f}")

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), layout="constrained")
left.semilogy(degrees, trimmed, "o-", color="tab:blue")
left.set_xlabel("degree")
left.set_ylabel("trimmed squared error (robust_scorer)", color="tab:blue")
twin = left.twinx()
twin.plot(degrees, r2, "s--", color="tab:orange")
twin.set_ylabel("R²", color="tab:orange")

best = searches["robust_scorer"].best_estimator_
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
# The chosen model's :class:`kvro.PolyFit` is the ``fit_`` of the pipeline's last
# step, with its summary (in units of log10 of the concentration):

print(fit.summary())
