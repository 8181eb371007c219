// Checks of the core that no Python call can make: the route ols takes by the shape of X,
// which changes only the last bits of its result, and the elites' distance test at exactly
// its radius, which random walks never meet. Built with -DKVRO_CPP_TESTS=ON; run without
// arguments, it names each failed check and exits non-zero if any failed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "linear_fit.hpp"
#include "sampling.hpp"

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// Uniform on [-1, 1) from the index alone (splitmix64), the same on every platform.
double uniform(std::uint64_t i) {
    std::uint64_t z = i * 0x9e3779b97f4a7c15u + 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
}

// Below 2p rows X itself is decomposed, from 2p rows its triangle from a QR: the two
// agree to rounding but, X being ill-conditioned (columns 1e-4 apart), never to the bit.
void ols_route_by_shape() {
    for (Eigen::Index p : {3, 8, 20}) {
        for (Eigen::Index m : {2 * p - 1, 2 * p, 2 * p + 1}) {
            Eigen::MatrixXd X(m, p);
            Eigen::VectorXd y(m);
            for (Eigen::Index i = 0; i < m; ++i) {
                const double base = uniform(static_cast<std::uint64_t>(1000 * i));
                for (Eigen::Index j = 0; j < p; ++j) {
                    X(i, j) = base + 1e-4 * uniform(static_cast<std::uint64_t>(1000 * i + j + 1));
                }
                y[i] = X.row(i).sum() + 1e-3 * uniform(static_cast<std::uint64_t>(1000 * i + 999));
            }
            const Eigen::Ref<const Eigen::VectorXd> yr(y);
            const Eigen::VectorXd beta = kvro::ols(kvro::ColMatrixRef(X), yr);
            const Eigen::VectorXd direct =
                Eigen::BDCSVD<Eigen::MatrixXd>(X, Eigen::ComputeThinU | Eigen::ComputeThinV)
                    .solve(yr);
            const bool same = (beta.array() == direct.array()).all();
            const std::string shape = std::to_string(m) + " by " + std::to_string(p);
            if (m < 2 * p) {
                check(same, "ols of " + shape + " decomposes X itself");
            } else {
                check(!same && (beta - direct).norm() <= 1e-9 * direct.norm(),
                      "ols of " + shape + " goes through the QR of X");
            }
        }
    }
}

// A chain exactly 0.1 from an elite is no elite; one ulp farther, or at a NaN distance, is.
void elite_radius() {
    const auto chain = [](double b, double e) { return kvro::Chain{Eigen::VectorXd::Constant(1, b), e}; };
    const std::vector<kvro::Chain> sorted = {
        chain(0.0, 0.0), chain(0.1, 1.0), chain(std::nextafter(0.1, 1.0), 2.0),
        chain(std::numeric_limits<double>::quiet_NaN(), 3.0)};
    std::vector<double> got;
    for (const kvro::Chain& c : kvro::select_elites(sorted, 3)) got.push_back(c.energy);
    check(got == std::vector<double>{0.0, 2.0, 3.0}, "elites at the radius 0.1");
}

}  // namespace

int main() {
    ols_route_by_shape();
    elite_radius();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
