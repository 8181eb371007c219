#include "sampling.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scoring.hpp"
#include "simd.hpp"

namespace kvro {

GibbsResult gibbs_entropy(const Eigen::VectorXd& energies, double T) {
    const Eigen::Index N = energies.size();
    if (N == 0) throw std::invalid_argument("gibbs_entropy: energies is empty");
    const double emin = energies.minCoeff();
    Eigen::VectorXd w(N);
    double wsum = 0.0;
    for (Eigen::Index i = 0; i < N; ++i) {
        w[i] = std::exp(-(energies[i] - emin) / (T + 1e-300));
        wsum += w[i];
    }
    double H = 0.0;
    for (Eigen::Index i = 0; i < N; ++i) {
        const double p = w[i] / wsum;
        H = std::fma(-std::log(p + 1e-300), p, H);
    }
    const double Hmax = std::log(static_cast<double>(std::max<Eigen::Index>(N, 2)));
    const double He = H / (Hmax + 1e-300);
    double sum = 0.0;
    for (Eigen::Index i = 0; i < N; ++i) sum += energies[i];
    const double meanE = sum / static_cast<double>(N);
    double var = 0.0;
    for (Eigen::Index i = 0; i < N; ++i) {
        const double d = energies[i] - meanE;
        var += d * d;
    }
    return {H, Hmax, He, std::fma(0.99, He, 0.01), var / static_cast<double>(N), T};
}

TournamentMCMC::TournamentMCMC(int n_chains, int n_warmup, int n_deep, int n_elite,
                               double step_size, int H_piH, std::uint64_t seed)
    : n_chains_(n_chains),
      n_warmup_(n_warmup),
      n_deep_(n_deep),
      n_elite_(n_elite),
      step_size_(step_size),
      H_piH_(H_piH),
      seed_(seed) {}

namespace {

// The engine and the distributions are written out rather than taken from <random>,
// whose distributions differ between standard libraries: a seed must give the same
// stream on every platform.

// MT19937-64, the engine of std::mt19937_64 with its seeding and stream, handing out
// each output r as the uniform r * 2^-64 on [0, 1). The state is regenerated 312 words
// at a time and the words tempered and converted in loops that vectorise: a word at a
// time, the generator took an eighth of a fit's time at 200 rows, and the conversion of
// an unsigned 64-bit word to a double branched on its top bit.
class UniformStream {
public:
    explicit UniformStream(std::uint64_t seed) {
        mt_[0] = seed;
        for (int i = 1; i < kN; ++i) {
            mt_[i] = 6364136223846793005u * (mt_[i - 1] ^ (mt_[i - 1] >> 62)) +
                     static_cast<std::uint64_t>(i);
        }
    }

    double operator()() {
        if (pos_ == kN) refill();
        return u_[pos_++];
    }

    // The uniforms not yet handed out, at least one: next(n) hands out the first n.
    const double* ahead() {
        if (pos_ == kN) refill();
        return u_ + pos_;
    }
    int n_ahead() const { return kN - pos_; }
    void next(int n) { pos_ += n; }

    static constexpr int kN = 312;
    static constexpr int kM = 156;

private:
    void refill();

    std::uint64_t mt_[kN];
    double u_[kN] = {};
    int pos_ = kN;
};

// The next 312 words of the state, tempered and turned into uniforms in u.
KVRO_ALWAYS_INLINE void refill_words(std::uint64_t* mt, double* u) {
    constexpr int N = UniformStream::kN;
    constexpr int M = UniformStream::kM;
    constexpr std::uint64_t upper = ~std::uint64_t{0} << 31;
    constexpr std::uint64_t lower = ~upper;
    constexpr std::uint64_t a = 0xb5026f5aa96619e9u;
    const auto twist = [](std::uint64_t hi, std::uint64_t lo, std::uint64_t far) {
        const std::uint64_t y = (hi & upper) | (lo & lower);
        return far ^ (y >> 1) ^ ((std::uint64_t{0} - (y & 1u)) & a);
    };
    // Word i reads word i + M of the old state below N - M and of the new one above.
    for (int i = 0; i < N - M; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + M]);
    for (int i = N - M; i < N - 1; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + M - N]);
    mt[N - 1] = twist(mt[N - 1], mt[0], mt[M - 1]);
    for (int i = 0; i < N; ++i) {
        std::uint64_t z = mt[i];
        z ^= (z >> 29) & 0x5555555555555555u;
        z ^= (z << 17) & 0x71d67fffeda60000u;
        z ^= (z << 37) & 0xfff7eee000000000u;
        z ^= z >> 43;
        // z to the nearest double without a 64-bit integer conversion, which SSE2 and
        // AVX2 lack: 2^84 + 2^32 hi and 2^52 + lo are exact, and so is their difference
        // less 2^84 + 2^52, so the one rounding is that of 2^32 hi + lo = z.
        const std::uint64_t hi_bits = (z >> 32) | 0x4530000000000000u;
        const std::uint64_t lo_bits = (z & 0xffffffffu) | 0x4330000000000000u;
        double hi, lo;
        std::memcpy(&hi, &hi_bits, sizeof hi);
        std::memcpy(&lo, &lo_bits, sizeof lo);
        // Rounding can reach 1.0, which is pulled back below 1.
        const double v = ((hi - 0x1.00000001p84) + lo) * 0x1p-64;
        u[i] = v < 1.0 ? v : 1.0 - 0x1p-53;
    }
}

#ifdef KVRO_X86_DISPATCH
__attribute__((target("avx2"))) void refill_avx2(std::uint64_t* mt, double* u) {
    refill_words(mt, u);
}
#endif

void UniformStream::refill() {
#ifdef KVRO_X86_DISPATCH
    if (isa() != Isa::baseline) {
        refill_avx2(mt_, u_);
        pos_ = 0;
        return;
    }
#endif
    refill_words(mt_, u_);
    pos_ = 0;
}

// Marsaglia's polar method; the second deviate of each pair is kept for the next draw.
// A batch of draws goes in three steps, so that the logarithms of many pairs (of many
// walks) are taken together, as independent calls the processor overlaps: the pairs
// are drawn (draw_pairs), their factors computed (pair_factors), and the deviates handed
// out (emit). The values are those of the same number of single draws.
struct PolarNormal {
    double mean;
    double sd;
    double cached = 0.0;
    bool has_cached = false;

    PolarNormal(double mean_, double sd_) : mean(mean_), sd(sd_) {}

    // Pairs to draw for the next `count` deviates.
    Eigen::Index pairs_for(Eigen::Index count) const {
        return count > 0 ? (count - (has_cached ? 1 : 0) + 1) / 2 : 0;
    }

    // `pairs` pairs v1, v2 uniform on the unit disc, and s = v1^2 + v2^2. The uniforms
    // are read where the stream holds them, and a rejected pair is overwritten by the
    // next without a branch on the draw, which no predictor gets right one time in five.
    static void draw_pairs(UniformStream& rng, Eigen::Index pairs, double* v1, double* v2,
                           double* s) {
        Eigen::Index p = 0;
        while (p < pairs) {
            const double* u = rng.ahead();
            const int avail = rng.n_ahead();
            if (avail < 2) {
                v1[p] = 2.0 * rng() - 1.0;
                v2[p] = 2.0 * rng() - 1.0;
                s[p] = v1[p] * v1[p] + v2[p] * v2[p];
                p += (s[p] > 0.0) & (s[p] <= 1.0);
                continue;
            }
            int used = 0;
            for (; p < pairs && used + 2 <= avail; used += 2) {
                const double a = 2.0 * u[used] - 1.0;
                const double b = 2.0 * u[used + 1] - 1.0;
                const double ss = a * a + b * b;
                v1[p] = a;
                v2[p] = b;
                s[p] = ss;
                p += (ss > 0.0) & (ss <= 1.0);
            }
            rng.next(used);
        }
    }

    // f = sqrt(-2 ln(s) / s) of each pair; the division and the square root, correctly
    // rounded in any width, two at a time where the instruction set allows.
    static void pair_factors(const double* s, double* f, Eigen::Index pairs) {
        for (Eigen::Index p = 0; p < pairs; ++p) f[p] = std::log(s[p]);
        Eigen::Index p = 0;
#ifdef KVRO_X86_DISPATCH  // x86-64: SSE2 at least
        const __m128d minus_two = _mm_set1_pd(-2.0);
        for (; p + 2 <= pairs; p += 2) {
            const __m128d t = _mm_div_pd(_mm_mul_pd(minus_two, _mm_loadu_pd(f + p)),
                                         _mm_loadu_pd(s + p));
            _mm_storeu_pd(f + p, _mm_sqrt_pd(t));
        }
#endif
        for (; p < pairs; ++p) f[p] = std::sqrt(-2.0 * f[p] / s[p]);
    }

    // out[i] = base[i] + deviate i (base null: the deviate) for i < count, from the cache
    // and then from the pairs drawn for them.
    void emit(const double* base, double* out, Eigen::Index count, const double* v1,
              const double* v2, const double* f) {
        Eigen::Index o = 0;
        if (has_cached && count > 0) {
            has_cached = false;
            out[o] = deviate(base, o, cached);
            ++o;
        }
        for (Eigen::Index p = 0; o < count; ++p) {
            out[o] = deviate(base, o, v2[p] * f[p]);
            if (++o == count) {
                cached = v1[p] * f[p];
                has_cached = true;
                break;
            }
            out[o] = deviate(base, o, v1[p] * f[p]);
            ++o;
        }
    }

    // base[o] + mean + sd z (base null: mean + sd z).
    double deviate(const double* base, Eigen::Index o, double z) const {
        const double d = mean + sd * z;
        return base != nullptr ? base[o] + d : d;
    }

    // out[0..count) = the next count deviates.
    void fill(UniformStream& rng, double* out, Eigen::Index count) {
        const Eigen::Index pairs = pairs_for(count);
        std::vector<double> v1(pairs), v2(pairs), s(pairs), f(pairs);
        draw_pairs(rng, pairs, v1.data(), v2.data(), s.data());
        pair_factors(s.data(), f.data(), pairs);
        emit(nullptr, out, count, v1.data(), v2.data(), f.data());
    }
};

// ---- Hit counting of a block of candidates ------------------------------------------
//
// The energy is defined on yp = X * b as Eigen's column-major matrix-vector product
// rounds it, and the kernels below reproduce that rounding for every candidate:
// - each row is a chain of fused multiply-adds over the columns, from 0; once k >= 128
//   the chain restarts every `block` columns (16, or 4 from 4000 rows on) and the
//   partial sums are added in order;
// - the last row of an odd n takes products rounded on their own, summed in the same
//   blocks; a single row (n = 1) is a dot product, one unblocked sum of such products.
// The fused multiply-add makes the bits independent of the instruction set. yp itself is
// never stored: each row is compared with y while still in registers.

struct HitProblem {
    const double* X;   // n by k, column-major
    const double* y;
    Eigen::Index n;
    Eigen::Index k;
    double eps;
    Eigen::Index n_fma;        // rows [0, n_fma) are fused chains, the rest (0 or 1) plain
    Eigen::Index block;        // columns per fused chain
    Eigen::Index plain_block;  // columns per plain sum
};

HitProblem hit_problem(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double eps) {
    const Eigen::Index n = X.rows();
    const Eigen::Index k = X.cols();
    const Eigen::Index block = k < 128 ? k : (n < 4000 ? 16 : 4);
    return {X.data(), y.data(), n, k, eps, n - n % 2, block, n == 1 ? k : block};
}

// Row i of candidate b by the fused rule, one row at a time.
inline double fused_row(const HitProblem& p, const double* b, Eigen::Index i) {
    double t = 0.0;
    for (Eigen::Index j2 = 0; j2 < p.k; j2 += p.block) {
        const Eigen::Index jend = std::min(j2 + p.block, p.k);
        double a = 0.0;
        for (Eigen::Index j = j2; j < jend; ++j) a = std::fma(p.X[j * p.n + i], b[j], a);
        t += a;
    }
    return t;
}

// The last row of an odd n by the plain rule.
inline double plain_row(const HitProblem& p, const double* b, Eigen::Index i) {
    double t = 0.0;
    for (Eigen::Index j2 = 0; j2 < p.k; j2 += p.plain_block) {
        const Eigen::Index jend = std::min(j2 + p.plain_block, p.k);
        double a = 0.0;
        for (Eigen::Index j = j2; j < jend; ++j) a += p.X[j * p.n + i] * b[j];
        t += a;
    }
    return t;
}

// Portable kernel: four rows at a time, which compilers vectorise where a fused
// multiply-add is an instruction of the baseline (arm64).
void count_hits_portable(const HitProblem& p, const double* const* b, int m,
                         std::int64_t* hits) {
    Eigen::Index i = 0;
    for (; i + 4 <= p.n_fma; i += 4) {
        for (int c = 0; c < m; ++c) {
            double t[4] = {0.0, 0.0, 0.0, 0.0};
            for (Eigen::Index j2 = 0; j2 < p.k; j2 += p.block) {
                const Eigen::Index jend = std::min(j2 + p.block, p.k);
                double a[4] = {0.0, 0.0, 0.0, 0.0};
                for (Eigen::Index j = j2; j < jend; ++j) {
                    const double* x = p.X + j * p.n + i;
                    for (int r = 0; r < 4; ++r) a[r] = std::fma(x[r], b[c][j], a[r]);
                }
                for (int r = 0; r < 4; ++r) t[r] += a[r];
            }
            for (int r = 0; r < 4; ++r) hits[c] += std::abs(t[r] - p.y[i + r]) < p.eps;
        }
    }
    for (; i < p.n_fma; ++i) {
        for (int c = 0; c < m; ++c) hits[c] += std::abs(fused_row(p, b[c], i) - p.y[i]) < p.eps;
    }
    for (; i < p.n; ++i) {
        for (int c = 0; c < m; ++c) hits[c] += std::abs(plain_row(p, b[c], i) - p.y[i]) < p.eps;
    }
}

#ifdef KVRO_X86_DISPATCH

// The x86 kernels take C candidates and R registers of rows per pass over X: C * R
// chains of fused multiply-adds, at least the eight that keep both FMA units busy
// through their four cycles of latency. With K > 0 the number of columns is fixed at
// compile time (one chain, unrolled) and the coefficients are broadcast once, ahead of
// the rows (bk); with K = 0 the columns come from p, and Blocked is false when one chain
// spans them all (or there are none), so the partial sums need no registers of their own.

// Row registers per pass for C candidates.
constexpr int rows_for(int C) { return C >= 4 ? 2 : (C == 3 ? 3 : (C == 2 ? 4 : 8)); }

// Lanes of t within eps of y, as bits 0-3 (NaN compares false).
__attribute__((target("avx2,fma"), always_inline)) inline unsigned hit_bits(__m256d t,
                                                                          const double* y,
                                                                          __m256d eps) {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d d = _mm256_and_pd(_mm256_sub_pd(t, _mm256_loadu_pd(y)), abs_mask);
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d, eps, _CMP_LT_OQ)));
}

// AVX2: one pass over rows [i, i + 4R); the hits are counted as bits in integer
// registers, off the vector units.
template <int C, int K, bool Blocked, int R>
__attribute__((target("avx2,fma,popcnt"), always_inline)) inline void pass_avx2(
    const HitProblem& p, const double* const* b, const __m256d (*bk)[K > 0 ? K : 1],
    Eigen::Index i, std::int64_t* cnt) {
    const Eigen::Index k = K > 0 ? K : p.k;
    const Eigen::Index block = K > 0 ? K : p.block;
    __m256d t[R][C];
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) t[r][c] = _mm256_setzero_pd();
    }
    for (Eigen::Index j2 = 0; j2 < k; j2 += block) {
        const Eigen::Index jend = std::min(j2 + block, k);
        __m256d a[R][C];
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) a[r][c] = _mm256_setzero_pd();
        }
        const double* x = p.X + j2 * p.n + i;
        for (Eigen::Index j = j2; j < jend; ++j, x += p.n) {
            __m256d xr[R];
            for (int r = 0; r < R; ++r) {
                xr[r] = _mm256_loadu_pd(x + 4 * r);
                asm("" : "+x"(xr[r]));  // in a register: see pass_avx512
            }
            for (int c = 0; c < C; ++c) {
                const __m256d bj = K > 0 ? bk[c][j] : _mm256_broadcast_sd(b[c] + j);
                for (int r = 0; r < R; ++r) a[r][c] = _mm256_fmadd_pd(xr[r], bj, a[r][c]);
            }
        }
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                t[r][c] = Blocked ? _mm256_add_pd(t[r][c], a[r][c]) : a[r][c];
            }
        }
    }
    const __m256d eps = _mm256_set1_pd(p.eps);
    for (int c = 0; c < C; ++c) {
        unsigned bits = 0;
        for (int r = 0; r < R; ++r) bits |= hit_bits(t[r][c], p.y + i + 4 * r, eps) << (4 * r);
        std::int64_t h = __builtin_popcount(bits);
        asm("" : "+r"(h));  // a scalar: see pass_avx512
        cnt[c] += h;
    }
}

template <int C, int K, bool Blocked>
__attribute__((target("avx2,fma,popcnt"))) void hits_avx2(const HitProblem& p,
                                                          const double* const* b,
                                                          std::int64_t* hits) {
    constexpr int R = rows_for(C);
    __m256d bk[C][K > 0 ? K : 1];
    for (int j = 0; j < K; ++j) {
        for (int c = 0; c < C; ++c) bk[c][j] = _mm256_broadcast_sd(b[c] + j);
    }
    std::int64_t cnt[C] = {};
    Eigen::Index i = 0;
    for (; i + 4 * R <= p.n_fma; i += 4 * R) pass_avx2<C, K, Blocked, R>(p, b, bk, i, cnt);
    for (; i + 4 <= p.n_fma; i += 4) pass_avx2<C, K, Blocked, 1>(p, b, bk, i, cnt);
    for (int c = 0; c < C; ++c) hits[c] += cnt[c];
    for (; i < p.n_fma; ++i) {
        for (int c = 0; c < C; ++c) hits[c] += std::abs(fused_row(p, b[c], i) - p.y[i]) < p.eps;
    }
    for (; i < p.n; ++i) {
        for (int c = 0; c < C; ++c) hits[c] += std::abs(plain_row(p, b[c], i) - p.y[i]) < p.eps;
    }
}

// AVX-512: one pass over R registers of eight rows from row i; with R = 1 the lanes may
// be limited to `rows` (those past n_fma are neither read nor counted).
template <int C, int K, bool Blocked, int R>
__attribute__((target("avx512f,popcnt"), always_inline)) inline void pass_avx512(
    const HitProblem& p, const double* const* b, const __m512d (*bk)[K > 0 ? K : 1],
    Eigen::Index i, __mmask8 rows, std::int64_t* cnt) {
    const Eigen::Index k = K > 0 ? K : p.k;
    const Eigen::Index block = K > 0 ? K : p.block;
    __m512d t[R][C];
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) t[r][c] = _mm512_setzero_pd();
    }
    for (Eigen::Index j2 = 0; j2 < k; j2 += block) {
        const Eigen::Index jend = std::min(j2 + block, k);
        __m512d a[R][C];
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) a[r][c] = _mm512_setzero_pd();
        }
        const double* x = p.X + j2 * p.n + i;
        for (Eigen::Index j = j2; j < jend; ++j, x += p.n) {
            __m512d xr[R];
            for (int r = 0; r < R; ++r) {
                xr[r] = R == 1 ? _mm512_maskz_loadu_pd(rows, x) : _mm512_loadu_pd(x + 8 * r);
                // Held in a register: left to the compiler, a few shapes read it from
                // memory in each of its C multiply-adds, up to half as fast.
                asm("" : "+v"(xr[r]));
            }
            for (int c = 0; c < C; ++c) {
                const __m512d bj = K > 0 ? bk[c][j] : _mm512_set1_pd(b[c][j]);
                for (int r = 0; r < R; ++r) a[r][c] = _mm512_fmadd_pd(xr[r], bj, a[r][c]);
            }
        }
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                t[r][c] = Blocked ? _mm512_add_pd(t[r][c], a[r][c]) : a[r][c];
            }
        }
    }
    const __m512d eps = _mm512_set1_pd(p.eps);
    unsigned long long in[C] = {};
    for (int r = 0; r < R; ++r) {
        const __m512d y =
            R == 1 ? _mm512_maskz_loadu_pd(rows, p.y + i) : _mm512_loadu_pd(p.y + i + 8 * r);
        for (int c = 0; c < C; ++c) {
            // Lanes within eps of y count one each; NaN compares false.
            const __m512d d = _mm512_abs_pd(_mm512_sub_pd(t[r][c], y));
            const __mmask8 m = R == 1 ? _mm512_mask_cmp_pd_mask(rows, d, eps, _CMP_LT_OQ)
                                       : _mm512_cmp_pd_mask(d, eps, _CMP_LT_OQ);
            in[c] |= static_cast<unsigned long long>(m) << (8 * r);
        }
    }
    for (int c = 0; c < C; ++c) {
        std::int64_t h = __builtin_popcountll(in[c]);
        // Kept scalar: the compiler would gather the C counts into a vector, at a cost
        // of a seventh of the pass.
        asm("" : "+r"(h));
        cnt[c] += h;
    }
}

template <int C, int K, bool Blocked>
__attribute__((target("avx512f,popcnt"))) void hits_avx512(const HitProblem& p,
                                                           const double* const* b,
                                                           std::int64_t* hits) {
    constexpr int R = rows_for(C);
    __m512d bk[C][K > 0 ? K : 1];
    for (int j = 0; j < K; ++j) {
        for (int c = 0; c < C; ++c) bk[c][j] = _mm512_set1_pd(b[c][j]);
    }
    std::int64_t cnt[C] = {};
    Eigen::Index i = 0;
    for (; i + 8 * R <= p.n_fma; i += 8 * R) pass_avx512<C, K, Blocked, R>(p, b, bk, i, 0xff, cnt);
    // The rest eight rows at a time, the last pass masked to the rows left.
    for (; i < p.n_fma; i += 8) {
        const Eigen::Index left = p.n_fma - i;
        const auto rows = static_cast<__mmask8>(left >= 8 ? 0xffu : (1u << left) - 1);
        pass_avx512<C, K, Blocked, 1>(p, b, bk, i, rows, cnt);
    }
    for (int c = 0; c < C; ++c) hits[c] += cnt[c];
    for (i = p.n_fma; i < p.n; ++i) {
        for (int c = 0; c < C; ++c) hits[c] += std::abs(plain_row(p, b[c], i) - p.y[i]) < p.eps;
    }
}

// The m candidates in groups of at most six, as even as possible (13 go as 5, 4, 4),
// each group in one pass over X by Kernel<size>::run.
template <template <int> class Kernel>
void count_hits_grouped(const HitProblem& p, const double* const* b, int m, std::int64_t* hits) {
    const int groups = (m + 5) / 6;
    for (int g = 0, first = 0; g < groups; ++g) {
        const int size = (m - first) / (groups - g);
        switch (size) {
            case 1: Kernel<1>::run(p, b + first, hits + first); break;
            case 2: Kernel<2>::run(p, b + first, hits + first); break;
            case 3: Kernel<3>::run(p, b + first, hits + first); break;
            case 4: Kernel<4>::run(p, b + first, hits + first); break;
            case 5: Kernel<5>::run(p, b + first, hits + first); break;
            default: Kernel<6>::run(p, b + first, hits + first); break;
        }
        first += size;
    }
}

template <bool Wide, int K, bool Blocked>
struct HitKernel {
    template <int C>
    struct Of {
        static void run(const HitProblem& p, const double* const* b, std::int64_t* hits) {
            if constexpr (Wide) {
                hits_avx512<C, K, Blocked>(p, b, hits);
            } else {
                hits_avx2<C, K, Blocked>(p, b, hits);
            }
        }
    };
};

// Up to eight columns (polynomials to degree 7) the column loop is unrolled.
template <bool Wide>
void count_hits_x86(const HitProblem& p, const double* const* b, int m, std::int64_t* hits) {
    if (p.block < p.k) {
        return count_hits_grouped<HitKernel<Wide, 0, true>::template Of>(p, b, m, hits);
    }
    switch (p.k) {
        case 1: return count_hits_grouped<HitKernel<Wide, 1, false>::template Of>(p, b, m, hits);
        case 2: return count_hits_grouped<HitKernel<Wide, 2, false>::template Of>(p, b, m, hits);
        case 3: return count_hits_grouped<HitKernel<Wide, 3, false>::template Of>(p, b, m, hits);
        case 4: return count_hits_grouped<HitKernel<Wide, 4, false>::template Of>(p, b, m, hits);
        case 5: return count_hits_grouped<HitKernel<Wide, 5, false>::template Of>(p, b, m, hits);
        case 6: return count_hits_grouped<HitKernel<Wide, 6, false>::template Of>(p, b, m, hits);
        case 7: return count_hits_grouped<HitKernel<Wide, 7, false>::template Of>(p, b, m, hits);
        case 8: return count_hits_grouped<HitKernel<Wide, 8, false>::template Of>(p, b, m, hits);
        default: return count_hits_grouped<HitKernel<Wide, 0, false>::template Of>(p, b, m, hits);
    }
}

#endif

// hits[c] = number of rows i with |(X b[c])_i - y_i| < eps, for c < m.
void count_hits(const HitProblem& p, const double* const* b, int m, std::int64_t* hits) {
    std::fill(hits, hits + m, std::int64_t{0});
#ifdef KVRO_X86_DISPATCH
    switch (isa()) {
        case Isa::avx512: return count_hits_x86<true>(p, b, m, hits);
        case Isa::avx2: return count_hits_x86<false>(p, b, m, hits);
        case Isa::baseline: break;
    }
#endif
    count_hits_portable(p, b, m, hits);
}

// ---- Penalties of a block of candidates ----------------------------------------------

// q[c] = quad_form(b[c], R) for c < m, to the bit: the same products and sums in the
// same order, for four candidates side by side in the lanes of a vector (bt receives
// their coefficients transposed, k by 4). One candidate at a time, the chain of
// dependent additions left the processor idle.
#ifdef KVRO_X86_DISPATCH
__attribute__((target("avx2"))) void quad_forms_avx2(const Eigen::MatrixXd& R,
                                                     const double* const* b, int m, double* q,
                                                     double* bt) {
    const Eigen::Index k = R.rows();
    const Eigen::Index ld = R.outerStride();
    for (int c0 = 0; c0 < m; c0 += 4) {
        const int len = std::min(4, m - c0);
        for (Eigen::Index j = 0; j < k; ++j) {
            for (int c = 0; c < 4; ++c) bt[j * 4 + c] = c < len ? b[c0 + c][j] : 0.0;
        }
        __m256d s = _mm256_setzero_pd();
        for (Eigen::Index i = 0; i < k; ++i) {
            const double* Ri = R.data() + i;
            __m256d Rb = _mm256_mul_pd(_mm256_set1_pd(Ri[0]), _mm256_loadu_pd(bt));
            for (Eigen::Index j = 1; j < k; ++j) {
                const __m256d r = _mm256_set1_pd(Ri[j * ld]);
                Rb = _mm256_add_pd(Rb, _mm256_mul_pd(r, _mm256_loadu_pd(bt + 4 * j)));
            }
            s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(bt + 4 * i), Rb));
        }
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, s);
        for (int c = 0; c < len; ++c) q[c0 + c] = lanes[c];
    }
}
#endif

// The same for the vectors *vs[c] (data b[c]).
void quad_forms(const Eigen::MatrixXd& R, const std::vector<const Eigen::VectorXd*>& vs,
                [[maybe_unused]] const double* const* b, double* q, [[maybe_unused]] double* bt) {
    const int m = static_cast<int>(vs.size());
#ifdef KVRO_X86_DISPATCH
    if (isa() != Isa::baseline) return quad_forms_avx2(R, b, m, q, bt);
#endif
    for (int c = 0; c < m; ++c) q[c] = quad_form(*vs[c], R);
}

// ---- Walks advanced in lockstep ---------------------------------------------------------

// One random-walk Metropolis chain: its own random stream, proposal and temperature.
// The current state and the candidate are the two vectors of `v`, which trade places
// when the candidate is taken, without a branch.
struct Walk {
    Walk(std::uint64_t seed, double sd, Eigen::VectorXd b_, double e_, double T_)
        : rng(seed), prop(0.0, sd), e(e_), T(T_) {
        v[1].resize(b_.size());
        v[0] = std::move(b_);
    }

    Eigen::VectorXd& b() { return v[cur]; }       // current state
    Eigen::VectorXd& bc() { return v[1 - cur]; }  // candidate

    UniformStream rng;
    PolarNormal prop;
    Eigen::VectorXd v[2];
    int cur = 0;
    double e;  // energy of b()
    double T;
    // Deep phase: the first lowest state among this walk's own steps.
    Eigen::VectorXd best_b;
    double best_e = 0.0;
    bool has_best = false;
};

// Energy of the vectors at pointers vs[0..m): one pass over X for all of them.
struct Energy {
    HitProblem p;
    int k;
    int H;
    const PenaltySpec* pen;
    std::vector<std::int64_t> hits;
    std::vector<const double*> cols;
    std::vector<double> q = {}, bt = {};  // penalties
    // The score without penalties of each hit count 0..n, kept once computed: the
    // same function of the same arguments, without its two logarithms per evaluation.
    std::vector<double> base = {};
    std::vector<unsigned char> known = {};

    double base_score(std::int64_t h) {
        if (base.empty()) {
            base.resize(static_cast<std::size_t>(p.n) + 1);
            known.assign(base.size(), 0);
        }
        const auto i = static_cast<std::size_t>(h);
        if (!known[i]) {
            base[i] = mdl_score_base(hit_rate(h, p.n), p.n, k, H);
            known[i] = 1;
        }
        return base[i];
    }

    // out[c] = energy of *vs[c]: the base score of its hits, then gamma1 q1 and
    // gamma2 q2 added by fused multiply-adds where active, as mdl_score_rate adds them
    // (fit has checked the shapes of the penalties).
    void operator()(const std::vector<const Eigen::VectorXd*>& vs, double* out) {
        const int m = static_cast<int>(vs.size());
        cols.resize(vs.size());
        hits.resize(vs.size());
        for (int c = 0; c < m; ++c) cols[c] = vs[c]->data();
        count_hits(p, cols.data(), m, hits.data());
        for (int c = 0; c < m; ++c) out[c] = base_score(hits[c]);
        const std::pair<const Eigen::MatrixXd*, double> terms[] = {{pen->R1, pen->gamma1},
                                                                   {pen->R2, pen->gamma2}};
        for (const auto& [R, gamma] : terms) {
            if (R == nullptr || gamma == 0.0) continue;
            q.resize(vs.size());
            bt.resize(static_cast<std::size_t>(p.k) * 4);
            quad_forms(*R, vs, cols.data(), q.data(), bt.data());
            for (int c = 0; c < m; ++c) out[c] = std::fma(gamma, q[c], out[c]);
        }
    }
};

// Buffers of lockstep_step, reused from step to step.
struct StepScratch {
    std::vector<const Eigen::VectorXd*> vs;
    std::vector<double> ec;
    std::vector<Eigen::Index> first_pair;
    std::vector<double> v1, v2, s, f;
};

// One Metropolis step of every walk in `ws`: every coordinate moves, a better candidate
// is always taken, a worse one with probability exp((e - ec) / T). The uniform is drawn
// only for a candidate that is not better; a NaN exponent counts as 0, so a candidate
// with NaN energy is accepted. Each walk draws from its own stream in the same order
// as when walks ran one after another, so lockstep changes no result.
void lockstep_step(const std::vector<Walk*>& ws, Energy& energy, StepScratch& sc) {
    const std::size_t m = ws.size();
    sc.vs.resize(m);
    sc.ec.resize(m);
    sc.first_pair.resize(m + 1);
    sc.first_pair[0] = 0;
    for (std::size_t c = 0; c < m; ++c) {
        sc.first_pair[c + 1] = sc.first_pair[c] + ws[c]->prop.pairs_for(ws[c]->b().size());
    }
    const Eigen::Index pairs = sc.first_pair[m];
    for (std::vector<double>* v : {&sc.v1, &sc.v2, &sc.s, &sc.f}) {
        v->resize(static_cast<std::size_t>(pairs));
    }
    for (std::size_t c = 0; c < m; ++c) {
        const Eigen::Index q = sc.first_pair[c];
        PolarNormal::draw_pairs(ws[c]->rng, sc.first_pair[c + 1] - q, sc.v1.data() + q,
                                sc.v2.data() + q, sc.s.data() + q);
    }
    PolarNormal::pair_factors(sc.s.data(), sc.f.data(), pairs);
    for (std::size_t c = 0; c < m; ++c) {
        Walk& w = *ws[c];
        const Eigen::Index q = sc.first_pair[c];
        w.prop.emit(w.b().data(), w.bc().data(), w.b().size(), sc.v1.data() + q,
                    sc.v2.data() + q, sc.f.data() + q);
        sc.vs[c] = &w.bc();
    }
    energy(sc.vs, sc.ec.data());
    for (std::size_t c = 0; c < m; ++c) {
        Walk& w = *ws[c];
        const double ec = sc.ec[c];
        bool accept = ec < w.e;
        if (!accept) {
            const double u = w.rng();
            const double x = (w.e - ec) / w.T;
            accept = u < std::exp(x < 0 ? x : 0.0);
        }
        w.cur ^= accept ? 1 : 0;
        w.e = accept ? ec : w.e;
    }
}

// Runs body(first, last, caller) for this thread's contiguous share [first, last) of
// `count` items inside a parallel region; caller is true on the calling thread (number
// 0), which polls for a stop while it works and, once done, keeps polling until every
// thread is done, so a stop request is noticed at any time. A failure is kept in
// `failure` and stops the other threads.
template <class Body>
void run_shared(int count, Interrupt& intr, std::exception_ptr& failure, const Body& body) {
    std::atomic<int> done{0};
    std::mutex failure_mutex;
#pragma omp parallel
    {
        const int team = omp_get_num_threads();
        const int t = omp_get_thread_num();
        const int first = static_cast<int>(static_cast<std::int64_t>(count) * t / team);
        const int last = static_cast<int>(static_cast<std::int64_t>(count) * (t + 1) / team);
        try {
            if (first < last) body(first, last, t == 0);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            intr.request_stop();
        }
        done.fetch_add(1);
        if (t == 0) {
            while (done.load() < team) {
                intr.poll(std::int64_t{1} << 20);
                std::this_thread::yield();
            }
        }
    }
}

// Energy a ranks before b: ascending, with NaN after every number. This keeps the
// ranking a strict weak ordering when an energy is NaN (which sorting requires) and
// lets any real energy displace a NaN best state, never the other way round.
bool lower_energy(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

std::vector<Chain> select_elites(const std::vector<Chain>& sorted, int n_elite) {
    std::vector<Chain> elite{sorted[0]};
    for (std::size_t i = 1; i < sorted.size() && static_cast<int>(elite.size()) < n_elite; ++i) {
        bool diverse = true;
        for (const Chain& el : elite) {
            if ((sorted[i].beta - el.beta).norm() <= 0.1) {
                diverse = false;
                break;
            }
        }
        if (diverse) elite.push_back(sorted[i]);
    }
    for (std::size_t i = elite.size(); i < sorted.size() && static_cast<int>(elite.size()) < n_elite;
         ++i) {
        elite.push_back(sorted[i]);
    }
    return elite;
}

namespace {

void check_penalty(const Eigen::MatrixXd* R, double gamma, Eigen::Index k, const char* name) {
    if (R == nullptr || gamma == 0.0) return;  // an inactive penalty is never read
    if (R->rows() != k || R->cols() != k) {
        throw std::invalid_argument(std::string("fit: ") + name + " must be " + std::to_string(k) +
                                    " by " + std::to_string(k) + " (the columns of X), got " +
                                    std::to_string(R->rows()) + " by " +
                                    std::to_string(R->cols()));
    }
}

}  // namespace

MCMCResult TournamentMCMC::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                               const Eigen::MatrixXd* R1, const Eigen::MatrixXd* R2,
                               double gamma1, double gamma2, Interrupt& intr) const {
    return fit_with_tolerance(X, y, hit_tolerance(y), R1, R2, gamma1, gamma2, intr);
}

MCMCResult TournamentMCMC::fit_with_tolerance(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                              double eps, const Eigen::MatrixXd* R1,
                                              const Eigen::MatrixXd* R2, double gamma1,
                                              double gamma2, Interrupt& intr) const {
    // Every check happens here, before the parallel region, so that no worker
    // can meet an input error.
    if (n_chains_ < 0) throw std::length_error("fit: n_chains is negative");
    if (n_chains_ == 0) throw std::invalid_argument("fit: n_chains must be at least 1");
    if (y.size() != X.rows()) {
        throw std::invalid_argument("fit: y has " + std::to_string(y.size()) +
                                    " elements but X has " + std::to_string(X.rows()) + " rows");
    }
    if (X.cols() > INT_MAX) throw std::invalid_argument("fit: X has too many columns");
    const Eigen::Index k = X.cols();
    check_penalty(R1, gamma1, k, "R1");
    check_penalty(R2, gamma2, k, "R2");

    const PenaltySpec pen{R1, R2, gamma1, gamma2};
    const Energy energy_proto{hit_problem(X, y, eps), static_cast<int>(k), H_piH_, &pen, {}, {}};
    // Work of one step of one walk, in the units of Interrupt::poll.
    const std::int64_t step_work = std::max<std::int64_t>(X.size(), 1);
    std::exception_ptr failure;
    const auto rethrow = [&] {
        if (failure) std::rethrow_exception(failure);
        if (intr.stopped()) throw Interrupted();
    };

    // Warm-up: each thread advances its share of the chains in lockstep.
    std::vector<Chain> chains(static_cast<std::size_t>(n_chains_));
    run_shared(n_chains_, intr, failure, [&](int first, int last, bool caller) {
        Energy energy = energy_proto;
        std::vector<Walk> walks;
        walks.reserve(static_cast<std::size_t>(last - first));
        for (int c = first; c < last; ++c) {
            Walk& w = walks.emplace_back(seed_ + 1000u * static_cast<std::uint64_t>(c),
                                         step_size_, Eigen::VectorXd(k), 0.0, 2.0);
            PolarNormal(0.0, 0.5).fill(w.rng, w.b().data(), k);
        }
        std::vector<Walk*> ws;
        StepScratch sc;
        for (Walk& w : walks) {
            ws.push_back(&w);
            sc.vs.push_back(&w.b());
        }
        sc.ec.resize(walks.size());
        energy(sc.vs, sc.ec.data());
        for (std::size_t c = 0; c < walks.size(); ++c) walks[c].e = sc.ec[c];
        const std::int64_t work = step_work * static_cast<std::int64_t>(walks.size());
        for (int s = 0; s < n_warmup_; ++s) {
            if (caller ? intr.poll(work) : intr.stopped()) return;
            lockstep_step(ws, energy, sc);
            for (Walk& w : walks) w.T *= 0.995;
        }
        for (int c = first; c < last; ++c) {
            Walk& w = walks[static_cast<std::size_t>(c - first)];
            chains[static_cast<std::size_t>(c)] = Chain{std::move(w.b()), w.e};
        }
    });
    rethrow();

    Eigen::VectorXd energies(n_chains_);
    for (int c = 0; c < n_chains_; ++c) energies[c] = chains[c].energy;
    const GibbsResult gb = gibbs_entropy(energies, 1.0);

    // Stable, so chains of equal energy keep their index order.
    std::stable_sort(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) {
        return lower_energy(a.energy, b.energy);
    });
    const std::vector<Chain> elite = select_elites(chains, n_elite_);
    const int n_el = static_cast<int>(elite.size());

    // Deep phase: the temperature starts at 0.5 r_heat and cools by 0.9997 per step
    // across all elites in turn. The schedule does not depend on the path, so elite ei
    // starts where the n_deep steps of the elites before it would have left it, and the
    // elites can run side by side.
    std::vector<double> T_start(elite.size());
    double T = 0.5 * gb.r_heat;
    for (int ei = 0; ei < n_el; ++ei) {
        T_start[ei] = T;
        for (int s = 0; s < n_deep_; ++s) T *= 0.9997;
    }
    std::vector<Walk> deep;
    deep.reserve(elite.size());
    for (int ei = 0; ei < n_el; ++ei) {
        deep.emplace_back(seed_ + 7777u + 13u * static_cast<std::uint64_t>(ei), 0.3 * step_size_,
                          elite[ei].beta, elite[ei].energy, T_start[ei]);
    }
    run_shared(n_el, intr, failure, [&](int first, int last, bool caller) {
        Energy energy = energy_proto;
        std::vector<Walk*> ws;
        for (int ei = first; ei < last; ++ei) ws.push_back(&deep[ei]);
        StepScratch sc;
        const std::int64_t work = step_work * static_cast<std::int64_t>(ws.size());
        for (int s = 0; s < n_deep_; ++s) {
            if (caller ? intr.poll(work) : intr.stopped()) return;
            lockstep_step(ws, energy, sc);
            for (Walk* w : ws) {
                if (!w->has_best || lower_energy(w->e, w->best_e)) {
                    w->best_e = w->e;
                    w->best_b = w->b();
                    w->has_best = true;
                }
                w->T *= 0.9997;
            }
        }
    });
    rethrow();

    // Each walk's best is the first of its lowest states, so taking them in elite order
    // with a strict comparison gives the state the sequential rule (replace the best
    // when strictly lower, after every step) would have kept.
    const Walk* best = nullptr;
    double best_e = elite[0].energy;
    for (const Walk& w : deep) {
        if (w.has_best && lower_energy(w.best_e, best_e)) {
            best_e = w.best_e;
            best = &w;
        }
    }
    Eigen::VectorXd best_b = best != nullptr ? best->best_b : elite[0].beta;
    return {std::move(best_b), best_e, gb, n_chains_, n_elite_};
}

}  // namespace kvro
