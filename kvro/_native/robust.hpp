// The robust fit of a polynomial to data with gross outliers, for one data set and for a
// batch of groups: canonical scaling, the sampler as a classifier of inliers, least-squares
// refits, an adaptive Tukey-biweight final step, robustness weights and the covariance.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <string>
#include <vector>

#include "interrupt.hpp"

namespace kvro {

/// Settings of one robust fit; every data set of a batch shares them.
struct RobustSettings {
    /// Exponents of each monomial, m by d (row j: the powers of term j).
    Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic> powers;
    /// Smoothness penalties of the energy on [-1, 1]^d (m by m), with their weights.
    Eigen::MatrixXd R1;
    Eigen::MatrixXd R2;
    double gamma1 = 0.0;
    double gamma2 = 0.0;
    int H = 20;
    /// Rows the classifier sees at most; 0: all rows.
    std::int64_t classifier_rows = 2000;
    /// The light search, and the full one run when the light search and least squares
    /// disagree: chains, warm-up steps, deep steps, elites; and the step size.
    int light[4] = {12, 120, 150, 3};
    int full[4] = {25, 200, 300, 5};
    double step_size = 0.05;
};

/// What a robust fit gives, in canonical units (x of each column mapped onto [-1, 1],
/// y centred on its median and divided by its scale) unless said otherwise.
struct RobustResult {
    std::string error;  ///< empty on success; the reason the data cannot be fitted otherwise
    Eigen::VectorXd coef_unit;       ///< coefficients of the monomials of the canonical x
    Eigen::VectorXd coef, stderr_;   ///< the coefficients and standard errors in original units
    Eigen::VectorXd x_center, x_half;  ///< x = center + half * u, per column
    double y_center = 0.0, y_scale = 1.0;
    Eigen::MatrixXd cov_unit;  ///< covariance of coef_unit (NaN when not identifiable)
    double scale = 0.0;        ///< residual scale of the inliers (of a row of weight 1)
    double sigma = 0.0;        ///< the noise's standard deviation, for prediction (the same)
    double dof = 0.0;          ///< degrees of freedom of the covariance
    int rank = 0;              ///< numerical rank of the design
    double tuning = 0.0;       ///< the biweight's tuning constant, in units of `scale`
    double clip = 0.0;         ///< the classifier's final clip, in units of `scale`
    int n_refits = 0;          ///< rounds of least squares and of the final step
    bool escalated = false;    ///< whether the full search ran
    bool worse_than_ls = false;  ///< the classifier's energy of the result exceeds least squares'
    double seconds = 0.0;        ///< wall time of the fit
    // The core's hit rate, MDL score and penalised MDL score of the result.
    double hit_rate = 0.0, mdl = 0.0, mdl_penalised = 0.0;
    /// The classifier's fit before the final step: coefficients and, per row used (weight
    /// > 0, in input order), the inlier flag.
    Eigen::VectorXd classifier_coef_unit;
    std::vector<std::uint8_t> classifier_inliers;
    // Per row, in input order: fitted value (original units), inlier flag, weight.
    Eigen::VectorXd fitted;
    std::vector<std::uint8_t> inliers;
    Eigen::VectorXd weights;
};

/// One data set: n rows of d x columns (column-major, column stride `x_stride`), y, and
/// optional inverse-variance weights (null: all 1; a zero weight leaves its row out).
struct RobustData {
    const double* x = nullptr;
    Eigen::Index x_stride = 0;
    const double* y = nullptr;
    const double* w = nullptr;
    Eigen::Index n = 0;
};

/// The robust fit of one data set. Bad data give `error`, never an exception; throws
/// Interrupted when `intr` asks to stop.
RobustResult robust_fit(const RobustData& data, const RobustSettings& s, std::uint64_t seed,
                        Interrupt& intr);

/// Fits groups[g] for every g on `threads` OpenMP threads (0: the runtime's default), one
/// group per thread at a time with dynamic scheduling; the results do not depend on the
/// thread count. With `canonical_order`, each group's rows are fitted sorted by the x
/// columns, then y, then the weight (per-row results in the given order), so that a fit
/// does not depend on the order of its rows. The calling thread polls `intr`. Throws
/// Interrupted when it asks to stop.
std::vector<RobustResult> robust_fit_batch(const std::vector<RobustData>& groups,
                                           const RobustSettings& s,
                                           const std::vector<std::uint64_t>& seeds, int threads,
                                           bool canonical_order, Interrupt& intr);

/// Matrix A with coef = A coef_unit for the monomials `powers` of x instead of
/// u = (x - center) / half; entries that overflow are infinite.
Eigen::MatrixXd to_original_units(const Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic>& powers,
                                  const Eigen::VectorXd& center, const Eigen::VectorXd& half);

}  // namespace kvro
