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
//  * outward_float32(values, ulps, direction) -> float64 values: each float32
//    value moved `ulps` times by nextafter toward direction * inf;
//  * PASS_LIMIT: the most passes the bound tightening runs.
//
// The first two run the same core functions on the same validated arguments
// as the public module (same conversions, same progress marks, same Ctrl-C),
// so their results are those of the public functions bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bounds/bound_tightening.hpp"
#include "bounds/propagation.hpp"
#include "bounds/shortest_decimal.hpp"
#include "bounds/sound_propagation.hpp"
#include "dornvex/analyses.hpp"
#include "interrupt.hpp"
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

py::array_t<double> outward_float32(
    const py::array_t<float, py::array::c_style | py::array::forcecast>& values, int ulps,
    int direction) {
  if (values.ndim() != 1) throw py::value_error("values must be one-dimensional");
  const auto n = values.shape(0);
  py::array_t<double> out(n);
  const float* v = values.data();
  double* o = out.mutable_data();
  const float toward = direction < 0 ? -std::numeric_limits<float>::infinity()
                                     : std::numeric_limits<float>::infinity();
  const auto steps = static_cast<std::uint32_t>(std::max(ulps, 0));
  constexpr std::uint32_t kInfinityBits = 0x7f800000u;
  for (py::ssize_t i = 0; i < n; ++i) {
    float x = v[i];
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    const bool away = (x > 0.0f) == (toward > 0.0f);
    if (x != 0.0f && magnitude < kInfinityBits &&
        (away ? magnitude + steps <= kInfinityBits : magnitude > steps)) {
      // all steps on one side of 0, at most up to inf: the bits in one go
      bits = away ? bits + steps : bits - steps;
      std::memcpy(&x, &bits, sizeof bits);
      o[i] = static_cast<double>(x);
      continue;
    }
    for (int k = 0; k < ulps; ++k) {
      if (std::isnan(x) || x == toward) {
        x = std::nextafter(x, toward);  // NaN as the library gives it; inf stays
      } else if (x == 0.0f) {
        x = std::copysign(std::numeric_limits<float>::denorm_min(), toward);
      } else {
        // away from 0 adds one to the magnitude's bits, toward 0 takes one off
        std::memcpy(&bits, &x, sizeof bits);
        bits = (x > 0.0f) == (toward > 0.0f) ? bits + 1 : bits - 1;
        std::memcpy(&x, &bits, sizeof bits);
      }
    }
    o[i] = static_cast<double>(x);
  }
  return out;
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
  m.def("outward_float32", &outward_float32, py::arg("values"), py::arg("ulps"),
        py::arg("direction"), py::pos_only(),
        "Each float32 value moved outward by ulps float32 ulps, as float64.");
}
