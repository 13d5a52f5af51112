// The Python module `dornvex`: registration of the analyses.
//
// Every function converts all of its arguments first (pybind11's argument
// conversion, which may run Python code), then validates the arrays it
// holds, runs the analysis on them in place and builds its Python result
// once the analysis has finished reading.  The interpreter lock is held from
// entry to return, and nothing in between runs Python code, so what was
// validated is what the analysis reads.  Long analyses stop on Ctrl-C
// (interrupt.hpp).
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bounds/bound_tightening.hpp"
#include "bounds/flat_bound_tightening.hpp"
#include "dornvex/dornvex.hpp"
#include "flat_arrays.hpp"
#include "interrupt.hpp"
#include "results.hpp"
#include "sparse_input.hpp"
#include "structure/constraint_properties.hpp"
#include "structure/determinable_variables.hpp"
#include "structure/free_variable_groups.hpp"

#ifndef DORNVEX_VERSION
#define DORNVEX_VERSION "0+unknown"
#endif

namespace py = pybind11;
using dornvex_python::BoundsVectorArg;
using dornvex_python::Built;
using dornvex_python::GivenArray;
using dornvex_python::interruptible;
using dornvex_python::python_stop;
using dornvex_python::RowMatrixArg;

namespace {

using Int64Lists = std::tuple<std::vector<std::int64_t>, std::vector<std::int64_t>>;

Built<std::vector<Dornvex::Group>> groups(RowMatrixArg<float>& constraints) {
  return {interruptible([&] {
    return dornvex_python::groups_result(
        Dornvex::core::free_variable_groups(constraints.validated_view(), python_stop()));
  })};
}

Built<Dornvex::FloatArray> flat_bound_tightening(GivenArray<float>& bounds,
                                                 GivenArray<float>& lower, GivenArray<float>& upper,
                                                 GivenArray<int>& columns,
                                                 GivenArray<float>& magnitudes,
                                                 GivenArray<float>& signs, GivenArray<int>& rows) {
  auto b = bounds.value(), lo = lower.value(), hi = upper.value(), m = magnitudes.value(),
       s = signs.value();
  auto c = columns.value(), r = rows.value();
  interruptible([&] {
    const Dornvex::FlatTables tables =
        Dornvex::flat_tables(b, lo, hi, c, m, s, r, dornvex_python::flat_argument_names());
    Dornvex::core::flat_bound_tightening(tables, dornvex_python::flat_argument_names(),
                                         dornvex_python::changed_entries(columns, rows),
                                         python_stop());
    return 0;
  });
  // An ndarray subclass (a memmap, say) of the required layout was tightened
  // through a base-class view of its memory: the caller's object is the
  // result.
  if (!bounds.converted.is(bounds.given) && py::isinstance<py::array>(bounds.given) &&
      py::reinterpret_borrow<py::array>(bounds.given).data() == b.data())
    return {bounds.given};
  return {bounds.converted};
}

Dornvex::BoundsMatrix bound_tightening(Dornvex::BoundsMatrix bounds,
                                       RowMatrixArg<float>& constraints, BoundsVectorArg& lower,
                                       BoundsVectorArg& upper) {
  return interruptible([&] {
    Dornvex::core::bound_tightening(
        dornvex_python::tightening_input(bounds, constraints, lower, upper), python_stop());
    return std::move(bounds);
  });
}

Built<Dornvex::EliminationMatrix> elimination(RowMatrixArg<double>& matrix) {
  return {dornvex_python::elimination_result(matrix)};
}

Built<Int64Lists> determinable(RowMatrixArg<float>& constraints, float tolerance, bool /*flag*/) {
  return {interruptible([&] {
    return dornvex_python::determinable_result(Dornvex::core::determinable_variables(
        constraints.validated_view(), tolerance, python_stop()));
  })};
}

Built<Dornvex::ConstraintProperties> properties(RowMatrixArg<float>& constraints) {
  return {interruptible([&] {
    return dornvex_python::properties_result(
        Dornvex::core::constraint_properties(constraints.validated_view(), python_stop()));
  })};
}

}  // namespace

PYBIND11_MODULE(dornvex, m) {
  m.def("get_free_variables_groups", &groups, py::arg("constraints"), py::pos_only(),
        "Groups (rows, columns) of constraints and variables linked by nonzero coefficients.");
  m.def("ineq_red_old", &flat_bound_tightening, py::arg("bounds"), py::arg("lower"),
        py::arg("upper"), py::arg("columns"), py::arg("magnitudes"), py::arg("signs"),
        py::arg("rows"), py::pos_only(),
        "Tightens the variable bounds in place by propagation through flat constraint tables.");
  m.def("ineq_red", &bound_tightening, py::arg("bounds"), py::arg("constraints"), py::arg("lower"),
        py::arg("upper"), py::pos_only(),
        "Tightens the variable bounds through a sparse constraint matrix; returns new bounds.");
  m.def("to_reduced_row_echelon_form", &elimination, py::arg("matrix"), py::pos_only(),
        "Gauss-Jordan elimination; the last two columns are right-hand sides that never pivot.");
  m.def(
      "extract_determinable_variables", &determinable, py::arg("constraints"), py::arg("tolerance"),
      py::arg("flag"), py::pos_only(),
      "Constraints with one coefficient above the tolerance, and that variable: (columns, rows).");
  m.def("define_constraints_properties", &properties, py::arg("constraints"), py::pos_only(),
        "Per constraint its nonzero columns, magnitudes and signs; per variable its positions.");
  m.attr("__version__") = DORNVEX_VERSION;
}
