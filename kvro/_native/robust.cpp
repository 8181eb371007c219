#include "robust.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sampling.hpp"
#include "scoring.hpp"

namespace kvro {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Mask = std::vector<std::uint8_t>;

// Median absolute deviation of a normal sample, divided by its standard deviation.
constexpr double kMadToSigma = 1.482602218505602;

// Inliers of a refit: |residual| < clip * sigma of the current inliers, for each clip in
// turn. A tighter clip is taken only when its energy is lower by kClipMargin (relative)
// plus kClipMarginHits: one more hit lowers the energy by about n / hits, so the absolute
// part asks for a few hits more than chance gives on clean data.
constexpr double kClips[] = {4.0, 3.0, 2.0};
constexpr double kClipMargin = 0.05;
constexpr double kClipMarginHits = 3.0;
constexpr int kMaxRefits = 30;

// The smallest residual scale the fit believes, in canonical units (y's MAD is 1): below it
// residuals are rounding, and exact data are fitted by least squares on every row.
constexpr double kScaleFloor = 1e-10;

// Entries of the design (rows times coefficients) up to which the sampler runs on the
// calling thread alone.
constexpr Index kSmallSearch = 20000;

// Rounds of least squares on the lower (or upper) half of the rows.
constexpr int kHalfRounds = 5;

// The final step's candidate tuning constants of the biweight (in units of the inliers'
// sigma), the steps each gets before their variances are compared, and the cap on the
// iterations of the chosen one.
constexpr double kTunings[] = {4.685, 6.0, 8.0, 12.0};
// Huber's tuning constant of the monotone fit from which the biweight also starts.
constexpr double kHuber = 1.345;
constexpr int kTrialSteps = 3;
constexpr int kMaxFinalSteps = 100;

// Relative margin by which the result's energy must exceed least squares' to be flagged.
constexpr double kWarnMargin = 0.05;

// ---- Kernels whose rounding is fixed by the code ----------------------------------------
//
// A sum over rows runs in eight interleaved lanes (row i goes to lane i mod 8) that are
// combined as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)); products and sums are
// rounded separately (the build does not contract them). The compiler may pack the lanes
// into vector registers of any width without changing a bit, so the results depend
// neither on the instruction set the code is built for nor on the one it runs on, where
// x86-64 picks an AVX2 version of each kernel at run time.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define KVRO_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define KVRO_KERNEL
#endif

constexpr int kLanes = 8;

double combine(const double* a) {
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// Rows per block of the Gram kernel: the block's weighted columns stay in the first cache.
constexpr Index kBlock = 256;

// Lane sums a[k] += sum over the rows i of the block with i mod 8 = k of p_i q_i.
inline void lane_dot(const double* __restrict p, const double* __restrict q, Index len,
                     double* __restrict a) {
    double t[kLanes];
    for (int k = 0; k < kLanes; ++k) t[k] = a[k];
    Index i = 0;
    for (; i + kLanes <= len; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) t[k] += p[i + k] * q[i + k];
    }
    for (int k = 0; i < len; ++i, ++k) t[k] += p[i] * q[i];
    for (int k = 0; k < kLanes; ++k) a[k] = t[k];
}

// G = sum_i w_i q_i q_i^T and rhs = sum_i w_i q_i v_i over the n rows of the column-major
// n by r matrix Q; w null means all ones. The lanes of each entry run over the rows in
// order, so blocking changes nothing; blocks start at multiples of the lane count.
KVRO_KERNEL void weighted_gram(const double* Q, Index n, Index r, const double* w,
                               const double* v, double* G, double* rhs, double* acc,
                               double* wq) {
    const Index pairs = r * (r + 1) / 2 + r;  // the lower triangle, then rhs
    std::fill(acc, acc + pairs * kLanes, 0.0);
    for (Index i0 = 0; i0 < n; i0 += kBlock) {
        const Index len = std::min(kBlock, n - i0);
        for (Index j = 0; j < r; ++j) {
            const double* __restrict q = Q + j * n + i0;
            double* __restrict out = wq + j * kBlock;
            if (w == nullptr) {
                for (Index i = 0; i < len; ++i) out[i] = q[i];
            } else {
                for (Index i = 0; i < len; ++i) out[i] = w[i0 + i] * q[i];
            }
        }
        double* a = acc;
        for (Index j = 0; j < r; ++j) {
            for (Index l = 0; l <= j; ++l, a += kLanes) {
                lane_dot(wq + j * kBlock, Q + l * n + i0, len, a);
            }
        }
        for (Index j = 0; j < r; ++j, a += kLanes) lane_dot(wq + j * kBlock, v + i0, len, a);
    }
    const double* a = acc;
    for (Index j = 0; j < r; ++j) {
        for (Index l = 0; l <= j; ++l, a += kLanes) G[j * r + l] = G[l * r + j] = combine(a);
    }
    for (Index j = 0; j < r; ++j, a += kLanes) rhs[j] = combine(a);
}

// out_i = v_i - sum_j Q_ij c_j, the sum in order of j.
KVRO_KERNEL void residuals(const double* Q, Index n, Index r, const double* c, const double* v,
                           double* out) {
    for (Index i = 0; i < n; ++i) out[i] = 0.0;
    for (Index j = 0; j < r; ++j) {
        const double* q = Q + j * n;
        const double cj = c[j];
        for (Index i = 0; i < n; ++i) out[i] += q[i] * cj;
    }
    for (Index i = 0; i < n; ++i) out[i] = v[i] - out[i];
}

// Sum of a_i b_i over i < n in lanes.
KVRO_KERNEL double dot(const double* a, const double* b, Index n) {
    double acc[kLanes] = {};
    Index i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) acc[k] += a[i + k] * b[i + k];
    }
    for (int k = 0; i < n; ++i, ++k) acc[k] += a[i] * b[i];
    return combine(acc);
}

// A B with every entry summed in order of the inner index: the few small products of the
// engine are written out, since Eigen's vectorised products round differently for
// different instruction sets.
MatrixXd product(const MatrixXd& A, const MatrixXd& B) {
    MatrixXd C(A.rows(), B.cols());
    for (Index j = 0; j < B.cols(); ++j) {
        for (Index i = 0; i < A.rows(); ++i) {
            double t = 0.0;
            for (Index k = 0; k < A.cols(); ++k) t += A(i, k) * B(k, j);
            C(i, j) = t;
        }
    }
    return C;
}

// a -= d * b over n entries.
KVRO_KERNEL void subtract(double* a, const double* b, double d, Index n) {
    for (Index i = 0; i < n; ++i) a[i] -= d * b[i];
}

// ---- The rows of one problem and their orthonormal basis --------------------------------

// The design of a set of rows in canonical units, its pivoted QR factorisation X P = Q R by
// modified Gram-Schmidt with a second orthogonalisation (orthogonal to working precision),
// and the data. Columns of X beyond the numerical rank are not in Q and get coefficient 0.
struct Rows {
    MatrixXd X;  // n by m monomials
    VectorXd v;
    MatrixXd Q;  // n by rank
    MatrixXd R;  // rank by rank, upper triangular, for the pivoted columns
    std::vector<Index> perm;  // pivoted column k is column perm[k] of X
    Index rank = 0;

    Index n() const { return X.rows(); }
    Index m() const { return X.cols(); }
};

void factorise(Rows& s, Interrupt& intr) {
    const Index n = s.n();
    const Index m = s.m();
    MatrixXd A = s.X;
    s.perm.resize(static_cast<std::size_t>(m));
    std::iota(s.perm.begin(), s.perm.end(), Index{0});
    MatrixXd Rfull = MatrixXd::Zero(m, m);
    VectorXd norms(m);
    double first = 0.0;
    Index k = 0;
    for (; k < std::min(n, m); ++k) {
        intr.check(n * (m - k));
        Index p = k;
        for (Index j = k; j < m; ++j) {
            norms[j] = dot(A.col(j).data(), A.col(j).data(), n);
            if (norms[j] > norms[p]) p = j;
        }
        if (p != k) {
            A.col(k).swap(A.col(p));
            Rfull.col(k).swap(Rfull.col(p));
            std::swap(s.perm[static_cast<std::size_t>(k)], s.perm[static_cast<std::size_t>(p)]);
        }
        double* a = A.col(k).data();
        // Second pass against the columns already taken, then the norm.
        for (Index j = 0; j < k; ++j) {
            const double d = dot(s.Q.col(j).data(), a, n);
            subtract(a, s.Q.col(j).data(), d, n);
            Rfull(j, k) += d;
        }
        const double norm = std::sqrt(dot(a, a, n));
        if (k == 0) first = norm;
        // The rank threshold of least squares solvers (numpy.linalg.lstsq's default rcond).
        if (!(norm > static_cast<double>(std::max(n, m)) * 0x1p-52 * first)) break;
        if (k == 0) s.Q.resize(n, std::min(n, m));
        Rfull(k, k) = norm;
        for (Index i = 0; i < n; ++i) s.Q(i, k) = a[i] / norm;
        for (Index j = k + 1; j < m; ++j) {
            const double d = dot(s.Q.col(k).data(), A.col(j).data(), n);
            subtract(A.col(j).data(), s.Q.col(k).data(), d, n);
            Rfull(k, j) = d;
        }
    }
    s.rank = k;
    s.Q.conservativeResize(n, k);
    s.R = Rfull.topLeftCorner(k, k);
}

// Coefficients of the monomials (0 beyond the rank) for coordinates c in the basis Q.
VectorXd monomial_coef(const Rows& s, const VectorXd& c) {
    const Index r = s.rank;
    VectorXd t(r);
    for (Index i = r - 1; i >= 0; --i) {
        double acc = c[i];
        for (Index j = i + 1; j < r; ++j) acc -= s.R(i, j) * t[j];
        t[i] = acc / s.R(i, i);
    }
    VectorXd b = VectorXd::Zero(s.m());
    for (Index k = 0; k < r; ++k) b[s.perm[static_cast<std::size_t>(k)]] = t[k];
    return b;
}

// Solution of the symmetric positive semidefinite system G c = rhs (r by r) by Cholesky with
// symmetric pivoting; pivots below a relative threshold give zero components, so a set of
// rows that spans fewer directions than the basis still has a least-squares solution.
VectorXd solve_psd(MatrixXd G, const VectorXd& rhs) {
    const Index r = G.rows();
    std::vector<Index> piv(static_cast<std::size_t>(r));
    std::iota(piv.begin(), piv.end(), Index{0});
    double top = 0.0;
    for (Index j = 0; j < r; ++j) top = std::max(top, G(j, j));
    const double tol = static_cast<double>(std::max<Index>(r, 1)) * 0x1p-52 * top;
    Index rank = 0;
    for (Index k = 0; k < r; ++k) {
        Index p = k;
        for (Index j = k + 1; j < r; ++j) {
            if (G(j, j) > G(p, p)) p = j;
        }
        if (!(G(p, p) > tol)) break;
        if (p != k) {
            G.row(k).swap(G.row(p));
            G.col(k).swap(G.col(p));
            std::swap(piv[static_cast<std::size_t>(k)], piv[static_cast<std::size_t>(p)]);
        }
        const double d = std::sqrt(G(k, k));
        G(k, k) = d;
        for (Index i = k + 1; i < r; ++i) G(i, k) /= d;
        // The whole trailing block is kept, not one triangle, so that the next pivot's swap
        // of rows and columns moves true entries.
        for (Index j = k + 1; j < r; ++j) {
            for (Index i = k + 1; i < r; ++i) G(i, j) -= G(i, k) * G(j, k);
        }
        rank = k + 1;
    }
    VectorXd y(r);
    for (Index k = 0; k < r; ++k) y[k] = rhs[piv[static_cast<std::size_t>(k)]];
    for (Index k = 0; k < rank; ++k) {
        double acc = y[k];
        for (Index j = 0; j < k; ++j) acc -= G(k, j) * y[j];
        y[k] = acc / G(k, k);
    }
    for (Index k = rank; k < r; ++k) y[k] = 0.0;
    for (Index k = rank - 1; k >= 0; --k) {
        double acc = y[k];
        for (Index j = k + 1; j < rank; ++j) acc -= G(j, k) * y[j];
        y[k] = acc / G(k, k);
    }
    VectorXd c(r);
    for (Index k = 0; k < r; ++k) c[piv[static_cast<std::size_t>(k)]] = y[k];
    return c;
}

// Work space of the least-squares solves of one set of rows.
struct Solver {
    const Rows& s;
    MatrixXd G;
    VectorXd rhs;
    std::vector<double> acc;
    std::vector<double> wq;

    explicit Solver(const Rows& rows)
        : s(rows),
          G(rows.rank, rows.rank),
          rhs(rows.rank),
          acc(static_cast<std::size_t>((rows.rank * (rows.rank + 1) / 2 + rows.rank) * kLanes)),
          wq(static_cast<std::size_t>(rows.rank * kBlock)) {}

    // Coordinates in Q of weighted least squares; w null: all rows alike.
    VectorXd solve(const double* w) {
        weighted_gram(s.Q.data(), s.n(), s.rank, w, s.v.data(), G.data(), rhs.data(), acc.data(),
                      wq.data());
        return solve_psd(G, rhs);
    }

    VectorXd residuals_of(const VectorXd& c) const {
        VectorXd r(s.n());
        residuals(s.Q.data(), s.n(), s.rank, c.data(), s.v.data(), r.data());
        return r;
    }
};

// 1.4826 mad of the residuals r_i with mask[i], times sqrt(k / (k - m)) for the m degrees
// of freedom the fit spent on its k rows: least squares pulls its residuals towards zero,
// and without the correction a small inlier set would shrink itself.
double inlier_sigma(const VectorXd& r, const Mask& mask, Index m) {
    std::vector<double> sel;
    sel.reserve(static_cast<std::size_t>(r.size()));
    for (Index i = 0; i < r.size(); ++i) {
        if (mask[static_cast<std::size_t>(i)]) sel.push_back(r[i]);
    }
    const auto k = static_cast<Index>(sel.size());
    if (k <= m) return std::numeric_limits<double>::infinity();
    // The core's mad, on the one copy: the median, then that of the deviations from it.
    const double med = median_inplace(sel);
    for (double& v : sel) v = std::abs(v - med);
    const double mad_r = median_inplace(std::move(sel));
    return kMadToSigma * mad_r * std::sqrt(static_cast<double>(k) / static_cast<double>(k - m));
}

// Whether value a sorts before b: as numbers, with NaN after every number.
bool before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

Index count(const Mask& mask) { return std::count(mask.begin(), mask.end(), std::uint8_t{1}); }

// The rows at the edge of a band of n rows, that may change sides without the fit changing
// its mind: max(2, 2 % of the rows).
Index edge_rows(Index n) { return std::max<Index>(2, n / 50); }

// Whether two inlier sets differ by more than the rows at the edge of a band.
bool differ(const Mask& a, const Mask& b) {
    Index diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
    return diff > edge_rows(static_cast<Index>(a.size()));
}

Mask within(const VectorXd& r, double bound) {
    Mask out(static_cast<std::size_t>(r.size()));
    for (Index i = 0; i < r.size(); ++i) out[static_cast<std::size_t>(i)] = std::abs(r[i]) < bound;
    return out;
}

// ---- The classifier's energy --------------------------------------------------------------

// The MDL energy of the core's sampler with a hit tolerance of the caller's choosing:
// -n ln(hit rate) + m^2 ln(2H) / n plus the weighted penalties of b.
struct Energy {
    const RobustSettings& s;
    double eps;

    double operator()(const VectorXd& r, const VectorXd& b) const {
        std::int64_t hits = 0;
        for (Index i = 0; i < r.size(); ++i) hits += std::abs(r[i]) < eps;
        const PenaltySpec pen{&s.R1, &s.R2, s.gamma1, s.gamma2};
        return mdl_score_rate(hit_rate(hits, r.size()), r.size(), static_cast<int>(b.size()), s.H,
                              &b, &pen);
    }
};

// A fit of one set of rows: coordinates in Q, residuals, inliers and its energy.
struct Candidate {
    VectorXd c;
    VectorXd r;
    Mask inliers;
    double energy = 0.0;
    double clip = 0.0;
    int rounds = 0;
};

// Least squares on the inliers, repeated until they stop changing: the next inliers are
// the rows within `clip` sigmas of the current fit, sigma measured on the current inliers.
// Never fewer than twice the coefficients (or all rows) take part, so each solve is well
// determined: short of that, the rows nearest the current fit (residuals r) join. A set
// that alternates between two states ends the loop too.
Candidate refit(Solver& solver, VectorXd r, Mask inliers, double clip, Interrupt& intr) {
    const Rows& s = solver.s;
    const Index n = s.n();
    const Index m = s.m();
    const Index floor = std::min(n, 2 * m);
    std::vector<double> w(static_cast<std::size_t>(n));
    Mask previous;
    Candidate out;
    out.clip = clip;
    for (int k = 1; k <= kMaxRefits; ++k) {
        intr.check(n * s.rank);
        if (count(inliers) < floor) {
            std::vector<Index> order(static_cast<std::size_t>(n));
            std::iota(order.begin(), order.end(), Index{0});
            std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) {
                return std::abs(r[a]) < std::abs(r[b]);
            });
            std::fill(inliers.begin(), inliers.end(), std::uint8_t{0});
            for (Index i = 0; i < floor; ++i) inliers[static_cast<std::size_t>(order[i])] = 1;
        }
        for (Index i = 0; i < n; ++i) w[static_cast<std::size_t>(i)] = inliers[i];
        out.c = solver.solve(w.data());
        r = solver.residuals_of(out.c);
        out.rounds = k;
        const double sigma = std::max(inlier_sigma(r, inliers, m), kScaleFloor);
        Mask next = within(r, clip * sigma);
        if (next == inliers || next == previous) break;
        previous = std::move(inliers);
        inliers = std::move(next);
    }
    out.r = std::move(r);
    out.inliers = std::move(inliers);
    return out;
}

// ---- The final step: an adaptive Tukey biweight -----------------------------------------

double biweight(double u, double c) {
    const double t = (u / c) * (u / c);
    return t < 1.0 ? (1.0 - t) * (1.0 - t) : 0.0;
}

double huber(double u, double c) { return std::abs(u) <= c ? 1.0 : c / std::abs(u); }

// The biweight's loss rho(u) / rho(inf): 1 - (1 - (u / c)^2)^3 inside, 1 outside.
double biweight_loss(const VectorXd& r, double s, double c) {
    double sum = 0.0;
    for (Index i = 0; i < r.size(); ++i) {
        const double t = std::min((r[i] / s) * (r[i] / s) / (c * c), 1.0);
        sum += 1.0 - (1.0 - t) * (1.0 - t) * (1.0 - t);
    }
    return sum;
}

// Iterations of reweighted least squares with the weights weight(u, tuning) of the
// residuals u = r / s at the fixed scale s, from the fit with coordinates c and residuals
// r; stops early once the coordinates stop moving, or when fewer rows than coefficients
// keep a weight.
template <class Weight>
std::pair<VectorXd, VectorXd> reweighted(Solver& solver, VectorXd c, VectorXd r, double s,
                                         double tuning, int steps, int& done,
                                         const Weight& weight, Interrupt& intr) {
    const Index n = solver.s.n();
    std::vector<double> w(static_cast<std::size_t>(n));
    done = 0;
    for (int k = 0; k < steps; ++k) {
        intr.check(n * solver.s.rank);
        Index used = 0;
        for (Index i = 0; i < n; ++i) {
            w[static_cast<std::size_t>(i)] = weight(r[i] / s, tuning);
            used += w[static_cast<std::size_t>(i)] > 0.0;
        }
        if (used < solver.s.rank) break;
        VectorXd next = solver.solve(w.data());
        const double move = (next - c).cwiseAbs().maxCoeff();
        const double size = c.cwiseAbs().maxCoeff();
        c = std::move(next);
        r = solver.residuals_of(c);
        done = k + 1;
        if (move <= 1e-10 * (1.0 + size)) break;
    }
    return {std::move(c), std::move(r)};
}

// Sums over the rows inside the biweight's support (|u| < c, u = r / s) of psi(u)^2,
// psi'(u), psi'(u)^2 and r^2, and their number; `inside` (if given) marks those rows.
struct BiweightSums {
    double psi2 = 0.0, d = 0.0, d2 = 0.0, rss = 0.0;
    Index k = 0;

    BiweightSums(const VectorXd& r, double s, double c, std::vector<double>* inside = nullptr) {
        for (Index i = 0; i < r.size(); ++i) {
            const double u = r[i] / s;
            const double t = (u / c) * (u / c);
            if (t >= 1.0) continue;
            const double psi = u * (1.0 - t) * (1.0 - t);
            const double dpsi = (1.0 - t) * (1.0 - 5.0 * t);
            psi2 += psi * psi;
            d += dpsi;
            d2 += dpsi * dpsi;
            rss += r[i] * r[i];
            ++k;
            if (inside != nullptr) (*inside)[static_cast<std::size_t>(i)] = 1.0;
        }
    }
};

// Estimated asymptotic variance factor of the biweight M-estimate with residuals r at
// scale s and tuning constant c, for m coefficients on n rows:
// K^2 s^2 mean(psi^2) / mean(psi')^2 n / (n - m), K = 1 + (m / n) var(psi') / mean(psi')^2.
double biweight_variance(const VectorXd& r, double s, double c, Index m) {
    const Index n = r.size();
    const BiweightSums sum(r, s, c);
    const double nn = static_cast<double>(n);
    const double mean_d = sum.d / nn;
    if (!(mean_d > 0.0) || n <= m) return std::numeric_limits<double>::infinity();
    const double var_d = sum.d2 / nn - mean_d * mean_d;
    const double K = 1.0 + static_cast<double>(m) / nn * var_d / (mean_d * mean_d);
    return K * K * s * s * (sum.psi2 / nn) / (mean_d * mean_d) * nn / (nn - static_cast<double>(m));
}

// ---- Canonical units ------------------------------------------------------------------------

// The rows a fit uses (weight > 0), their canonical x and y, and the maps between units.
struct Canonical {
    std::vector<Index> rows;  // input rows used, in order
    MatrixXd u;               // rows by d
    VectorXd v;
    VectorXd sw;              // square roots of the weights of the rows used, over their median
    double weight_unit = 1.0;  // square root of the median weight
    VectorXd center, half;
    double y_center = 0.0, y_scale = 1.0;
};

std::string column_name(Index j, Index d) {
    return d == 1 ? "x" : "column " + std::to_string(j) + " of x";
}

// Fills `out` or returns the reason the data cannot be fitted.
std::string canonical(const RobustData& data, Index d, Canonical& out) {
    const Index n = data.n;
    for (Index i = 0; i < n; ++i) {
        const double w = data.w == nullptr ? 1.0 : data.w[i];
        if (!(std::isfinite(w) && w >= 0.0)) return "weights must be finite numbers >= 0";
        if (w > 0.0) out.rows.push_back(i);
    }
    const auto k = static_cast<Index>(out.rows.size());
    out.u.resize(k, d);
    out.v.resize(k);
    out.sw = VectorXd::Ones(k);
    for (Index t = 0; t < k; ++t) {
        const Index i = out.rows[static_cast<std::size_t>(t)];
        out.v[t] = data.y[i];
        if (data.w != nullptr) out.sw[t] = data.w[i];
        for (Index j = 0; j < d; ++j) out.u(t, j) = data.x[j * data.x_stride + i];
    }
    if (data.w != nullptr && k > 0) {
        // Relative to the median: only ratios of weights change the fit, and rows of
        // order one keep the products far from overflow.
        const double typical = median_inplace(std::vector<double>(out.sw.data(), out.sw.data() + k));
        for (Index t = 0; t < k; ++t) out.sw[t] = std::sqrt(out.sw[t] / typical);
        out.weight_unit = std::sqrt(typical);
        if (!(out.sw.allFinite() && out.sw.minCoeff() > 0 && std::isfinite(out.weight_unit))) {
            return "the weights span more than double precision can hold";
        }
    }
    if (!(out.u.allFinite() && out.v.allFinite())) return "x and y must hold finite numbers only";
    if (k == 0) return "no rows to fit";
    out.center.resize(d);
    out.half.resize(d);
    for (Index j = 0; j < d; ++j) {
        const double lo = out.u.col(j).minCoeff();
        const double hi = out.u.col(j).maxCoeff();
        const double half = (hi - lo) / 2;
        if (!(half > 0)) {
            return column_name(j, d) + " is constant: it cannot be mapped onto [-1, 1]";
        }
        if (!std::isfinite(half)) {
            return "the spread of " + column_name(j, d) + " overflows double precision";
        }
        out.center[j] = lo + half;
        out.half[j] = half;
        for (Index t = 0; t < k; ++t) out.u(t, j) = (out.u(t, j) - out.center[j]) / half;
    }
    std::vector<double> buf(out.v.data(), out.v.data() + k);
    out.y_center = median_inplace(buf);
    double scale = mad(out.v);
    if (!(scale > 0)) {
        // More than half of y is one value: the standard deviation still measures it.
        double mean = 0.0;
        for (Index t = 0; t < k; ++t) mean += out.v[t];
        mean /= static_cast<double>(k);
        double ss = 0.0;
        for (Index t = 0; t < k; ++t) ss += (out.v[t] - mean) * (out.v[t] - mean);
        scale = std::sqrt(ss / static_cast<double>(k));
        if (scale == 0.0) scale = 1.0;
    }
    if (!(std::isfinite(scale) && std::isfinite(out.v.maxCoeff() - out.v.minCoeff()))) {
        return "the spread of y overflows double precision";
    }
    out.y_scale = scale;
    for (Index t = 0; t < k; ++t) out.v[t] = (out.v[t] - out.y_center) / scale;
    return {};
}

// Row t of the monomial design at canonical point u (one row of a row-major view): each
// power by repeated multiplication, the variables in order.
void design_row(const RobustSettings& s, const double* u, Index stride, double* out,
                Index out_stride) {
    const Index m = s.powers.rows();
    const Index d = s.powers.cols();
    for (Index j = 0; j < m; ++j) {
        double t = 1.0;
        for (Index a = 0; a < d; ++a) {
            for (int e = 0; e < s.powers(j, a); ++e) t *= u[a * stride];
        }
        out[j * out_stride] = t;
    }
}

// The design and data of the canonical rows `pick` (all when empty), each row scaled by the
// square root of its weight, and its factorisation.
Rows rows_of(const RobustSettings& s, const Canonical& cu, const std::vector<Index>& pick,
             Interrupt& intr) {
    const Index k = pick.empty() ? cu.v.size() : static_cast<Index>(pick.size());
    Rows r;
    r.X.resize(k, s.powers.rows());
    r.v.resize(k);
    for (Index t = 0; t < k; ++t) {
        const Index i = pick.empty() ? t : pick[static_cast<std::size_t>(t)];
        design_row(s, cu.u.data() + i, cu.u.rows(), r.X.data() + t, k);
        r.X.row(t) *= cu.sw[i];
        r.v[t] = cu.v[i] * cu.sw[i];
    }
    factorise(r, intr);
    return r;
}

// A seeded random subset of `size` of the numbers 0 .. n - 1, in increasing order: a
// partial Fisher-Yates shuffle with unbiased integer draws, the same on every platform.
std::vector<Index> subsample(Index n, Index size, std::uint64_t seed) {
    std::vector<Index> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), Index{0});
    std::mt19937_64 rng(seed ^ 0x6a09e667f3bcc909ULL);
    for (Index t = 0; t < size; ++t) {
        const auto range = static_cast<std::uint64_t>(n - t);
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                    std::numeric_limits<std::uint64_t>::max() % range;
        std::uint64_t draw = rng();
        while (draw >= limit) draw = rng();
        std::swap(all[static_cast<std::size_t>(t)],
                  all[static_cast<std::size_t>(t + static_cast<Index>(draw % range))]);
    }
    all.resize(static_cast<std::size_t>(size));
    std::sort(all.begin(), all.end());
    return all;
}

// The sampler searches coordinates c of the fitted values sqrt(n) Q c in the orthonormal
// basis of the rows, not the monomials' coefficients: there every coordinate moves the fit
// alike, where high powers of the monomials are nearly collinear and a step of the same
// size in each would wreck the fit. The energy is the same: fitted values and hits are, and
// the penalties are mapped into the basis (R -> T^T R T with b = T c).
struct SearchBasis {
    MatrixXd Z;   // sqrt(n) Q
    MatrixXd T;   // monomial coefficients of each coordinate
    MatrixXd R1, R2;
    double scale = 1.0;
};

SearchBasis search_basis(const RobustSettings& st, const Rows& s, const VectorXd& c_ls) {
    SearchBasis sb;
    const double root = std::sqrt(static_cast<double>(s.n()));
    sb.Z = s.Q * root;
    sb.T.resize(s.m(), s.rank);
    for (Index j = 0; j < s.rank; ++j) sb.T.col(j) = monomial_coef(s, VectorXd::Unit(s.rank, j) * root);
    const MatrixXd Tt = sb.T.transpose();
    if (st.gamma1 != 0.0) sb.R1 = product(product(Tt, st.R1), sb.T);
    if (st.gamma2 != 0.0) sb.R2 = product(product(Tt, st.R2), sb.T);
    // The chains start near zero with steps of fixed size, so y is divided by the size of
    // the least-squares coordinates: the answer then lies at a distance of about one.
    // Dividing y by `scale` divides the coordinates by it and keeps the hit test if eps is
    // divided too; the penalty weights times scale^2 keep the penalty term.
    sb.scale = std::max(c_ls.cwiseAbs().maxCoeff() / root, 1e-3);
    return sb;
}

// Coordinates in Q of the sampler's best state with the hit tolerance eps.
VectorXd search(const RobustSettings& st, const Rows& s, const SearchBasis& sb, double eps,
                const int* budget, std::uint64_t seed, Interrupt& intr) {
    const TournamentMCMC mcmc(budget[0], budget[1], budget[2], budget[3], st.step_size, st.H,
                              seed);
    const double k = sb.scale;
    const VectorXd v = s.v / k;
    const MatrixXd* R1 = st.gamma1 != 0.0 ? &sb.R1 : nullptr;
    const MatrixXd* R2 = st.gamma2 != 0.0 ? &sb.R2 : nullptr;
    // A small search runs on this thread alone: its chains take a fraction of a
    // millisecond, less than a second thread costs to start and far less than it costs
    // when that thread's core is busy and the team waits for it. The result is the same
    // on any number of threads.
    const int threads = omp_get_max_threads();
    if (sb.Z.size() <= kSmallSearch) omp_set_num_threads(1);
    MCMCResult res;
    try {
        res = mcmc.fit_with_tolerance(sb.Z, v, eps / k, R1, R2, st.gamma1 * k * k,
                                      st.gamma2 * k * k, intr);
    } catch (...) {
        omp_set_num_threads(threads);
        throw;
    }
    omp_set_num_threads(threads);
    return res.beta_mcmc * (k * std::sqrt(static_cast<double>(s.n())));
}

// Least squares on the half of the rows below the current fit (sign 1; above it: -1),
// repeated from least squares until the half stops moving the fit. With one-sided outliers
// that half is clean even where least squares is pulled far off, and a cluster at one end
// stays out of it; the refit from the half widens it to the inliers.
Candidate half_fit(Solver& solver, VectorXd c, double sign, Interrupt& intr) {
    const Index n = solver.s.n();
    std::vector<double> w(static_cast<std::size_t>(n));
    std::vector<double> t(static_cast<std::size_t>(n));
    for (int k = 0; k < kHalfRounds; ++k) {
        intr.check(n * solver.s.rank);
        const VectorXd r = solver.residuals_of(c);
        for (Index i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = sign * r[i];
        const double med = median_inplace(t);
        for (Index i = 0; i < n; ++i) w[static_cast<std::size_t>(i)] = sign * r[i] <= med ? 1.0 : 0.0;
        VectorXd next = solver.solve(w.data());
        const double move = (next - c).cwiseAbs().maxCoeff();
        const double size = c.cwiseAbs().maxCoeff();
        c = std::move(next);
        if (move <= 1e-12 * (1.0 + size)) break;
    }
    Mask half(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) half[static_cast<std::size_t>(i)] = w[static_cast<std::size_t>(i)] > 0.0;
    return refit(solver, solver.residuals_of(c), std::move(half), kClips[0], intr);
}

VectorXd residuals_of_monomials(const Rows& s, const VectorXd& b) {
    VectorXd r(s.n());
    residuals(s.X.data(), s.n(), s.m(), b.data(), s.v.data(), r.data());
    return r;
}

// Coordinates in Q of the fit with monomial coefficients b: Q^T X b.
VectorXd coordinates(const Rows& s, const VectorXd& b) {
    const VectorXd fitted = s.v - residuals_of_monomials(s, b);
    VectorXd c(s.rank);
    for (Index j = 0; j < s.rank; ++j) c[j] = dot(s.Q.col(j).data(), fitted.data(), s.n());
    return c;
}

// The covariance of the coordinates c of the biweight fit with residuals r at scale s and
// tuning constant t, mapped to the monomial coefficients: the rows inside the biweight's
// support act as the sample, c being weighted least squares on them, and the variance
// factor is s^2 sum(psi^2) / (k - m) / (sum(psi') / k)^2 times K^2, K = 1 + (m / k) (1 +
// var(psi') / mean(psi')^2): Huber's correction, plus m / k for the weights and the scale
// being estimated from the same rows, without which the 95 % intervals covered 92 % on 50
// rows (1.0 + m / k brings them to 94 to 95 %, and changes 1000 rows by 0.4 %). Sets
// sigma, the noise's standard deviation for prediction, to sqrt(RSS / (k - m)) of the
// rows inside, and returns the degrees of freedom k - m.
double covariance(const Rows& rows, Solver& solver, const VectorXd& r, double s, double t,
                  MatrixXd& cov, double& sigma) {
    const Index n = rows.n();
    const Index m = rows.rank;
    std::vector<double> inside(static_cast<std::size_t>(n));
    const BiweightSums sum(r, s, t, &inside);
    const Index k = sum.k;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    cov = MatrixXd::Constant(rows.m(), rows.m(), nan);
    sigma = k > m ? std::sqrt(sum.rss / static_cast<double>(k - m)) : nan;
    if (k <= m || rows.rank < rows.m()) return static_cast<double>(k - m);
    const double kk = static_cast<double>(k);
    const double mean_d = sum.d / kk;
    const double var_d = sum.d2 / kk - mean_d * mean_d;
    const double K = 1.0 + static_cast<double>(m) / kk * (1.0 + var_d / (mean_d * mean_d));
    const double factor =
        K * K * s * s * (sum.psi2 / (kk - static_cast<double>(m))) / (mean_d * mean_d);
    weighted_gram(rows.Q.data(), n, m, inside.data(), rows.v.data(), solver.G.data(),
                  solver.rhs.data(), solver.acc.data(), solver.wq.data());
    // (Q^T D Q)^-1 by the pivoted Cholesky solve of each unit vector, then mapped through
    // R^-1 and the column pivots.
    MatrixXd Ginv(m, m);
    for (Index j = 0; j < m; ++j) Ginv.col(j) = solve_psd(solver.G, VectorXd::Unit(m, j));
    MatrixXd T(rows.m(), m);  // b = T c
    for (Index j = 0; j < m; ++j) T.col(j) = monomial_coef(rows, VectorXd::Unit(m, j));
    cov = factor * product(product(T, Ginv), T.transpose());
    return kk - static_cast<double>(m);
}

}  // namespace

MatrixXd to_original_units(const Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic>& powers,
                           const VectorXd& center, const VectorXd& half) {
    const Index m = powers.rows();
    const Index d = powers.cols();
    const int deg = m > 0 && d > 0 ? powers.maxCoeff() : 0;
    MatrixXd A = MatrixXd::Ones(m, m);
    std::vector<std::uint8_t> below(static_cast<std::size_t>(m * m), 1);  // b <= a everywhere
    // Per-axis factors T(a, b) = binom(a, b) (-c)^(a - b) / h^a, by the recurrence row a =
    // row (a - 1) times (x / h - c / h), which never forms a huge power first.
    MatrixXd T(deg + 1, deg + 1);
    for (Index a_ = 0; a_ < d; ++a_) {
        const double c = center[a_];
        const double h = half[a_];
        T.setZero();
        T(0, 0) = 1.0;
        for (int a = 1; a <= deg; ++a) {
            for (int b = 1; b <= deg; ++b) T(a, b) = T(a - 1, b - 1) / h;
            T(a, 0) = 0.0;
            for (int b = 0; b <= deg; ++b) T(a, b) -= T(a - 1, b) * (c / h);
        }
        for (Index row = 0; row < m; ++row) {
            for (Index col = 0; col < m; ++col) {
                const int pa = powers(col, a_);
                const int pb = powers(row, a_);
                A(row, col) *= T(pa, pb);
                if (pb > pa) below[static_cast<std::size_t>(row * m + col)] = 0;
            }
        }
    }
    // Outside the triangle a factor is exactly 0 and another may be infinite.
    for (Index row = 0; row < m; ++row) {
        for (Index col = 0; col < m; ++col) {
            if (!below[static_cast<std::size_t>(row * m + col)]) A(row, col) = 0.0;
        }
    }
    return A;
}

RobustResult robust_fit(const RobustData& data, const RobustSettings& st, std::uint64_t seed,
                        Interrupt& intr) {
    RobustResult res;
    const Index m = st.powers.rows();
    const Index d = st.powers.cols();
    Canonical cu;
    res.error = canonical(data, d, cu);
    if (!res.error.empty()) return res;
    const Index n = cu.v.size();
    if (n < m) {
        res.error = std::to_string(n) + " rows are too few for the model's " + std::to_string(m) +
                    " coefficients";
        return res;
    }
    res.x_center = cu.center;
    res.x_half = cu.half;
    res.y_center = cu.y_center;
    res.y_scale = cu.y_scale;

    // The classifier works on a seeded subsample of many rows; the refits then use every row.
    const bool sub = st.classifier_rows > 0 && n > st.classifier_rows;
    const std::vector<Index> pick = sub ? subsample(n, st.classifier_rows, seed) : std::vector<Index>{};
    const Rows S = rows_of(st, cu, pick, intr);
    Solver ss(S);
    const Index ns = S.n();
    const VectorXd c_ls = ss.solve(nullptr);
    // Candidates: least squares and the lower and upper halves, each refitted; then the
    // light search.
    std::vector<Candidate> cands;
    cands.push_back(refit(ss, ss.residuals_of(c_ls), Mask(ns, 1), kClips[0], intr));
    cands.push_back(half_fit(ss, c_ls, 1.0, intr));
    cands.push_back(half_fit(ss, c_ls, -1.0, intr));
    // The hit tolerance follows the noise: the smallest sigma of those fits' inliers, or
    // where they are all pulled far off by the outliers, the tolerance of the core's
    // energy (0.4 mad of y), whichever is tighter.
    double sigma0 = std::numeric_limits<double>::infinity();
    for (const Candidate& c : cands) sigma0 = std::min(sigma0, inlier_sigma(c.r, c.inliers, S.rank));
    const double eps = std::min(std::max(sigma0, kScaleFloor), hit_tolerance(S.v));
    const Energy energy{st, eps};
    const auto refit_from = [&](const VectorXd& c) {
        const VectorXd r = ss.residuals_of(c);
        return refit(ss, r, within(r, eps), kClips[0], intr);
    };
    // The full search runs too only when the light search finds a fit as good by energy as
    // the best of the others but agrees with none of them about the inliers: then the
    // question is open, where a search that fell short of the others only failed to
    // improve on them.
    const SearchBasis sb = search_basis(st, S, c_ls);
    cands.push_back(refit_from(search(st, S, sb, eps, st.light, seed, intr)));
    for (Candidate& c : cands) c.energy = energy(c.r, monomial_coef(S, c.c));
    const Candidate& light = cands.back();
    double others = std::numeric_limits<double>::infinity();
    bool agree = false;
    for (std::size_t i = 0; i + 1 < cands.size(); ++i) {
        others = std::min(others, cands[i].energy);
        agree = agree || !differ(light.inliers, cands[i].inliers);
    }
    if (!agree && !(light.energy > others + kClipMargin * std::abs(others) + kClipMarginHits)) {
        res.escalated = true;
        cands.push_back(refit_from(search(st, S, sb, eps, st.full, seed + 1, intr)));
        cands.back().energy = energy(cands.back().r, monomial_coef(S, cands.back().c));
    }
    Candidate best = *std::min_element(cands.begin(), cands.end(),
                                       [](const Candidate& a, const Candidate& b) {
                                           return a.energy < b.energy;
                                       });
    // A search that failed must not hide behind a result worse than plain least squares
    // by the classifier's own energy.
    const double e_ls = energy(ss.residuals_of(c_ls), monomial_coef(S, c_ls));
    res.worse_than_ls = best.energy > e_ls + kWarnMargin * (1.0 + std::abs(e_ls));
    int rounds = 0;
    for (const Candidate& c : cands) rounds += c.rounds;
    // A tighter clip, continuing from the previous one's fit, must beat the chosen one
    // clearly, since on clean data it only throws good points away.
    Candidate chain = best;
    for (std::size_t t = 1; t < std::size(kClips); ++t) {
        const double clip = kClips[t];
        const double sigma = inlier_sigma(chain.r, chain.inliers, S.rank);
        chain = refit(ss, chain.r, within(chain.r, clip * sigma), clip, intr);
        chain.energy = energy(chain.r, monomial_coef(S, chain.c));
        rounds += chain.rounds;
        if (chain.energy < best.energy - kClipMargin * std::abs(best.energy) - kClipMarginHits) {
            best = chain;
        }
    }

    const Rows A = sub ? rows_of(st, cu, {}, intr) : Rows{};
    const Rows& all = sub ? A : S;
    Solver sa = sub ? Solver(A) : Solver(S);
    Candidate fin = best;
    if (sub) {
        const VectorXd b = monomial_coef(S, best.c);
        const VectorXd r = residuals_of_monomials(A, b);
        VectorXd r_sub(ns);
        for (Index t = 0; t < ns; ++t) r_sub[t] = r[pick[static_cast<std::size_t>(t)]];
        const double sigma = inlier_sigma(r_sub, best.inliers, S.rank);
        fin = refit(sa, r, within(r, best.clip * sigma), best.clip, intr);
        fin.clip = best.clip;
        rounds += fin.rounds;
    }

    // The final step: the biweight at the inliers' sigma, its tuning constant the one of
    // smallest estimated variance after a few steps from the classifier's fit. Without a
    // sigma (no more inliers than coefficients) the classifier's fit stands.
    const double sigma = inlier_sigma(fin.r, fin.inliers, all.rank);
    const double s = std::max(sigma, kScaleFloor);
    VectorXd c = fin.c;
    VectorXd r = fin.r;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double tuning = nan;
    if (std::isfinite(s)) {
        // On more rows than the classifier's, the tuning constant and the start are chosen on
        // its rows, and only the chosen fit's iterations run on all rows.
        Solver& pick_on = sub ? ss : sa;
        const VectorXd c0 = sub ? coordinates(S, monomial_coef(all, fin.c)) : fin.c;
        const VectorXd r0 = pick_on.residuals_of(c0);
        struct Trial {
            double tuning, var;
            VectorXd c, r;
        };
        std::vector<Trial> trials;
        int done = 0;
        for (const double t : kTunings) {
            auto [ct, rt] = reweighted(pick_on, c0, r0, s, t, kTrialSteps, done, biweight, intr);
            rounds += done;
            trials.push_back({t, biweight_variance(rt, s, t, all.rank), std::move(ct), std::move(rt)});
        }
        // Smallest estimated variance first; ties in the order of kTunings.
        std::stable_sort(trials.begin(), trials.end(), [](const Trial& a, const Trial& b) {
            return before(a.var, b.var);
        });
        // The biweight's loss has local minima: each tuning's fit also starts from Huber's
        // fit, whose loss is convex, and the solution of smaller loss is taken.
        auto [ch, rh] = reweighted(pick_on, c0, r0, s, kHuber, kMaxFinalSteps, done, huber, intr);
        rounds += done;
        const auto finish = [&](const Trial& tr) {
            const double t = tr.tuning;
            auto [c1, r1] =
                reweighted(pick_on, tr.c, tr.r, s, t, kMaxFinalSteps, done, biweight, intr);
            rounds += done;
            auto [c2, r2] = reweighted(pick_on, ch, rh, s, t, kMaxFinalSteps, done, biweight, intr);
            rounds += done;
            const bool second = biweight_loss(r2, s, t) < biweight_loss(r1, s, t);
            std::pair<VectorXd, VectorXd> out{second ? std::move(c2) : std::move(c1),
                                              second ? std::move(r2) : std::move(r1)};
            if (sub) {
                const VectorXd start = coordinates(all, monomial_coef(S, out.first));
                out = reweighted(sa, start, sa.residuals_of(start), s, t, kMaxFinalSteps, done,
                                 biweight, intr);
                rounds += done;
            }
            return out;
        };
        // The final step refines the classifier's fit, it must not overturn its classes: a
        // wide biweight can bend a curve of high degree towards a cluster of outliers at one
        // end until they count. A tuning constant whose fit takes into the biweight's support
        // more rows than the edge of a band holds that lay beyond it at the classifier's fit
        // gives way to the next by variance; where every one does, the first stands.
        std::tie(c, r) = finish(trials.front());
        tuning = trials.front().tuning;
        const auto agrees = [&](const VectorXd& rt, double t) {
            Index entered = 0;
            for (Index i = 0; i < rt.size(); ++i) {
                entered += std::abs(fin.r[i]) >= t * s && std::abs(rt[i]) < t * s;
            }
            return entered <= edge_rows(rt.size());
        };
        if (!agrees(r, tuning)) {
            for (std::size_t k = 1; k < trials.size(); ++k) {
                auto [ck, rk] = finish(trials[k]);
                if (agrees(rk, trials[k].tuning)) {
                    c = std::move(ck);
                    r = std::move(rk);
                    tuning = trials[k].tuning;
                    break;
                }
            }
        }
    }
    res.classifier_coef_unit = monomial_coef(all, fin.c);
    res.classifier_inliers = fin.inliers;
    res.coef_unit = monomial_coef(all, c);
    res.scale = sigma;
    res.tuning = tuning;
    res.clip = fin.clip;
    res.n_refits = rounds;
    res.rank = static_cast<int>(all.rank);
    if (std::isfinite(s)) {
        res.dof = covariance(all, sa, r, s, tuning, res.cov_unit, res.sigma);
    } else {
        res.cov_unit = MatrixXd::Constant(m, m, nan);
        res.dof = static_cast<double>(count(fin.inliers) - all.rank);
        res.sigma = nan;
    }

    const MatrixXd to_orig = to_original_units(st.powers, cu.center, cu.half) * cu.y_scale;
    res.coef = product(to_orig, res.coef_unit);
    res.coef[0] += cu.y_center;
    res.stderr_ =
        product(product(to_orig, res.cov_unit), to_orig.transpose()).diagonal().cwiseSqrt();

    // The core's scores of the result, on the monomials.
    const VectorXd fitted_unit = all.v - residuals_of_monomials(all, res.coef_unit);
    const double sr = compute_SR(fitted_unit, all.v, hit_tolerance(all.v));
    res.hit_rate = sr;
    res.mdl = mdl_score_rate(sr, all.n(), static_cast<int>(m), st.H, nullptr, nullptr);
    const PenaltySpec pen{&st.R1, &st.R2, st.gamma1, st.gamma2};
    res.mdl_penalised = mdl_score_rate(sr, all.n(), static_cast<int>(m), st.H, &res.coef_unit, &pen);

    // Per row in input order; rows of weight 0 are fitted but neither inliers nor weighted.
    res.fitted = VectorXd(data.n);
    res.inliers.assign(static_cast<std::size_t>(data.n), 0);
    res.weights = VectorXd::Zero(data.n);
    VectorXd urow(d), xrow(m);
    for (Index i = 0; i < data.n; ++i) {
        for (Index j = 0; j < d; ++j) {
            urow[j] = (data.x[j * data.x_stride + i] - cu.center[j]) / cu.half[j];
        }
        design_row(st, urow.data(), 1, xrow.data(), 1);
        double t = 0.0;
        for (Index j = 0; j < m; ++j) t += xrow[j] * res.coef_unit[j];
        res.fitted[i] = cu.y_center + cu.y_scale * t;
    }
    const double bound = std::isfinite(s) ? s * std::min(fin.clip, tuning) : nan;
    for (Index t = 0; t < n; ++t) {
        const auto i = static_cast<std::size_t>(cu.rows[static_cast<std::size_t>(t)]);
        res.inliers[i] = std::isfinite(s) ? std::abs(r[t]) < bound : fin.inliers[t];
        res.weights[static_cast<Index>(i)] = std::isfinite(s) ? biweight(r[t] / s, tuning) : 1.0;
    }
    // The scales of a row of weight 1.
    res.scale *= cu.weight_unit;
    res.sigma *= cu.weight_unit;
    return res;
}

namespace {

// The fit of one group with its rows taken in canonical order: by the x columns in turn,
// then y, then the weight, ties in their given order, so that the fit depends on the
// rows and not on their order; per-row results go back to the rows' given places.
RobustResult fit_in_canonical_order(const RobustData& g, const RobustSettings& s,
                                    std::uint64_t seed, Interrupt& intr) {
    const Index n = g.n;
    const Index d = s.powers.cols();
    const auto key = [&](Index i, Index c) {
        return c < d ? g.x[c * g.x_stride + i] : c == d ? g.y[i] : g.w[i];
    };
    const Index keys = d + 1 + (g.w != nullptr ? 1 : 0);
    std::vector<Index> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), Index{0});
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) {
        for (Index c = 0; c < keys; ++c) {
            if (before(key(a, c), key(b, c))) return true;
            if (before(key(b, c), key(a, c))) return false;
        }
        return false;
    });
    std::vector<double> x(static_cast<std::size_t>(n * d)), y(static_cast<std::size_t>(n));
    std::vector<double> w(g.w != nullptr ? static_cast<std::size_t>(n) : 0);
    for (Index t = 0; t < n; ++t) {
        const Index i = order[static_cast<std::size_t>(t)];
        for (Index j = 0; j < d; ++j) x[static_cast<std::size_t>(j * n + t)] = g.x[j * g.x_stride + i];
        y[static_cast<std::size_t>(t)] = g.y[i];
        if (g.w != nullptr) w[static_cast<std::size_t>(t)] = g.w[i];
    }
    const RobustData sorted{x.data(), n, y.data(), g.w != nullptr ? w.data() : nullptr, n};
    RobustResult r = robust_fit(sorted, s, seed, intr);
    if (!r.error.empty()) return r;
    VectorXd fitted(n), weights(n);
    Mask inliers(static_cast<std::size_t>(n));
    for (Index t = 0; t < n; ++t) {
        const Index i = order[static_cast<std::size_t>(t)];
        fitted[i] = r.fitted[t];
        weights[i] = r.weights[t];
        inliers[static_cast<std::size_t>(i)] = r.inliers[static_cast<std::size_t>(t)];
    }
    r.fitted = std::move(fitted);
    r.weights = std::move(weights);
    r.inliers = std::move(inliers);
    return r;
}

}  // namespace

std::vector<RobustResult> robust_fit_batch(const std::vector<RobustData>& groups,
                                           const RobustSettings& s,
                                           const std::vector<std::uint64_t>& seeds, int threads,
                                           bool canonical_order, Interrupt& intr) {
    const auto count_groups = static_cast<std::int64_t>(groups.size());
    std::vector<RobustResult> out(groups.size());
    std::atomic<std::int64_t> next{0};
    std::atomic<int> finished{0};
    const int team_size = threads > 0 ? threads : omp_get_max_threads();
#pragma omp parallel num_threads(team_size)
    {
        const int team = omp_get_num_threads();
        const bool caller = omp_get_thread_num() == 0;
        // Each group's fit runs on this thread alone: the sampler's own team is one thread.
        omp_set_num_threads(1);
        Interrupt follower(&intr);
        Interrupt& mine = caller ? intr : follower;
        for (;;) {
            if (caller ? mine.poll() : mine.stopped()) break;
            const std::int64_t g = next.fetch_add(1);
            if (g >= count_groups) break;
            const auto gi = static_cast<std::size_t>(g);
            try {
                const auto start = std::chrono::steady_clock::now();
                out[gi] = canonical_order
                              ? fit_in_canonical_order(groups[gi], s, seeds[gi], mine)
                              : robust_fit(groups[gi], s, seeds[gi], mine);
                out[gi].seconds = std::chrono::duration<double>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
            } catch (const Interrupted&) {
                intr.request_stop();
                break;
            } catch (const std::bad_alloc&) {
                out[gi] = RobustResult{};
                out[gi].error = "out of memory";
            } catch (const std::exception& e) {
                out[gi] = RobustResult{};
                out[gi].error = e.what();
            }
        }
        finished.fetch_add(1);
        if (caller) {
            while (finished.load() < team) {
                intr.poll(std::int64_t{1} << 20);
                std::this_thread::yield();
            }
        }
    }
    if (intr.stopped()) throw Interrupted();
    return out;
}

}  // namespace kvro
