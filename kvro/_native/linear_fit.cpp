#include "linear_fit.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "simd.hpp"

namespace kvro {

namespace {

using Eigen::Index;
using VectorRef = Eigen::Ref<const Eigen::VectorXd>;

// Blocks of rows are sized so that one block of a matrix with `cols` columns (256 KiB)
// stays in the cache while it is worked on.
Index cache_rows(Index cols) { return 32768 / std::max<Index>(cols, 1); }

Index round_up(Index a, Index to) { return (a + to - 1) / to * to; }

// ---- Kernels whose rounding the code fixes --------------------------------------------

// The lanes of a vector of eight, added in the one order every kernel uses.
inline double sum_lanes(const double* x) {
    return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}

#ifdef KVRO_X86_DISPATCH
namespace avx512 {
#define KVRO_KERNEL __attribute__((target("avx512f"), always_inline)) inline
struct V8 {
    __m512d v;
    KVRO_KERNEL static V8 zero() { return {_mm512_setzero_pd()}; }
    KVRO_KERNEL static V8 load(const double* p) { return {_mm512_loadu_pd(p)}; }
    KVRO_KERNEL static V8 load_first(const double* p, int n) {
        return {_mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << n) - 1), p)};
    }
    KVRO_KERNEL static V8 set1(double a) { return {_mm512_set1_pd(a)}; }
    KVRO_KERNEL void store(double* p) const { _mm512_storeu_pd(p, v); }
};
KVRO_KERNEL V8 fma(V8 a, V8 b, V8 c) { return {_mm512_fmadd_pd(a.v, b.v, c.v)}; }
KVRO_KERNEL V8 fnma(V8 a, V8 b, V8 c) { return {_mm512_fnmadd_pd(a.v, b.v, c.v)}; }
KVRO_KERNEL V8 mul(V8 a, V8 b) { return {_mm512_mul_pd(a.v, b.v)}; }
KVRO_KERNEL double sum(V8 a) {
    alignas(64) double x[8];
    _mm512_store_pd(x, a.v);
    return sum_lanes(x);
}
constexpr int kTileI = 4, kTileJ = 4, kRowTile = 11, kDots = 8;
#include "linear_kernels.inc"
#undef KVRO_KERNEL
__attribute__((target("avx512f"))) void gram(const double* const* col, Index rows, Index cols,
                                              double* G) {
    gram_tiles(col, rows, cols, G);
}
__attribute__((target("avx512f"))) void gram_rm(const double* X, Index ld, const double* y,
                                                 Index len, Index p, double* G, Index cols) {
    gram_rows(X, ld, y, len, p, G, cols);
}
__attribute__((target("avx512f"))) void fold(double* W, double* Z, Index rows, Index ld,
                                              Index q) {
    fold_rows(W, Z, rows, ld, q);
}
}  // namespace avx512

namespace avx2 {
#define KVRO_KERNEL __attribute__((target("avx2,fma"), always_inline)) inline
struct V8 {
    __m256d lo, hi;
    KVRO_KERNEL static V8 zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
    KVRO_KERNEL static V8 load(const double* p) {
        return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)};
    }
    // Masked lanes are neither read nor set.
    KVRO_KERNEL static V8 load_first(const double* p, int n) {
        const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
        const __m256i lo = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), lane);
        const __m256i hi = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - 4), lane);
        return {_mm256_maskload_pd(p, lo), _mm256_maskload_pd(p + 4, hi)};
    }
    KVRO_KERNEL static V8 set1(double a) { return {_mm256_set1_pd(a), _mm256_set1_pd(a)}; }
    KVRO_KERNEL void store(double* p) const {
        _mm256_storeu_pd(p, lo);
        _mm256_storeu_pd(p + 4, hi);
    }
};
KVRO_KERNEL V8 fma(V8 a, V8 b, V8 c) {
    return {_mm256_fmadd_pd(a.lo, b.lo, c.lo), _mm256_fmadd_pd(a.hi, b.hi, c.hi)};
}
KVRO_KERNEL V8 fnma(V8 a, V8 b, V8 c) {
    return {_mm256_fnmadd_pd(a.lo, b.lo, c.lo), _mm256_fnmadd_pd(a.hi, b.hi, c.hi)};
}
KVRO_KERNEL V8 mul(V8 a, V8 b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
KVRO_KERNEL double sum(V8 a) {
    alignas(32) double x[8];
    _mm256_store_pd(x, a.lo);
    _mm256_store_pd(x + 4, a.hi);
    return sum_lanes(x);
}
constexpr int kTileI = 2, kTileJ = 2, kRowTile = 5, kDots = 4;
#include "linear_kernels.inc"
#undef KVRO_KERNEL
__attribute__((target("avx2,fma"))) void gram(const double* const* col, Index rows, Index cols,
                                               double* G) {
    gram_tiles(col, rows, cols, G);
}
__attribute__((target("avx2,fma"))) void gram_rm(const double* X, Index ld, const double* y,
                                                  Index len, Index p, double* G, Index cols) {
    gram_rows(X, ld, y, len, p, G, cols);
}
__attribute__((target("avx2,fma"))) void fold(double* W, double* Z, Index rows, Index ld,
                                               Index q) {
    fold_rows(W, Z, rows, ld, q);
}
}  // namespace avx2
#endif

// The kernels of this processor: the Gram matrix of a block of columns (gram_tiles, with
// the columns padded to a multiple of `tile`) or of rows (gram_rows), and the folding of
// a block of rows into a triangle (fold_rows). Null without AVX2 and FMA (and off
// x86-64): the fits then take Eigen's routines, which round differently (to within a few
// units in the last place). The same kernels over eight plain lanes with std::fma would
// fix the bits there too, but measured 3 to 7 times slower than Eigen on x86-64 with
// 128-bit FMA.
struct LinearKernels {
    void (*gram)(const double* const*, Index, Index, double*);
    void (*gram_rm)(const double*, Index, const double*, Index, Index, double*, Index);
    void (*fold)(double*, double*, Index, Index, Index);
    Index tile;
};

const LinearKernels* linear_kernels() {
#ifdef KVRO_X86_DISPATCH
    static const LinearKernels wide{&avx512::gram, &avx512::gram_rm, &avx512::fold, 4};
    static const LinearKernels narrow{&avx2::gram, &avx2::gram_rm, &avx2::fold, 2};
    switch (isa()) {
        case Isa::avx512: return &wide;
        case Isa::avx2: return &narrow;
        case Isa::baseline: break;
    }
#endif
    return nullptr;
}

// Column stride of a buffer of `rows` rows: a multiple of 8 and not of 512, so that its
// columns fall in different sets of the caches (columns 4 KiB apart evict one another).
Index buffer_stride(Index rows) { return rows % 512 == 0 ? rows + 8 : rows; }

// Rows [begin, begin + len) of X times x_scale, and of y times y_scale as column
// X.cols(), into the column-major buffer Z of `rows` by `cols` with column stride ld;
// zero elsewhere.
template <typename View>
void copy_rows(const View& X, const VectorRef& y, double x_scale, double y_scale, Index begin,
               Index len, Index rows, Index cols, Index ld, std::vector<double>& Z) {
    const Index p = X.cols();
    Z.resize(static_cast<std::size_t>(ld * cols));
    if constexpr (View::IsRowMajor) {
        for (Index r = 0; r < len; ++r) {
            const double* row = X.data() + (begin + r) * X.outerStride();
            for (Index c = 0; c < p; ++c) Z[c * ld + r] = row[c] * x_scale;
        }
    } else {
        for (Index c = 0; c < p; ++c) {
            const double* col = X.data() + c * X.outerStride() + begin;
            for (Index r = 0; r < len; ++r) Z[c * ld + r] = col[r] * x_scale;
        }
    }
    for (Index r = 0; r < len; ++r) Z[p * ld + r] = y[begin + r] * y_scale;
    for (Index c = 0; c <= p; ++c) {
        std::fill(Z.data() + c * ld + len, Z.data() + c * ld + rows, 0.0);
    }
    std::fill(Z.begin() + (p + 1) * ld, Z.end(), 0.0);
}

// Runs body(g) for every group g on the OpenMP team. Each group writes only its own
// output and the groups depend on the shape alone, so the result does not depend on the
// number of threads. An exception (std::bad_alloc) in a worker is rethrown here rather
// than ending the process.
template <typename Body>
void for_each_group(Index n_groups, const Body& body) {
    std::exception_ptr error;
#pragma omp parallel for schedule(dynamic) if (n_groups > 1)
    for (Index g = 0; g < n_groups; ++g) {
        try {
            body(g);
        } catch (...) {
#pragma omp critical(kvro_linear_fit_error)
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

template <typename View>
void require_rows(const View& X, const VectorRef& y, const char* what) {
    if (y.size() != X.rows()) {
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(X.rows()) +
                                    " rows but y has " + std::to_string(y.size()) +
                                    " elements");
    }
}

// Adds s * R to every entry of A in place, after checking that R matches A.
void add_penalty(Eigen::MatrixXd& A, const Eigen::MatrixXd& R, double s, const char* name) {
    const Index p = A.rows();
    if (R.rows() != p || R.cols() != p) {
        throw std::invalid_argument("fit_regularized_linear: " + std::string(name) + " must be " +
                                    std::to_string(p) + " by " + std::to_string(p) +
                                    " (the number of columns of Phi), got " +
                                    std::to_string(R.rows()) + " by " + std::to_string(R.cols()));
    }
    A += s * R;
}

// Householder QR of [X y] restricted to rows [begin, end), leaving its q by q upper
// triangle (q = p + 1) in T. W holds the triangle so far above the next block of rows and
// is factored in place, so each row of X is read from memory once and the reflectors are
// applied in cache: with few columns the unblocked reflections are memory-bound otherwise.
// X and y enter W multiplied by powers of two (exact) that bring their largest magnitudes
// near 1, since the reflectors' squared norms would overflow beyond about 1e154.
template <typename View>
void reduce_rows(const View& X, const VectorRef& y, double x_scale, double y_scale, Index begin,
                 Index end, Index block, Eigen::Ref<Eigen::MatrixXd> T) {
    const Index p = X.cols();
    const Index q = p + 1;
    Eigen::MatrixXd W = Eigen::MatrixXd::Zero(q + std::min(block, end - begin), q);
    for (Index r = begin; r < end; r += block) {
        const Index len = std::min(block, end - r);
        W.middleRows(q, len).leftCols(p) = X.middleRows(r, len) * x_scale;
        W.col(p).segment(q, len) = y.segment(r, len) * y_scale;
        Eigen::Ref<Eigen::MatrixXd> stacked = W.topRows(q + len);
        const Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(stacked);
        // Below the diagonal lie the reflectors, which are not needed again.
        W.topRows(q).triangularView<Eigen::StrictlyLower>().setZero();
    }
    T = W.topRows(q);
}

// Exponent e with 2^(e-1) <= a < 2^e (0 for a = 0), at least -1020 so that 2^-e is finite.
int binary_exponent(double a) {
    int e = 0;
    std::frexp(a, &e);
    return std::max(e, -1020);
}

// Groups of this many blocks are reduced independently, then their triangles together.
constexpr Index kBlocksPerGroup = 4;

template <typename View>
Eigen::VectorXd ols_impl(const View& X, const VectorRef& y) {
    require_rows(X, y, "ols: X");
    // One pass finds both the largest magnitudes and any NaN or infinity, since the SVD of
    // non-finite data has no meaning and its iteration need not end.
    const double x_max =
        X.size() > 0 ? X.cwiseAbs().template maxCoeff<Eigen::PropagateNaN>() : 0.0;
    const double y_max =
        y.size() > 0 ? y.cwiseAbs().template maxCoeff<Eigen::PropagateNaN>() : 0.0;
    if (!std::isfinite(x_max) || !std::isfinite(y_max)) {
        throw std::invalid_argument("ols: X and y must be finite (no NaN or infinity)");
    }
    const Index m = X.rows();
    const Index p = X.cols();
    // With no rows or no columns the rank is 0 and the minimum-norm answer is zero;
    // the decomposition is not asked to handle an empty matrix.
    if (m == 0 || p == 0) return Eigen::VectorXd::Zero(p);
    constexpr unsigned thin = Eigen::ComputeThinU | Eigen::ComputeThinV;
    // The rank rule also drops singular values below 2^-1022, which the scaled triangle
    // of the QR route cannot see; that floor can matter only when sigma_1 p 2^-52 is
    // below it, and sigma_1 >= x_max, so such a small X is decomposed itself.
    if (m < 2 * p || x_max * static_cast<double>(p) * 0x1p-52 < 0x1p-1022) {
        return Eigen::BDCSVD<Eigen::MatrixXd>(X, thin).solve(y);
    }

    // Tall X: X = QR, and with c the first p entries of Q^T y the least-squares problem
    // becomes R b = c, whose minimum-norm solution by the SVD of R is that of X b = y;
    // R has the singular values of X, so the rank rule is the same. Q^T y comes for free
    // as the last column of the triangle of [X y].
    const Index q = p + 1;
    const Index block = std::max(cache_rows(q), 2 * q);
    const Index group_rows = kBlocksPerGroup * block;
    const Index n_groups = (m + group_rows - 1) / group_rows;
    // The solution of (X / 2^ex) b' = y / 2^ey is b = 2^(ey - ex) b'.
    const int ex = binary_exponent(x_max);
    const int ey = binary_exponent(y_max);
    const double x_scale = std::ldexp(1.0, -ex);
    const double y_scale = std::ldexp(1.0, -ey);
    Eigen::MatrixXd T(q, q);  // the triangle of [X y] / powers of two
    // cppcheck-suppress knownConditionTrueFalse ; null only where no kernel is compiled
    if (const LinearKernels* kern = linear_kernels()) {
        // Each group folds its rows into a triangle of its own, blocks of rows small
        // enough (24 KiB) to stay in the first-level cache; then the groups' triangles
        // are folded into the first in group order.
        const Index fold = std::clamp<Index>(3072 / q / 8 * 8, 8, 256);
        std::vector<double> Ws(static_cast<std::size_t>(n_groups * q * q), 0.0);
        for_each_group(n_groups, [&](Index g) {
            std::vector<double> Z;
            const Index end = std::min(m, (g + 1) * group_rows);
            for (Index r = g * group_rows; r < end; r += fold) {
                const Index len = std::min(fold, end - r);
                const Index rows = round_up(len, 8);
                const Index ld = buffer_stride(rows);
                copy_rows(X, y, x_scale, y_scale, r, len, rows, q, ld, Z);
                kern->fold(Ws.data() + g * q * q, Z.data(), rows, ld, q);
            }
        });
        const Index rows = round_up(q, 8);
        const Index ld = buffer_stride(rows);
        std::vector<double> Z;
        for (Index g = 1; g < n_groups; ++g) {
            Z.assign(static_cast<std::size_t>(ld * q), 0.0);
            for (Index c = 0; c < q; ++c) {
                for (Index r = 0; r <= c; ++r) Z[c * ld + r] = Ws[(g * q + c) * q + r];
            }
            kern->fold(Ws.data(), Z.data(), rows, ld, q);
        }
        T = Eigen::Map<const Eigen::MatrixXd>(Ws.data(), q, q);
    } else {
        Eigen::MatrixXd S(n_groups * q, q);
        for_each_group(n_groups, [&](Index g) {
            const Index begin = g * group_rows;
            reduce_rows(X, y, x_scale, y_scale, begin, std::min(m, begin + group_rows), block,
                        S.middleRows(g * q, q));
        });
        if (n_groups > 1) {
            const Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(S);
        }
        T = S.topRows(q);
    }
    const Eigen::MatrixXd R = T.topLeftCorner(p, p).triangularView<Eigen::Upper>();
    const Eigen::VectorXd c = T.col(p).head(p);
    Eigen::VectorXd beta = R.bdcSvd(thin).solve(c);
    for (double& b : beta) b = std::ldexp(b, ey - ex);
    return beta;
}

template <typename View>
Eigen::VectorXd fit_regularized_linear_impl(const View& Phi, const VectorRef& y,
                                            const Eigen::MatrixXd* R1, const Eigen::MatrixXd* R2,
                                            double gamma1, double gamma2, double ridge) {
    require_rows(Phi, y, "fit_regularized_linear: Phi");
    const double n = static_cast<double>(y.size());
    const Index m = Phi.rows();
    const Index p = Phi.cols();
    // LDL^T reads only the lower triangle, so Phi^T Phi is formed there alone (half the
    // work of the full product), together with Phi^T y, over groups of rows small enough
    // to stay in cache. The partial sums of at most about 2^21 doubles are added in group
    // order. A Phi without rows or columns has no groups (Eigen's rank update would bind a
    // reference to its missing first element).
    const Index max_groups = std::max<Index>(1, (Index{1} << 21) / (p * (p + 1) + 1));
    const Index group_rows =
        round_up(std::max({cache_rows(p), Index{256}, (m + max_groups - 1) / max_groups}), 8);
    const Index n_groups = p == 0 ? 0 : (m + group_rows - 1) / group_rows;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(p, p);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(p);
    // cppcheck-suppress knownConditionTrueFalse ; null only where no kernel is compiled
    if (const LinearKernels* kern = linear_kernels()) {
        // The Gram matrix of [Phi y] holds Phi^T Phi and, in its last row, (Phi^T y)^T.
        // Phi is read where it lies: by columns in groups whose rows are a multiple of 8,
        // by rows up to 16 columns (a row kernel passes over the rows once for each 8
        // columns, which the copy costs less than from about 20). Other groups are
        // copied first, by columns, padded with zeros.
        const Index cols = round_up(p + 1, kern->tile);
        std::vector<double> Gs(static_cast<std::size_t>(n_groups * cols * cols));
        const std::vector<double> zeros(static_cast<std::size_t>(round_up(group_rows, 8)), 0.0);
        for_each_group(n_groups, [&](Index g) {
            const Index begin = g * group_rows;
            const Index len = std::min(group_rows, m - begin);
            double* Gg = Gs.data() + g * cols * cols;
            if (View::IsRowMajor && p <= 16) {
                kern->gram_rm(Phi.data() + begin * Phi.outerStride(), Phi.outerStride(),
                              y.data() + begin, len, p, Gg, cols);
                return;
            }
            const Index rows = round_up(len, 8);
            std::vector<double> Z;
            std::vector<const double*> col(static_cast<std::size_t>(cols), zeros.data());
            if (!View::IsRowMajor && rows == len) {
                for (Index c = 0; c < p; ++c) col[c] = Phi.data() + c * Phi.outerStride() + begin;
                col[p] = y.data() + begin;
            } else {
                const Index ld = buffer_stride(rows);
                copy_rows(Phi, y, 1.0, 1.0, begin, len, rows, p + 1, ld, Z);
                for (Index c = 0; c <= p; ++c) col[c] = Z.data() + c * ld;
            }
            kern->gram(col.data(), rows, cols, Gg);
        });
        for (Index g = 0; g < n_groups; ++g) {
            const double* Gg = Gs.data() + g * cols * cols;
            for (Index j = 0; j < p; ++j) {
                for (Index i = j; i < p; ++i) A(i, j) += Gg[j * cols + i];
                b[j] += Gg[j * cols + p];
            }
        }
    } else {
        Eigen::MatrixXd G(p, p * n_groups);
        Eigen::MatrixXd B(p, n_groups);
        for_each_group(n_groups, [&](Index g) {
            const Index begin = g * group_rows;
            const Index len = std::min(group_rows, m - begin);
            auto Gg = G.middleCols(g * p, p);
            Gg.setZero();
            Gg.selfadjointView<Eigen::Lower>().rankUpdate(
                Phi.middleRows(begin, len).transpose());
            B.col(g).noalias() = Phi.middleRows(begin, len).transpose() * y.segment(begin, len);
        });
        for (Index g = 0; g < n_groups; ++g) {
            A += G.middleCols(g * p, p);
            b += B.col(g);
        }
    }
    // The penalties are added to all p*p entries; what lands above the diagonal is never read.
    A.diagonal().array() += ridge;
    // Exact comparisons: a NaN weight counts as non-zero; a zero weight never reads its matrix.
    if (gamma1 != 0.0 && R1 != nullptr) add_penalty(A, *R1, n * gamma1, "R1");
    if (gamma2 != 0.0 && R2 != nullptr) add_penalty(A, *R2, n * gamma2, "R2");
    return A.ldlt().solve(b);
}

}  // namespace

Eigen::VectorXd ols(const ColMatrixRef& X, const Eigen::Ref<const Eigen::VectorXd>& y) {
    return ols_impl(X, y);
}

Eigen::VectorXd ols(const RowMatrixRef& X, const Eigen::Ref<const Eigen::VectorXd>& y) {
    return ols_impl(X, y);
}

Eigen::VectorXd fit_regularized_linear(const ColMatrixRef& Phi,
                                       const Eigen::Ref<const Eigen::VectorXd>& y,
                                       const Eigen::MatrixXd* R1, const Eigen::MatrixXd* R2,
                                       double gamma1, double gamma2, double ridge) {
    return fit_regularized_linear_impl(Phi, y, R1, R2, gamma1, gamma2, ridge);
}

Eigen::VectorXd fit_regularized_linear(const RowMatrixRef& Phi,
                                       const Eigen::Ref<const Eigen::VectorXd>& y,
                                       const Eigen::MatrixXd* R1, const Eigen::MatrixXd* R2,
                                       double gamma1, double gamma2, double ridge) {
    return fit_regularized_linear_impl(Phi, y, R1, R2, gamma1, gamma2, ridge);
}

}  // namespace kvro
