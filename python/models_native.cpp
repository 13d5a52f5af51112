// The private module `dornvex_models._native`: two analyses of the `dornvex`
// module with what the report needs beyond their results.
//
//  * reduced_row_echelon_form(matrix) -> (reduced, row_order): the result of
//    dornvex.to_reduced_row_echelon_form and, for every row of it, the row of
//    the argument that the row exchanges brought there;
//  * ineq_red(bounds, constraints, lower, upper) -> (bounds, passes): the
//    result of dornvex.ineq_red and the number of passes it ran;
//  * PASS_LIMIT: the most passes the bound tightening runs.
//
// Both run the same core functions on the same validated arguments as the
// public module (same conversions, same progress marks, same Ctrl-C), so
// their results are those of the public functions bit for bit.
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bounds/bound_tightening.hpp"
#include "bounds/propagation.hpp"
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

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "Private: analyses of dornvex with their row order and pass count.";
  m.def("reduced_row_echelon_form", &elimination, py::arg("matrix"), py::pos_only(),
        "to_reduced_row_echelon_form(matrix) and the input row of every result row.");
  m.def("ineq_red", &bound_tightening, py::arg("bounds"), py::arg("constraints"), py::arg("lower"),
        py::arg("upper"), py::pos_only(), "ineq_red(...) and the number of passes it ran.");
  m.attr("PASS_LIMIT") = Dornvex::detail::kPassLimit;
}
