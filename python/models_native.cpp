// The private module `dornvex_models._native`: two analyses of the `dornvex`
// module with what the report needs beyond their results, and the proof
// behind the bounds that the model package exports.
//
//  * reduced_row_echelon_form(matrix) -> (reduced, row_order): the result of
//    dornvex.to_reduced_row_echelon_form and, for every row of it, the row of
//    the argument that the row exchanges brought there;
//  * ineq_red(bounds, constraints, lower, upper) -> (bounds, passes): the
//    result of dornvex.ineq_red and the number of passes it ran;
//  * sound_propagation(constraints, row_lower, row_upper, lower, upper) ->
//    (lower, upper): the float64 variable bounds proved by the sound
//    propagation (bounds/sound_propagation.hpp) from a float64 CSR matrix,
//    its constraint bounds and the variable bounds (one-dimensional arrays,
//    cast to float64);
//  * shortest_decimals(loose, tight, direction) -> (values, done): for each
//    pair, the shortest decimal between the two (bounds/shortest_decimal.hpp)
//    where done, else nothing: the caller computes those in decimal
//    arithmetic;
//  * exported_bounds(raw, given, file, proved_lower, proved_upper, ulps) ->
//    (lower, upper, widened, pending lower, their tight ends, pending upper,
//    their tight ends): the safe export of ineq_red's float32 result
//    (bounds/safe_export.hpp); a pending bound holds its safe value and the
//    caller writes its shortest decimal in decimal arithmetic;
//  * tightening_stage(bounds, constraints, lower, upper, matrix64,
//    row_lower64, row_upper64, file_bounds64, ulps, blocked_wanted,
//    column_names) -> (float32 result, passes, fixed point, the export as
//    exported_bounds gives it, tightened, newly fixed, made finite,
//    blocked): the whole bound-tightening stage of a system in one call
//    (ineq_red as the public function runs it on the system's arguments,
//    the sound propagation and the export), the last four the names of the
//    variables concerned (a tuple of str), in order;
//  * xml_nesting(path) -> (sure, max_depth): the deepest nesting of the
//    elements of the XML document in a file, counted from its markup alone
//    (reading/xml_nesting.hpp), and whether that count is sure;
//  * PASS_LIMIT: the most passes the bound tightening runs.
//
// The first two run the same core functions on the same validated arguments
// as the public module (same conversions, same progress marks, same Ctrl-C),
// so their results are those of the public functions bit for bit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bounds/bound_tightening.hpp"
#include "bounds/propagation.hpp"
#include "bounds/safe_export.hpp"
#include "bounds/shortest_decimal.hpp"
#include "bounds/sound_propagation.hpp"
#include "dornvex/analyses.hpp"
#include "interrupt.hpp"
#include "reading/xml_nesting.hpp"
#include "results.hpp"
#include "sparse_input.hpp"

namespace py = pybind11;
using dornvex_python::BoundsVectorArg;
using dornvex_python::interruptible;
using dornvex_python::python_stop;
using dornvex_python::RowMatrixArg;

namespace {

py::tuple elimination(RowMatrixArg<double>& matrix) {
  std::vector<int> order;
  py::object reduced = dornvex_python::elimination_result(matrix, &order);
  py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(order.size()));
  std::copy(order.begin(), order.end(), rows.mutable_data());
  return py::make_tuple(reduced, rows);
}

py::tuple bound_tightening(Dornvex::BoundsMatrix bounds, RowMatrixArg<float>& constraints,
                           BoundsVectorArg& lower, BoundsVectorArg& upper) {
  int passes = 0;
  interruptible([&] {
    Dornvex::core::bound_tightening(
        dornvex_python::tightening_input(bounds, constraints, lower, upper), python_stop(),
        &passes);
    return 0;
  });
  return py::make_tuple(py::cast(std::move(bounds)), passes);
}

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

Dornvex::detail::Index vector_length(const DoubleArray& a, const char* name) {
  if (a.ndim() != 1)
    throw py::value_error(std::string(name) + " must be one-dimensional, got " +
                          std::to_string(a.ndim()) + " dimensions");
  return static_cast<Dornvex::detail::Index>(a.shape(0));
}

py::tuple proved_bounds(RowMatrixArg<double>& constraints, const DoubleArray& row_lower,
                        const DoubleArray& row_upper, const DoubleArray& lower,
                        const DoubleArray& upper) {
  Dornvex::core::ProvedBounds proved = interruptible([&] {
    Dornvex::core::SoundPropagationInput input;
    input.row_lower_length = vector_length(row_lower, "row_lower");
    input.row_upper_length = vector_length(row_upper, "row_upper");
    input.lower_length = vector_length(lower, "lower");
    input.upper_length = vector_length(upper, "upper");
    input.row_lower = row_lower.data();
    input.row_upper = row_upper.data();
    input.lower = lower.data();
    input.upper = upper.data();
    input.constraints = constraints.validated_view();
    return Dornvex::core::sound_propagation(input, python_stop());
  });
  const auto array_of = [](const std::vector<double>& values) {
    py::array_t<double> a(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), a.mutable_data());
    return a;
  };
  return py::make_tuple(array_of(proved.lower), array_of(proved.upper));
}

py::tuple shortest_decimals(const DoubleArray& loose, const DoubleArray& tight, int direction) {
  const auto n = vector_length(loose, "loose");
  if (vector_length(tight, "tight") != n)
    throw py::value_error("loose and tight must have the same length");
  py::array_t<double> values(static_cast<py::ssize_t>(n));
  py::array_t<bool> done(static_cast<py::ssize_t>(n));
  const double* l = loose.data();
  const double* t = tight.data();
  double* v = values.mutable_data();
  bool* d = done.mutable_data();
  for (Dornvex::detail::Index i = 0; i < n; ++i) {
    v[i] = 0.0;
    d[i] = Dornvex::core::shortest_decimal::between(l[i], t[i], direction, &v[i]);
  }
  return py::make_tuple(values, done);
}

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Indices = std::vector<std::int64_t>;

py::array_t<std::int64_t> index_array(const Indices& at) {
  py::array_t<std::int64_t> a(static_cast<py::ssize_t>(at.size()));
  std::copy(at.begin(), at.end(), a.mutable_data());
  return a;
}

py::array_t<double> double_array(const std::vector<double>& values) {
  py::array_t<double> a(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), a.mutable_data());
  return a;
}

// Above this many variables the export runs in two halves, the second on
// a thread of its own.
constexpr Dornvex::detail::Index kExportThreadFrom = 4096;

// The export of the variables [begin, end) into `lower` and `upper`.
struct ExportPart {
  std::int64_t moved = 0;
  Indices pending[2];
  std::vector<double> pending_tight[2];

  void run(const float* raw, const float* given, const double* file, const double* const* proved,
           int ulps, Dornvex::detail::Index begin, Dornvex::detail::Index end, double* const* out) {
    for (int side = 0; side < 2; ++side) {
      const int direction = side == 0 ? -1 : 1;
      for (Dornvex::detail::Index i = begin; i < end; ++i) {
        const auto at = static_cast<std::size_t>(2 * i + side);
        const Dornvex::core::safe_export::Exported e = Dornvex::core::safe_export::export_bound(
            raw[at], given[at], file[at], proved[side][i], ulps, direction);
        out[side][i] = e.value;
        if (e.widened_by_proof) ++moved;
        if (e.pending) {
          pending[side].push_back(i);
          pending_tight[side].push_back(e.tight);
        }
      }
    }
  }
};

// Both sides of the safe export of n variables: raw and given as float32
// (n x 2, row-major), file as float64 (n x 2, row-major), proved_lower and
// proved_upper as float64 (n each).  Returns (lower, upper, widened by the
// proof, pending lower, their tight ends, pending upper, their tight ends):
// a pending bound holds its safe value, and the caller writes the shortest
// decimal of it in decimal arithmetic.
py::tuple export_sides(const float* raw, const float* given, const double* file,
                       const double* proved_lower, const double* proved_upper,
                       Dornvex::detail::Index n, int ulps) {
  py::array_t<double> lower(static_cast<py::ssize_t>(n));
  py::array_t<double> upper(static_cast<py::ssize_t>(n));
  double* const out[2] = {lower.mutable_data(), upper.mutable_data()};
  const double* const proved[2] = {proved_lower, proved_upper};
  ExportPart first, second;
  const Dornvex::detail::Index half = n >= kExportThreadFrom ? n / 2 : n;
  {
    std::exception_ptr failed;  // of the second half (out of memory)
    std::thread beside;
    if (half < n)
      beside = std::thread([&] {  // no Python
        try {
          second.run(raw, given, file, proved, ulps, half, n, out);
        } catch (...) {
          failed = std::current_exception();
        }
      });
    try {
      first.run(raw, given, file, proved, ulps, 0, half, out);
    } catch (...) {
      if (beside.joinable()) beside.join();
      throw;
    }
    if (beside.joinable()) beside.join();
    if (failed) std::rethrow_exception(failed);
  }
  for (int side = 0; side < 2; ++side) {
    first.pending[side].insert(first.pending[side].end(), second.pending[side].begin(),
                               second.pending[side].end());
    first.pending_tight[side].insert(first.pending_tight[side].end(),
                                     second.pending_tight[side].begin(),
                                     second.pending_tight[side].end());
  }
  return py::make_tuple(lower, upper, first.moved + second.moved, index_array(first.pending[0]),
                        double_array(first.pending_tight[0]), index_array(first.pending[1]),
                        double_array(first.pending_tight[1]));
}

// The names at `at`, as a tuple (the same str objects).
py::tuple names_at(const py::tuple& names, const Indices& at) {
  const auto count = static_cast<std::int64_t>(PyTuple_GET_SIZE(names.ptr()));
  py::tuple out(static_cast<py::ssize_t>(at.size()));
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (at[i] >= count) throw py::value_error("fewer column names than variables");
    PyObject* name = PyTuple_GET_ITEM(names.ptr(), static_cast<py::ssize_t>(at[i]));
    Py_INCREF(name);
    PyTuple_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), name);
  }
  return out;
}

Dornvex::detail::Index two_columns(const py::array& a, const char* name) {
  if (a.ndim() != 2 || a.shape(1) != 2)
    throw py::value_error(std::string(name) + " must have shape (variables, 2)");
  return static_cast<Dornvex::detail::Index>(a.shape(0));
}

py::tuple exported_bounds(const FloatArray& raw, const FloatArray& given, const DoubleArray& file,
                          const DoubleArray& proved_lower, const DoubleArray& proved_upper,
                          int ulps) {
  const auto n = two_columns(raw, "raw");
  if (two_columns(given, "given") != n || two_columns(file, "file") != n ||
      vector_length(proved_lower, "proved_lower") != n ||
      vector_length(proved_upper, "proved_upper") != n)
    throw py::value_error("the bounds must all be of the same variables");
  return export_sides(raw.data(), given.data(), file.data(), proved_lower.data(),
                      proved_upper.data(), n, ulps);
}

// v with NaN as `missing`.
std::vector<double> nan_as(const double* v, Dornvex::detail::Index n, double missing) {
  std::vector<double> out(v, v + n);
  for (double& x : out)
    if (std::isnan(x)) x = missing;
  return out;
}

std::int64_t stored_entries(const Dornvex::detail::DoubleCsr& a) {
  if (a.nonzeros == nullptr) return a.outer[a.rows] - a.outer[0];
  std::int64_t count = 0;
  for (Dornvex::detail::Index i = 0; i < a.rows; ++i) count += a.nonzeros[i];
  return count;
}

// Below this many stored entries the proof runs on the calling thread: a
// thread would cost about as much as the proof.
constexpr std::int64_t kProofThreadFrom = 4096;

// The sound propagation of `input` on a thread of its own while the caller
// runs ineq_red.  It is stopped only through stop(), which the calling
// thread sets when its own stop callback says so: the thread never touches
// the interpreter.
class ProofThread {
 public:
  explicit ProofThread(const Dornvex::core::SoundPropagationInput& input)
      : thread_([this, input] {
          try {
            proved_ = Dornvex::core::sound_propagation(input, [this] { return stopped_.load(); });
          } catch (...) {
            error_ = std::current_exception();
          }
          std::lock_guard<std::mutex> lock(mutex_);
          done_ = true;
          finished_.notify_one();
        }) {}

  ProofThread(const ProofThread&) = delete;
  ProofThread& operator=(const ProofThread&) = delete;

  // Stops and joins the thread (also on leaving by an exception).
  ~ProofThread() {
    if (thread_.joinable()) {
      stopped_ = true;
      thread_.join();
    }
  }

  // Waits for the result, asking the caller's stop callback every 10 ms;
  // throws what the propagation threw, or Stopped.
  Dornvex::core::ProvedBounds result(const Dornvex::StopCallback& stop) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!finished_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; })) {
        if (stop()) {
          stopped_ = true;
          break;
        }
      }
    }
    thread_.join();
    if (stopped_) throw Dornvex::Stopped();
    if (error_) std::rethrow_exception(error_);
    return std::move(proved_);
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  Dornvex::core::ProvedBounds proved_;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the members above exist
};

// The whole bound-tightening stage of a system in one call: ineq_red on
// (bounds, constraints, lower, upper) as the public function takes them
// from the system (every constraint bound stored), whether its passes
// reached a fixed point, the sound propagation on the float64 data
// (matrix64 canonical; row_lower64, row_upper64; file_bounds64 n x 2, NaN
// as a missing side), which runs on a second thread meanwhile, the safe
// export, and the variables whose bounds changed.
py::tuple tightening_stage(Dornvex::BoundsMatrix bounds, RowMatrixArg<float>& constraints,
                           const FloatArray& lower, const FloatArray& upper,
                           RowMatrixArg<double>& matrix64, const DoubleArray& row_lower64,
                           const DoubleArray& row_upper64, const DoubleArray& file_bounds64,
                           int ulps, bool blocked_wanted, const py::tuple& column_names) {
  using Dornvex::detail::Index;
  const Index n = bounds.rows();
  if (bounds.cols() < 2) throw py::value_error("bounds must have two columns");
  const Index m = vector_length(row_lower64, "row_lower64");
  if (lower.ndim() != 1 || upper.ndim() != 1 || lower.shape(0) != m || upper.shape(0) != m ||
      vector_length(row_upper64, "row_upper64") != m)
    throw py::value_error("the constraint bounds must have one value per constraint");
  if (two_columns(file_bounds64, "file_bounds64") != n)
    throw py::value_error("file_bounds64 must have one row per variable");
  // every constraint bound a stored entry, in row order: a column as
  // bound_column gives it
  std::vector<int> rows(static_cast<std::size_t>(m));
  for (Index i = 0; i < m; ++i) rows[static_cast<std::size_t>(i)] = static_cast<int>(i);
  const Dornvex::BoundsMatrix before = bounds.leftCols(2);
  Dornvex::BoundsMatrix after;
  int passes = 0;
  bool fixed_point = true;
  Dornvex::core::ProvedBounds proved = interruptible([&] {
    // the proof's arguments: NaN bounds as missing sides
    const double* file = file_bounds64.data();
    std::vector<double> file_lower(static_cast<std::size_t>(n));
    std::vector<double> file_upper(static_cast<std::size_t>(n));
    for (Index k = 0; k < n; ++k) {
      const double l = file[2 * k], u = file[2 * k + 1];
      file_lower[static_cast<std::size_t>(k)] = std::isnan(l) ? -kInfinity : l;
      file_upper[static_cast<std::size_t>(k)] = std::isnan(u) ? kInfinity : u;
    }
    const std::vector<double> row_lo = nan_as(row_lower64.data(), m, -kInfinity);
    const std::vector<double> row_hi = nan_as(row_upper64.data(), m, kInfinity);
    Dornvex::core::SoundPropagationInput proof;
    proof.row_lower_length = proof.row_upper_length = m;
    proof.lower_length = proof.upper_length = n;
    proof.row_lower = row_lo.data();
    proof.row_upper = row_hi.data();
    proof.lower = file_lower.data();
    proof.upper = file_upper.data();
    proof.constraints = matrix64.validated_view();
    std::unique_ptr<ProofThread> beside;
    if (stored_entries(proof.constraints) >= kProofThreadFrom)
      beside = std::make_unique<ProofThread>(proof);

    after = bounds;
    Dornvex::core::SparseTighteningInput input;
    input.bounds = after.data();
    input.bound_rows = after.rows();
    input.bound_columns = after.cols();
    input.constraint_rows = static_cast<Index>(constraints.rows());
    input.constraint_columns = static_cast<Index>(constraints.cols());
    input.lower_length = m;
    input.upper_length = m;
    const float* lo = lower.data();
    const float* hi = upper.data();
    input.lower = [&] {
      return Dornvex::core::SparseBounds{Dornvex::detail::RowView<float>{rows.data(), lo, m}, true};
    };
    input.upper = [&] {
      return Dornvex::core::SparseBounds{Dornvex::detail::RowView<float>{rows.data(), hi, m}, true};
    };
    input.constraints = [&constraints] { return constraints.validated_view(); };
    Dornvex::core::bound_tightening(input, python_stop(), &passes);
    fixed_point = true;
    if (passes >= Dornvex::detail::kPassLimit) {  // the last pass may have changed something
      Dornvex::BoundsMatrix again = after;
      input.bounds = again.data();
      int more = 0;
      Dornvex::core::bound_tightening(input, python_stop(), &more);
      fixed_point = more == 1;
    }
    if (beside) return beside->result(python_stop());
    return Dornvex::core::sound_propagation(proof, python_stop());
  });
  // ineq_red's result and the bounds it took, row-major (n x 2)
  py::array_t<float> after2({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(2)});
  std::vector<float> given(static_cast<std::size_t>(2 * n));
  float* a = after2.mutable_data();
  Indices tightened, newly_fixed, made_finite, blocked;
  for (Index k = 0; k < n; ++k) {
    const float b0 = before(k, 0), b1 = before(k, 1), a0 = after(k, 0), a1 = after(k, 1);
    a[2 * k] = a0;
    a[2 * k + 1] = a1;
    given[static_cast<std::size_t>(2 * k)] = b0;
    given[static_cast<std::size_t>(2 * k + 1)] = b1;
    if (a0 != b0 || a1 != b1) tightened.push_back(k);
    if (a0 == a1 && !(b0 == b1)) newly_fixed.push_back(k);
    if ((std::isinf(b0) && std::isfinite(a0)) || (std::isinf(b1) && std::isfinite(a1)))
      made_finite.push_back(k);
    if (blocked_wanted && a0 == 0 && a1 == 0) blocked.push_back(k);
  }
  py::tuple exported = export_sides(a, given.data(), file_bounds64.data(), proved.lower.data(),
                                    proved.upper.data(), n, ulps);
  return py::make_tuple(after2, passes, fixed_point, exported, names_at(column_names, tightened),
                        names_at(column_names, newly_fixed), names_at(column_names, made_finite),
                        names_at(column_names, blocked));
}

// (sure, max_depth) of the XML document in the file at `path`
// (reading/xml_nesting.hpp); OSError where it cannot be read.
py::tuple xml_nesting(const py::bytes& path) {
  const std::string name = path;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
    throw py::error_already_set();
  }
  Dornvex::reading::XmlNesting scan;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) break;
    scan.feed(buffer.data(), got);
    if (!scan.sure()) break;
  }
  if (std::ferror(file.get())) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
    throw py::error_already_set();
  }
  return py::make_tuple(scan.sure(), scan.max_depth());
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() =
      "Private: analyses of dornvex with their row order and pass count; the proof of bounds.";
  m.def("reduced_row_echelon_form", &elimination, py::arg("matrix"), py::pos_only(),
        "to_reduced_row_echelon_form(matrix) and the input row of every result row.");
  m.def("ineq_red", &bound_tightening, py::arg("bounds"), py::arg("constraints"), py::arg("lower"),
        py::arg("upper"), py::pos_only(), "ineq_red(...) and the number of passes it ran.");
  m.attr("PASS_LIMIT") = Dornvex::detail::kPassLimit;
  m.def("sound_propagation", &proved_bounds, py::arg("constraints"), py::arg("row_lower"),
        py::arg("row_upper"), py::arg("lower"), py::arg("upper"), py::pos_only(),
        "The (lower, upper) float64 bounds proved by the sound propagation.");
  m.def("shortest_decimals", &shortest_decimals, py::arg("loose"), py::arg("tight"),
        py::arg("direction"), py::pos_only(),
        "The shortest decimal between each pair, and where it was computed.");
  m.def("exported_bounds", &exported_bounds, py::arg("raw"), py::arg("given"), py::arg("file"),
        py::arg("proved_lower"), py::arg("proved_upper"), py::arg("ulps"), py::pos_only(),
        "The safe export of both sides of the bounds (see safe_bounds.export_bounds).");
  m.def("xml_nesting", &xml_nesting, py::arg("path"), py::pos_only(),
        "(sure, deepest nesting) of the XML elements of a file, from its markup alone.");
  m.def("tightening_stage", &tightening_stage, py::arg("bounds"), py::arg("constraints"),
        py::arg("lower"), py::arg("upper"), py::arg("matrix64"), py::arg("row_lower64"),
        py::arg("row_upper64"), py::arg("file_bounds64"), py::arg("ulps"),
        py::arg("blocked_wanted"), py::arg("column_names"), py::pos_only(),
        "ineq_red, its fixed point, the proof and the safe export of a system in one call.");
}
