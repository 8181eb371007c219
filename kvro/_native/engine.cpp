// Python module kvro._engine: the robust fit of one data set and of a batch of groups. Thin
// adapters: the arguments are checked here (the engine trusts its shapes), and the
// interpreter lock is released while the engine works.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "robust.hpp"

namespace py = pybind11;
using Eigen::Index;

namespace {

using Doubles = py::array_t<double, py::array::f_style | py::array::forcecast>;
using Powers = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic>;

// The poll of kvro::Interrupt: runs the interpreter's signal handlers under the lock. A
// handler that raises (Ctrl-C raises KeyboardInterrupt) leaves its exception set.
bool signal_raised() {
    // The engine calls this poll from the calling thread while the interpreter lock is released,
    // so it must take the lock back before asking Python to run its signal handlers. It returns
    // true when a handler raised, and that handler's exception stays pending for the translator
    // registered in the module.
    const py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

// pybind11 turns std::invalid_argument into a Python ValueError. Every check in this file
// therefore reports a bad argument as ValueError, before any work is done.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

kvro::RobustSettings settings(const Powers& powers, const Eigen::MatrixXd& R1,
                              const Eigen::MatrixXd& R2, double gamma1, double gamma2, int H,
                              std::int64_t classifier_rows, const std::vector<int>& light,
                              const std::vector<int>& full, double step_size) {
    // m is the number of terms, one per row of powers, and so the number of coefficients. The
    // number of columns of powers is the number of columns that x must have.
    const Index m = powers.rows();
    if (m < 1 || powers.cols() < 1) refuse("powers must have at least one row and column");
    if ((powers.array() < 0).any()) refuse("powers must be >= 0");
    // The constant term is a first row of all zeros, for example powers [[0,0],[1,0],[0,1]] for d
    // = 2.
    if ((powers.row(0).array() != 0).any()) refuse("the first term must be the constant");
    if (R1.rows() != m || R1.cols() != m || R2.rows() != m || R2.cols() != m) {
        refuse("R1 and R2 must be " + std::to_string(m) + " by " + std::to_string(m));
    }
    if (light.size() != 4 || full.size() != 4) refuse("light and full take four settings each");
    // Both budgets get the same checks by looping over pointers to the two vectors.
    for (const auto* budget : {&light, &full}) {
        if ((*budget)[0] < 1 || (*budget)[1] < 0 || (*budget)[2] < 0 || (*budget)[3] < 0) {
            refuse("a search needs at least one chain and no negative setting");
        }
    }
    if (classifier_rows < 0) refuse("classifier_rows must be >= 0");
    kvro::RobustSettings s;
    s.powers = powers;
    s.R1 = R1;
    s.R2 = R2;
    s.gamma1 = gamma1;
    s.gamma2 = gamma2;
    s.H = H;
    s.classifier_rows = classifier_rows;
    // The size check above guarantees that each of these copies reads exactly four values.
    std::copy(light.begin(), light.end(), s.light);
    std::copy(full.begin(), full.end(), s.full);
    s.step_size = step_size;
    return s;
}

// The data of a fit: x (n by d, read in place in column-major order), y and weights.
struct Data {
    Doubles x, y;
    py::object w = py::none();  // or Doubles
    Index n = 0;

    // The Doubles conversion with f_style and forcecast hands over x as a column-major double
    // array. Element (i, c) of x then sits at data()[i + c * n].
    Data(Doubles x_, Doubles y_, const py::object& w_, Index d) : x(std::move(x_)), y(std::move(y_)) {
        if (x.ndim() != 2 || x.shape(1) != d) refuse("x must be n by " + std::to_string(d));
        n = x.shape(0);
        if (y.ndim() != 1 || y.shape(0) != n) refuse("y must have one value per row of x");
        // w stays None for unweighted data. Otherwise it is kept as a converted array, so the
        // later cast in slice reads that same array.
        if (!w_.is_none()) {
            auto wa = py::cast<Doubles>(w_);
            if (wa.ndim() != 1 || wa.shape(0) != n) refuse("w must have one value per row of x");
            w = std::move(wa);
        }
    }

    // Rows [first, last) as raw pointers into arrays that this Data owns, so the Data must outlive
    // the result. With n = 10 and rows 3 to 7, x points at row 3 of column 0, and column 1 begins
    // 10 doubles later. If first equals last, the result has n = 0.
    kvro::RobustData slice(Index first, Index last) const {
        kvro::RobustData d;
        d.x = x.data() + first;
        d.x_stride = n;
        d.y = y.data() + first;
        d.w = w.is_none() ? nullptr : py::cast<Doubles>(w).data() + first;
        d.n = last - first;
        return d;
    }
};

py::dict as_dict(kvro::RobustResult&& r) {
    py::dict out;
    // An empty message means success. A failed fit returns a dict that holds only "error".
    out["error"] = r.error.empty() ? py::object(py::none()) : py::object(py::str(r.error));
    if (!r.error.empty()) return out;
    out["coef_unit"] = std::move(r.coef_unit);
    out["coef"] = std::move(r.coef);
    out["stderr"] = std::move(r.stderr_);
    out["x_center"] = std::move(r.x_center);
    out["x_half"] = std::move(r.x_half);
    out["y_center"] = r.y_center;
    out["y_scale"] = r.y_scale;
    out["cov_unit"] = std::move(r.cov_unit);
    out["scale"] = r.scale;
    out["sigma"] = r.sigma;
    out["dof"] = r.dof;
    out["rank"] = r.rank;
    out["tuning"] = r.tuning;
    out["clip"] = r.clip;
    out["n_refits"] = r.n_refits;
    out["escalated"] = r.escalated;
    out["worse_than_ls"] = r.worse_than_ls;
    out["hit_rate"] = r.hit_rate;
    out["mdl"] = r.mdl;
    out["mdl_penalised"] = r.mdl_penalised;
    out["fitted"] = std::move(r.fitted);
    // The engine's integer masks become numpy boolean arrays, with any non-zero entry counting as
    // true.
    py::array_t<bool> inliers(static_cast<py::ssize_t>(r.inliers.size()));
    bool* mask = inliers.mutable_data();
    for (std::size_t i = 0; i < r.inliers.size(); ++i) mask[i] = r.inliers[i] != 0;
    out["inliers"] = std::move(inliers);
    out["weights"] = std::move(r.weights);
    out["classifier_coef_unit"] = std::move(r.classifier_coef_unit);
    py::array_t<bool> classified(static_cast<py::ssize_t>(r.classifier_inliers.size()));
    bool* cmask = classified.mutable_data();
    for (std::size_t i = 0; i < r.classifier_inliers.size(); ++i) {
        cmask[i] = r.classifier_inliers[i] != 0;
    }
    out["classifier_inliers"] = std::move(classified);
    return out;
}

// The results of a batch as arrays: one entry per group (NaN and 0 for failed groups, whose
// message is in "error") and one per input row.
py::dict batch_arrays(std::vector<kvro::RobustResult>&& res, Index m, Index rows,
                      const std::vector<Index>& offsets) {
    const auto G = static_cast<Index>(res.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd coef = Eigen::MatrixXd::Constant(G, m, nan);
    Eigen::MatrixXd stderr_ = Eigen::MatrixXd::Constant(G, m, nan);
    // The order of these names must match the order of the values streamed into each row of
    // scalars below.
    const char* names[] = {"scale", "hit_rate", "mdl", "mdl_penalised", "tuning", "clip", "dof",
                           "seconds"};
    Eigen::MatrixXd scalars = Eigen::MatrixXd::Constant(G, 8, nan);
    Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1> counts = decltype(counts)::Zero(G);
    py::array_t<bool> escalated(G), worse(G), inliers(static_cast<py::ssize_t>(rows));
    bool* esc = escalated.mutable_data();
    bool* wor = worse.mutable_data();
    bool* mask = inliers.mutable_data();
    // The memory of a fresh py::array_t is not initialised, so the mask is cleared before any
    // group writes into it.
    std::fill(mask, mask + rows, false);
    Eigen::VectorXd fitted = Eigen::VectorXd::Constant(rows, nan);
    Eigen::VectorXd weights = Eigen::VectorXd::Zero(rows);
    py::list errors;
    for (Index g = 0; g < G; ++g) {
        kvro::RobustResult& r = res[static_cast<std::size_t>(g)];
        // The two flags are recorded for every group, failed ones included, before the error
        // check.
        esc[g] = r.escalated;
        wor[g] = r.worse_than_ls;
        if (!r.error.empty()) {
            errors.append(py::str(r.error));
            continue;
        }
        errors.append(py::none());
        coef.row(g) = r.coef.transpose();
        stderr_.row(g) = r.stderr_.transpose();
        // The scale is multiplied by y_scale, which reports it in the units of y. as_dict returns
        // the two factors separately.
        scalars.row(g) << r.scale * r.y_scale, r.hit_rate, r.mdl, r.mdl_penalised, r.tuning,
            r.clip, r.dof, r.seconds;
        // The rows of group g start at offsets[g] in the per-row outputs. These loops rely on
        // fitted, weights and inliers having one entry per row of the group.
        const Index first = offsets[static_cast<std::size_t>(g)];
        for (Index i = 0; i < r.fitted.size(); ++i) {
            fitted[first + i] = r.fitted[i];
            weights[first + i] = r.weights[i];
            mask[first + i] = r.inliers[static_cast<std::size_t>(i)] != 0;
            // Adding a bool counts it as 0 or 1, so counts[g] is the group's number of inliers.
            counts[g] += mask[first + i];
        }
    }
    py::dict out;
    out["coef"] = std::move(coef);
    out["stderr"] = std::move(stderr_);
    // Each column is copied into its own vector, so it becomes a separate one-dimensional array.
    for (int k = 0; k < 8; ++k) out[names[k]] = Eigen::VectorXd(scalars.col(k));
    out["n_inliers"] = std::move(counts);
    out["escalated"] = std::move(escalated);
    out["worse_than_ls"] = std::move(worse);
    out["fitted"] = std::move(fitted);
    out["weights"] = std::move(weights);
    out["inliers"] = std::move(inliers);
    out["error"] = std::move(errors);
    return out;
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "kvro's robust engine: the whole robust fit of one data set or of many groups.";
    // Only kvro::Interrupted is handled here. Any other exception leaves this translator uncaught
    // and goes on to pybind11's other translators. If no signal handler left an exception, a
    // KeyboardInterrupt is raised.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const kvro::Interrupted&) {
            // The signal handler's exception is already set.
            if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });

    m.def(
        "fit",
        [](Doubles x, Doubles y, const py::object& w, const Powers& powers, const Eigen::MatrixXd& R1,
           const Eigen::MatrixXd& R2, double gamma1, double gamma2, int H,
           std::int64_t classifier_rows, std::uint64_t seed, const std::vector<int>& light,
           const std::vector<int>& full, double step_size) {
            // All arguments are checked while the lock is still held, so a refusal raises at once
            // and the engine never sees bad shapes.
            const kvro::RobustSettings s = settings(powers, R1, R2, gamma1, gamma2, H,
                                                    classifier_rows, light, full, step_size);
            const Data data(std::move(x), std::move(y), w, powers.cols());
            // A single fit is the whole data set taken as one slice.
            const kvro::RobustData one = data.slice(0, data.n);
            kvro::RobustResult r;
            {
                // The lock is released only around the engine. Data keeps the arrays alive, so the
                // raw pointers stay valid, and no Python object is touched until the block ends
                // and the lock is taken back.
                const py::gil_scoped_release release;
                // The Interrupt is built after the release, so it is destroyed before the lock
                // returns. Its poll runs on this thread only.
                kvro::Interrupt intr(signal_raised);
                r = kvro::robust_fit(one, s, seed, intr);
            }
            return as_dict(std::move(r));
        },
        py::arg("x"), py::arg("y"), py::arg("w"), py::arg("powers"), py::arg("R1"), py::arg("R2"),
        py::arg("gamma1"), py::arg("gamma2"), py::arg("H"), py::arg("classifier_rows"),
        py::arg("seed"), py::arg("light"), py::arg("full"), py::arg("step_size"));

    m.def(
        "fit_batch",
        [](Doubles x, Doubles y, const py::object& w, const std::vector<Index>& offsets,
           const std::vector<std::uint64_t>& seeds, const Powers& powers, const Eigen::MatrixXd& R1,
           const Eigen::MatrixXd& R2, double gamma1, double gamma2, int H,
           std::int64_t classifier_rows, const std::vector<int>& light,
           const std::vector<int>& full, double step_size, int threads, bool canonical_order) {
            const kvro::RobustSettings s = settings(powers, R1, R2, gamma1, gamma2, H,
                                                    classifier_rows, light, full, step_size);
            const Data data(std::move(x), std::move(y), w, powers.cols());
            // With n = 7, offsets {0, 3, 3, 7} make three groups of 3, 0 and 4 rows, and they need
            // three seeds. Empty groups are allowed, because offsets need only not decrease.
            if (offsets.empty() || offsets.front() != 0 || offsets.back() != data.n) {
                refuse("offsets must run from 0 to the number of rows");
            }
            if (seeds.size() + 1 != offsets.size()) refuse("one seed per group");
            std::vector<kvro::RobustData> groups;
            for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
                // A decreasing pair would give a slice with a negative row count, so it is refused
                // before any group is built.
                if (offsets[g + 1] < offsets[g]) refuse("offsets must not decrease");
                groups.push_back(data.slice(offsets[g], offsets[g + 1]));
            }
            std::vector<kvro::RobustResult> res;
            {
                const py::gil_scoped_release release;
                kvro::Interrupt intr(signal_raised);
                res = kvro::robust_fit_batch(groups, s, seeds, threads, canonical_order, intr);
            }
            // powers.rows() gives the number of coefficient columns, and data.n the length of the
            // per-row outputs.
            return batch_arrays(std::move(res), powers.rows(), data.n, offsets);
        },
        py::arg("x"), py::arg("y"), py::arg("w"), py::arg("offsets"), py::arg("seeds"),
        py::arg("powers"), py::arg("R1"), py::arg("R2"), py::arg("gamma1"), py::arg("gamma2"),
        py::arg("H"), py::arg("classifier_rows"), py::arg("light"), py::arg("full"),
        py::arg("step_size"), py::arg("threads"), py::arg("canonical_order") = false);
}
